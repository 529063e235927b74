#include "storage/settings/password.h"

#include "storage/settings/configtable.h"

#include <algorithm>

namespace zelto {

namespace {

QString shifted(const QString &text, qint64 by)
{
    QString result(text.size(), Qt::Uninitialized);
    for (qsizetype i = 0; i < text.size(); ++i)
        result[i] = QChar(static_cast<char16_t>((qint64(text.at(i).unicode()) + by) & 0xFFFF));
    return result;
}

} // namespace

QString StrReverse(const QString &s)
{
    QString result = s;
    std::reverse(result.begin(), result.end());
    return result;
}

QString EncryptMsg(const QString &Msg1, int EncryptNo)
{
    return shifted(Msg1, EncryptNo);
}

QString DecryptMsg(const QString &Msg1, int DecryptNo)
{
    return shifted(Msg1, -qint64(DecryptNo));
}

QString scramble(const QString &clear, int shift)
{
    return EncryptMsg(StrReverse(clear), shift);
}

QString unscramble(const QString &stored, int shift)
{
    return DecryptMsg(StrReverse(stored), shift);
}

QString passwordFromDate(const QDate &date)
{
    return date.toString(QStringLiteral("ddMMyyyy"));
}

LogClearPassword::LogClearPassword(ConfigTable &config, PasswordSettings settings)
    : m_config(config), m_settings(settings)
{
}

QString LogClearPassword::load() const
{
    const QString stored = m_config.dtInicio();
    if (stored.isEmpty())
        return QString();
    return unscramble(stored, m_settings.shift);
}

QString LogClearPassword::create(const QDate &today)
{
    if (m_config.dtInicio().isEmpty())
        m_config.setDtInicio(scramble(passwordFromDate(today), m_settings.shift));
    return load();
}

} // namespace zelto

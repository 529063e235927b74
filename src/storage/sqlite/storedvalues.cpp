#include "storage/sqlite/storedvalues.h"

#include "core/logging.h"
#include "core/showntext.h"

#include <QByteArray>
#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlDriver>
#include <QSqlError>
#include <QSet>
#include <QStringDecoder>

#include <cerrno>
#include <cmath>
#include <mutex>
#include <optional>

#include <unistd.h>

namespace zelto::sql {

QString rawText(const QString &column, int size)
{
    // No character of UTF-16 takes more than three bytes of UTF-8 (a pair
    // of surrogates takes four); Latin-1 takes one byte for each.
    return QStringLiteral("substr(CAST(%1 AS BLOB), 1, %2) AS %1").arg(quoted(column)).arg(3 * qMax(size, 0));
}

QString boundedValue(const QString &column)
{
    return QStringLiteral("CASE WHEN typeof(%1) IN ('text', 'blob') THEN substr(%1, 1, %2) ELSE %1 END AS %1")
        .arg(quoted(column))
        .arg(numberTextSize);
}

namespace {

// The bytes of a text the read's bound cut, without the start of a UTF-8
// character whose other bytes the bound left out.
QByteArray withoutCutCharacter(const QByteArray &bytes, qsizetype bound)
{
    if (bytes.size() < bound)
        return bytes;
    qsizetype lead = bytes.size();
    // At most three bytes follow a character's first byte.
    while (lead > 0 && bytes.size() - lead < 3 && (quint8(bytes.at(lead - 1)) & 0xC0) == 0x80)
        --lead;
    if (lead == 0)
        return bytes;
    const quint8 first = quint8(bytes.at(lead - 1));
    const qsizetype length = first >= 0xF0 ? 4 : first >= 0xE0 ? 3 : first >= 0xC0 ? 2 : 1;
    return bytes.size() - (lead - 1) < length ? bytes.left(lead - 1) : bytes;
}

} // namespace

QString readText(const QVariant &value, int size)
{
    if (value.isNull())
        return QString();
    QString text;
    if (value.typeId() == QMetaType::QByteArray) {
        const QByteArray bytes = value.toByteArray();
        QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        text = utf8(withoutCutCharacter(bytes, 3 * qsizetype(qMax(size, 0))));
        if (utf8.hasError())
            text = QString::fromLatin1(bytes.left(size));
    } else {
        text = value.toString();
    }
    return trimTrailingBlanks(cut(text, size));
}

bool readBool(const QVariant &value)
{
    if (value.isNull())
        return false;
    if (value.typeId() == QMetaType::QString || value.typeId() == QMetaType::QByteArray) {
        const QString text = value.toString().trimmed().toLower();
        if (text == QLatin1String("true") || text == QLatin1String("t") || text == QLatin1String("y")
            || text == QLatin1String("yes") || text == QLatin1String("s") || text == QLatin1String("sim"))
            return true;
        bool numeric = false;
        const double number = text.toDouble(&numeric);
        return numeric && number != 0.0;
    }
    return value.toDouble() != 0.0;
}

namespace {

// A stored number as it is: an integer exactly, anything else as a double;
// nothing when it is not a number at all.
struct Number {
    bool integer = false;
    qint64 whole = 0;
    double real = 0.0;
};

std::optional<Number> numberOf(const QVariant &value)
{
    if (value.isNull())
        return Number{true, 0, 0.0};
    bool ok = false;
    switch (value.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::Bool:
        return Number{true, value.toLongLong(), 0.0};
    case QMetaType::ULongLong:
        if (const qint64 whole = value.toLongLong(&ok); ok)
            return Number{true, whole, 0.0};
        return Number{false, 0, value.toDouble()};
    case QMetaType::Double:
    case QMetaType::Float:
        return Number{false, 0, value.toDouble()};
    default:
        break;
    }
    const QString text = value.toString().trimmed();
    if (text.isEmpty())
        return Number{true, 0, 0.0};
    if (const qint64 whole = text.toLongLong(&ok); ok)
        return Number{true, whole, 0.0};
    // A number written as text with a decimal comma as well as a point.
    const double real = QString(text).replace(QLatin1Char(','), QLatin1Char('.')).toDouble(&ok);
    if (ok)
        return Number{false, 0, real};
    return std::nullopt;
}

} // namespace

int readInt(const QVariant &value, int min, int max, const ValuePlace &place)
{
    if (const std::optional<Number> number = numberOf(value)) {
        if (number->integer && number->whole >= min && number->whole <= max)
            return int(number->whole);
        // The fraction goes; NaN fails both comparisons.
        const double whole = std::trunc(number->real);
        if (!number->integer && whole >= min && whole <= max)
            return int(whole);
    }
    badValue(place, value);
    return 0;
}

double readReal(const QVariant &value, double min, double max, const ValuePlace &place)
{
    if (const std::optional<Number> number = numberOf(value)) {
        const double real = number->integer ? double(number->whole) : number->real;
        if (real >= min && real <= max)
            return real;
    }
    badValue(place, value);
    return 0.0;
}

void warnOnce(const QLoggingCategory &log, const QString &text)
{
    // Beyond this many, nothing more is told: another program changing its
    // values all the time does not grow the memory of them.
    constexpr qsizetype kMostTold = 1000;
    static std::mutex mutex;
    static QSet<QString> told;
    {
        const std::lock_guard lock(mutex);
        if (told.size() >= kMostTold || told.contains(text))
            return;
        told.insert(text);
    }
    qCWarning(log).noquote() << text;
}

void badValue(const ValuePlace &place, const QVariant &value)
{
    // Enough of the value to recognise it; the log takes no more.
    constexpr int kShownSize = 40;
    // A text in quotes, a number as it is.
    const bool isText = value.typeId() == QMetaType::QString || value.typeId() == QMetaType::QByteArray;
    const QString shown = value.typeId() == QMetaType::QByteArray ? QString::fromLatin1(value.toByteArray())
                                                                  : value.toString();
    const QString quote = isText ? QStringLiteral("\"") : QString();
    const QString device = place.device.isEmpty() ? QStringLiteral("dispositivo sem número")
                                                  : QStringLiteral("dispositivo %1").arg(cut(place.device, kShownSize));
    const QString text = QStringLiteral("Valor inválido no banco de dados (tabela %1, %2, coluna %3): %4 "
                                        "(lido como 0).")
                             .arg(place.table, device, place.column, quote + cut(shown, kShownSize) + quote);
    warnOnce(place.log, text);
}

QString cut(const QString &text, int size)
{
    return leftWhole(text, size);
}

QString trimTrailingBlanks(const QString &text)
{
    qsizetype end = text.size();
    while (end > 0 && text.at(end - 1) == QLatin1Char(' '))
        --end;
    return end == text.size() ? text : text.left(end);
}

QString quoted(const QString &identifier)
{
    return QLatin1Char('"') + identifier + QLatin1Char('"');
}

} // namespace zelto::sql

#pragma once

#include <QDate>
#include <QString>

namespace zelto {

class ConfigTable;

// The characters (UTF-16 code units) of `s` in reverse order.
QString StrReverse(const QString &s);
// Every code of `Msg1` plus `EncryptNo`, modulo 65536.
QString EncryptMsg(const QString &Msg1, int EncryptNo);
// Every code of `Msg1` minus `DecryptNo`, modulo 65536.
QString DecryptMsg(const QString &Msg1, int DecryptNo);

// Stored form of a password and back: unscramble(scramble(t, k), k) == t for
// any text t.
QString scramble(const QString &clear, int shift);
QString unscramble(const QString &stored, int shift);

// The log-clear password made on `date`: day, month, year as "ddMMyyyy".
QString passwordFromDate(const QDate &date);

struct PasswordSettings {
    // Keeps every scrambled digit a printable ASCII letter ('A' … 'J'), so the
    // stored text fits the 8-character column. Stored passwords are read back
    // with the same shift, so it must not change once a database holds one.
    static constexpr int defaultShift = 17;
    int shift = defaultShift;
};

// The password that guards clearing an event log, kept scrambled in VEK_CFG.
class LogClearPassword
{
public:
    LogClearPassword(ConfigTable &config, PasswordSettings settings = {});

    // The clear password, or empty while none has been created.
    QString load() const;
    // Creates the password from `today` and stores it, only when none is
    // stored yet; an existing password is never replaced. Returns the clear
    // password now stored.
    QString create(const QDate &today);

private:
    ConfigTable &m_config;
    PasswordSettings m_settings;
};

} // namespace zelto

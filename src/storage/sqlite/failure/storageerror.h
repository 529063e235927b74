#pragma once

#include <QString>

#include <stdexcept>

namespace zelto {

// Every failure of the storage layer. what() is the UTF-8 form of message(),
// a text fit to be shown to the operator.
class StorageError : public std::runtime_error
{
public:
    explicit StorageError(const QString &message, int code = 0, const QString &detail = {});
    const QString &message() const { return m_message; }
    // The driver's own text when message() is a sentence of ours instead
    // (a busy failure, a database that cannot be opened); empty otherwise.
    // For the log, never for the operator.
    const QString &detail() const { return m_detail; }
    // The database's own words for a refused statement (a trigger's RAISE
    // message, the constraint that failed); empty otherwise.
    const QString &reason() const { return m_reason; }
    StorageError &withReason(const QString &reason)
    {
        m_reason = reason;
        return *this;
    }
    // The SQLite result code behind the failure (SQLITE_BUSY, SQLITE_IOERR,
    // ...), 0 when the failure did not come from SQLite.
    int code() const { return m_code; }
    // True when another connection's lock was the cause (SQLITE_BUSY,
    // SQLITE_LOCKED).
    bool isBusy() const { return isBusyCode(m_code); }

    static bool isBusyCode(int code);
    // What the operator is told when another program holds the database;
    // every busy failure of the storage layer carries this text.
    static QString busyText();

private:
    QString m_message;
    int m_code = 0;
    QString m_detail;
    QString m_reason;
};

} // namespace zelto

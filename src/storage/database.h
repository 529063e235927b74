#pragma once

#include <QSqlDatabase>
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
};

// How a connection is opened.
struct DatabaseOptions {
    // How long a statement waits for another connection's lock before it
    // fails with "database is locked".
    int busyTimeoutMs = 10000;
    bool readOnly = false;

    // What the opening asks of the file. The start asks for the installed
    // database: the file is there ("Arquivo de Equipamentos não encontrado,
    // favor verificar!" when it is not) and holds every table the system
    // uses. A connection opened anew while the program runs (the event
    // writer's, the event-log viewer's) asks only for a database it can
    // open: a file gone since the start is one that cannot be opened
    // (SQLITE_CANTOPEN, as the window's connection finds it), and a table
    // missing is the failure of that table's own writes or reads, which
    // leaves the other tables alone.
    enum class Check { Installation, Database };
    Check check = Check::Installation;

    // The user-interface thread's connection: the event writer's
    // transactions are much shorter than this, and another program's lock
    // is reported to the operator instead of being waited out.
    static constexpr int windowBusyTimeoutMs = 300;
};

// The one connection to the SQLite file that holds the device registry, the
// twenty event tables and the configuration table. The file is never created
// here: it comes with the installation.
class Database
{
public:
    Database();
    ~Database();
    Database(const Database &) = delete;
    Database &operator=(const Database &) = delete;

    // "Dados/VEK_equi.db", relative to the working folder.
    static QString defaultPath();

    // Opens an existing database file (never creating one) and, for
    // Check::Installation, checks that every table the system uses is there.
    // Throws StorageError when the file is missing, cannot be read, is not a
    // database or (Check::Installation) lacks a table; the connection is then
    // left closed. A database that cannot be read carries the SQLite code of
    // the cause (a file that cannot be written, for one, when a journal left
    // by an interrupted write must first be rolled back).
    void open(const QString &file, const DatabaseOptions &options = {});
    bool isOpen() const;
    void close();

    // The open connection (invalid while closed).
    QSqlDatabase connection() const;
    QString fileName() const { return m_file; }

private:
    QString m_connectionName;
    QString m_file;
};

// One transaction on a Database for the lifetime of the object: commit()
// makes the changes permanent, leaving the scope without it rolls them back.
// Transactions do not nest.
class Transaction
{
public:
    explicit Transaction(Database &database);
    ~Transaction();
    Transaction(const Transaction &) = delete;
    Transaction &operator=(const Transaction &) = delete;

    void commit();

private:
    QSqlDatabase m_connection;
    bool m_active = false;
};

} // namespace zelto

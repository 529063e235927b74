#pragma once

// Helpers shared by the storage classes; not used outside src/storage.

#include <QSqlQuery>
#include <QString>
#include <QVariant>
#include <initializer_list>

class QSqlDatabase;
class QSqlDriver;
class QSqlError;

namespace zelto {
class Database;
class StorageError;
} // namespace zelto

namespace zelto::sql {

// Remembers on the connection which file it works on, so that a failure of
// one of its statements can look at the file (failure()).
void setDatabaseFile(const QSqlDatabase &connection, const QString &file);
QString databaseFile(const QSqlDriver *driver);

// The SQLite result code of a failure the driver reported (SQLite's general
// error, 1, when it gave none). A write the system refuses (a read-only
// mount, a file made immutable, a file or folder without write permission)
// reaches SQLite in several ways: SQLITE_READONLY when it knew at opening,
// but SQLITE_IOERR when the refusal comes after the file was opened (the
// system answers "operation not permitted" to the write) and SQLITE_CANTOPEN
// or SQLITE_PERM when the journal beside the file cannot be made or removed.
// When the database file or its folder cannot be written, each of these is
// SQLITE_READONLY: one cause, one code. When the folder has gone (removed,
// its disk unmounted) or the open file was moved away (SQLite's "read-only,
// database moved"), each of these is SQLITE_CANTOPEN: the file cannot be
// opened where it was, which no permission would mend.
int resultCode(const QSqlError &error, const QString &file);

// The failure the driver reported, as the storage layer raises it: another
// program's lock with StorageError::busyText() (the driver's text as the
// detail), a table the file does not hold with missingTablesText() and the
// code sqlite::NoSuchTable (the driver's text as the detail), anything else
// with the driver's text.
StorageError failure(const QSqlError &error, const QString &file);
// The same for a failure of a statement on the driver's connection. A lock
// the program's own event writer held for longer than the connection waits
// for it (kOwnWriterOutlasted) is sqlite::BusyOwnWriter, not another
// program's.
StorageError failure(const QSqlError &error, const QSqlDriver *driver);

// Set on a connection's driver while the lock its statement met last was the
// program's own event writer's, held for longer than the connection waits
// for it (Database::waitForOwnWriter).
inline constexpr const char *kOwnWriterOutlasted = "zeltoOwnWriterOutlasted";

// Prepares a statement on the database's connection; throws StorageError.
QSqlQuery prepare(const Database &database, const QString &statement);
// Binds the values in order and executes; throws StorageError.
void exec(QSqlQuery &query, std::initializer_list<QVariant> values = {});
// Runs a statement that yields one number (COUNT, MAX); null reads as 0.
qint64 scalar(const Database &database, const QString &statement);

// Select-list entry that hands a text column over as its stored bytes, so
// that readText() can tell UTF-8 from text written in a single-byte code page.
QString rawText(const QString &column);

// A stored text: UTF-8 when the bytes are valid UTF-8, Latin-1 otherwise;
// trailing blanks dropped; null stays null.
QString readText(const QVariant &value);
bool readBool(const QVariant &value);
int readInt(const QVariant &value);
double readReal(const QVariant &value);

// The first `size` characters of `text` (a surrogate pair is never split).
QString cut(const QString &text, int size);
QString trimTrailingBlanks(const QString &text);

// Double-quoted identifier; only ever used with the fixed names of the layout.
QString quoted(const QString &identifier);

} // namespace zelto::sql

#pragma once

// Helpers shared by the storage classes; not used outside src/storage.

#include <QSqlQuery>
#include <QString>
#include <QVariant>
#include <initializer_list>

struct sqlite3;
class QLoggingCategory;
class QSqlDatabase;
class QSqlDriver;
class QSqlError;

namespace zelto {
class Database;
class StorageError;
} // namespace zelto

namespace zelto::sql {

// The SQLite connection behind a Qt connection; null when it has none. Qt's
// SQLite driver uses the system's SQLite library, the one this program is
// linked with.
sqlite3 *sqliteHandle(const QSqlDatabase &db);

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
// that readText() can tell UTF-8 from text written in a single-byte code
// page: at most the bytes the first `size` characters can take, however
// long the stored text is.
QString rawText(const QString &column, int size);
// Select-list entry for a column of numbers or flags: a text (or blob)
// stored in it comes cut to numberTextSize bytes, more than any number
// written as text takes.
QString boundedValue(const QString &column);
inline constexpr int numberTextSize = 40;

// A stored text as the system keeps it in a field of `size` characters: its
// first `size` characters, UTF-8 when the bytes read are valid UTF-8 (the
// end of a character cut by the read's bound aside), Latin-1 otherwise;
// trailing blanks then dropped; null stays null.
QString readText(const QVariant &value, int size);
bool readBool(const QVariant &value);

// Where a value was read, to name it in the log: the log of the part that
// read it (core/logging.h), the table, the device number of the row (as
// read) and the column.
struct ValuePlace {
    const QLoggingCategory &log;
    QString table;
    QString device;
    QString column;
};

// A stored number, read as the system's field holds it: an integer, a real
// (an integer's fraction dropped) or a number written as text (a decimal
// comma as well as a point); null and a blank text are 0. A value that is
// not a number (a text such as "abc" or "nan"), is not finite, or lies
// outside [min, max] is a bad value: it reads as 0 and is named in the log
// once (badValue()).
int readInt(const QVariant &value, int min, int max, const ValuePlace &place);
double readReal(const QVariant &value, double min, double max, const ValuePlace &place);

// Names a bad value in the place's log, once per place and value for the
// run of the program (from any thread): the same row read again tells
// nothing more.
void badValue(const ValuePlace &place, const QVariant &value);
// Writes `text` to `log` once for the run of the program (from any thread),
// up to a bound on the texts remembered.
void warnOnce(const QLoggingCategory &log, const QString &text);

// The first `size` characters of `text` (a surrogate pair is never split).
QString cut(const QString &text, int size);
QString trimTrailingBlanks(const QString &text);

// Double-quoted identifier; only ever used with the fixed names of the layout.
QString quoted(const QString &identifier);

} // namespace zelto::sql

#pragma once

// A failure the driver reported, as the storage layer raises it, and the
// connection's SQLite handle it came from.

#include <QString>

struct sqlite3;
class QSqlDatabase;
class QSqlDriver;
class QSqlError;

namespace zelto {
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

// The sentence of a file beside the database `file` that SQLite needs and
// that the guard refused (guardedvfs.h), `suffix` ("-journal", "-wal" or
// "-shm") naming which, `thing` what stands there in the operator's words,
// its article first ("um pipe nomeado de outro programa"; "o próprio
// arquivo …" is told "ocupado pelo próprio arquivo …"): "O banco de dados está em modo WAL
// e não pode ser usado: o nome Dados/VEK_equi.db-shm, de que esse modo
// precisa, está ocupado por um pipe nomeado de outro programa; nada foi
// alterado no arquivo."
QString companionTakenText(const QString &file, const QString &suffix, const QString &thing);

// The failure the driver reported, as the storage layer raises it: another
// program's lock with StorageError::busyText() (the driver's text as the
// detail), a table the file does not hold with missingTablesText() and the
// code sqlite::NoSuchTable (the driver's text as the detail), anything else
// with the driver's text; a file that cannot be opened because the guard
// refused what stands at a name beside it with companionTakenText() and the
// code sqlite::CompanionTaken (the driver's text as the detail), or, for a
// journal refused for its bytes (pages to play back in a file with other
// names, a super-journal named), with a sentence of its own that names the
// other name or the file named and says what to do.
StorageError failure(const QSqlError &error, const QString &file);
// The same for a failure of a statement on the driver's connection. A lock
// the program's own event writer held for longer than the connection waits
// for it (kOwnWriterOutlasted) is sqlite::BusyOwnWriter, not another
// program's.
StorageError failure(const QSqlError &error, const QSqlDriver *driver);

} // namespace zelto::sql

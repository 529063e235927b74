#pragma once

// One row written into a table of the program's database as another program
// may write it: each column gets, by the input's choice, NULL, an integer,
// a real (infinities and NaN included), a text or a blob of the input's
// bytes. The database is made once per process from the installation's
// schema, in a folder of its own; each case replaces the table's rows, and
// may add many more of its own at once (run()).

#include "fuzzcheck.h"
#include "storage/sqlite/database.h"
#include "workfolder.h"

#include <QCoreApplication>
#include <QDir>
#include <QStringList>
#include <QTemporaryDir>

#include <sqlite3.h>

namespace zelto::fuzz {

class ForeignRows
{
public:
    ForeignRows() : m_dir(folder()), m_file(m_dir.filePath(QStringLiteral("VEK_equi.db")))
    {
        test::WorkFolder::createEmptyDatabase(m_file);
        ZELTO_FUZZ_CHECK(sqlite3_open(m_file.toUtf8().constData(), &m_db) == SQLITE_OK);
    }
    ~ForeignRows() { sqlite3_close(m_db); }
    ForeignRows(const ForeignRows &) = delete;
    ForeignRows &operator=(const ForeignRows &) = delete;

    const QString &file() const { return m_file; }

    // Whether `select` gives a first value that is a true integer.
    bool holds(const QString &select)
    {
        sqlite3_stmt *st = nullptr;
        ZELTO_FUZZ_CHECK(sqlite3_prepare_v2(m_db, select.toUtf8().constData(), -1, &st, nullptr) == SQLITE_OK);
        const bool yes = sqlite3_step(st) == SQLITE_ROW && sqlite3_column_type(st, 0) == SQLITE_INTEGER
                         && sqlite3_column_int64(st, 0) != 0;
        sqlite3_finalize(st);
        return yes;
    }

    // The first value `select` gives, as an integer (0 without a row).
    qint64 number(const QString &select)
    {
        sqlite3_stmt *st = nullptr;
        ZELTO_FUZZ_CHECK(sqlite3_prepare_v2(m_db, select.toUtf8().constData(), -1, &st, nullptr) == SQLITE_OK);
        const qint64 n = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : 0;
        sqlite3_finalize(st);
        return n;
    }

    // Runs one statement of the test's own (many rows at once, say); false
    // when the database refused it.
    bool run(const QString &sql)
    {
        return sqlite3_exec(m_db, sql.toUtf8().constData(), nullptr, nullptr, nullptr) == SQLITE_OK;
    }

    // Replaces the rows of `table` by one row per `rows`, the values of
    // `columns` taken from the input; false when the database refused it
    // (a NOT NULL or key the input broke), which leaves the table empty.
    bool write(const QString &table, const QStringList &columns, Input &in, int rows = 1)
    {
        exec("DELETE FROM \"" + table + "\"");
        QStringList marks;
        for (int i = 0; i < columns.size(); ++i)
            marks << QStringLiteral("?");
        const QString sql = "INSERT INTO \"" + table + "\" (\"" + columns.join(QStringLiteral("\",\"")) + "\") VALUES ("
                            + marks.join(',') + ")";
        bool all = true;
        for (int r = 0; r < rows; ++r) {
            sqlite3_stmt *st = nullptr;
            ZELTO_FUZZ_CHECK(sqlite3_prepare_v2(m_db, sql.toUtf8().constData(), -1, &st, nullptr) == SQLITE_OK);
            for (int i = 0; i < columns.size(); ++i)
                bind(st, i + 1, in);
            all = sqlite3_step(st) == SQLITE_DONE && all;
            sqlite3_finalize(st);
        }
        return all;
    }

private:
    // In memory where the system has a folder there (its syncs cost nothing,
    // so a case takes what the reads take), else in the usual place.
    static QString folder()
    {
        const QString shm = QStringLiteral("/dev/shm");
        return QDir(shm).exists() ? shm + QStringLiteral("/zelto-fuzz-XXXXXX")
                                  : QDir::tempPath() + QStringLiteral("/zelto-fuzz-XXXXXX");
    }

    void exec(const QString &sql) { sqlite3_exec(m_db, sql.toUtf8().constData(), nullptr, nullptr, nullptr); }

    static void bind(sqlite3_stmt *st, int i, Input &in)
    {
        switch (in.byte() % 6) {
        case 0:
            sqlite3_bind_null(st, i);
            break;
        case 1:
            sqlite3_bind_int64(st, i, in.raw<sqlite3_int64>());
            break;
        case 2:
            sqlite3_bind_double(st, i, in.raw<double>());
            break;
        case 3: {
            // A long text: the next bytes repeated, up to 8 times, or (now
            // and then) up to 65,536 times (16 MB).
            const int power = in.byte();
            const int times = power >= 0xF0 ? 1 << (power - 0xEF) : 1 << (power % 4);
            const QByteArray b = in.bytes().repeated(times);
            sqlite3_bind_text(st, i, b.constData(), int(b.size()), SQLITE_TRANSIENT);
            break;
        }
        case 4: {
            const QByteArray b = in.bytes();
            sqlite3_bind_blob(st, i, b.constData(), int(b.size()), SQLITE_TRANSIENT);
            break;
        }
        default: {
            const QByteArray b = in.bytes();
            sqlite3_bind_text(st, i, b.constData(), int(b.size()), SQLITE_TRANSIENT);
            break;
        }
        }
    }

    QTemporaryDir m_dir;
    QString m_file;
    sqlite3 *m_db = nullptr;
};

// The process's application object, the file of the foreign rows and the
// program's own connection to it, made at the first case.
struct ForeignDatabase {
    ForeignRows rows;
    Database database;
};

inline ForeignDatabase &foreignDatabase()
{
    static int argc = 1;
    static char name[] = "fuzz";
    static char *argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    static ForeignDatabase db;
    if (!db.database.isOpen())
        db.database.open(db.rows.file());
    return db;
}

} // namespace zelto::fuzz

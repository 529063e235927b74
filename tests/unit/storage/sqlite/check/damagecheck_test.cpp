// The check for damage reads a large file table by table, each table one
// statement that lets the file go at its end, finds in it what the check of
// the whole file finds, and gives way to another program that waits at its
// commit for a piece that reads long. It uses only what SQLite 3.31 has,
// and never computes another program's generated columns.
#include "damagedfile.h"
#include "diskreads.h"
#include "logcapture.h"
#include "rowsmade.h"
#include "storage/sqlite/check/damagecheck.h"
#include "storage/sqlite/check/pagemap.h"
#include "storage/sqlite/database.h"
#include "storage/sqlite/failure/sqlfailure.h"
#include "storage/sqlite/failure/sqlitecode.h"
#include "storage/sqlite/failure/storageerror.h"
#include "storage/sqlite/startcheck.h"
#include "storage/sqlite/transaction.h"
#include "wait.h"
#include "workfolder.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>
#include <QSqlQuery>
#include <QStringList>

#include <algorithm>
#include <chrono>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <sqlite3.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

using namespace zelto;
using namespace zelto::test;

namespace {

// Another program's table beside the system's (with a rowid, or without):
// the file grows past the size the check reads in one statement.
void addAnotherProgramsTable(const QString &file, qint64 bytes, bool withoutRowid = false)
{
    sqlite3 *other = nullptr;
    ASSERT_EQ(sqlite3_open_v2(file.toUtf8().constData(), &other, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    const QByteArray fill = QStringLiteral("CREATE TABLE audit (n INTEGER PRIMARY KEY, what BLOB)%2;"
                                           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < "
                                           "%1) INSERT INTO audit (n, what) SELECT i, randomblob(900) FROM n;")
                                .arg(bytes / 1000)
                                .arg(QLatin1String(withoutRowid ? " WITHOUT ROWID" : ""))
                                .toUtf8();
    EXPECT_EQ(sqlite3_exec(other, fill.constData(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(other);
    sqlite3_close(other);
}

// Another program's own function (minhafuncao), registered on its own
// connections only: this program does not have it.
void doubled(sqlite3_context *context, int, sqlite3_value **values)
{
    sqlite3_result_int64(context, 2 * sqlite3_value_int64(values[0]));
}

// Another program's tables with generated columns its own function computes:
// one with a rowid, a virtual column and a stored one; one without rowid,
// a virtual one (each with a declared type, which SQLite's quick check
// checks the computed value against); and a virtual one it added to one of
// the system's tables, with an index on it.
void addGeneratedColumnsTables(const QString &file)
{
    sqlite3 *other = nullptr;
    ASSERT_EQ(sqlite3_open_v2(file.toUtf8().constData(), &other, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    EXPECT_EQ(sqlite3_create_function_v2(other, "minhafuncao", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, &doubled,
                                         nullptr, nullptr, nullptr),
              SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(other,
                           "CREATE TABLE medidas (a INTEGER, b INTEGER AS (minhafuncao(a)), "
                           "c INTEGER AS (minhafuncao(a)) STORED, what BLOB);"
                           "CREATE TABLE resumo (k INTEGER PRIMARY KEY, a INTEGER, b INTEGER AS (minhafuncao(a))) "
                           "WITHOUT ROWID;"
                           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
                           "INSERT INTO medidas (a, what) SELECT i, randomblob(300) FROM n;"
                           "INSERT INTO resumo (k, a) SELECT a, a FROM medidas WHERE a <= 300;"
                           "INSERT INTO Vek_EquiMov2 (Numero, Sequencial) SELECT '02', a FROM resumo;"
                           "ALTER TABLE Vek_EquiMov2 ADD COLUMN dobro INTEGER AS (minhafuncao(Sequencial));"
                           "CREATE INDEX Vek_EquiMov2_dobro ON Vek_EquiMov2 (dobro);",
                           nullptr, nullptr, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(other);
    sqlite3_close(other);
}

// What SQLite 3.31 lacks, refused on a connection as if that SQLite ran it:
// pragma_table_list (3.37) and the quick check of one table (3.33: a
// table's name for argument).
int refuseWhatSQLite331Lacks(void *, int action, const char *first, const char *second, const char *, const char *)
{
    const auto is = [](const char *name, const char *wanted) { return name && qstricmp(name, wanted) == 0; };
    if ((action == SQLITE_PRAGMA && is(first, "table_list"))
        || (action == SQLITE_READ && is(first, "pragma_table_list")))
        return SQLITE_DENY;
    const bool ofOneTable = second && !QByteArray(second).isEmpty() && !QByteArray(second).toInt();
    if (action == SQLITE_PRAGMA && (is(first, "quick_check") || is(first, "integrity_check")) && ofOneTable)
        return SQLITE_DENY;
    return SQLITE_OK;
}

// Runs `sql` on `file` as another program would, on a connection of its own.
void runOn(const QString &file, const QString &sql)
{
    sqlite3 *other = nullptr;
    ASSERT_EQ(sqlite3_open_v2(file.toUtf8().constData(), &other, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(other, sql.toUtf8().constData(), nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(other);
    sqlite3_close(other);
}

// What the check of a large file must find: nothing in one left alone, and
// each damage the whole file's check finds.
struct Spoil {
    const char *name;
    std::function<bool()> spoil; // null: left alone
};

std::vector<Spoil> largeFileSpoils()
{
    return {
        {"intact", nullptr},
        {"a table's page damaged",
         [] { return damageFirstPage(Database::defaultPath(), QStringLiteral("Vek_EquiMov5")); }},
        {"another program's table's page damaged",
         [] { return damageFirstPage(Database::defaultPath(), QStringLiteral("audit")); }},
        {"two tables' indexes swapped",
         [] {
             return swapKeyIndexes(Database::defaultPath(), QStringLiteral("Vek_EquiMov3"),
                                   QStringLiteral("Vek_EquiMov4"), 300);
         }},
        // (Found only as the rows' values are read: every overflow page.)
        {"another program's row's overflow chain cut short",
         [] {
             runOn(Database::defaultPath(), QStringLiteral("INSERT INTO audit (what) VALUES (randomblob(10000))"));
             return overflowChainCut(Database::defaultPath(), QStringLiteral("audit"));
         }},
        {"another program's rows out of their order",
         [] { return rowsOutOfOrder(Database::defaultPath(), QStringLiteral("audit")); }},
    };
}

// Another program's table of `rows` rows of 900 bytes, dropped: its pages
// go to the free list (a trunk and the leaves it names), the file as long.
void freeAnotherProgramsPages(const QString &file, int rows)
{
    runOn(file, QStringLiteral("CREATE TABLE dropped (what BLOB);"
                               "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < %1) "
                               "INSERT INTO dropped SELECT randomblob(900) FROM n;"
                               "DROP TABLE dropped;")
                    .arg(rows));
}

void openForItsCheck(Database &db)
{
    DatabaseOptions options;
    options.check = DatabaseOptions::Check::InstallationCheckedApart;
    db.open(Database::defaultPath(), options);
}

// The installed file opened for its check and checked: found sound, every
// piece read.
void expectCheckedSound()
{
    Database db;
    openForItsCheck(db);
    StartCheckStop stop;
    const std::optional<QString> fault = damageFound(db.connection(), &stop);
    EXPECT_FALSE(fault.has_value()) << fault.value_or(QString()).toStdString();
    EXPECT_EQ(stop.progress().done, stop.progress().total);
}

// Another program in a process of its own that waits `busyMs` for a lock:
// from the moment it is let go (go()), it runs `body` on its connection,
// which gives a number to tell (told()).
class OtherProgram
{
public:
    OtherProgram(const QString &file, const std::function<int(sqlite3 *)> &body, int busyMs = 5000)
    {
        int start[2];
        int told[2];
        if (::pipe(start) != 0 || ::pipe(told) != 0)
            return;
        m_pid = ::fork();
        if (m_pid == 0) {
            ::close(start[1]);
            ::close(told[0]);
            char go = 0;
            if (::read(start[0], &go, 1) != 1)
                ::_exit(2);
            sqlite3 *other = nullptr;
            if (sqlite3_open_v2(file.toUtf8().constData(), &other, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
                ::_exit(2);
            sqlite3_busy_timeout(other, busyMs);
            const int result = body(other);
            sqlite3_close(other);
            (void)!::write(told[1], &result, sizeof result);
            ::_exit(0);
        }
        ::close(start[0]);
        ::close(told[1]);
        m_start = start[1];
        m_told = told[0];
    }
    ~OtherProgram()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        ::close(m_start);
        ::close(m_told);
    }
    OtherProgram(const OtherProgram &) = delete;
    OtherProgram &operator=(const OtherProgram &) = delete;

    void go() const { (void)!::write(m_start, "g", 1); }
    // Waits for its end: what it told, -1 when it failed.
    int told()
    {
        int result = -1;
        if (::read(m_told, &result, sizeof result) != sizeof result)
            result = -1;
        ::waitpid(std::exchange(m_pid, -1), nullptr, 0);
        return result;
    }

private:
    pid_t m_pid = -1;
    int m_start = -1;
    int m_told = -1;
};

// `writes` inserts, each `everyMs` after the one before ended: which were
// refused, bit i for the (i + 1)th (0: none; 1: the one of one).
std::function<int(sqlite3 *)> writesEvery(int writes, int everyMs)
{
    return [=](sqlite3 *other) {
        int refused = 0;
        for (int i = 0; i < writes; ++i) {
            ::usleep(useconds_t(everyMs) * 1000);
            if (sqlite3_exec(other, "INSERT INTO audit (what) VALUES (1)", nullptr, nullptr, nullptr) != SQLITE_OK)
                refused |= 1 << i;
        }
        return refused;
    };
}

// Runs `check` with each read of the file `slowerMs` longer, `other` let go
// once the check reads (its third read of the file), however long the
// machine takes to come to it; what `other` told.
int toldBesideASlowCheck(OtherProgram &other, int slowerMs, const std::function<void()> &check)
{
    diskreads::slowDown(Database::defaultPath(), slowerMs);
    int reads = 0;
    diskreads::beforeReadsOfThisThread([&](int) {
        if (++reads == 3)
            other.go();
    });
    check();
    diskreads::beforeReadsOfThisThread({});
    if (reads < 3)
        other.go();
    diskreads::endSlowing();
    return other.told();
}

} // namespace

// A file past the size read in one statement is checked table by table
// (the system's first), each index against its table after: the damage the
// whole file's check finds in a table's pages, and an index unlike its
// table, are found as before, and the progress counts every piece.
TEST(DamageCheck, ALargeFileIsCheckedTableByTableAndEachDamageIsFound)
{
    for (const Spoil &c : largeFileSpoils()) {
        SCOPED_TRACE(c.name);
        WorkFolder folder(WorkFolder::Options{true, false, false, true});
        addAnotherProgramsTable(Database::defaultPath(), kWholeCheckBytes + kWholeCheckBytes / 4);
        if (c.spoil) {
            ASSERT_TRUE(c.spoil());
        }
        Database db;
        openForItsCheck(db);
        StartCheckStop stop;
        const std::optional<QString> fault = damageFound(db.connection(), &stop);
        EXPECT_EQ(fault.has_value(), bool(c.spoil)) << fault.value_or(QString()).toStdString();
        if (!c.spoil) {
            // sqlite_master, the system's 22 tables and the other's, then the indexes.
            EXPECT_GT(stop.progress().total, 24);
            EXPECT_EQ(stop.progress().done, stop.progress().total);
        }
    }
}

// A file past the size read in one statement whose pages are counted twice
// is found damaged before anything is written to it, as the whole file's
// check finds a small one: a free list that names 60 leaf pages of another
// program's table, or 60 overflow pages of another program's values (each
// of 6,000 bytes, one such page: the writer would take them for new rows
// over that table's), and a page of an event table that another program's
// table names as its own. The same file left sound, its free list beside,
// passes.
TEST(DamageCheck, ALargeFilesPagesCountedTwiceAreFound)
{
    struct Case {
        const char *name;
        std::function<bool()> spoil; // null: left alone
    };
    const Case cases[] = {
        {"sound, with free pages", nullptr},
        {"the free list names another program's leaf pages",
         [] { return freeListNamesPagesOf(Database::defaultPath(), QStringLiteral("audit"), 60); }},
        {"the free list names another program's overflow pages",
         [] {
             const QString file = Database::defaultPath();
             runOn(file, QStringLiteral("CREATE TABLE blobs (b BLOB);"
                                        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300) "
                                        "INSERT INTO blobs SELECT randomblob(6000) FROM n"));
             freeAnotherProgramsPages(file, 400);
             return freeListNamesPagesOf(file, QStringLiteral("blobs"), 60, QStringLiteral("overflow"));
         }},
        {"a page of an event table in another program's table too",
         [] {
             const QString file = Database::defaultPath();
             const QList<qint64> root = selectedPages(
                 file, QStringLiteral("SELECT rootpage FROM sqlite_master WHERE name = 'Vek_EquiMov2'"));
             return !root.isEmpty() && firstChildBecomes(file, QStringLiteral("audit"), root[0]);
         }},
        {"the free list names an overflow page of an event table's row",
         [] {
             const QString file = Database::defaultPath();
             runOn(file, QStringLiteral("INSERT INTO Vek_EquiMov1 (Numero, Sequencial, Obs) "
                                        "VALUES ('01', 1, hex(randomblob(6000)))"));
             const QList<qint64> overflow = selectedPages(
                 file,
                 QStringLiteral("SELECT pageno FROM dbstat WHERE name = 'Vek_EquiMov1' AND pagetype = 'overflow'"));
             return !overflow.isEmpty() && freeListNamesPage(file, overflow[0]);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        WorkFolder folder(WorkFolder::Options{true, false, false, true});
        addAnotherProgramsTable(Database::defaultPath(), kWholeCheckBytes + kWholeCheckBytes / 2);
        freeAnotherProgramsPages(Database::defaultPath(), 400);
        runOn(Database::defaultPath(),
              QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50) "
                             "INSERT INTO Vek_EquiMov2 (Numero, Sequencial) SELECT '02', i FROM n"));
        if (c.spoil) {
            ASSERT_TRUE(c.spoil());
        }
        Database db;
        openForItsCheck(db);
        StartCheckStop stop;
        const std::optional<QString> fault = damageFound(db.connection(), &stop);
        if (c.spoil) {
            EXPECT_TRUE(fault && fault->startsWith(QLatin1String("2nd reference to page ")))
                << fault.value_or(QStringLiteral("(none)")).toStdString();
        } else {
            EXPECT_FALSE(fault.has_value()) << fault.value_or(QString()).toStdString();
        }
    }
}

// A large file in WAL mode, which another program keeps so with its latest
// pages (a table of its own, and with free pages a table dropped) in the
// WAL and not yet in the file, has its page map read through the WAL as
// the snapshot has it, before anything is written: a page that the WAL's
// copy of that table's interior page names, another tree's too, is refused
// before the writer writes, whether the free list is empty or not; the
// sound file is let be written once the page map and the schema are read,
// before the tables.
TEST(DamageCheck, ALargeFileInWalModeHasItsPagesMappedThroughTheWal)
{
    struct Case {
        const char *name;
        bool freePages;
        bool twoTrees; // the WAL's interior page of `later` names audit's root
    };
    const Case cases[] = {
        {"sound, the free list empty", false, false},
        {"sound, with free pages", true, false},
        {"a page in the WAL claimed by two trees, the free list empty", false, true},
        {"a page in the WAL claimed by two trees, with free pages", true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        WorkFolder folder(WorkFolder::Options{true, false, false, true});
        const QString file = Database::defaultPath();
        addAnotherProgramsTable(file, kWholeCheckBytes + kWholeCheckBytes / 4);
        const QByteArray ready = QFile::encodeName(folder.file(QStringLiteral("Dados/wal-ready")));
        const QByteArray sql = QByteArray("PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0;"
                                          "CREATE TABLE later (x);"
                                          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < "
                                          "500) INSERT INTO later SELECT randomblob(900) FROM n;")
                               + (c.freePages ? "CREATE TABLE gone (x);"
                                                "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                                                "WHERE i < 100) INSERT INTO gone SELECT randomblob(900) FROM n;"
                                                "DROP TABLE gone;"
                                              : "");
        // (It keeps the file in WAL mode, its WAL never checkpointed, until
        // it is ended.)
        OtherProgram other(file, [ready, sql](sqlite3 *handle) {
            const int rc = sqlite3_exec(handle, sql.constData(), nullptr, nullptr, nullptr);
            ::close(::open(ready.constData(), O_CREAT | O_WRONLY, 0600));
            std::this_thread::sleep_for(std::chrono::seconds(60));
            return rc;
        });
        other.go();
        for (int waited = 0; waited < 1000 && ::access(ready.constData(), F_OK) != 0; ++waited)
            ::usleep(10 * 1000);
        ASSERT_EQ(::access(ready.constData(), F_OK), 0) << "the other program never kept the file in WAL mode";
        ASSERT_EQ(selectedPages(file, QStringLiteral("PRAGMA freelist_count")).value(0) > 0, c.freePages);
        if (c.twoTrees) {
            const QList<qint64> root = selectedPages(
                file, QStringLiteral("SELECT rootpage FROM sqlite_master WHERE name = 'audit'"));
            ASSERT_TRUE(!root.isEmpty() && firstChildBecomes(file, QStringLiteral("later"), root[0]));
        }
        Database db;
        openForItsCheck(db);
        StartCheckStop stop;
        std::optional<StartCheckStop::Progress> writableAt;
        DamageCheckSteps steps;
        steps.writable = [&] { writableAt = stop.progress(); };
        const std::optional<QString> fault = damageFound(db.connection(), &stop, -1, &steps);
        if (c.twoTrees) {
            EXPECT_TRUE(fault && fault->contains(QLatin1String("2nd reference to page ")))
                << fault.value_or(QStringLiteral("(none)")).toStdString();
            EXPECT_FALSE(writableAt.has_value()) << "the writer wrote before the damage was found";
            continue;
        }
        EXPECT_FALSE(fault.has_value()) << fault.value_or(QString()).toStdString();
        EXPECT_EQ(stop.progress().done, stop.progress().total);
        ASSERT_TRUE(writableAt.has_value());
        // The page map and the schema are all that was read when it is told.
        EXPECT_EQ(writableAt->done, 2) << "the writer waited for more than the file's own part";
        EXPECT_LT(writableAt->done, stop.progress().total);
        // The WAL's write lock the map held is given back: a writer gets in
        // at once.
        runOn(file, QStringLiteral("PRAGMA busy_timeout = 0; INSERT INTO later VALUES (1)"));
    }
}

// A large file in WAL mode whose WAL the page map cannot read through (its
// header's salts unlike the wal-index's, as a WAL being reset by another
// program leaves them) is checked by SQLite's quick check of the whole file
// instead: a page that the WAL's copy of the free list names, a table's
// leaf too (damage only the pages' accounting finds), is found all the
// same, and the sound file is sound.
TEST(DamageCheck, AFileInWalModeWhoseWalTheMapCannotReadIsQuickChecked)
{
    for (const bool twice : {false, true}) {
        SCOPED_TRACE(twice ? "a page in the WAL claimed by the free list and a table" : "sound");
        WorkFolder folder(WorkFolder::Options{true, false, false, true});
        const QString file = Database::defaultPath();
        addAnotherProgramsTable(file, kWholeCheckBytes + kWholeCheckBytes / 4);
        const QByteArray ready = QFile::encodeName(folder.file(QStringLiteral("Dados/wal-ready")));
        // (It keeps the file in WAL mode, its WAL never checkpointed, until
        // it is ended.)
        OtherProgram other(file, [ready](sqlite3 *handle) {
            const int rc = sqlite3_exec(handle,
                                        "PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0;"
                                        "CREATE TABLE later (x); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT "
                                        "i + 1 FROM n WHERE i < 500) INSERT INTO later SELECT randomblob(900) FROM n;"
                                        "CREATE TABLE gone (x); INSERT INTO gone VALUES (randomblob(20000));"
                                        "DROP TABLE gone;",
                                        nullptr, nullptr, nullptr);
            ::close(::open(ready.constData(), O_CREAT | O_WRONLY, 0600));
            std::this_thread::sleep_for(std::chrono::seconds(60));
            return rc;
        });
        other.go();
        for (int waited = 0; waited < 1000 && ::access(ready.constData(), F_OK) != 0; ++waited)
            ::usleep(10 * 1000);
        ASSERT_EQ(::access(ready.constData(), F_OK), 0) << "the other program never kept the file in WAL mode";
        if (twice) {
            int pageSize = 0;
            const qint64 leaf = selectedPages(file,
                                              QStringLiteral("SELECT pageno FROM dbstat WHERE name = 'later' AND "
                                                             "pagetype = 'leaf' LIMIT 1"),
                                              {}, &pageSize)
                                    .value(0);
            const auto [first, firstAt] = latestCopyOf(file, 1, pageSize);
            const qint64 trunk = numberAt(first, firstAt + 32);
            ASSERT_GT(trunk, 1);
            const auto [where, at] = latestCopyOf(file, trunk, pageSize);
            ASSERT_GE(numberAt(where, at + 4), 1);
            ASSERT_TRUE(writeNumberAt(where, at + 8, quint32(leaf)));
        }
        {
            QFile wal(file + QStringLiteral("-wal"));
            ASSERT_TRUE(wal.open(QIODevice::ReadWrite) && wal.seek(16));
            QByteArray salts = wal.read(8);
            ASSERT_EQ(salts.size(), 8);
            salts[0] = char(~salts[0]);
            ASSERT_TRUE(wal.seek(16) && wal.write(salts) == 8);
        }
        Database db;
        openForItsCheck(db);
        StartCheckStop stop;
        const std::optional<QString> fault = damageFound(db.connection(), &stop);
        EXPECT_EQ(fault.has_value(), twice) << fault.value_or(QStringLiteral("(none)")).toStdString();
    }
}

// On a SQLite without pragma_table_list or the quick check of one table
// (3.31 has neither), a large file is checked table by table all the same:
// the tables known from sqlite_master, each of the system's read row by
// row where its quick check cannot be had; each damage is found as before.
TEST(DamageCheck, ALargeFileIsCheckedWithWhatSQLite331Has)
{
    for (const Spoil &c : largeFileSpoils()) {
        SCOPED_TRACE(c.name);
        WorkFolder folder(WorkFolder::Options{true, false, false, true});
        addAnotherProgramsTable(Database::defaultPath(), kWholeCheckBytes + kWholeCheckBytes / 4);
        if (c.spoil) {
            ASSERT_TRUE(c.spoil());
        }
        Database db;
        openForItsCheck(db);
        sqlite3_set_authorizer(sql::sqliteHandle(db.connection()), &refuseWhatSQLite331Lacks, nullptr);
        const LogCapture log; // (each quick check refused is told)
        StartCheckStop stop;
        std::optional<QString> fault;
        EXPECT_NO_THROW(fault = damageFound(db.connection(), &stop));
        EXPECT_EQ(fault.has_value(), bool(c.spoil)) << fault.value_or(QString()).toStdString();
        if (!c.spoil) {
            EXPECT_GT(stop.progress().total, 24);
            EXPECT_EQ(stop.progress().done, stop.progress().total);
        }
    }
}

// Another program's tables whose generated columns its own function
// computes (one this program does not have): the quick check of the whole
// file would compute them, and does not prepare. The file is checked table
// by table instead, the rows of both tables read by the columns the file
// stores (the table without rowid's by its primary key, never by its quick
// check, which would compute them too), and the log says why. A file of
// either size is opened, and damage in one of the system's tables is still
// found.
TEST(DamageCheck, AnotherProgramsGeneratedColumnsAreNeverComputed)
{
    struct Case {
        const char *name;
        bool large;
        bool damaged;
    };
    const Case cases[] = {
        {"a small file", false, false},
        {"a small file, a table's page damaged", false, true},
        {"a large file", true, false},
        {"a large file, a table's page damaged", true, true},
    };
    const QString wholeFile = QStringLiteral("A verificação do arquivo inteiro pelo SQLite não pôde ser preparada "
                                             "(código 1 do SQLite): unknown function: minhafuncao(); o arquivo é "
                                             "verificado tabela a tabela.");
    const QString table = QStringLiteral("A verificação da tabela resumo pelo SQLite não pôde ser preparada (código 1 "
                                         "do SQLite): unknown function: minhafuncao(); as linhas da tabela são lidas "
                                         "em seu lugar.");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        WorkFolder folder(WorkFolder::Options{true, false, false, true});
        if (c.large) {
            addAnotherProgramsTable(Database::defaultPath(), kWholeCheckBytes + kWholeCheckBytes / 4);
        }
        addGeneratedColumnsTables(Database::defaultPath());
        if (c.damaged) {
            ASSERT_TRUE(damageFirstPage(Database::defaultPath(), QStringLiteral("Vek_EquiMov5")));
        }
        const LogCapture log;
        Database db;
        try {
            db.open(Database::defaultPath());
            EXPECT_FALSE(c.damaged) << "opened";
            EXPECT_TRUE(db.isOpen());
            if (c.large) {
                EXPECT_TRUE(log.notLogged(wholeFile));
            } else {
                EXPECT_TRUE(log.logged(wholeFile));
            }
            EXPECT_TRUE(log.notLogged(table));
            EXPECT_TRUE(log.notLogged(QStringLiteral("não pôde ser concluída")));
        } catch (const StorageError &error) {
            EXPECT_TRUE(c.damaged) << error.what();
            EXPECT_EQ(error.code(), sqlite::Corrupt) << error.what();
        }
    }
}

// Another program that writes while a piece of the check reads long (a
// large file on a slow disk) gets its write in within its wait for the lock
// (2 s here): the piece gives way once that program has waited a second at
// its commit, and is read again after it; the check still ends, and finds
// the file sound. Without giving way (no descriptor) that write is refused.
TEST(DamageCheck, APieceThatReadsLongGivesWayToAnotherProgramsCommit)
{
    for (const bool givesWay : {true, false}) {
        SCOPED_TRACE(givesWay ? "giving way" : "not giving way");
        WorkFolder folder(WorkFolder::Options{true, false, false, true});
        addAnotherProgramsTable(Database::defaultPath(), qint64(4) * 1024 * 1024);
        Database db;
        openForItsCheck(db);
        OtherProgram other(Database::defaultPath(), writesEvery(1, 200), 2000);
        // Each read 48 ms longer (the check reads 16 pages in one), the
        // file's one piece takes some 3 s.
        std::optional<QString> fault;
        const int refused = toldBesideASlowCheck(other, 48, [&] {
            if (givesWay) {
                EXPECT_NO_THROW(db.checkForDamage(nullptr));
            } else {
                fault = damageFound(db.connection(), nullptr, -1);
            }
        });
        EXPECT_FALSE(fault.has_value()) << fault.value_or(QString()).toStdString();
        if (givesWay) {
            EXPECT_EQ(refused, 0) << "the other program's write waited past its 2 s";
        } else {
            EXPECT_EQ(refused, 1) << "the piece never kept the other program out: the test shows nothing";
        }
    }
}

// A piece that gave way is read again from its start, and gives way at
// most kTimesGivingWay (two) times: a program that writes again as soon as
// the piece has begun again never keeps the check from ending. Beside one
// that writes four times, each write 600 ms after the one before, waiting
// 2 s for the lock, the file's one piece (some 4 s on a slow disk) gives
// way to the first two writes, then reads to its end: the third waits for
// it past its 2 s and is refused; the check ends and finds the file sound.
TEST(DamageCheck, APieceGivesWayAtMostTwice)
{
    static_assert(kTimesGivingWay == 2, "the writes below are for two");
    WorkFolder folder(WorkFolder::Options{true, false, false, true});
    addAnotherProgramsTable(Database::defaultPath(), qint64(4) * 1024 * 1024);
    Database db;
    openForItsCheck(db);
    OtherProgram other(Database::defaultPath(), writesEvery(4, 600), 2000);
    // (Each read of the file 64 ms longer: the check reads 16 pages in one.)
    diskreads::slowDown(Database::defaultPath(), 64);
    other.go();
    EXPECT_NO_THROW(db.checkForDamage(nullptr));
    diskreads::endSlowing();
    // (The fourth comes as the piece ends: in or refused.)
    const int refused = other.told();
    EXPECT_EQ(refused & 0b111, 0b100) << "the writes refused (bit i: write i + 1): " << refused;
}

// A piece gives way only to a program that waits at its commit: one that
// holds its write transaction open (its lock taken, but waiting for no one)
// keeps nothing waiting, and the piece reads on. The check ends while that
// program still holds its transaction, which it ends only once told to.
TEST(DamageCheck, APieceGivesWayOnlyToAProgramWaitingAtItsCommit)
{
    WorkFolder folder(WorkFolder::Options{true, false, false, true});
    addAnotherProgramsTable(Database::defaultPath(), qint64(4) * 1024 * 1024);
    const QByteArray begun = QFile::encodeName(folder.file(QStringLiteral("Dados/transaction-begun")));
    const QByteArray release = QFile::encodeName(folder.file(QStringLiteral("Dados/transaction-release")));
    OtherProgram other(Database::defaultPath(), [begun, release](sqlite3 *handle) {
        const int rc = sqlite3_exec(handle, "BEGIN IMMEDIATE; INSERT INTO audit (what) VALUES (1)", nullptr, nullptr,
                                    nullptr);
        ::close(::open(begun.constData(), O_CREAT | O_WRONLY, 0600));
        for (int waited = 0; waited < 12000 && ::access(release.constData(), F_OK) != 0; ++waited)
            ::usleep(10 * 1000);
        sqlite3_exec(handle, "ROLLBACK", nullptr, nullptr, nullptr);
        return rc;
    });
    other.go();
    for (int waited = 0; waited < 1000 && ::access(begun.constData(), F_OK) != 0; ++waited)
        ::usleep(10 * 1000);
    ASSERT_EQ(::access(begun.constData(), F_OK), 0) << "the other program never began its transaction";
    // Each read 32 ms longer (the check reads 16 pages in one), the
    // quick check of the other program's table reads some 2 s.
    diskreads::slowDown(Database::defaultPath(), 32);
    std::atomic<bool> checked{false};
    // (A connection is its thread's own.)
    std::thread check([&] {
        Database db;
        openForItsCheck(db);
        EXPECT_NO_THROW(db.checkForDamage(nullptr));
        checked = true;
    });
    // (The check waiting for the other program's transaction would wait
    // for this, to the end of the wait below.)
    const bool checkedFirst = waitUntil([&] { return checked.load(); }, std::chrono::seconds(60));
    ::close(::open(release.constData(), O_CREAT | O_WRONLY, 0600));
    check.join();
    diskreads::endSlowing();
    EXPECT_TRUE(checkedFirst) << "the check waited for the other program's transaction";
    EXPECT_EQ(other.told(), SQLITE_OK);
}

// What a piece gives way to is one wait of a second at a commit, not short
// waits that add up to one: beside a program whose writes each wait 300 ms
// for the lock, then give up and come again 150 ms later, the file's one
// piece (some 4 s on a slow disk) reads on, and the writes made while it
// reads are all refused.
TEST(DamageCheck, ShortWaitsAtAnotherProgramsCommitsDoNotAddUpToOneThePieceGivesWayTo)
{
    WorkFolder folder(WorkFolder::Options{true, false, false, true});
    addAnotherProgramsTable(Database::defaultPath(), qint64(4) * 1024 * 1024);
    Database db;
    openForItsCheck(db);
    OtherProgram other(Database::defaultPath(), writesEvery(4, 150), 300);
    // (Each read of the file 64 ms longer: the check reads 16 pages in one.)
    const int refused = toldBesideASlowCheck(other, 64, [&] { EXPECT_NO_THROW(db.checkForDamage(nullptr)); });
    // (The first three come within 1.5 s of the piece's 4 s; the fourth may
    // come as it ends.)
    EXPECT_EQ(refused & 0b111, 0b111) << "the writes refused (bit i: write i + 1): " << refused;
}

// The page map gives way as the table pieces do: a file whose own event
// table's 800 leaves lie apart, each between another program's values of
// 40 KB (the map reads each leaf in a read of its own: no run reaches two),
// on a slow disk keeps the map reading for seconds, and another program
// that writes meanwhile, waiting 2 s for a lock, gets its write in.
TEST(DamageCheck, ThePageMapGivesWayToAnotherProgramsCommit)
{
    WorkFolder folder(WorkFolder::Options{true, false, false, true});
    addAnotherProgramsTable(Database::defaultPath(), qint64(3) * 1000 * 1000);
    QString apart;
    for (int leaf = 0; leaf < 800; ++leaf) {
        apart += QStringLiteral("INSERT INTO Vek_EquiMov1 (Numero, Sequencial, Obs) VALUES ");
        for (int row = 0; row < 4; ++row)
            apart += QStringLiteral("%1('01', %2, hex(randomblob(450)))")
                         .arg(row == 0 ? QString() : QStringLiteral(", "))
                         .arg(leaf * 4 + row);
        apart += QStringLiteral("; INSERT INTO audit (what) VALUES (randomblob(40000));");
    }
    runOn(Database::defaultPath(), QStringLiteral("BEGIN;") + apart + QStringLiteral("COMMIT;"));
    ASSERT_GE(selectedPages(Database::defaultPath(), QStringLiteral("SELECT count(*) FROM dbstat WHERE name = "
                                                                    "'Vek_EquiMov1' AND pagetype = 'leaf'"))
                  .value(0),
              790);
    // (Its write a second and a half in, as the map reads.)
    OtherProgram other(Database::defaultPath(), writesEvery(1, 1500), 2000);
    StartCheckStop stop;
    // Each read 6 ms longer, the map reads some 800 runs for 5 s.
    diskreads::slowDown(Database::defaultPath(), 6);
    other.go();
    std::thread check([&] {
        Database db;
        openForItsCheck(db);
        EXPECT_THROW(db.checkForDamage(&stop), StorageError);
    });
    const int refused = other.told();
    stop.request();
    check.join();
    diskreads::endSlowing();
    EXPECT_EQ(stop.progress().done, 0) << "the other program wrote after the map: the test shows nothing";
    EXPECT_EQ(refused, 0) << "the other program's write waited past its 2 s";
}

// A stop while the check waits for another program to be done (it gave
// way, and that program holds the lock on) ends the check at once as an
// interrupted one.
TEST(DamageCheck, AStopEndsTheCheckWhileItWaitsForAnotherProgram)
{
    WorkFolder folder(WorkFolder::Options{true, false, false, true});
    addAnotherProgramsTable(Database::defaultPath(), kWholeCheckBytes + kWholeCheckBytes / 4);
    Database db;
    openForItsCheck(db);
    // A commit as the check reads, then a transaction that never ends.
    OtherProgram other(Database::defaultPath(), [](sqlite3 *handle) {
        ::usleep(200 * 1000);
        const int rc = sqlite3_exec(handle,
                                    "INSERT INTO audit (what) VALUES (1); BEGIN IMMEDIATE; "
                                    "INSERT INTO audit (what) VALUES (2)",
                                    nullptr, nullptr, nullptr);
        std::this_thread::sleep_for(std::chrono::seconds(60));
        return rc;
    });
    StartCheckStop stop;
    diskreads::slowDown(Database::defaultPath(), 48);
    other.go();
    std::thread stopper([&stop] {
        std::this_thread::sleep_for(std::chrono::milliseconds(3000));
        stop.request();
    });
    const auto began = std::chrono::steady_clock::now();
    try {
        db.checkForDamage(&stop);
        ADD_FAILURE() << "the check ended as if it had read everything";
    } catch (const StorageError &error) {
        EXPECT_EQ(sqlite::primary(error.code()), sqlite::Interrupt) << error.what();
    }
    const auto took = std::chrono::steady_clock::now() - began;
    stopper.join();
    diskreads::endSlowing();
    EXPECT_LT(took, std::chrono::milliseconds(3500)) << "the stop waited for the other program";
}

// A large file's large table is read in slices that each let the file go,
// whoever's it is (one of the system's may hold another program's rows
// too), and so are its indexes compared: a program that writes every half
// second, waiting 2 s for a lock, gets every write in while the table is
// read on a slow disk, and the check ends.
TEST(DamageCheck, ALargeTableIsReadInSlicesBesideAnotherProgramsWrites)
{
    for (const bool system : {false, true}) {
        SCOPED_TRACE(system ? "a system table" : "another program's table");
        WorkFolder folder(WorkFolder::Options{true, false, false, true});
        if (system) {
            addAnotherProgramsTable(Database::defaultPath(), qint64(100) * 1000);
            ASSERT_GT(fillEventTable(Database::defaultPath(), 80000) * 4096, kWholeCheckBytes);
        } else {
            addAnotherProgramsTable(Database::defaultPath(), kWholeCheckBytes + kWholeCheckBytes / 4);
        }
        Database db;
        openForItsCheck(db);
        OtherProgram other(Database::defaultPath(), writesEvery(8, 500), 2000);
        diskreads::slowDown(Database::defaultPath(), 32);
        other.go();
        StartCheckStop stop;
        EXPECT_NO_THROW(db.checkForDamage(&stop));
        diskreads::endSlowing();
        EXPECT_EQ(stop.progress().done, stop.progress().total);
        EXPECT_EQ(other.told(), 0) << "the other program's writes waited past its 2 s";
    }
}

// The check reads the file ahead, many pages in one read of the file (on a
// disk slow at each read, the time of the check): a file read table by
// table, and one quick-checked whole (SQLite reads each tree from its last
// page), are each read in a third of the reads their pages would take,
// and found sound.
TEST(DamageCheck, TheCheckReadsManyPagesInOneReadOfTheFile)
{
    struct Case {
        const char *name;
        qint64 bytes;
    };
    const Case cases[] = {
        {"read table by table", kWholeCheckBytes + kWholeCheckBytes / 4},
        {"quick-checked whole", kWholeCheckBytes / 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        WorkFolder folder(WorkFolder::Options{true, false, false, true});
        addAnotherProgramsTable(Database::defaultPath(), c.bytes);
        const qint64 pages = QFileInfo(Database::defaultPath()).size() / 4096;
        Database db;
        openForItsCheck(db);
        StartCheckStop stop;
        diskreads::slowDown(Database::defaultPath(), 1);
        const long long before = diskreads::count();
        std::optional<QString> fault;
        EXPECT_NO_THROW(fault = damageFound(db.connection(), &stop));
        const long long reads = diskreads::count() - before;
        diskreads::endSlowing();
        EXPECT_FALSE(fault.has_value()) << fault.value_or(QString()).toStdString();
        EXPECT_EQ(stop.progress().done, stop.progress().total);
        EXPECT_LT(reads, pages / 3) << "of " << pages << " pages";
    }
}

// Another program's table whose own columns take the rowid's names ("rowid"
// a text, "_rowid_" too) is read in slices by the name left free, and a
// table that takes all three is checked whole: the check ends, and finds a
// sound file sound.
TEST(DamageCheck, ATableWhoseColumnsTakeTheRowidsNamesIsReadToItsEnd)
{
    WorkFolder folder(WorkFolder::Options{true, false, false, true});
    addAnotherProgramsTable(Database::defaultPath(), kWholeCheckBytes + kWholeCheckBytes / 4);
    {
        sqlite3 *other = nullptr;
        ASSERT_EQ(sqlite3_open_v2(Database::defaultPath().toUtf8().constData(), &other, SQLITE_OPEN_READWRITE, nullptr),
                  SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(other,
                               "CREATE TABLE named (rowid TEXT, _rowid_ TEXT, v);"
                               "CREATE TABLE allnamed (rowid TEXT, _rowid_ TEXT, oid TEXT);"
                               "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
                               "INSERT INTO named SELECT 'x' || i, 'y', randomblob(200) FROM n;"
                               "INSERT INTO allnamed VALUES ('a', 'b', 'c');",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK)
            << sqlite3_errmsg(other);
        sqlite3_close(other);
    }
    expectCheckedSound();
}

// The check tells as soon as the file's own part (the page map: the pages
// the writer may take; the schema) is sound, before the system's tables and
// another program's are read; damage found in another program's table
// afterwards is that table's, and the check reads on; damage found in the
// system's tables afterwards (two indexes swapped) is the file's, told once
// the program may write. Damage the page map finds (a system table's page
// of no kind) ends the check as the file's before anything may be written.
TEST(DamageCheck, TheFilesOwnPartIsToldSoundBeforeTheTablesAreRead)
{
    struct Case {
        const char *name;
        std::function<bool()> spoil; // null: left alone
        bool refused;                // the file's damage
        bool writable;               // told writable first
    };
    const Case cases[] = {
        {"intact", nullptr, false, true},
        {"another program's table's page damaged",
         [] { return damageFirstPage(Database::defaultPath(), QStringLiteral("audit")); }, false, true},
        {"a system table's page damaged",
         [] { return damageFirstPage(Database::defaultPath(), QStringLiteral("Vek_EquiMov5")); }, true, false},
        {"two system tables' indexes swapped",
         [] {
             return swapKeyIndexes(Database::defaultPath(), QStringLiteral("Vek_EquiMov3"),
                                   QStringLiteral("Vek_EquiMov4"), 300);
         },
         true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        WorkFolder folder(WorkFolder::Options{true, false, false, true});
        addAnotherProgramsTable(Database::defaultPath(), kWholeCheckBytes + kWholeCheckBytes / 4);
        if (c.spoil) {
            ASSERT_TRUE(c.spoil());
        }
        Database db;
        openForItsCheck(db);
        StartCheckStop stop;
        std::optional<StartCheckStop::Progress> writableAt;
        QStringList damaged;
        DamageCheckSteps steps;
        steps.writable = [&] { writableAt = stop.progress(); };
        steps.otherTableDamaged = [&](const QString &table, const QString &) {
            EXPECT_TRUE(writableAt.has_value()) << "told before the file's own part was found sound";
            damaged << table;
        };
        const std::optional<QString> fault = damageFound(db.connection(), &stop, -1, &steps);
        EXPECT_EQ(fault.has_value(), c.refused) << fault.value_or(QString()).toStdString();
        EXPECT_EQ(writableAt.has_value(), c.writable);
        if (!writableAt)
            continue;
        // The page map and the schema are all that was read when it is told.
        EXPECT_EQ(writableAt->done, 2);
        if (c.refused)
            continue;
        EXPECT_EQ(stop.progress().done, stop.progress().total);
        EXPECT_EQ(damaged, c.spoil ? QStringList{QStringLiteral("audit")} : QStringList{});
        // (The pages read are told as they are read: of a sound file, nearly
        // the whole file's.)
        EXPECT_GT(stop.progress().pages, kWholeCheckBytes / 4096);
        if (!c.spoil) {
            EXPECT_GT(stop.progress().pagesRead, stop.progress().pages / 2);
        }
    }
}

// Another program's own collation (minhaordem), on its own connections
// only: this program does not have it.
int reversed(void *, int aSize, const void *a, int bSize, const void *b)
{
    const int common = std::min(aSize, bSize);
    const int order = std::memcmp(b, a, size_t(common));
    return order != 0 ? order : bSize - aSize;
}

// What this program cannot read after the file's own part (another
// program's index on one of the system's tables, by a collation of that
// program's own) says nothing of the file: the piece is left and logged,
// and the check reads the rest and ends, the file told writable first.
TEST(DamageCheck, WhatCannotBeReadAfterTheFilesOwnPartIsLeftAndLogged)
{
    WorkFolder folder(WorkFolder::Options{true, false, false, true});
    {
        sqlite3 *other = nullptr;
        ASSERT_EQ(sqlite3_open_v2(Database::defaultPath().toUtf8().constData(), &other, SQLITE_OPEN_READWRITE, nullptr),
                  SQLITE_OK);
        EXPECT_EQ(sqlite3_create_collation(other, "minhaordem", SQLITE_UTF8, nullptr, &reversed), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(other,
                               "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300) "
                               "INSERT INTO Vek_EquiMov2 (Numero, Sequencial, Obs) SELECT '02', i, 'obs' || i FROM n;"
                               "CREATE INDEX Vek_EquiMov2_ordem ON Vek_EquiMov2 (Obs COLLATE minhaordem);",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK)
            << sqlite3_errmsg(other);
        sqlite3_close(other);
    }
    Database db;
    openForItsCheck(db);
    const LogCapture log;
    StartCheckStop stop;
    bool writable = false;
    DamageCheckSteps steps;
    steps.writable = [&] { writable = true; };
    std::optional<QString> fault;
    EXPECT_NO_THROW(fault = damageFound(db.connection(), &stop, -1, &steps));
    EXPECT_FALSE(fault.has_value()) << fault.value_or(QString()).toStdString();
    EXPECT_TRUE(writable);
    EXPECT_EQ(stop.progress().done, stop.progress().total);
    EXPECT_TRUE(log.logged(QStringLiteral("A verificação do índice Vek_EquiMov2_ordem da tabela Vek_EquiMov2 não pôde "
                                          "ser concluída")));
    const QString line = log.containing(QStringLiteral("Vek_EquiMov2_ordem")).value(0);
    EXPECT_TRUE(line.endsWith(QStringLiteral("; as demais partes do arquivo são verificadas."))) << line.toStdString();
}

// A check that begins while another program holds the file in its commit
// (longer than the connection's wait for a lock) waits for it to be done,
// then checks the whole file: a lock is never a file left unchecked.
TEST(DamageCheck, ACheckBegunInAnotherProgramsCommitWaitsForItAndChecksTheFile)
{
    WorkFolder folder(WorkFolder::Options{true, false, false, true});
    addAnotherProgramsTable(Database::defaultPath(), kWholeCheckBytes + kWholeCheckBytes / 4);
    Database db;
    DatabaseOptions options;
    options.check = DatabaseOptions::Check::InstallationCheckedApart;
    options.busyTimeoutMs = 100;
    db.open(Database::defaultPath(), options);
    OtherProgram other(Database::defaultPath(), [](sqlite3 *handle) {
        const int rc = sqlite3_exec(handle, "BEGIN EXCLUSIVE; INSERT INTO audit (what) VALUES (1)", nullptr, nullptr,
                                    nullptr);
        ::usleep(1500 * 1000);
        return rc == SQLITE_OK ? sqlite3_exec(handle, "COMMIT", nullptr, nullptr, nullptr) : rc;
    });
    other.go();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const LogCapture log;
    StartCheckStop stop;
    EXPECT_NO_THROW(db.checkForDamage(&stop));
    EXPECT_EQ(other.told(), SQLITE_OK);
    EXPECT_GT(stop.progress().total, 0);
    EXPECT_EQ(stop.progress().done, stop.progress().total);
    EXPECT_TRUE(log.notLogged(QStringLiteral("não pôde ser concluída")));
}

// Once the program's own writer writes beside the check (another program's
// tables read after the file's own part, one with a rowid or without), the
// check lets it commit first: the slice under way ends once the writer's
// COMMIT is to ask for its lock, and the next waits for the commit to end,
// so that no commit of the writer's (waiting 100 ms for a lock, in line, as
// the writer does) is refused for the check or meets a slice's read lock,
// those made while the other program's table is read among them. Without
// it, some are refused. (The COMMIT's wait for the slice is given no bound
// here: how soon a loaded machine lets a slice come to its end is not what
// is shown.)
TEST(DamageCheck, TheProgramsOwnWriterCommitsFirst)
{
    struct Case {
        const char *name;
        bool writerFirst;
        bool withoutRowid;
    };
    const Case cases[] = {
        {"the writer first, a table with a rowid", true, false},
        {"the writer first, a table without rowid", true, true},
        {"the writer not let first", false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        WorkFolder folder(WorkFolder::Options{true, false, false, true});
        addAnotherProgramsTable(Database::defaultPath(), kWholeCheckBytes + kWholeCheckBytes / 4, c.withoutRowid);
        Database check;
        openForItsCheck(check);
        auto lock = std::make_shared<OwnWriterLock>(std::chrono::hours(1));
        StartCheckStop stop;
        if (c.writerFirst)
            stop.letWriterFirst(lock);
        std::atomic<bool> ready{false};
        std::atomic<bool> checked{false};
        std::atomic<int> refused{0};
        std::atomic<int> committed{0};
        // The locks met by the transactions begun once the file's own part
        // was found sound.
        std::atomic<bool> beside{false};
        std::atomic<int> metBeside{0};
        // (A connection is its thread's own.)
        std::thread writes([&] {
            Database writer;
            DatabaseOptions options;
            options.busyTimeoutMs = 100;
            options.waitsInLine = true;
            writer.open(Database::defaultPath(), options);
            writer.announceTransactionsTo(lock);
            ready = true;
            for (int n = 1; !checked; ++n) {
                const bool begunBeside = beside;
                const int metBefore = writer.locksMet();
                try {
                    Transaction t(writer);
                    QSqlQuery insert(writer.connection());
                    insert.exec(
                        QStringLiteral("INSERT INTO Vek_EquiMov1 (Numero, Sequencial) VALUES ('01', %1)").arg(n));
                    t.commit();
                    ++committed;
                } catch (const StorageError &) {
                    ++refused;
                }
                if (begunBeside)
                    metBeside += writer.locksMet() - metBefore;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
        while (!ready)
            std::this_thread::yield();
        // (The commits from the file's own part found sound on are made as
        // the other program's table is read: it is the one piece left.)
        int committedOnceWritable = -1;
        int refusedOnceWritable = -1;
        DamageCheckSteps steps;
        // (Each read of the file 2 ms longer from then on: the check reads
        // 16 pages in one.)
        steps.writable = [&] {
            committedOnceWritable = committed;
            refusedOnceWritable = refused;
            beside = true;
            diskreads::slowDown(Database::defaultPath(), 2);
        };
        EXPECT_NO_THROW(check.checkForDamage(&stop, &steps));
        diskreads::endSlowing();
        const int committedBeside = committed - committedOnceWritable;
        const int refusedBeside = refused - refusedOnceWritable;
        checked = true;
        writes.join();
        EXPECT_GT(committed, 10);
        ASSERT_GE(committedOnceWritable, 0);
        if (c.writerFirst) {
            EXPECT_EQ(refusedBeside, 0);
            EXPECT_EQ(metBeside.load(), 0) << "a commit of the writer's met a slice's read lock";
            EXPECT_GT(committedBeside, 10) << "the writer never committed beside the other program's table";
            // (Before the file's own part is found sound the program's
            // writer is held and commits nothing: not every step of that
            // part lets it first, and on a loaded machine one may hold its
            // read past the writer's 100 ms.)
        } else {
            EXPECT_GT(refused, 0) << "the check never kept the writer out: the test shows nothing";
        }
    }
}

// Beside a transaction of the writer's that has not come to its COMMIT
// (its row written, its lock held), the check reads on: all of it after
// the file's own part (the system's tables, another program's table) is
// read while that one transaction stays open, which then commits.
TEST(DamageCheck, TheCheckReadsBesideTheWritersTransactionBeforeItsCommit)
{
    WorkFolder folder(WorkFolder::Options{true, false, false, true});
    addAnotherProgramsTable(Database::defaultPath(), kWholeCheckBytes + kWholeCheckBytes / 4);
    Database check;
    openForItsCheck(check);
    auto lock = std::make_shared<OwnWriterLock>();
    StartCheckStop stop;
    stop.letWriterFirst(lock);
    std::mutex mutex;
    std::condition_variable changed;
    bool writable = false;
    bool open = false;
    bool checked = false;
    bool checkedWhileOpen = false;
    bool committed = false;
    // (A connection is its thread's own.)
    std::thread writes([&] {
        Database writer;
        DatabaseOptions options;
        options.busyTimeoutMs = 100;
        options.waitsInLine = true;
        writer.open(Database::defaultPath(), options);
        writer.announceTransactionsTo(lock);
        std::unique_lock state(mutex);
        if (!changed.wait_for(state, timeout::Background, [&] { return writable; }))
            return;
        try {
            Transaction t(writer);
            QSqlQuery insert(writer.connection());
            EXPECT_TRUE(insert.exec(QStringLiteral("INSERT INTO Vek_EquiMov1 (Numero, Sequencial) VALUES ('01', 1)")));
            open = true;
            changed.notify_all();
            checkedWhileOpen = changed.wait_for(state, timeout::Background, [&] { return checked; });
            state.unlock();
            t.commit();
            committed = true;
        } catch (const StorageError &failure) {
            ADD_FAILURE() << failure.message().toStdString();
        }
    });
    // (The writer's transaction begins as the file's own part is found
    // sound, before any slice is read.)
    DamageCheckSteps steps;
    steps.writable = [&] {
        std::unique_lock state(mutex);
        writable = true;
        changed.notify_all();
        EXPECT_TRUE(changed.wait_for(state, timeout::Background, [&] { return open; }));
    };
    EXPECT_NO_THROW(check.checkForDamage(&stop, &steps));
    {
        const std::lock_guard state(mutex);
        checked = true;
    }
    changed.notify_all();
    writes.join();
    EXPECT_TRUE(checkedWhileOpen) << "the check waited for the writer's transaction";
    EXPECT_TRUE(committed);
    EXPECT_GT(stop.progress().total, 0);
    EXPECT_EQ(stop.progress().done, stop.progress().total);
}

// A read that lets the writer commit first (a slice of the check) is let
// go before the writer's COMMIT asks for its lock, which then meets no read
// lock; while that COMMIT runs no such read begins, and one begins at once
// after it.
TEST(DamageCheck, TheWritersCommitWaitsForTheReadsThatLetItFirstAndNoneBeginsWithinIt)
{
    WorkFolder folder(WorkFolder::Options{true, false, false, true});
    runOn(Database::defaultPath(), QStringLiteral("INSERT INTO Vek_EquiMov1 (Numero, Sequencial) VALUES ('01', 1);"
                                                  "INSERT INTO Vek_EquiMov1 (Numero, Sequencial) VALUES ('01', 2)"));
    auto lock = std::make_shared<OwnWriterLock>();
    Database writer;
    DatabaseOptions options;
    options.busyTimeoutMs = 2000;
    options.waitsInLine = true;
    writer.open(Database::defaultPath(), options);
    writer.announceTransactionsTo(lock);

    std::mutex mutex;
    std::condition_variable changed;
    bool reading = false;
    // (A connection of SQLite's own, its statement's read lock held while
    // the read lasts.)
    std::thread read([&] {
        sqlite3 *handle = nullptr;
        sqlite3_stmt *rows = nullptr;
        ASSERT_EQ(sqlite3_open(QFile::encodeName(Database::defaultPath()).constData(), &handle), SQLITE_OK);
        ASSERT_EQ(sqlite3_prepare_v2(handle, "SELECT Sequencial FROM Vek_EquiMov1", -1, &rows, nullptr), SQLITE_OK);
        EXPECT_TRUE(lock->beginYieldingRead(std::chrono::steady_clock::now() + timeout::Background));
        EXPECT_EQ(sqlite3_step(rows), SQLITE_ROW);
        {
            const std::lock_guard state(mutex);
            reading = true;
        }
        changed.notify_all();
        while (!lock->committing())
            std::this_thread::yield();
        sqlite3_reset(rows);
        lock->endYieldingRead();
        sqlite3_finalize(rows);
        sqlite3_close(handle);
    });
    {
        std::unique_lock state(mutex);
        ASSERT_TRUE(changed.wait_for(state, timeout::Background, [&] { return reading; }));
    }
    // Within the COMMIT (SQLite's commit hook, before its lock is asked
    // for), a read that would begin finds the commit under way.
    std::optional<bool> readBeganWithin;
    const auto within = [](void *began) {
        auto *lockAndBegan = static_cast<std::pair<OwnWriterLock *, std::optional<bool> *> *>(began);
        *lockAndBegan->second = lockAndBegan->first->beginYieldingRead(std::chrono::steady_clock::now());
        lockAndBegan->first->endYieldingRead();
        return 0;
    };
    std::pair<OwnWriterLock *, std::optional<bool> *> hooked{lock.get(), &readBeganWithin};
    sqlite3_commit_hook(sql::sqliteHandle(writer.connection()), within, &hooked);
    const int metBefore = writer.locksMet();
    {
        Transaction t(writer);
        QSqlQuery insert(writer.connection());
        EXPECT_TRUE(insert.exec(QStringLiteral("INSERT INTO Vek_EquiMov1 (Numero, Sequencial) VALUES ('01', 3)")));
        EXPECT_NO_THROW(t.commit());
    }
    read.join();
    sqlite3_commit_hook(sql::sqliteHandle(writer.connection()), nullptr, nullptr);
    EXPECT_EQ(writer.locksMet(), metBefore) << "the COMMIT met the read's lock";
    EXPECT_EQ(readBeganWithin, std::optional<bool>(false)) << "a read began within the COMMIT";
    EXPECT_FALSE(lock->committing());
    EXPECT_TRUE(lock->beginYieldingRead(std::chrono::steady_clock::now())) << "no read begins after the COMMIT";
    lock->endYieldingRead();
    QSqlQuery count(writer.connection());
    ASSERT_TRUE(count.exec(QStringLiteral("SELECT count(*) FROM Vek_EquiMov1")) && count.next());
    EXPECT_EQ(count.value(0).toInt(), 3);
}

// A check that cannot judge the file's own part for another cause than
// damage (another program's lock, taken as the check has opened the file
// and held past the check's wait for it) never leaves the file unjudged:
// it waits, the program kept from writing, tells why (the log, and
// waitingFor() for the window's notice) and tries again; once that program
// is done, the check finds the file sound and the program may write.
TEST(StartCheck, AnotherProgramsLockOnTheFilesOwnPartIsWaitedOutAndTold)
{
    WorkFolder folder(WorkFolder::Options{true, false, false, true});
    const LogCapture log;
    std::mutex mutex;
    std::condition_variable changed;
    sqlite3 *other = nullptr;
    bool lockTaken = false;
    DatabaseOptions options;
    options.busyTimeoutMs = DatabaseOptions::windowBusyTimeoutMs;
    StartCheck check(Database::defaultPath(), options, [&] {
        {
            const std::lock_guard lock(mutex);
            if (!std::exchange(lockTaken, true)) {
                // (On the check's thread, before it reads anything.)
                EXPECT_EQ(sqlite3_open_v2(Database::defaultPath().toUtf8().constData(), &other, SQLITE_OPEN_READWRITE,
                                          nullptr),
                          SQLITE_OK);
                EXPECT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
            }
        }
        changed.notify_all();
    });
    const QString unfinished = QStringLiteral("A verificação do banco de dados não pôde ser concluída");
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(60),
                                     [&] { return check.ended() || !log.containing(unfinished).isEmpty(); }));
    }
    EXPECT_FALSE(check.ended()) << "the file's own part was left unjudged";
    EXPECT_FALSE(check.writable());
    EXPECT_EQ(check.waitingFor(), QStringLiteral("o banco de dados está ocupado por outro programa"));
    const QString line = log.containing(unfinished).value(0);
    EXPECT_TRUE(line.contains(QLatin1String("database is locked"))) << line.toStdString();
    EXPECT_TRUE(line.endsWith(QStringLiteral("; ela é feita de novo em instantes, e nada é gravado no arquivo antes "
                                             "que ela o encontre íntegro.")))
        << line.toStdString();
    {
        const std::lock_guard lock(mutex);
        sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(other);
    }
    ASSERT_TRUE(check.waitFor(std::chrono::seconds(60)));
    EXPECT_EQ(check.failure(), nullptr);
    EXPECT_TRUE(check.writable());
    EXPECT_TRUE(check.waitingFor().isEmpty());
}

// The page map of the file a connection has open is read in a read
// transaction of that connection (in WAL mode, the WAL's write lock held
// too), which ends however the walk ends; in WAL mode each page is read
// from its latest frame in the WAL, however many runs its frames take.
#include "storage/sqlite/check/connectionpagemap.h"
#include "storage/sqlite/check/walsnapshot.h"
#include "storage/sqlite/database.h"
#include "storage/sqlite/failure/sqlfailure.h"
#include "damagedfile.h"
#include "workfolder.h"

#include <gtest/gtest.h>

#include <QScopeGuard>

#include <sqlite3.h>

#include <optional>
#include <stdexcept>
#include <utility>

using namespace zelto;
using namespace zelto::test;

namespace {

// Whether a write of another connection gets in at once.
bool anotherWriteGetsIn(const QString &file)
{
    sqlite3 *other = nullptr;
    const bool opened = sqlite3_open_v2(file.toUtf8().constData(), &other, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK;
    const bool written = opened
                         && sqlite3_exec(other, "CREATE TABLE written (x); DROP TABLE written;", nullptr, nullptr,
                                         nullptr)
                                == SQLITE_OK;
    sqlite3_close(other);
    return written;
}

} // namespace

// While the walk reads, another connection's write is kept out, in a file
// in WAL mode too (kept so by another connection, a table's pages only in
// the WAL: the map reads through it, it holds the WAL's write lock). A walk
// that reads to its end, or ends early (a stop asked for between two reads,
// on a connection the stop interrupted as well, whose other statement runs
// on as the start's checks keep one running), leaves no transaction open
// and no lock held: another connection's write gets in at once after it.
TEST(ConnectionPageMap, TheReadTransactionEndsHoweverTheWalkEnds)
{
    enum class End { Read, Stopped, StoppedInterrupted };
    const std::pair<End, const char *> ends[] = {{End::Read, "read to its end"},
                                                 {End::Stopped, "stopped"},
                                                 {End::StoppedInterrupted, "stopped, the connection interrupted"}};
    for (const bool wal : {false, true})
        for (const auto &named : ends) {
            const End end = named.first;
            SCOPED_TRACE(named.second);
            SCOPED_TRACE(wal ? "in WAL mode" : "with a rollback journal");
            WorkFolder folder(WorkFolder::Options{true, false, false, true});
            // (It keeps the file in WAL mode, its WAL never checkpointed,
            // while it lives.)
            sqlite3 *keeper = nullptr;
            if (wal) {
                ASSERT_EQ(sqlite3_open_v2(Database::defaultPath().toUtf8().constData(), &keeper, SQLITE_OPEN_READWRITE,
                                          nullptr),
                          SQLITE_OK);
                ASSERT_EQ(sqlite3_exec(keeper,
                                       "PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0;"
                                       "CREATE TABLE later (x); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL "
                                       "SELECT i + 1 FROM n WHERE i < 200) INSERT INTO later SELECT randomblob(900) "
                                       "FROM n;",
                                       nullptr, nullptr, nullptr),
                          SQLITE_OK)
                    << sqlite3_errmsg(keeper);
            }
            const auto closeKeeper = qScopeGuard([keeper] { sqlite3_close(keeper); });
            Database db;
            DatabaseOptions options;
            options.check = DatabaseOptions::Check::InstallationCheckedApart;
            db.open(Database::defaultPath(), options);
            sqlite3 *handle = sql::sqliteHandle(db.connection());
            sqlite3_stmt *mode = nullptr;
            ASSERT_EQ(sqlite3_prepare_v2(handle, "PRAGMA journal_mode", -1, &mode, nullptr), SQLITE_OK);
            ASSERT_EQ(sqlite3_step(mode), SQLITE_ROW);
            const bool inWal = qstricmp(reinterpret_cast<const char *>(sqlite3_column_text(mode, 0)), "wal") == 0;
            sqlite3_finalize(mode);
            ASSERT_EQ(inWal, wal);
            sqlite3_stmt *running = nullptr;
            ASSERT_EQ(sqlite3_prepare_v2(handle, "SELECT 1", -1, &running, nullptr), SQLITE_OK);
            ASSERT_EQ(sqlite3_step(running), SQLITE_ROW);
            int reads = 0;
            const auto beforeEachRead = [&] {
                if (++reads == 2) {
                    EXPECT_FALSE(anotherWriteGetsIn(Database::defaultPath())) << "a write got in while the map read";
                }
                if (end == End::Read || reads <= 2)
                    return;
                if (end == End::StoppedInterrupted)
                    sqlite3_interrupt(handle);
                throw std::runtime_error("stop");
            };
            if (end == End::Read) {
                const PageMapVerdict verdict = connectionPageMap(db.connection(), beforeEachRead);
                EXPECT_FALSE(verdict.inWal) << "the pages were not read through the WAL";
                EXPECT_FALSE(verdict.fault.has_value()) << verdict.fault.value_or(QString()).toStdString();
            } else {
                EXPECT_THROW(connectionPageMap(db.connection(), beforeEachRead), std::runtime_error);
            }
            EXPECT_TRUE(anotherWriteGetsIn(Database::defaultPath()));
            sqlite3_finalize(running);
        }
}

// A WAL of more frames than one run of reads holds (some 1,600 frames, a
// page in several of them: rows written, then rewritten in transactions of
// their own), kept by another connection: its snapshot names, for every
// page of the file, the page's latest frame, and the database's size as its
// last commit has it.
TEST(ConnectionPageMap, TheSnapshotOfALargeWalNamesEachPagesLatestFrame)
{
    WorkFolder folder(WorkFolder::Options{true, false, false, true});
    const QByteArray file = Database::defaultPath().toUtf8();
    sqlite3 *keeper = nullptr;
    ASSERT_EQ(sqlite3_open_v2(file.constData(), &keeper, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    const auto closeKeeper = qScopeGuard([keeper] { sqlite3_close(keeper); });
    ASSERT_EQ(sqlite3_exec(keeper,
                           "PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0;"
                           "CREATE TABLE later (x); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                           "WHERE i < 4000) INSERT INTO later SELECT randomblob(900) FROM n;"
                           "UPDATE later SET x = randomblob(900) WHERE rowid % 7 = 0;"
                           "UPDATE later SET x = randomblob(900) WHERE rowid % 11 = 0;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(keeper);

    sqlite3 *reader = nullptr;
    ASSERT_EQ(sqlite3_open_v2(file.constData(), &reader, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    const auto closeReader = qScopeGuard([reader] { sqlite3_close(reader); });
    ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM later;", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_file *main = nullptr;
    sqlite3_file *wal = nullptr;
    ASSERT_EQ(sqlite3_file_control(reader, "main", SQLITE_FCNTL_FILE_POINTER, &main), SQLITE_OK);
    ASSERT_EQ(sqlite3_file_control(reader, "main", SQLITE_FCNTL_JOURNAL_POINTER, &wal), SQLITE_OK);
    int runs = 0;
    const std::optional<WalSnapshot> snapshot = WalSnapshot::of(main, wal, [&runs] { ++runs; });
    ASSERT_TRUE(snapshot.has_value());
    EXPECT_GT(runs, 2) << "the WAL's frames fit one run: the test shows nothing";

    const QString path = Database::defaultPath();
    const qint64 pages = selectedPages(path, QStringLiteral("PRAGMA page_count")).value(0);
    EXPECT_EQ(snapshot->pageCount(), pages);
    int inWal = 0;
    for (qint64 page = 1; page <= pages; ++page) {
        const auto [where, at] = latestCopyOf(path, page, snapshot->pageSize());
        const qint64 expected = where == path ? -1 : at;
        inWal += expected >= 0 ? 1 : 0;
        ASSERT_EQ(snapshot->offsetOf(page), expected) << "page " << page;
    }
    EXPECT_GT(inWal, 1000);
    sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr);
}

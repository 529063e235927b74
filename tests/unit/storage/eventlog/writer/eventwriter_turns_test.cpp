// The writer's turns at the file beside another program: it waits in line
// for the lock, and it lets that program write first only while nothing of
// its own suffers for it (the rows can wait, nobody waits for them).
#include "committingprocess.h"
#include "storage/eventlog/writer/writerqueue.h"
#include "storage/sqlite/locks/ownwriterlock.h"
#include "writer_fixture.h"

#include <QScopeGuard>

#include <sqlite3.h>

#include <atomic>
#include <memory>
#include <thread>
#include <utility>

using namespace zelto;
using namespace zelto::test;

namespace {

// Another program's transaction on a connection of its own, in SQLite's
// default DELETE mode: begun, it holds the file's write lock with its
// journal beside the file; its commit removes the journal.
class OtherProgramsTransaction
{
public:
    explicit OtherProgramsTransaction(const QString &file)
    {
        if (sqlite3_open_v2(file.toUtf8().constData(), &m_other, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK)
            sqlite3_busy_timeout(m_other, 5000);
    }
    ~OtherProgramsTransaction() { sqlite3_close(m_other); } // (rolled back if still open)
    OtherProgramsTransaction(const OtherProgramsTransaction &) = delete;
    OtherProgramsTransaction &operator=(const OtherProgramsTransaction &) = delete;

    bool begin() { return run("BEGIN IMMEDIATE; INSERT INTO other_program VALUES (1)"); }
    bool commit() { return run("COMMIT"); }

private:
    bool run(const char *statements)
    {
        return sqlite3_exec(m_other, statements, nullptr, nullptr, nullptr) == SQLITE_OK;
    }

    sqlite3 *m_other = nullptr;
};

// The writer's settings `s` for one attempt however long another program
// holds the lock, with the give-ways of the writer's connection (`writer`,
// set once it opens) by its last commit counted in `letIn`.
EventLog::WriterSettings countingGiveWays(EventLog::WriterSettings s, Database *const &writer, std::atomic<int> &letIn)
{
    s.busyTimeoutMs = 60000;
    s.beforeCommit = [&writer, &letIn, beforeCommit = s.beforeCommit](int rows) {
        letIn = writer->timesLetIn();
        beforeCommit(rows);
    };
    return s;
}

} // namespace

// Beside a program whose transactions hold the file's lock with no pause
// between them, the lock is free only for the few microseconds between two
// of them. The writer waits in line, woken as the lock is let go, instead of
// polling for that moment: each of its attempts gets in within its wait, and
// that program's writes are all done as well.
TEST_F(BackgroundWriterTest, BesideAProgramThatHoldsTheLockWithoutPauseEachAttemptGetsIn)
{
    CommittingProcess other(Database::defaultPath(), 100ms);
    ASSERT_TRUE(other.started());
    auto s = settings();
    // Some hundred of its transactions: on a machine loaded past its
    // processors the writer's thread may miss the lock's moments for seconds.
    s.busyTimeoutMs = 10000;
    log.startBackgroundWriter(s);
    for (int round = 0; round < 10; ++round) {
        queueRows(3, {1, 2, 3});
        ASSERT_TRUE(waitUntil([&] { return log.pendingRows() == 0; }));
    }
    other.stop();
    EXPECT_EQ(log.failedAttempts(), 0) << "each attempt got in within its wait";
    EXPECT_EQ(other.refused, 0);
    EXPECT_GT(other.written, 0);
    expectStoredInQueueOrder();
}

// Another program's commit in DELETE mode removes the journal while the
// writer waits for its lock: it wants the file again, and the writer gives
// it the lock back once (its commit would hold the lock through a sync of
// the folder as well as its own). Only while nothing of its own suffers for
// it: no table's rows beyond those that can wait (a long wait could have
// the bound let them go), nobody waiting for the rows (a flush, the exit).
TEST_F(BackgroundWriterTest, TheWriterGivesWayToAnotherProgramOnlyWhileItsRowsCanWait)
{
    struct Case {
        const char *name;
        int rows; // of table 2
        bool flushWaits;
        bool exitWaits;
        int givesWay;
    };
    const int canWait = writer::WriterQueue::kRowsThatCanWait;
    const Case cases[] = {
        {"a few rows", 5, false, false, 1},
        {"as many rows of a table as can wait", canWait, false, false, 1},
        {"one more", canWait + 1, false, false, 0},
        {"a flush waits for the rows", 5, true, false, 0},
        {"the exit waits for the rows", 5, false, true, 0},
    };
    run("CREATE TABLE other_program (n)");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<int> letIn{0}; // the writer's connection's give-ways by its last commit
        auto s = settings();
        s.queuedRows = 2 * canWait; // (none let go)
        log.startBackgroundWriter(countingGiveWays(s, writerDatabase, letIn));
        queue(2);
        ASSERT_TRUE(waitUntil([&] { return log.pendingRows() == 0; })) << "the writer's connection is open";
        const int letInBefore = letIn;

        OtherProgramsTransaction other(Database::defaultPath());
        ASSERT_TRUE(other.begin());
        if (c.exitWaits)
            log.storeEveryRowFirst();
        queueRows(c.rows, {2});
        std::atomic<bool> flushed{false};
        std::thread flusher;
        if (c.flushWaits)
            flusher = std::thread([&] { flushed = log.flush(timeout::Background); });
        // (Told once the attempt has waited a while: its tries meanwhile saw
        // who waits for the rows.)
        EXPECT_TRUE(waitUntil([&] { return shown().contains(kLockedWord); })) << shown().toStdString();
        ASSERT_TRUE(other.commit());
        EXPECT_TRUE(waitUntil([&] { return log.pendingRows() == 0; }));
        if (flusher.joinable()) {
            flusher.join();
            EXPECT_TRUE(flushed.load());
        }
        log.stopBackgroundWriter();
        EXPECT_EQ(letIn - letInBefore, c.givesWay);
    }
    EXPECT_EQ(value("SELECT COUNT(*) FROM other_program").toInt(), static_cast<int>(std::size(cases)));
    expectStoredInQueueOrder();
}

// The writer gives way at most once between two of its commits: once it
// has let another program write first, its next tries store the batch
// whatever that program does meanwhile, so that a program that commits
// again and again never keeps the rows out of the file. Here that program
// takes the lock again, with its journal beside the file, while the writer
// is held off (as by OwnWriterHold) right after giving way, and removes the
// journal again by its commit while the writer waits for it.
TEST_F(BackgroundWriterTest, TheWriterGivesWayOnceBetweenTwoCommits)
{
    run("CREATE TABLE other_program (n)");
    std::atomic<int> letIn{0}; // the writer's connection's give-ways by its last commit
    log.startBackgroundWriter(countingGiveWays(settings(), writerDatabase, letIn));
    queue(2);
    ASSERT_TRUE(waitUntil([&] { return log.pendingRows() == 0; })) << "the writer's connection is open";
    const int letInBefore = letIn;
    const std::shared_ptr<const OwnWriterLock> writer = log.ownWriterLock();

    OtherProgramsTransaction other(Database::defaultPath());
    ASSERT_TRUE(other.begin());
    queueRows(5, {2});
    ASSERT_TRUE(waitUntil([&] { return shown().contains(kLockedWord); })) << shown().toStdString();
    // The try that waits now gives way as the other program commits; the
    // writer begins nothing more until the hold ends.
    writer->holdOff();
    bool held = true;
    const auto endHold = [&] {
        if (std::exchange(held, false))
            writer->endHoldOff();
    };
    const auto endHoldAtLast = qScopeGuard(endHold);
    ASSERT_TRUE(other.commit());
    ASSERT_TRUE(writer->waitForQuiet(std::chrono::steady_clock::now() + timeout::Background));
    ASSERT_TRUE(other.begin()) << "the other program writes first";
    endHold();
    // Its transaction outlasts a slice of the writer's wait, so that a try
    // begins while its journal is there; its commit removes it.
    std::this_thread::sleep_for(500ms);
    ASSERT_TRUE(other.commit());
    EXPECT_TRUE(waitUntil([&] { return log.pendingRows() == 0; }));
    log.stopBackgroundWriter();
    EXPECT_EQ(letIn - letInBefore, 1) << "given way once, then the batch stored";
    EXPECT_EQ(value("SELECT COUNT(*) FROM other_program").toInt(), 2);
    expectStoredInQueueOrder();
}

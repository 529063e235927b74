// How long the writer holds the file: a transaction spends at most the
// batch's time on its rows (once one is written), so that another program
// waiting for the file gets in between two commits however slow the rows
// are; the rows left wait for the next, and every row is stored in order.
#include "storage/sqlite/ownwriterhold.h"
#include "writer_fixture.h"

#include <QScopeGuard>

#include <algorithm>
#include <future>
#include <numeric>
#include <utility>

using namespace zelto;
using namespace zelto::test;

namespace {

// Rows written by the writer's connection since the last commit: a trigger
// of the table calls slowly(), which takes `kRowTime`.
constexpr auto kRowTime = 20ms;
std::atomic<int> g_rowsSinceCommit{0};

void slowly(sqlite3_context *context, int, sqlite3_value **)
{
    std::this_thread::sleep_for(kRowTime);
    ++g_rowsSinceCommit;
    sqlite3_result_null(context);
}

} // namespace

TEST_F(BackgroundWriterTest, TheBatchsTimeNeverCutsItBelowTheRowsQueuedMeanwhile)
{
    struct Case {
        const char *name;
        std::chrono::milliseconds batchTime;
    };
    // However short the batch's time and however long each row takes (a
    // trigger of another program's), a batch takes at least the rows queued
    // while the one before was written: fewer, and the queue would grow
    // until its bound lets rows go.
    const Case cases[] = {
        {"three rows' time", 3 * kRowTime},
        {"no time", 0ms},
    };
    run("CREATE TRIGGER slow BEFORE INSERT ON Vek_EquiMov2 BEGIN SELECT slowly(); END");
    constexpr int kRows = 12;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        run("DELETE FROM Vek_EquiMov2");
        std::vector<int> rowsPerCommit;
        auto s = settings();
        s.batchTime = c.batchTime;
        s.open = [open = s.open](Database &database, const QString &file, const DatabaseOptions &options) {
            open(database, file, options);
            const QVariant handle = database.connection().driver()->handle();
            sqlite3 *connection = *static_cast<sqlite3 *const *>(handle.constData());
            ASSERT_EQ(sqlite3_create_function(connection, "slowly", 0, SQLITE_UTF8, nullptr, slowly, nullptr, nullptr),
                      SQLITE_OK);
        };
        s.beforeCommit = [&rowsPerCommit](int) { rowsPerCommit.push_back(g_rowsSinceCommit.exchange(0)); };
        g_rowsSinceCommit = 0;
        log.startBackgroundWriter(s);
        const int first = static_cast<int>(queued.size());
        {
            const OwnWriterHold hold(db, {}); // queued as one batch
            queueRows(kRows, {2});
        }
        ASSERT_TRUE(log.flush(30s));
        log.stopBackgroundWriter();

        QStringList statuses, expected;
        QList<int> numbers;
        for (const EventRow &row : log.rows(2)) {
            statuses << row.Status;
            numbers << row.Sequencial;
        }
        for (int i = first; i < first + kRows; ++i)
            expected << QStringLiteral("evento %1").arg(i);
        EXPECT_EQ(statuses, expected);
        EXPECT_EQ(numbers, sequence(1, kRows));
        ASSERT_FALSE(rowsPerCommit.empty());
        EXPECT_EQ(std::accumulate(rowsPerCommit.begin(), rowsPerCommit.end(), 0), kRows);
        // (The writer may take the first rows before the rest are queued, and
        // wait for the hold with them: the rest were queued meanwhile.)
        EXPECT_LE(rowsPerCommit.size(), 2U) << "every row queued meanwhile goes in the next commit";
    }
}

// With nobody waiting for the rows (no flush, no exit), the batch's time
// bound still never cuts a batch below the rows queued while the one before
// was written (a commit a slow disk drags out, held here), nor below half of
// those older: however little time a batch has, a backlog drains in a few
// batches instead of a row a commit while the queue grows.
TEST_F(BackgroundWriterTest, WithNobodyWaitingTheBatchStillKeepsThePaceOfTheQueue)
{
    struct Case {
        const char *name;
        int k;
        int batchLimit;
        int queuedDuringCommit;
    };
    const Case cases[] = {
        {"the rows queued during a commit go in the next", 2, 200, 12},
        {"a backlog beyond a batch drains by half of it at least", 3, 4, 12},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::promise<void> letCommit;
        const std::shared_future<void> commitGate = letCommit.get_future().share();
        const auto releaseGate = qScopeGuard([&] {
            if (commitGate.wait_for(0s) != std::future_status::ready)
                letCommit.set_value();
        });
        std::atomic<bool> holdingFirst{false};
        std::vector<int> written; // rows of table k each commit wrote, in order (writer's thread)
        int storedBefore = 0;
        auto s = settings();
        s.batchTime = 0ms;
        s.batchLimit = c.batchLimit;
        s.beforeCommit = [&](int) {
            QSqlQuery count(writerDatabase->connection());
            ASSERT_TRUE(count.exec(QStringLiteral("SELECT COUNT(*) FROM Vek_EquiMov%1").arg(c.k)) && count.next());
            const int stored = count.value(0).toInt();
            written.push_back(stored - std::exchange(storedBefore, stored));
            if (written.size() == 1) {
                holdingFirst = true;
                commitGate.wait();
            }
        };
        log.startBackgroundWriter(s);
        queue(c.k);
        ASSERT_TRUE(waitUntil([&] { return holdingFirst.load(); }));
        queueRows(c.queuedDuringCommit, {c.k});
        letCommit.set_value();
        ASSERT_TRUE(waitUntil([&] { return log.pendingRows() == 0; })) << "no flush waits for them";
        log.stopBackgroundWriter();

        ASSERT_GE(written.size(), 2U);
        EXPECT_EQ(written[0], 1);
        EXPECT_EQ(written[1], std::min(c.batchLimit, c.queuedDuringCommit)) << "every row queued meanwhile";
        int left = c.queuedDuringCommit - written[1];
        for (std::size_t i = 2; i < written.size(); ++i) {
            EXPECT_GE(written[i], std::max(1, std::min(c.batchLimit, left / 2))) << "commit " << i << " of " << left;
            left -= written[i];
        }
        EXPECT_EQ(left, 0);
    }
    expectStoredInQueueOrder();
}

namespace {

// The writer's rows of a table whose trigger calls gated(): the
// kGatedRow-th waits there until the test opens the gate.
constexpr int kGatedRow = 20;
std::atomic<int> g_gatedRows{0};
std::atomic<bool> g_atGate{false};
std::promise<void> g_openGate;

void gated(sqlite3_context *context, int, sqlite3_value **)
{
    if (++g_gatedRows == kGatedRow) {
        g_atGate = true;
        g_openGate.get_future().wait();
    }
    sqlite3_result_null(context);
}

} // namespace

// Once the writer is asked to end, the batch under way writes no row past
// its time and commits, however many rows it took: all those queued while
// the exit waits for every row, or the rows queued meanwhile that keep the
// writer's pace. The stop so waits for one attempt bounded in time (a
// loaded machine's 20,000-row batch would take minutes), and the rows it
// left queued are counted exactly.
TEST_F(BackgroundWriterTest, AStopEndsTheBatchUnderWayAtItsTime)
{
    struct Case {
        const char *name;
        bool exitWaits; // the exit's wait: every row stored before another program's
    };
    const Case cases[] = {
        {"the exit waiting for every row", true},
        {"the rows queued meanwhile", false},
    };
    run("CREATE TRIGGER gated BEFORE INSERT ON Vek_EquiMov2 BEGIN SELECT gated(); END");
    constexpr int kRows = 150; // one batch (the fixture's limit is 200)
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        run("DELETE FROM Vek_EquiMov2");
        g_gatedRows = 0;
        g_atGate = false;
        g_openGate = {};
        // A writer that fails the test never keeps the gate shut.
        auto openGate = qScopeGuard([] { g_openGate.set_value(); });
        auto s = settings();
        s.batchTime = 0ms;   // every row past the batch's time
        s.startsHeld = true; // every row queued before the batch is taken
        s.open = [open = s.open](Database &database, const QString &file, const DatabaseOptions &options) {
            open(database, file, options);
            const QVariant handle = database.connection().driver()->handle();
            sqlite3 *connection = *static_cast<sqlite3 *const *>(handle.constData());
            ASSERT_EQ(sqlite3_create_function(connection, "gated", 0, SQLITE_UTF8, nullptr, gated, nullptr, nullptr),
                      SQLITE_OK);
        };
        log.startBackgroundWriter(s);
        if (c.exitWaits)
            log.storeEveryRowFirst();
        const int first = static_cast<int>(queued.size());
        queueRows(kRows, {2});
        log.letWrite();
        ASSERT_TRUE(waitUntil([] { return g_atGate.load(); }));

        EXPECT_FALSE(log.askBackgroundWriterToEnd()) << "the batch waits at its row";
        openGate.dismiss();
        g_openGate.set_value();
        const EventLog::Unstored left = log.stopBackgroundWriter(0ms);

        EXPECT_EQ(commits, std::vector<int>{kRows}) << "one batch of every row, committed once";
        QStringList statuses, expected;
        for (const EventRow &row : log.rows(2))
            statuses << row.Status;
        for (int i = first; i < first + kGatedRow; ++i)
            expected << QStringLiteral("evento %1").arg(i);
        EXPECT_EQ(statuses, expected) << "the rows up to the one under way at the stop";
        EXPECT_EQ(left.rows, kRows - kGatedRow);
        EXPECT_EQ(left.queued, kRows - kGatedRow);
        commits.clear();
    }
}

// The exit that begins while a batch taken before it commits (a slow disk's
// four syncs), and whose wait ends before that commit does: the rows queued
// behind that batch get one attempt of their own before the writer ends,
// where they were given up for a batch they never had. Where a batch has
// taken them since the exit began, the writer ends after it, as before.
TEST_F(BackgroundWriterTest, TheExitsRowsBehindABatchBegunBeforeItGetOneAttemptOfTheirOwn)
{
    struct Case {
        const char *name;
        bool exitBeforeTheBatch; // the exit's wait begun before the batch was taken
        int rowsAfter;           // queued once the batch is at its commit
        std::vector<int> commits;
        int left;
    };
    constexpr int kRows = 60;
    const Case cases[] = {
        {"the exit begun at the batch's commit", false, 40, {kRows, 40}, 0},
        {"the exit begun before the batch", true, 40, {kRows}, 40},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        run("DELETE FROM Vek_EquiMov2");
        commits.clear();
        release = {};
        gate = release.get_future().share();
        holding = false;
        holdAtCommit = 1;
        auto openGate = qScopeGuard([this] { release.set_value(); });
        auto s = settings();
        s.startsHeld = true; // every row queued before the batch is taken
        log.startBackgroundWriter(s);
        if (c.exitBeforeTheBatch)
            log.storeEveryRowFirst();
        queueRows(kRows, {2});
        log.letWrite();
        ASSERT_TRUE(waitUntil([this] { return holding.load(); }));
        if (!c.exitBeforeTheBatch)
            log.storeEveryRowFirst();
        queueRows(c.rowsAfter, {2});

        EXPECT_FALSE(log.askBackgroundWriterToEnd(true)) << "the batch waits at its commit";
        openGate.dismiss();
        release.set_value();
        const EventLog::Unstored left = log.stopBackgroundWriter(0ms);

        EXPECT_EQ(commits, c.commits);
        EXPECT_EQ(left.rows, c.left);
        EXPECT_EQ(value("SELECT COUNT(*) FROM Vek_EquiMov2").toInt(), kRows + c.rowsAfter - c.left);
        holdAtCommit = -1;
    }
}

namespace {

// Tries of the rows of a table whose trigger calls stopsAt(): the
// kStopAtTry-th asks the writer to end, from inside its own statement, and
// those after it are counted.
constexpr int kStopAtTry = 20;
std::atomic<int> g_tries{0};
std::atomic<int> g_triesAfterStop{0};
const EventLog *g_stoppedLog = nullptr;

void stopsAt(sqlite3_context *context, int, sqlite3_value **)
{
    const int tried = ++g_tries;
    if (tried == kStopAtTry)
        g_stoppedLog->askBackgroundWriterToEnd();
    else if (tried > kStopAtTry)
        ++g_triesAfterStop;
    sqlite3_result_null(context);
}

} // namespace

// A stop asked while a table refuses some of its rows ends the attempt at
// its time bound as well: the refusing table's rows apart, each in a
// savepoint; the tries in memory that find the tables whose refusals end
// the whole transaction; and the probes of such a table. No row is tried
// past the bound but one in order; the rest stay queued, and the exit
// counts every row not stored, exactly.
TEST_F(BackgroundWriterTest, AStopEndsTheRowsOfATableThatRefusesSomeAtItsTime)
{
    struct Case {
        const char *name;
        const char *refusal; // how table 2 refuses its 'Saida' rows
        QList<int> tables;
    };
    const Case cases[] = {
        {"rows apart, each in a savepoint", "ABORT", {2}},
        {"the probes of a table whose refusals end the transaction", "ROLLBACK", {2}},
        {"the tries in memory that find such a table", "ROLLBACK", {2, 3}},
    };
    constexpr int kRows = 150; // one batch (the fixture's limit is 200)
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        run("DROP TRIGGER IF EXISTS refuse");
        run("DROP TRIGGER IF EXISTS counted");
        run("DELETE FROM Vek_EquiMov2");
        run("DELETE FROM Vek_EquiMov3");
        run(QStringLiteral("CREATE TRIGGER refuse BEFORE INSERT ON Vek_EquiMov2 BEGIN SELECT stopsAt(); "
                           "SELECT RAISE(%1, 'recusado') WHERE NEW.Evento = 'Saida'; END")
                .arg(QLatin1String(c.refusal)));
        run("CREATE TRIGGER counted BEFORE INSERT ON Vek_EquiMov3 BEGIN SELECT stopsAt(); END");
        g_tries = 0;
        g_triesAfterStop = 0;
        g_stoppedLog = &log;
        auto s = settings();
        s.batchTime = 0ms;   // the stop's bound has passed as it is asked
        s.startsHeld = true; // every row queued before the batch is taken
        s.open = [open = s.open](Database &database, const QString &file, const DatabaseOptions &options) {
            open(database, file, options);
            const QVariant handle = database.connection().driver()->handle();
            sqlite3 *connection = *static_cast<sqlite3 *const *>(handle.constData());
            ASSERT_EQ(
                sqlite3_create_function(connection, "stopsAt", 0, SQLITE_UTF8, nullptr, stopsAt, nullptr, nullptr),
                SQLITE_OK);
        };
        log.startBackgroundWriter(s);
        for (int i = 0; i < kRows; ++i)
            queue(c.tables[i % c.tables.size()], i % 3 == 2 ? "Saida" : "Entrada");
        log.letWrite();
        ASSERT_TRUE(waitUntil([] { return g_tries.load() >= kStopAtTry; }));
        const EventLog::Unstored left = log.stopBackgroundWriter(0ms);

        EXPECT_LE(g_triesAfterStop.load(), 1) << "no row tried past the bound but one in order";
        const int stored = value("SELECT COUNT(*) FROM Vek_EquiMov2").toInt()
                           + value("SELECT COUNT(*) FROM Vek_EquiMov3").toInt();
        EXPECT_LT(stored, kRows);
        EXPECT_EQ(left.rows, kRows - stored) << "every row not stored is counted";
        EXPECT_EQ(commits.size(), 1U) << "the batch committed once";
        commits.clear();
    }
    g_stoppedLog = nullptr;
}

#include "storage/eventlog/writer/batchattempt.h"
#include "storage/eventlog/writer/tablerefusals.h"
#include "storage/eventlog/writer/writerqueue.h"
#include "writer_fixture.h"

#include <algorithm>
#include <array>
#include <ostream>

using namespace zelto;
using namespace zelto::test;

// The writer's queue: entries in queue order and in batches, the bound of
// each table, clears and deletions in their places, and what the exit counts.

// A test that ends part-way (a failed assertion) leaves the writer running
// with entries queued and its commits failing: the fixture stops it while
// what its hooks write to still lives.
TEST_F(BackgroundWriterTest, ATestEndingWithEntriesQueuedTearsDownCleanly)
{
    commitFails = true;
    log.startBackgroundWriter(settings());
    queueRows(3, {1});
    ASSERT_TRUE(waitUntil([&] { return log.failedAttempts() >= 1; }));
}

// A burst waiting in the queue goes in as few transactions as the batch
// limit allows, each row still trimming its own table, in queue order.
TEST_F(BackgroundWriterTest, BurstsAreStoredInBatchesInQueueOrder)
{
    fill(9, EventLog::maxRows);
    auto s = settings();
    s.batchLimit = 40;
    holdCommit = true;
    log.startBackgroundWriter(s);
    queue(2); // its batch waits in the commit while the burst queues
    ASSERT_TRUE(waitUntil([&] { return holding.load(); }));
    queueRows(99, {2, 9, 14});
    release.set_value();
    ASSERT_TRUE(log.flush(60s));
    EXPECT_EQ(commits, (std::vector<int>{1, 40, 40, 19}));
    expectStoredInQueueOrder({{9, EventLog::maxRows}});
    EXPECT_TRUE(states.isEmpty());
}

TEST_F(BackgroundWriterTest, WaitsForTheQueueOnlyAsLongAsAsked)
{
    auto s = settings();
    s.stopWait = 300ms;
    lock();
    log.startBackgroundWriter(s);
    queueRows(3, {1});
    EXPECT_FALSE(log.flush(300ms));
    EXPECT_EQ(log.pendingRows(), 3);

    unlock();
    EXPECT_TRUE(log.flush(60s));
    EXPECT_EQ(log.pendingRows(), 0);

    // At the end, rows the database still refuses are given up and counted.
    lock();
    queueRows(2, {1});
    EXPECT_EQ(log.stopBackgroundWriter().rows, 2);
    unlock();
    EXPECT_EQ(log.count(1), 3);
}

// Counting and reading include the rows queued before them.
TEST_F(BackgroundWriterTest, CountAndRowsIncludeQueuedRows)
{
    holdCommit = true;
    log.startBackgroundWriter(settings());
    queue(2);
    ASSERT_TRUE(waitUntil([&] { return holding.load(); }));
    queueRows(5, {2});
    std::thread releaser([this] {
        std::this_thread::sleep_for(300ms);
        release.set_value();
    });
    EXPECT_EQ(log.count(2), 6);
    releaser.join();
    EXPECT_EQ(log.rows(2).size(), 6);
}

// A clear takes effect exactly between the rows queued before it and those
// queued after it, whether the rows before wait for a lock or are being
// written when the clear comes.
TEST_F(BackgroundWriterTest, AClearTakesEffectInQueueOrder)
{
    struct Case {
        const char *name;
        bool locked; // otherwise the first batch is held in its commit
    };
    for (const Case &c :
         {Case{"writer blocked by another program's lock", true}, Case{"rows before the clear being written", false}}) {
        SCOPED_TRACE(c.name);
        for (int k : {3, 5})
            run(QStringLiteral("DELETE FROM Vek_EquiMov%1").arg(k));
        fill(3, 20);
        states.clear();
        if (c.locked)
            lock();
        else
            holdCommit = true;
        log.startBackgroundWriter(settings());
        queueRows(6, {3, 5});
        if (c.locked) {
            ASSERT_TRUE(waitUntil([&] { return states.size() == 1; }));
        } else {
            ASSERT_TRUE(waitUntil([&] { return holding.load(); }));
        }
        log.clear(3);
        const int after = static_cast<int>(queued.size());
        queueRows(4, {3, 5});
        if (c.locked) {
            unlock();
        } else {
            release.set_value();
        }
        ASSERT_TRUE(log.flush(60s));

        const QList<EventRow> three = log.rows(3);
        QStringList statuses;
        QList<int> numbers;
        for (const EventRow &row : three) {
            statuses << row.Status;
            numbers << row.Sequencial;
        }
        EXPECT_EQ(statuses,
                  (QStringList{QStringLiteral("evento %1").arg(after), QStringLiteral("evento %1").arg(after + 2)}));
        EXPECT_EQ(numbers, (QList<int>{1, 2}));
        EXPECT_EQ(log.count(5), 5);
        EXPECT_EQ(log.stopBackgroundWriter().any(), false);
        queued.clear();
        holding = false;
        release = {};
        gate = release.get_future().share();
    }
}

// A device deletion runs in the writer's queue: the device's rows queued
// before it go with it, and it is one transaction with the registry row.
// While nothing can be stored it is refused at once; a deletion whose
// transaction fails is refused and the rows around it are still stored.
TEST_F(BackgroundWriterTest, ADeviceDeletionTakesEffectInQueueOrderOrIsRefused)
{
    DeviceTable devices(db);
    QObject window;
    QStringList results;
    const auto remove = [&] { removeDevice03(window, results); };

    registerDevice03();
    holdCommit = true;
    log.startBackgroundWriter(settings());
    queue(3);
    ASSERT_TRUE(waitUntil([&] { return holding.load(); }));
    queueRows(3, {3, 5});
    remove();
    release.set_value();
    ASSERT_TRUE(waitUntil([&] { return results.size() == 1; }));
    EXPECT_EQ(results, QStringList{QString()});
    EXPECT_EQ(log.count(3), 0);
    EXPECT_EQ(log.count(5), 1);
    EXPECT_FALSE(devices.findByNumero(QStringLiteral("03")).has_value());

    // Locked: refused at once, nothing deleted, the rows stored afterwards.
    registerDevice03();
    lock();
    queueRows(2, {3});
    ASSERT_TRUE(waitUntil([&] { return states.size() == 1; }));
    remove();
    ASSERT_TRUE(waitUntil([&] { return results.size() == 2; }));
    EXPECT_EQ(results[1], StorageError::busyText());
    unlock();
    ASSERT_TRUE(log.flush(60s));
    EXPECT_EQ(log.count(3), 2);
    EXPECT_TRUE(devices.findByNumero(QStringLiteral("03")).has_value());

    // Its transaction fails: refused; the rows are stored once it works again.
    commitFails = true;
    queueRows(1, {3});
    remove();
    queueRows(1, {3});
    ASSERT_TRUE(waitUntil([&] { return results.size() == 3; }));
    EXPECT_FALSE(results[2].isEmpty());
    commitFails = false;
    ASSERT_TRUE(log.flush(60s));
    EXPECT_EQ(log.count(3), 4);
    EXPECT_TRUE(devices.findByNumero(QStringLiteral("03")).has_value());
}

// The queue keeps at most the last 1000 rows of a table; the table ends
// exactly as if every row had been stored and trimmed: the same rows, with
// the same Sequencial numbers, dates and times. The rows the queue let go
// never reached their table: the exit counts them (not those a clear made
// moot).
TEST_F(BackgroundWriterTest, ABoundedQueueEndsTheTablesAsStoringEveryRowWould)
{
    struct Step {
        int k;
        int rows; // 0: a clear of table k
    };
    struct Case {
        const char *name;
        QMap<int, int> before; // rows already in a table
        QList<Step> steps;
        int letGo; // rows the queue let go
    };
    const QList<Case> cases{
        {"2500 rows into an empty table", {}, {{3, 2500}}, 1500},
        {"1700 rows into a full table", {{3, 1000}}, {{3, 1700}}, 700},
        {"rows, a clear, more rows than the table keeps", {{3, 400}}, {{3, 1500}, {3, 0}, {3, 1200}}, 500 + 200},
        {"two tables past the bound, a third one short",
         {{4, 999}},
         {{3, 1300}, {4, 1300}, {9, 10}, {3, 300}},
         600 + 300},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (int k = 1; k <= EventLog::tableCount; ++k)
            run(QStringLiteral("DELETE FROM Vek_EquiMov%1").arg(k));
        for (auto it = c.before.begin(); it != c.before.end(); ++it)
            fill(it.key(), it.value());

        // The same rows stored one by one on a copy, without a queue.
        const QString copy = folder.file(QStringLiteral("Dados/reference%1.db").arg(n++));
        ASSERT_TRUE(QFile::copy(Database::defaultPath(), copy));
        Database reference;
        reference.open(copy);
        EventLog unbounded(reference);
        QList<EventLog::PendingRow> rows;
        int i = 0;
        const auto storeReference = [&] {
            EventLog::append(reference, std::span<const EventLog::PendingRow>(rows.data(), rows.size()));
            rows.clear();
        };

        queued.clear();
        clockReadings = 0;
        lock();
        log.startBackgroundWriter(settings());
        // A batch that fails goes back under the bound: once one has failed
        // since, the rows of the queue beyond the bound are let go.
        const auto failOnce = [&] {
            const int attempts = log.failedAttempts();
            return waitUntil([&] { return log.failedAttempts() > attempts; });
        };
        for (const Step &step : c.steps) {
            if (step.rows == 0) {
                ASSERT_TRUE(failOnce());
                log.clear(step.k);
                storeReference();
                unbounded.clear(step.k);
                continue;
            }
            for (int r = 0; r < step.rows; ++r, ++i) {
                queue(step.k);
                rows.append({step.k, "Entrada", QStringLiteral("evento %1").arg(i), "10.0.0.1", 5000, "00001",
                             "Portaria", kFirstEvent.addSecs(i)});
            }
        }
        storeReference();
        EXPECT_LE(log.pendingRows(), 3 * EventLog::maxRows + settings().batchLimit);
        ASSERT_TRUE(failOnce());
        unlock();
        ASSERT_TRUE(log.flush(60s));
        const EventLog::Unstored left = log.stopBackgroundWriter();
        EXPECT_EQ(left.rows, c.letGo);
        EXPECT_EQ(left.clears, 0);

        for (int k = 1; k <= EventLog::tableCount; ++k) {
            const QList<EventRow> got = log.rows(k);
            const QList<EventRow> want = unbounded.rows(k);
            ASSERT_EQ(got.size(), want.size()) << "table " << k;
            for (int r = 0; r < got.size(); ++r) {
                ASSERT_EQ(got[r].Sequencial, want[r].Sequencial) << "table " << k << " row " << r;
                ASSERT_EQ(got[r].Status, want[r].Status) << "table " << k << " row " << r;
                ASSERT_EQ(QDateTime(got[r].Data, got[r].Hora), QDateTime(want[r].Data, want[r].Hora));
            }
        }
    }
}

// What the exit gives up is every row that never reached its table: those
// left in the queue, those its bound let go and those a clear queued after
// them made moot while the clear is not done, and the clears not done.
TEST_F(BackgroundWriterTest, TheExitCountsWhatItGivesUp)
{
    auto s = settings();
    s.stopWait = 100ms;
    lock();
    log.startBackgroundWriter(s);
    queueRows(2, {3});
    log.clear(3);
    queueRows(3, {3});
    log.clear(4);
    queueRows(1, {5});
    // A failed batch goes back among the rows that may be dropped: the
    // queue keeps the table's last 1000 rows however many attempts failed.
    queueRows(1100, {6});
    ASSERT_TRUE(waitUntil([&] { return log.failedAttempts() >= 2; }));
    queueRows(100, {6});
    // (Counted once the writer has stopped: the batch of an attempt in
    // progress is out of the queue's bound until it goes back.)
    const EventLog::Unstored left = log.stopBackgroundWriter();
    EXPECT_EQ(left.queued, 4 + EventLog::maxRows);
    EXPECT_EQ(left.rows, 2 + 4 + 1200);
    EXPECT_EQ(left.clears, 2);
    unlock();
}

// The rows a clear made moot are not stored: when the clear is done they
// are gone with the rows it deleted, and when it never is (its table refuses
// the delete) the exit counts them, as the table keeps its old rows.
TEST_F(BackgroundWriterTest, TheExitCountsTheRowsOfAClearNeverDone)
{
    fill(1, 3);
    run(kRefuseDeletes);
    holdCommit = true; // the first batch waits at its commit while the rest queues
    log.startBackgroundWriter(settings());
    queueRows(1, {1});
    ASSERT_TRUE(waitUntil([&] { return holding.load(); }));
    queueRows(4, {1});
    log.clear(1);
    queueRows(2, {2});
    log.clear(2);
    release.set_value();
    ASSERT_TRUE(log.waitForTable(2, 60s));
    ASSERT_TRUE(waitUntil([&] { return log.failedAttempts() >= 1; }));
    EXPECT_EQ(log.pendingRows(), 0);

    const EventLog::Unstored left = log.stopBackgroundWriter(0ms);
    EXPECT_EQ(left.rows, 4);
    EXPECT_EQ(left.clears, 1);
    EXPECT_EQ(left.text(), QStringLiteral("4 eventos não puderam ser gravados no banco de dados. 1 exclusão de "
                                          "registros de eventos não foi feita."));
    EXPECT_EQ(value("SELECT COUNT(*) FROM Vek_EquiMov1").toInt(), 4);
    EXPECT_EQ(value("SELECT COUNT(*) FROM Vek_EquiMov2").toInt(), 0);
}

// Rows of a batch being written cannot be dropped when a clear of their table
// is queued; once the batch has failed they go back to the queue, and the
// clear makes them moot then. When the clear is done they are gone with the
// rows it deleted; when it never is, the exit counts them with it.
TEST_F(BackgroundWriterTest, RowsAClearMakesMootAfterAFailedBatchAreCountedAtExit)
{
    struct Case {
        const char *name;
        bool clearDone; // otherwise every commit fails until the exit
        int unstoredRows;
        int clearsLeft;
    };
    for (const Case &c : {Case{"the clear is done", true, 0, 0}, Case{"the clear is never done", false, 3 + 2, 1}}) {
        SCOPED_TRACE(c.name);
        for (int k : {1, 2})
            run(QStringLiteral("DELETE FROM Vek_EquiMov%1").arg(k));
        fill(1, 4);
        holdCommit = true;
        failingCommits = 1;
        log.startBackgroundWriter(settings());
        queueRows(1, {1}); // its batch waits in the commit, then fails
        ASSERT_TRUE(waitUntil([&] { return holding.load(); }));
        queueRows(2, {1});
        log.clear(1);
        queueRows(2, {2});
        commitFails = !c.clearDone;
        release.set_value();
        ASSERT_TRUE(waitUntil([&] { return log.failedAttempts() >= 1; }));
        if (c.clearDone) {
            ASSERT_TRUE(log.flush(60s));
        }
        const EventLog::Unstored left = log.stopBackgroundWriter(0ms);
        EXPECT_EQ(left.rows, c.unstoredRows);
        EXPECT_EQ(left.clears, c.clearsLeft);
        EXPECT_EQ(value("SELECT COUNT(*) FROM Vek_EquiMov1").toInt(), c.clearDone ? 0 : 4);
        EXPECT_EQ(value("SELECT COUNT(*) FROM Vek_EquiMov2").toInt(), c.clearDone ? 2 : 0);
        commitFails = false;
        holding = false;
        release = {};
        gate = release.get_future().share();
    }
}

// A batch takes what is queued, far more than a few hundred entries, so
// that one commit (a disk sync, slow on a busy disk) stores them all.
TEST_F(BackgroundWriterTest, ABatchTakesWhatIsQueued)
{
    auto s = settings();
    const EventWriterSettings defaults;
    s.batchLimit = defaults.batchLimit;
    s.refusedRowsLimit = defaults.refusedRowsLimit;
    ASSERT_GE(s.batchLimit, 3000);
    holdCommit = true;
    log.startBackgroundWriter(s);
    queue(6);
    ASSERT_TRUE(waitUntil([&] { return holding.load(); }));
    queueRows(3000, {1, 2, 3, 4});
    release.set_value();
    ASSERT_TRUE(log.flush(60s));
    EXPECT_EQ(commits, (std::vector<int>{1, 3000}));
    expectStoredInQueueOrder();
    EXPECT_FALSE(log.stopBackgroundWriter().any());
}

// The queue on its own, without the writer's thread: what its bound lets
// go, around clears and deletions and after a failed batch, which entries a
// batch takes, and what the exit counts.
namespace {

using writer::Entry;
using writer::TableRefusals;
using writer::Tables;
using writer::WriterQueue;

// One step of a queue's history: `count` rows of table k, a clear of it, a
// deletion of its device (k 0: a device without a table), a batch taken
// (at most `count` entries, none refusing), that batch given back (its
// attempt failed), or the oldest waiting deletion refused (it leaves the
// queue, which is worked out anew).
struct Step {
    enum Kind { Rows, Clear, Remove, Take, Return, Refuse } kind;
    int k = 0;
    int count = 0;
};

Step rows(int k, int count)
{
    return {Step::Rows, k, count};
}
Step clearOf(int k)
{
    return {Step::Clear, k, 0};
}
Step removeOf(int k)
{
    return {Step::Remove, k, 0};
}
Step take(int limit)
{
    return {Step::Take, 0, limit};
}
const Step kReturn{Step::Return, 0, 0};
const Step kRefuse{Step::Refuse, 0, 0};

Entry entryOf(Entry::Kind kind, int k)
{
    Entry entry;
    entry.kind = kind;
    entry.row.k = k;
    return entry;
}

// Applies the steps; returns how many rows the bound let go.
int apply(WriterQueue &queue, const QList<Step> &steps)
{
    const TableRefusals none(10ms, 80ms);
    int letGo = 0;
    for (const Step &step : steps) {
        switch (step.kind) {
        case Step::Rows:
            for (int r = 0; r < step.count; ++r)
                letGo += queue.pushRow(entryOf(Entry::Kind::Row, step.k));
            break;
        case Step::Clear:
            queue.pushClear(entryOf(Entry::Kind::Clear, step.k));
            break;
        case Step::Remove:
            queue.pushRemove(entryOf(Entry::Kind::Remove, step.k));
            break;
        case Step::Take:
            queue.takeBatch(none, {}, step.count);
            break;
        case Step::Return:
            letGo += queue.returnBatch();
            break;
        case Step::Refuse: {
            writer::Queue &waiting = queue.waiting();
            waiting.erase(std::find_if(waiting.begin(), waiting.end(),
                                       [](const Entry &entry) { return entry.kind == Entry::Kind::Remove; }));
            letGo += queue.reindex();
            break;
        }
        }
    }
    return letGo;
}

// A run of rows of one table with consecutive ids, and the rows left out
// just ahead of its first (its Sequencial goes up by as many).
struct RowRun {
    std::uint64_t first = 0;
    int count = 0;
    int skipped = 0;
    bool operator==(const RowRun &) const = default;
};

std::ostream &operator<<(std::ostream &out, const RowRun &run)
{
    return out << "{" << run.first << ", " << run.count << ", skipped " << run.skipped << "}";
}

// The rows of table k still queued or being written, in queue order, as
// runs of consecutive ids.
std::vector<RowRun> runsOf(const WriterQueue &queue, int k)
{
    std::vector<const Entry *> entries;
    for (const writer::Queue *list : {&queue.writing(), &queue.waiting()})
        for (const Entry &entry : *list)
            if (entry.isRow() && entry.table() == k)
                entries.push_back(&entry);
    std::sort(entries.begin(), entries.end(), [](const Entry *a, const Entry *b) { return a->id < b->id; });
    std::vector<RowRun> runs;
    for (const Entry *entry : entries) {
        if (!runs.empty() && runs.back().first + runs.back().count == entry->id)
            ++runs.back().count;
        else
            runs.push_back({entry->id, 1, entry->row.skipped});
    }
    return runs;
}

} // namespace

// The bound keeps the last maxRows rows of a table after its last clear or
// deletion, not counting the batch being written: rows queued before a
// deletion stay (should it fail, they are still to be stored), a clear makes
// the rows before it moot, and a batch that goes back is counted again. The
// row after those let go is numbered on; the exit counts what never reached
// its table.
TEST(WriterQueue, TheBoundLetsGoOnlyTheOldestRowsSinceTheTablesLastClearOrDeletion)
{
    constexpr int max = EventLog::maxRows;
    struct Case {
        const char *name;
        QList<Step> steps;
        int letGo;
        std::vector<RowRun> table3; // rows of table 3 left, as runs of ids
        UnstoredEvents left;        // rows, clears, queued
    };
    const QList<Case> cases{
        {"rows past the bound: the oldest go", {rows(3, max + 2)}, 2, {{3, max, 2}}, {max + 2, 0, max}},
        {"a clear makes the rows before it moot and starts the bound afresh",
         {rows(3, 10), clearOf(3), rows(3, max)},
         0,
         {{12, max, 0}},
         {10 + max, 1, max}},
        {"rows before a deletion stay, however many follow it",
         {rows(3, max), removeOf(3), rows(3, max)},
         0,
         {{1, max, 0}, {max + 2, max, 0}},
         {2 * max, 1, 2 * max}},
        {"the bound after a deletion counts only the rows after it",
         {rows(3, max), removeOf(3), rows(3, max + 1)},
         1,
         {{1, max, 0}, {max + 3, max, 1}},
         {2 * max + 1, 1, 2 * max}},
        {"a deletion of another device leaves the bound alone",
         {rows(3, max), removeOf(4), rows(3, 1)},
         1,
         {{2, max - 1, 1}, {max + 2, 1, 0}},
         {max + 1, 1, max}},
        {"a deletion of a device without a table leaves the bound alone",
         {rows(3, max), removeOf(0), rows(3, 1)},
         1,
         {{2, max - 1, 1}, {max + 2, 1, 0}},
         {max + 1, 1, max}},
        {"the batch being written is out of the bound, and counted again once back",
         {rows(3, 600), take(max), rows(3, 600), kReturn},
         200,
         {{201, max, 200}},
         {1200, 0, max}},
        {"a batch that goes back with its deletion keeps the rows before it",
         {rows(3, max), removeOf(3), take(2 * max), rows(3, max), kReturn, rows(3, 1)},
         1,
         {{1, max, 0}, {max + 3, max, 1}},
         {2 * max + 1, 1, 2 * max}},
        {"the rows left waiting after a part of them is taken keep the bound",
         {rows(3, max), take(400), rows(3, 400), rows(3, 1)},
         1,
         {{1, 400, 0}, {402, max, 1}},
         {max + 401, 0, max + 400}},
        {"a clear queued while its table's rows are written makes them moot once back",
         {rows(3, 5), take(max), clearOf(3), rows(3, 2), kReturn},
         0,
         {{7, 2, 0}},
         {5 + 2, 1, 2}},
        {"a deletion refused and gone: the rows around it are under one bound again",
         {rows(3, max), removeOf(3), rows(3, 300), kRefuse},
         300,
         {{301, max - 300, 300}, {max + 2, 300, 0}},
         {max + 300, 0, max}},
        {"a deletion queued while its table's rows are written keeps them",
         {rows(3, 5), take(max), removeOf(3), kReturn},
         0,
         {{1, 5, 0}},
         {5, 1, 5}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        WriterQueue queue{max}; // (a bound of a table's rows: the rule whatever its size)
        EXPECT_EQ(apply(queue, c.steps), c.letGo);
        EXPECT_EQ(runsOf(queue, 3), c.table3);
        const UnstoredEvents left = queue.left();
        EXPECT_EQ(left.rows, c.left.rows);
        EXPECT_EQ(left.clears, c.left.clears);
        EXPECT_EQ(left.queued, c.left.queued);
        EXPECT_EQ(queue.unstoredRows(), c.left.queued);
    }
}

// A batch takes the oldest entries up to the limit, of every kind, passing
// over the tables that refuse their rows and wait for their next try, and
// takes every entry of those whose try is due, past the limit.
TEST(WriterQueue, ABatchTakesTheOldestEntriesAndEveryEntryOfATableDueApart)
{
    struct Case {
        const char *name;
        QList<Step> queued;
        std::vector<int> refusing;
        std::vector<int> apart; // of the refusing, those whose try is due
        int limit;
        std::vector<std::uint64_t> taken; // ids, in queue order
    };
    const QList<Case> cases{
        {"the oldest entries up to the limit", {rows(1, 1), rows(2, 1), rows(1, 1), rows(2, 2)}, {}, {}, 3, {1, 2, 3}},
        {"clears and deletions count as rows do",
         {rows(1, 1), clearOf(2), removeOf(3), removeOf(0), rows(1, 1)},
         {},
         {},
         4,
         {1, 2, 3, 4}},
        {"a refusing table not due is passed over",
         {rows(1, 1), rows(2, 1), rows(1, 1), rows(2, 1), rows(1, 1)},
         {2},
         {},
         3,
         {1, 3, 5}},
        {"a refusing table due apart: all of it, past the limit",
         {clearOf(2), rows(2, 1), rows(1, 1), rows(2, 1), rows(1, 1), rows(2, 1)},
         {2},
         {2},
         1,
         {1, 2, 3, 4, 6}},
        {"only refusing tables not due: no batch", {rows(1, 2), removeOf(1)}, {1}, {}, 5, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        WriterQueue queue;
        apply(queue, c.queued);
        TableRefusals tables(10ms, 80ms);
        for (int t : c.refusing)
            tables.refused(t, false, writer::Clock::now());
        Tables apart;
        for (int t : c.apart)
            apart.set(writer::at(t));
        EXPECT_EQ(queue.takeBatch(tables, apart, c.limit), !c.taken.empty());
        std::vector<std::uint64_t> taken;
        for (const Entry &entry : queue.writing())
            taken.push_back(entry.id);
        EXPECT_EQ(taken, c.taken);
        EXPECT_EQ(queue.size(), static_cast<std::size_t>(queue.lastId())) << "an entry lost";
    }
}

// The oldest entry not done is the older of the batch's first and the
// queue's: a refusing table's rows wait in the queue while later ones are
// written. Rows stored or given up leave the count of unstored rows; the
// given up ones are counted by the exit.
TEST(WriterQueue, TheOldestEntryNotDoneIsFoundInTheBatchAndTheQueue)
{
    WriterQueue queue;
    apply(queue, {rows(2, 1), rows(1, 2), clearOf(4)});
    TableRefusals tables(10ms, 80ms);
    tables.refused(2, false, writer::Clock::now());
    ASSERT_TRUE(queue.takeBatch(tables, {}, 10));
    EXPECT_EQ(queue.oldestUnfinished(), 1u);
    EXPECT_EQ(queue.oldestUnfinished(1), 2u);
    EXPECT_EQ(queue.oldestUnfinished(2), 1u);
    EXPECT_EQ(queue.oldestUnfinished(4), 4u);
    EXPECT_EQ(queue.oldestUnfinished(5), 5u) << "none: past the last id";
    EXPECT_TRUE(queue.hasUnstoredRows(1));
    EXPECT_TRUE(queue.hasUnstoredRows(2));
    EXPECT_FALSE(queue.hasUnstoredRows(4)) << "a clear is no row";

    // The batch's two rows: one stored, one given up; the clear is done.
    // The attempt's outcome says so, and the queue settles the batch from it.
    std::array<Entry::State, 3> ends{Entry::State::Done, Entry::State::GivenUp, Entry::State::Done};
    auto end = ends.begin();
    for (Entry &entry : queue.writing())
        entry.state = *end++;
    queue.settleBatch(writer::BatchAttempt::outcomeOf({}, queue.writing(), {}));
    EXPECT_TRUE(queue.writing().empty()) << "every entry of the batch left with it";
    EXPECT_EQ(queue.oldestUnfinished(1), 5u);
    EXPECT_EQ(queue.oldestUnfinished(), 1u);
    EXPECT_FALSE(queue.hasUnstoredRows(1));
    const UnstoredEvents left = queue.left();
    EXPECT_EQ(left.queued, 1);
    EXPECT_EQ(left.rows, 1 + 1);
    EXPECT_EQ(left.clears, 0);
}

// Whether the rows can wait while another program writes first counts the
// batch in hand with the rows queued behind it: a batch holds up to
// batchLimit rows, taken out of the queue but still the oldest the table
// waits for, and a wait long enough would have the bound let the next ones
// go.
TEST(WriterQueue, TheRowsThatCanWaitAreCountedWithTheBatchInHand)
{
    struct Case {
        const char *name;
        int rows;  // of table 4
        int limit; // of the batch taken
        bool canWait;
    };
    const int canWait = WriterQueue::kRowsThatCanWait;
    const Case cases[] = {
        {"as many as can wait, none taken", canWait, 0, true},
        {"as many as can wait, all taken", canWait, canWait, true},
        {"one more, none taken", canWait + 1, 0, false},
        {"one more, all taken", canWait + 1, canWait + 1, false},
        {"one more, split between the batch and the queue", canWait + 1, canWait / 2, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        WriterQueue queue;
        apply(queue, {rows(4, c.rows), rows(9, 3)});
        if (c.limit > 0) {
            ASSERT_TRUE(queue.takeBatch(TableRefusals(10ms, 80ms), {}, c.limit));
        }
        EXPECT_EQ(queue.rowsCanWait(), c.canWait);
    }
}

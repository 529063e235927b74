#include "storage/eventlog/tables/eventreader.h"

#include "disksyncs.h"
#include "logcapture.h"
#include "storage/eventlog/eventlog.h"
#include "storage_fixture.h"
#include "unwritable.h"
#include "wait.h"

#include <QFile>
#include <QObject>
#include <QScopeGuard>
#include <QTest>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <unistd.h>
#include <vector>

using namespace zelto;

namespace {

// The disk syncs of the database file itself (not of its journal) on the
// event writer's thread wait while `held` is set, as on a disk that takes
// long to sync a commit. SQLite holds the database's exclusive lock through
// that sync: a reader that comes meanwhile meets the writer's lock.
struct HeldSyncs {
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false;
    int waiting = 0; // syncs waiting now
};
HeldSyncs heldSyncs;

bool isDatabaseFile(int fd)
{
    char path[4096];
    const ssize_t size = readlink(QByteArray("/proc/self/fd/" + QByteArray::number(fd)).constData(), path,
                                  sizeof path - 1);
    return size > 0 && QByteArray(path, int(size)).endsWith(Database::defaultPath().section('/', -1).toUtf8());
}

// Called before every disk sync of this test program: holds the sync while
// `heldSyncs.held` is set when it is the database file's on a writer's thread.
void holdSync(int fd)
{
    if (test::disksyncs::onWriterThread() && isDatabaseFile(fd)) {
        std::unique_lock lock(heldSyncs.mutex);
        ++heldSyncs.waiting;
        heldSyncs.changed.notify_all();
        heldSyncs.changed.wait(lock, [] { return !heldSyncs.held; });
        --heldSyncs.waiting;
    }
}

} // namespace

namespace {

class EventReaderTest : public zelto::test::StorageFixture
{
protected:
    ~EventReaderTest() override
    {
        holdSyncs(false);
        test::disksyncs::setObserver(nullptr);
    }

    std::unique_ptr<EventTableReader> makeReader(int k, std::shared_ptr<const OwnWriterLock> ownWriter = {})
    {
        return std::make_unique<EventTableReader>(
            Database::defaultPath(), k, &context, [this](const EventTableReader::Result &r) { results.push_back(r); },
            std::move(ownWriter),
            [this] {
                ++lockSlices;
                if (stopAsked)
                    ++slicesAfterStop;
            });
    }

    // Waits until the reader has begun `more` further slices of a lock wait.
    bool slicesPass(int more)
    {
        const int until = lockSlices + more;
        return zelto::test::waitUntil([&] { return lockSlices >= until; }, zelto::test::timeout::Background);
    }

    // The event writer of `log`, started on a connection whose syncs of the
    // database file are held while holdSyncs(true) lasts.
    static void startHeldWriter(EventLog &log)
    {
        EventLog::WriterSettings settings;
        settings.open = [](Database &database, const QString &file, const DatabaseOptions &options) {
            test::disksyncs::markWriterThread();
            database.open(file, options);
        };
        test::disksyncs::setObserver(holdSync);
        log.startBackgroundWriter(settings);
    }

    static void holdSyncs(bool held)
    {
        {
            std::lock_guard lock(heldSyncs.mutex);
            heldSyncs.held = held;
        }
        heldSyncs.changed.notify_all();
    }

    // Queues a row for the writer and waits until its commit is held in the
    // sync of the database file, the exclusive lock taken.
    static bool writerHeldInCommit(EventLog &log, int k, const QString &status)
    {
        holdSyncs(true);
        log.GravaMov(k, QStringLiteral("Entrada"), status, QStringLiteral("10.0.0.7"), 502, QStringLiteral("00042"),
                     QStringLiteral("PORTARIA"));
        std::unique_lock lock(heldSyncs.mutex);
        return heldSyncs.changed.wait_for(lock, std::chrono::seconds(20), [] { return heldSyncs.waiting > 0; });
    }

    void addRow(int k, const QString &status)
    {
        EventLog::append(db, EventLog::PendingRow{k, QStringLiteral("Entrada"), status, QStringLiteral("10.0.0.7"), 502,
                                                  QStringLiteral("00042"), QStringLiteral("PORTARIA"),
                                                  QDateTime(QDate(2021, 7, 17), QTime(8, 30, 0))});
    }

    QObject context;
    std::vector<EventTableReader::Result> results;
    // Slices of a lock wait the reader has begun, and those begun once its
    // stop was asked for.
    std::atomic<int> lockSlices{0};
    std::atomic<bool> stopAsked{false};
    std::atomic<int> slicesAfterStop{0};
};

} // namespace

// Reads asked while one waits for another program's lock are answered by
// that one read, once the lock goes: the newest request's number, the rows
// as stored then, oldest first, and only this table's.
TEST_F(EventReaderTest, ReadsAskedWhileALockHoldsTheReadBackGetOneAnswer)
{
    addRow(4, QStringLiteral("A - ON"));
    addRow(4, QStringLiteral("B - OFF"));
    addRow(5, QStringLiteral("C - ON"));
    const auto reader = makeReader(4);
    run(QStringLiteral("BEGIN EXCLUSIVE"));
    reader->read();
    reader->read();
    const std::uint64_t newest = reader->read();
    QTest::qWait(100);
    EXPECT_TRUE(results.empty());
    run(QStringLiteral("ROLLBACK"));

    ASSERT_TRUE(zelto::test::waitUntil([&] { return !results.empty(); }, zelto::test::timeout::Background));
    QTest::qWait(100);
    ASSERT_EQ(results.size(), 1u);
    const EventTableReader::Result &result = results.front();
    EXPECT_EQ(result.request, newest);
    ASSERT_TRUE(result.ok()) << result.error.toStdString();
    ASSERT_EQ(result.rows.size(), 2);
    EXPECT_EQ(result.rows.at(0).Sequencial, 1);
    EXPECT_EQ(result.rows.at(0).Status, QStringLiteral("A - ON"));
    EXPECT_EQ(result.rows.at(1).Status, QStringLiteral("B - OFF"));
    EXPECT_EQ(result.rows.at(1).Data, QDate(2021, 7, 17));
}

// A read asked while another waits for a lock takes its place: the read
// under way answers the newest request once the lock goes, and the older one
// is never answered on its own.
TEST_F(EventReaderTest, AReadAskedDuringALockWaitTakesItsPlace)
{
    addRow(4, QStringLiteral("A - ON"));
    const auto reader = makeReader(4);
    run(QStringLiteral("BEGIN EXCLUSIVE"));
    reader->read();
    ASSERT_TRUE(slicesPass(1));
    const std::uint64_t newer = reader->read();
    // Two more slices: a try begun after the newer read was asked has met the lock.
    ASSERT_TRUE(slicesPass(2));
    EXPECT_TRUE(results.empty());
    run(QStringLiteral("ROLLBACK"));

    ASSERT_TRUE(zelto::test::waitUntil([&] { return !results.empty(); }, zelto::test::timeout::Background));
    QTest::qWait(100);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results.front().request, newer);
    ASSERT_TRUE(results.front().ok()) << results.front().error.toStdString();
    EXPECT_EQ(results.front().rows.size(), 1);
}

// A lock that stays fails the read as busy after the reader's lock wait; a
// table that cannot be read fails it at once, not as busy. The reader reads
// again when asked.
TEST_F(EventReaderTest, FailuresSayWhy)
{
    addRow(6, QStringLiteral("A - ON"));
    const auto reader = makeReader(6);
    run(QStringLiteral("BEGIN EXCLUSIVE"));
    reader->read();
    ASSERT_TRUE(zelto::test::waitUntil([&] { return !results.empty(); }, zelto::test::timeout::Background));
    EXPECT_TRUE(results.back().busy);
    EXPECT_EQ(results.back().error, StorageError::busyText());
    run(QStringLiteral("ROLLBACK"));

    run(QStringLiteral("DROP TABLE Vek_EquiMov6"));
    reader->read();
    ASSERT_TRUE(zelto::test::waitUntil([&] { return results.size() == 2; }, zelto::test::timeout::Background));
    EXPECT_FALSE(results.back().ok());
    EXPECT_FALSE(results.back().busy);
}

// Another program made table 2 a view of rows without end: the read
// sorts them for ever. A reader closed meanwhile interrupts that read and
// ends, answering nothing (before, its close waited for the read, and the
// viewer's window with it).
TEST_F(EventReaderTest, AReaderClosedDuringAReadWithoutEndInterruptsIt)
{
    run(QStringLiteral("DROP TABLE Vek_EquiMov2"));
    run(QStringLiteral("CREATE VIEW Vek_EquiMov2 AS WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c) "
                       "SELECT '02' AS Numero, -n AS Sequencial, 'x' AS NumSerie, 'Entrada' AS Evento, 's' AS "
                       "Status, '2021-07-17' AS Data, '08:30:00' AS Hora, 'ip' AS IP, '1' AS Porta, '' AS Obs, "
                       "'a' AS Apelido FROM c"));
    auto reader = makeReader(2);
    reader->read();
    QTest::qWait(200); // the read is sorting
    auto closed = std::async(std::launch::async, [&] { reader.reset(); });
    if (closed.wait_for(zelto::test::timeout::Background) != std::future_status::ready) {
        // The close never ends: nothing after it could run.
        std::fprintf(stderr, "The reader's close waits for a read without end.\n");
        std::_Exit(1);
    }
    QTest::qWait(50);
    EXPECT_TRUE(results.empty());
}

// Another program's rows beyond what the program keeps are read up to the
// bound, and the log says once that the table holds more.
TEST_F(EventReaderTest, RowsPastTheBoundAreLeftAndNamedOnce)
{
    run(QStringLiteral("DROP TABLE Vek_EquiMov3"));
    run(QStringLiteral("CREATE VIEW Vek_EquiMov3 AS WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c "
                       "LIMIT %1) SELECT '03' AS Numero, n AS Sequencial, 'x' AS NumSerie, 'Entrada' AS Evento, 's' "
                       "AS Status, '2021-07-17' AS Data, '08:30:00' AS Hora, 'ip' AS IP, '1' AS Porta, '' AS Obs, "
                       "'a' AS Apelido FROM c")
            .arg(mostEventRowsRead + 5));
    zelto::test::LogCapture logged;
    for (int read = 0; read < 2; ++read) {
        const QList<EventRow> rows = readEventRows(db, 3);
        ASSERT_EQ(rows.size(), mostEventRowsRead);
        EXPECT_EQ(rows.last().Sequencial, mostEventRowsRead);
    }
    EXPECT_TRUE(logged.logged(QStringLiteral("A tabela Vek_EquiMov3 tem mais de %1 linhas").arg(mostEventRowsRead)));
}

// Past the bound, another program's rows whose numbers sort first never
// keep the device's own rows out of the read.
TEST_F(EventReaderTest, PastTheBoundTheDevicesOwnRowsAreReadFirst)
{
    addRow(4, QStringLiteral("A - ON"));
    addRow(4, QStringLiteral("B - OFF"));
    run(QStringLiteral("WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c LIMIT %1) INSERT INTO "
                       "Vek_EquiMov4 (Numero, Sequencial, NumSerie, Evento, Status, Data, Hora, IP, Porta, Obs, "
                       "Apelido) SELECT '00', n, 'x', 'Entrada', 'alheia', '2021-07-17', '08:30:00', 'ip', '1', '', "
                       "'a' FROM c")
            .arg(mostEventRowsRead));
    zelto::test::LogCapture logged;
    const QList<EventRow> rows = readEventRows(db, 4);
    ASSERT_EQ(rows.size(), mostEventRowsRead);
    // In the viewer's order: the other program's '00' before the device's.
    EXPECT_EQ(rows.first().Numero, QStringLiteral("00"));
    EXPECT_EQ(rows.at(rows.size() - 2).Status, QStringLiteral("A - ON"));
    EXPECT_EQ(rows.last().Status, QStringLiteral("B - OFF"));
    EXPECT_EQ(rows.at(rows.size() - 3).Sequencial, mostEventRowsRead - 2) << "the last of the others left out";
    EXPECT_TRUE(logged.logged(QStringLiteral("A tabela Vek_EquiMov4 tem mais de %1 linhas").arg(mostEventRowsRead)));
}

// Rows under the device's number whose Sequencial lies outside its order
// are another program's, as the numbering and the trim count them: past the
// bound they never keep one of the device's own rows out of the read, and
// what is read comes in the viewer's order.
TEST_F(EventReaderTest, PastTheBoundEveryOwnRowIsReadByTheNumberingsRule)
{
    const struct {
        const char *name;
        int foreign;       // rows numbered 0, -1, -2, … under the device's number
        const char *other; // the Numero of further rows of another device, 1, 2, …
        int others;
        int own;
    } cases[] = {
        {"more foreign rows than the bound", mostEventRowsRead + 1, "", 0, 3},
        {"foreign rows and the device's 51", mostEventRowsRead - 10, "", 0, 51},
        {"another device's number sorting first", 0, "00", mostEventRowsRead, 2},
        {"both kinds", mostEventRowsRead / 2, "00", mostEventRowsRead / 2, 40},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        run(QStringLiteral("DELETE FROM Vek_EquiMov5"));
        std::vector<EventLog::PendingRow> own;
        for (int i = 1; i <= c.own; ++i)
            own.push_back({5, QStringLiteral("Entrada"), QStringLiteral("PROPRIA %1 - ON").arg(i),
                           QStringLiteral("10.0.0.7"), 502, QStringLiteral("00042"), QStringLiteral("PORTARIA"),
                           QDateTime(QDate(2021, 7, 17), QTime(8, 30, 0))});
        EventLog::append(db, own);
        const QString foreign = QStringLiteral(
            "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c LIMIT %1) INSERT INTO Vek_EquiMov5 "
            "(Numero, Sequencial, NumSerie, Evento, Status, Data, Hora, IP, Porta, Obs, Apelido) SELECT %2, %3, 'x', "
            "'Entrada', 'alheia', '2021-07-17', '08:30:00', 'ip', '1', '', 'a' FROM c");
        if (c.foreign > 0)
            run(foreign.arg(c.foreign).arg(QStringLiteral("'05'"), QStringLiteral("1 - n")));
        if (c.others > 0)
            run(foreign.arg(c.others).arg(QStringLiteral("'%1'").arg(QLatin1String(c.other)), QStringLiteral("n")));

        const QList<EventRow> rows = readEventRows(db, 5);
        ASSERT_EQ(rows.size(), std::min(mostEventRowsRead, c.foreign + c.others + c.own));
        QList<int> ownRead;
        for (const EventRow &row : rows)
            if (row.Status.startsWith(QLatin1String("PROPRIA")))
                ownRead << row.Sequencial;
        QList<int> expected;
        for (int i = 1; i <= c.own; ++i)
            expected << i;
        EXPECT_EQ(ownRead, expected) << "every own row, oldest first";
        for (qsizetype i = 1; i < rows.size(); ++i)
            ASSERT_TRUE(rows[i - 1].Numero < rows[i].Numero
                        || (rows[i - 1].Numero == rows[i].Numero && rows[i - 1].Sequencial < rows[i].Sequencial))
                << "the viewer's order at row " << i;
    }
}

// However many rows another program added past the bound, the read asks
// SQLite for the work of the rows it gives: the steps of SQLite's machine
// (counted every thousand by the connection's progress check) are about the
// same over twice the bound as over twenty times it.
TEST_F(EventReaderTest, PastTheBoundTheReadWorksAsMuchWhateverTheTableHolds)
{
    for (int i = 0; i < 3; ++i)
        addRow(6, QStringLiteral("PROPRIA - ON"));
    int checks = 0;
    db.interruptWhen([&checks] {
        ++checks;
        return false;
    });
    const auto work = [&](int foreign) {
        run(QStringLiteral("DELETE FROM Vek_EquiMov6 WHERE Numero <> '06'"));
        run(QStringLiteral("WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c LIMIT %1) INSERT INTO "
                           "Vek_EquiMov6 (Numero, Sequencial, Evento, Status) SELECT '00', n, 'Entrada', 'alheia' "
                           "FROM c")
                .arg(foreign));
        checks = 0;
        EXPECT_EQ(readEventRows(db, 6).size(), mostEventRowsRead);
        return checks;
    };
    const int few = work(2 * mostEventRowsRead);
    const int many = work(20 * mostEventRowsRead);
    EXPECT_GT(few, 0);
    EXPECT_LE(many, 2 * few + 5) << few << " checks over " << 2 * mostEventRowsRead << " rows of another program's";
}

// The program's own writer holds the database for longer than the reader
// waits for another program's lock, and as long as a commit takes on a disk
// whose every sync takes 1.1 s longer (five syncs: 5.5 s, and the test
// waits past 6 s): its commit is held in the disk's sync. The read waits
// for that commit, however long, and
// then reads the table with the row just committed; the reader never says
// that the database is busy. A real other program's lock, with the writer
// beside it, is still told as such after the reader's lock wait.
TEST_F(EventReaderTest, AReadWaitsForTheProgramsOwnWriterAndTellsOnlyAnotherProgramsLock)
{
    addRow(6, QStringLiteral("A - ON"));
    EventLog log(db);
    // The writer is stopped with the log: its sync is let go first.
    const auto letGo = qScopeGuard([] { holdSyncs(false); });
    startHeldWriter(log);
    ASSERT_TRUE(writerHeldInCommit(log, 6, QStringLiteral("B - OFF")));
    const auto reader = makeReader(6, log.ownWriterLock());
    const auto asked = std::chrono::steady_clock::now();
    reader->read();
    // Each slice lasts at least its length: past the lock wait for another
    // program's lock, and past the slow disk's commit, the read still waits.
    constexpr int slicesPastLockWait = 60;
    constexpr auto slowDisksCommit = std::chrono::seconds(6);
    ASSERT_TRUE(zelto::test::waitUntil([&] {
        return !results.empty()
               || (lockSlices >= slicesPastLockWait && std::chrono::steady_clock::now() - asked >= slowDisksCommit);
    }));
    ASSERT_TRUE(results.empty()) << results.front().error.toStdString();
    holdSyncs(false);
    ASSERT_TRUE(zelto::test::waitUntil([&] { return !results.empty(); }, zelto::test::timeout::Background));
    ASSERT_EQ(results.size(), 1u);
    EXPECT_FALSE(results.back().busy);
    ASSERT_TRUE(results.back().ok()) << results.back().error.toStdString();
    ASSERT_EQ(results.back().rows.size(), 2);
    EXPECT_EQ(results.back().rows.at(1).Status, QStringLiteral("B - OFF"));

    ASSERT_TRUE(log.flush());
    run(QStringLiteral("BEGIN EXCLUSIVE"));
    reader->read();
    ASSERT_TRUE(zelto::test::waitUntil([&] { return results.size() == 2; }, zelto::test::timeout::Background));
    EXPECT_TRUE(results.back().busy);
    EXPECT_EQ(results.back().error, StorageError::busyText());
    run(QStringLiteral("ROLLBACK"));
}

// Another program drops one event table while the program runs: a viewer's
// connection, opened anew, is refused neither for that table nor for any
// other. The viewer of another device reads its rows; the viewer of that
// device is told that its table is missing.
TEST_F(EventReaderTest, ATableDroppedMeanwhileFailsOnlyItsOwnViewer)
{
    addRow(6, QStringLiteral("A - ON"));
    run(QStringLiteral("DROP TABLE Vek_EquiMov1"));

    const auto other = makeReader(6);
    other->read();
    ASSERT_TRUE(zelto::test::waitUntil([&] { return results.size() == 1; }, zelto::test::timeout::Background));
    ASSERT_TRUE(results.back().ok()) << results.back().error.toStdString();
    ASSERT_EQ(results.back().rows.size(), 1);
    EXPECT_EQ(results.back().rows.at(0).Status, QStringLiteral("A - ON"));

    const auto own = makeReader(1);
    own->read();
    ASSERT_TRUE(zelto::test::waitUntil([&] { return results.size() == 2; }, zelto::test::timeout::Background));
    EXPECT_FALSE(results.back().busy);
    EXPECT_EQ(results.back().error,
              QStringLiteral("Tabela Vek_EquiMov1 não encontrada no banco de dados ") + Database::defaultPath());
}

// Closing (the viewer's window) while a read waits for a lock stops the
// reader at the read's next slice, not after the whole lock wait: no slice
// is begun once the stop was asked for, but the one it may come in. Nothing
// comes after the reader is gone.
TEST_F(EventReaderTest, AReaderClosedWhileItsReadWaitsAnswersNothing)
{
    auto reader = makeReader(2);
    run(QStringLiteral("BEGIN EXCLUSIVE"));
    reader->read();
    ASSERT_TRUE(slicesPass(1));
    stopAsked = true;
    reader.reset();
    EXPECT_LE(slicesAfterStop, 1);
    run(QStringLiteral("ROLLBACK"));
    QTest::qWait(100);
    EXPECT_TRUE(results.empty());
}

// The same while the read waits for the program's own writer's commit: the
// reader stops at the read's next slice, not at the end of the commit.
TEST_F(EventReaderTest, AReaderClosedWhileItsReadWaitsForTheWriterAnswersNothing)
{
    EventLog log(db);
    // The writer is stopped with the log: its sync is let go first.
    const auto letGo = qScopeGuard([] { holdSyncs(false); });
    startHeldWriter(log);
    ASSERT_TRUE(writerHeldInCommit(log, 2, QStringLiteral("A - ON")));
    auto reader = makeReader(2, log.ownWriterLock());
    reader->read();
    ASSERT_TRUE(slicesPass(1));
    stopAsked = true;
    reader.reset();
    EXPECT_LE(slicesAfterStop, 1);
    holdSyncs(false);
    ASSERT_TRUE(log.flush());
    QTest::qWait(100);
    EXPECT_TRUE(results.empty());
}

// Another program died in the middle of a write and left a hot journal:
// nothing of this program has written since. The viewer's reader rolls the
// journal back, as any connection that may write does, and reads the table
// as it was before that write, instead of failing as if the file could not
// be written.
TEST_F(EventReaderTest, AHotJournalLeftByAnotherProgramIsRolledBack)
{
    addRow(6, QStringLiteral("A - ON"));
    // The state such a program leaves: a copy of the file and its journal
    // taken while a write holds pages of the file changed (a cache of one
    // page spills them), and no connection on the copy.
    const QString file = Database::defaultPath();
    const QString copy = QStringLiteral("Dados/died.db");
    run(QStringLiteral("PRAGMA cache_size=1"));
    run(QStringLiteral("BEGIN"));
    run(QStringLiteral("CREATE TABLE junk(x)"));
    for (int i = 0; i < 300; ++i)
        run(QStringLiteral("INSERT INTO junk VALUES (zeroblob(4000))"));
    run(QStringLiteral("DELETE FROM Vek_EquiMov6"));
    ASSERT_TRUE(QFile::exists(file + QStringLiteral("-journal")));
    ASSERT_TRUE(QFile::copy(file, copy));
    ASSERT_TRUE(QFile::copy(file + QStringLiteral("-journal"), copy + QStringLiteral("-journal")));
    run(QStringLiteral("ROLLBACK"));

    EventTableReader reader(copy, 6, &context, [this](const EventTableReader::Result &r) { results.push_back(r); });
    reader.read();
    ASSERT_TRUE(zelto::test::waitUntil([&] { return !results.empty(); }, zelto::test::timeout::Background));
    ASSERT_TRUE(results.back().ok()) << results.back().error.toStdString();
    ASSERT_EQ(results.back().rows.size(), 1);
    EXPECT_EQ(results.back().rows.at(0).Status, QStringLiteral("A - ON"));
    EXPECT_FALSE(QFile::exists(copy + QStringLiteral("-journal"))) << "rolled back";
}

// A file and folder the system refuses to write (a read-only mount) are read
// all the same: the reader's connection falls back to reading only.
TEST_F(EventReaderTest, AWriteProtectedFileIsRead)
{
    addRow(6, QStringLiteral("A - ON"));
    db.close();
    zelto::test::Unwritable file(Database::defaultPath());
    zelto::test::Unwritable dataFolder(QStringLiteral("Dados"));
    if (!file.refused() || !dataFolder.refused())
        GTEST_SKIP() << "the file cannot be made unwritable here";
    const auto reader = makeReader(6);
    reader->read();
    ASSERT_TRUE(zelto::test::waitUntil([&] { return !results.empty(); }, zelto::test::timeout::Background));
    ASSERT_TRUE(results.back().ok()) << results.back().error.toStdString();
    EXPECT_EQ(results.back().rows.size(), 1);
}

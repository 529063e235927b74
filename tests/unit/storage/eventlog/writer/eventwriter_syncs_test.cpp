// What a commit costs the disk, counted instead of timed: every sync of the
// event writer's thread, and of the window's connection, passes through the
// test program's recorder (disksyncs.h).
#include "childprocess.h"
#include "disksyncs.h"
#include "wait.h"
#include "writer_fixture.h"

#include "storage/eventlog/writer/storerecord.h"
#include "storage/settings/configtable.h"
#include "storage/sqlite/failure/sqlfailure.h"
#include "storage/sqlite/ownwriterhold.h"
#include "storage/sqlite/transaction.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <QSqlDriver>

#include <QFile>

#include <algorithm>
#include <atomic>
#include <climits>
#include <mutex>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

using namespace zelto;
using namespace zelto::test;

namespace {

std::atomic<int> writerSyncs{0};
std::atomic<int> writerFileSyncs{0}; // of the database file itself: one per commit that wrote it
std::atomic<int> otherSyncs{0};
std::atomic<int> writerSyncsReadersOut{0}; // made while no other connection could begin to read
std::atomic<int> writerSyncsWritersOut{0}; // made while no other connection could begin to write
std::atomic<int> writerFolderSyncs{0};

// Whether this process holds a write lock on a byte of the database file
// in [first, last], as /proc/locks tells it.
bool ownLockOn(long long first, long long last)
{
    struct stat file {
    };
    if (::stat(Database::defaultPath().toUtf8().constData(), &file) != 0)
        return false;
    QFile locks(QStringLiteral("/proc/locks"));
    if (!locks.open(QIODevice::ReadOnly))
        return false;
    const QByteArray pid = QByteArray::number(::getpid());
    for (const QByteArray &line : locks.readAll().split('\n')) {
        const QList<QByteArray> f = line.simplified().split(' ');
        // "1: POSIX ADVISORY WRITE pid maj:min:inode start end"
        if (f.size() < 8 || f[3] != "WRITE" || f[4] != pid)
            continue;
        const QList<QByteArray> id = f[5].split(':');
        if (id.size() != 3 || id[2].toULongLong() != file.st_ino)
            continue;
        const long long start = f[6].toLongLong();
        const long long end = f[7] == "EOF" ? LLONG_MAX : f[7].toLongLong();
        if (start <= last && first <= end)
            return true;
    }
    return false;
}

// SQLite's lock bytes: PENDING, RESERVED, the readers' range.
constexpr long long kPending = 0x40000000, kReserved = kPending + 1, kSharedFirst = kPending + 2,
                    kSharedLast = kPending + 511;

// Whether a lock of this process on the database file keeps every other
// connection from beginning to read it: SQLite's PENDING byte or its
// readers' range locked for writing (PENDING, EXCLUSIVE); the RESERVED byte
// alone lets readers in.
bool readersKeptOut()
{
    return ownLockOn(kPending, kPending) || ownLockOn(kSharedFirst, kSharedLast);
}

// Whether this process holds the file's write lock (RESERVED or more),
// which keeps every other writer out.
bool writersKeptOut()
{
    return ownLockOn(kReserved, kReserved) || readersKeptOut();
}

bool isDatabaseFile(int fd)
{
    char path[4096];
    const ssize_t size = readlink(QByteArray("/proc/self/fd/" + QByteArray::number(fd)).constData(), path,
                                  sizeof path - 1);
    return size > 0 && QByteArray(path, int(size)).endsWith("/" + Database::defaultPath().toUtf8());
}

void countSync(int fd)
{
    if (!disksyncs::onWriterThread()) {
        ++otherSyncs;
        return;
    }
    ++writerSyncs;
    if (readersKeptOut())
        ++writerSyncsReadersOut;
    if (writersKeptOut())
        ++writerSyncsWritersOut;
    if (struct stat status{}; ::fstat(fd, &status) == 0 && S_ISDIR(status.st_mode))
        ++writerFolderSyncs;
    if (isDatabaseFile(fd))
        ++writerFileSyncs;
}

// The syncs a commit makes, as database.cpp states them: the journal's
// pages, its header, the file, the zeroed header.
constexpr int kSyncsPerCommit = 4;

class WriterSyncsTest : public BackgroundWriterTest
{
protected:
    WriterSyncsTest() { disksyncs::setObserver(&countSync); }
    ~WriterSyncsTest() override
    {
        log.stopBackgroundWriter(0ms);
        disksyncs::setObserver(nullptr);
    }

    EventLog::WriterSettings countingSettings()
    {
        EventLog::WriterSettings s = settings();
        const auto open = s.open;
        s.open = [open](Database &database, const QString &file, const DatabaseOptions &options) {
            disksyncs::markWriterThread();
            open(database, file, options);
        };
        return s;
    }

    // Queues `rows` rows over tables 1 … 5 (of table 1's, the second of
    // every three "Saida" unless `onlyEntrada`, so that a row accepted comes
    // after each) and waits until none is pending; the writer's syncs
    // meanwhile, and its commits that wrote the file (each syncs the file
    // once).
    std::pair<int, int> store(int rows, bool onlyEntrada = false)
    {
        const int syncsBefore = writerSyncs;
        const int commitsBefore = writerFileSyncs;
        {
            // Queued while the writer is held off, the rows go in one batch
            // (a batch of table 1's rows without a refusal would have its
            // next refusal met anew, in a transaction that commits).
            const OwnWriterHold hold(db, {});
            int ofTable1 = 0;
            for (int i = 0; i < rows; ++i) {
                const int k = i % 5 + 1;
                queue(k, !onlyEntrada && k == 1 && ofTable1++ % 3 == 1 ? "Saida" : "Entrada");
            }
        }
        EXPECT_TRUE(waitUntil([&] { return log.pendingRows() == 0; }, timeout::Background));
        return {writerSyncs - syncsBefore, writerFileSyncs - commitsBefore};
    }
};

} // namespace

// A commit syncs as many times as database.cpp says, on the writer's
// connection as on the window's, once the journal beside the file is there
// (the first commit makes it, and syncs the folder once more).
TEST_F(WriterSyncsTest, ACommitSyncsAsOftenAsItsPromiseNeeds)
{
    ConfigTable(db).setDtInicio(QStringLiteral("primeiro"));
    const int before = otherSyncs;
    ConfigTable(db).setDtInicio(QStringLiteral("segundo"));
    EXPECT_EQ(otherSyncs - before, kSyncsPerCommit) << "the window's commit";

    log.startBackgroundWriter(countingSettings());
    store(15);
    for (int round = 0; round < 3; ++round) {
        const auto [syncs, commitsMade] = store(30);
        ASSERT_GT(commitsMade, 0);
        EXPECT_EQ(syncs, kSyncsPerCommit * commitsMade) << "the writer's commits";
    }
}

// Of a commit's four syncs, the journal's pages are synced while other
// connections may still begin to read (the writer holds RESERVED only); the
// header's, the file's and the zeroed header's keep them out, as SQLite's
// EXCLUSIVE lock must while the file changes.
TEST_F(WriterSyncsTest, ReadersAreKeptOutForThreeSyncsOfACommit)
{
    log.startBackgroundWriter(countingSettings());
    store(15);
    for (int round = 0; round < 3; ++round) {
        const int keptOutBefore = writerSyncsReadersOut;
        const auto [syncs, commitsMade] = store(30);
        ASSERT_GT(commitsMade, 0);
        EXPECT_EQ(syncs, kSyncsPerCommit * commitsMade);
        EXPECT_EQ(writerSyncsReadersOut - keptOutBefore, (kSyncsPerCommit - 1) * commitsMade) << "round " << round;
    }
}

// Another program's commit in DELETE mode (sqlite3's own default) removes
// the journal kept beside the file. The writer makes it again before its
// next transaction takes the file's lock, so the folder's sync for the new
// name comes while other programs may still write, and the commit holds
// the lock through its own four syncs only (another writer waits for all of
// them).
TEST_F(WriterSyncsTest, AJournalAnotherProgramRemovedIsMadeAgainBeforeTheLock)
{
    log.startBackgroundWriter(countingSettings());
    store(15);
    const QString journal = Database::defaultPath() + QStringLiteral("-journal");
    for (int round = 0; round < 2; ++round) {
        sqlite3 *other = nullptr;
        ASSERT_EQ(sqlite3_open_v2(Database::defaultPath().toUtf8().constData(), &other, SQLITE_OPEN_READWRITE, nullptr),
                  SQLITE_OK);
        const int rc = sqlite3_exec(
            other, "CREATE TABLE IF NOT EXISTS other_program (n); INSERT INTO other_program VALUES (1)", nullptr,
            nullptr, nullptr);
        sqlite3_close(other);
        ASSERT_EQ(rc, SQLITE_OK);
        ASSERT_FALSE(QFile::exists(journal)) << "the other program's commit removed the journal";

        const int writersOutBefore = writerSyncsWritersOut;
        const auto [syncs, commitsMade] = store(30);
        ASSERT_GT(commitsMade, 0);
        EXPECT_EQ(writerSyncsWritersOut - writersOutBefore, kSyncsPerCommit * commitsMade) << "round " << round;
        EXPECT_EQ(syncs, kSyncsPerCommit * commitsMade + 1) << "the folder's, once";
        EXPECT_TRUE(QFile::exists(journal));
    }
}

// While another program keeps writing in DELETE mode, removing the journal
// after each commit, the writer's transactions make it again under the lock
// only once they have let that program in since the last commit: one that
// finds it removed between its making and the lock gives the lock back, and
// the other program writes first. Every row is stored once that program has
// done.
TEST_F(WriterSyncsTest, AnotherProgramThatKeepsWritingIsLetInBeforeAJournalIsMadeUnderTheLock)
{
    disksyncs::setWriterDelayMs(20); // a folder's sync long enough to write in
    log.startBackgroundWriter(countingSettings());
    store(15);
    ChildProcess other;
    ASSERT_TRUE(other.start(QStringLiteral("sqlite3"), {Database::defaultPath()})) << qPrintable(other.error());
    other.write(".timeout 5000\nCREATE TABLE IF NOT EXISTS other_program (n);\n");
    const int writersOutBefore = writerSyncsWritersOut, commitsBefore = writerFileSyncs,
              foldersBefore = writerFolderSyncs;
    // At least 40 ticks, and on a busy machine (the other program slow to
    // read its input) until it has removed the journal twice meanwhile.
    int ticks = 0;
    for (; ticks < 40 || (writerFolderSyncs - foldersBefore < 2 && ticks < 1000); ++ticks) {
        for (int i = 0; i < 5; ++i)
            queue(i + 1, "Entrada");
        other.write("INSERT INTO other_program VALUES (1);\n");
        std::this_thread::sleep_for(10ms);
    }
    other.write(".quit\n");
    ASSERT_TRUE(other.waitForFinished(int(timeout::Background.count())));
    EXPECT_TRUE(waitUntil([&] { return log.pendingRows() == 0; }, timeout::Background));
    disksyncs::setWriterDelayMs(0);
    const int commitsMade = writerFileSyncs - commitsBefore;
    ASSERT_GT(commitsMade, 0);
    EXPECT_GT(writerFolderSyncs - foldersBefore, 1) << "the other program removed the journal again and again";
    // A journal is made under the lock only once the writer has let the
    // other program in since its last commit: one sync more a commit at
    // most.
    const int madeUnderTheLock = writerSyncsWritersOut - writersOutBefore - kSyncsPerCommit * commitsMade;
    EXPECT_GE(madeUnderTheLock, 0);
    EXPECT_LE(madeUnderTheLock, commitsMade);
    EXPECT_EQ(value("SELECT COUNT(*) FROM other_program").toInt(), ticks);
    EXPECT_EQ(value("SELECT COUNT(*) FROM Vek_EquiMov1").toInt(), 3 + ticks);
}

// A table whose trigger refuses every third of its rows by RAISE(ROLLBACK)
// ends the transaction: the writer learns which rows it takes by tries that
// are always rolled back. Those sync nothing: once the table is known to
// refuse so (the first refusal, met in a transaction meant to commit, is
// rolled back with its journal's sync), the storm costs the syncs of its
// commits only, as the same rows accepted would.
TEST_F(WriterSyncsTest, TriesThatAreRolledBackSyncNothing)
{
    run("CREATE TRIGGER refuse BEFORE INSERT ON Vek_EquiMov1 WHEN NEW.Evento = 'Saida' "
        "BEGIN SELECT RAISE(ROLLBACK, 'refused'); END");
    log.startBackgroundWriter(countingSettings());
    store(15);
    for (int round = 0; round < 3; ++round) {
        const auto [syncs, commitsMade] = store(60);
        ASSERT_GT(commitsMade, 0);
        EXPECT_EQ(syncs, kSyncsPerCommit * commitsMade) << "round " << round;
    }
    // Table 1 was queued 3 + 3 × 12 rows, 1 and 3 × 4 of them "Saida", all refused.
    EXPECT_EQ(value("SELECT COUNT(*) FROM Vek_EquiMov1 WHERE Evento = 'Saida'").toInt(), 0);
    EXPECT_EQ(value("SELECT COUNT(*) FROM Vek_EquiMov1").toInt(), 2 + 3 * 8) << "every row accepted is stored";
    EXPECT_EQ(value("SELECT COUNT(*) FROM Vek_EquiMov2").toInt(), 3 + 3 * 12);
}

// A table that refuses now and then is still probed after batches that held
// none of its refused rows: its next refusal is not met anew in a
// transaction meant to commit, which would be rolled back with a sync.
TEST_F(WriterSyncsTest, ATableThatRefusesNowAndThenIsNotMetAnewAfterAQuietBatch)
{
    run("CREATE TRIGGER refuse BEFORE INSERT ON Vek_EquiMov1 WHEN NEW.Evento = 'Saida' "
        "BEGIN SELECT RAISE(ROLLBACK, 'refused'); END");
    log.startBackgroundWriter(countingSettings());
    store(15);
    for (int round = 0; round < 3; ++round) {
        const auto [quietSyncs, quietCommits] = store(15, true);
        EXPECT_EQ(quietSyncs, kSyncsPerCommit * quietCommits) << "round " << round << ", no refusal";
        const auto [syncs, commitsMade] = store(30);
        ASSERT_GT(commitsMade, 0);
        EXPECT_EQ(syncs, kSyncsPerCommit * commitsMade) << "round " << round << ", refusals again";
    }
}

namespace {

// The writer's transactions as its connection begins them: those meant to
// commit (the journal beside the file), the tries (the journal in memory),
// and how often the journal went to memory.
struct Passes {
    int meantToCommit = 0;
    int tries = 0;
    int toMemory = 0;
};
std::atomic<int> g_meantToCommit{0}, g_tries{0}, g_toMemory{0};
std::atomic<bool> g_inMemory{false};

int tracePass(unsigned, void *, void *, void *sql)
{
    const QByteArray statement(static_cast<const char *>(sql));
    if (statement.startsWith("BEGIN"))
        ++(g_inMemory ? g_tries : g_meantToCommit);
    else if (statement == "PRAGMA journal_mode = memory")
        g_inMemory = true, ++g_toMemory;
    else if (statement == "PRAGMA journal_mode = persist")
        g_inMemory = false;
    return 0;
}

Passes passesSoFar()
{
    return {g_meantToCommit, g_tries, g_toMemory};
}

// Tables 1 … `refusing` refuse "Saida" rows by RAISE(`raise`).
struct Storm {
    const char *raise;
    int refusing;
};

class RefusalStorms : public WriterSyncsTest, public ::testing::WithParamInterface<Storm>
{
protected:
    EventLog::WriterSettings tracedSettings()
    {
        EventLog::WriterSettings s = countingSettings();
        s.open = [open = s.open](Database &database, const QString &file, const DatabaseOptions &options) {
            open(database, file, options);
            const QVariant handle = database.connection().driver()->handle();
            sqlite3 *connection = *static_cast<sqlite3 *const *>(handle.constData());
            sqlite3_trace_v2(connection, SQLITE_TRACE_STMT, tracePass, nullptr);
        };
        return s;
    }

    // One batch of `perTable` rows of each of the twenty tables, every third
    // of each table "Saida" (a later row of the table accepted after each):
    // its syncs, commits (each syncs the file once) and passes.
    struct Batch {
        int syncs, commits;
        Passes passes;
    };
    Batch storeBatch(int perTable, bool onlyEntrada = false)
    {
        const int syncsBefore = writerSyncs, commitsBefore = writerFileSyncs;
        const Passes before = passesSoFar();
        {
            const OwnWriterHold hold(db, {}); // queued as one batch
            for (int i = 0; i < perTable; ++i)
                for (int k = 1; k <= EventLog::tableCount; ++k)
                    queue(k, !onlyEntrada && i % 3 == 1 ? "Saida" : "Entrada");
        }
        EXPECT_TRUE(waitUntil([&] { return log.pendingRows() == 0; }, timeout::Background));
        const Passes after = passesSoFar();
        return {
            writerSyncs - syncsBefore,
            writerFileSyncs - commitsBefore,
            {after.meantToCommit - before.meantToCommit, after.tries - before.tries, after.toMemory - before.toMemory}};
    }
};

} // namespace

// However many tables refuse rows at once (a trigger of another program on
// each), by a refusal that ends the statement or the whole transaction, a
// batch costs the syncs of its one commit: a table's refusal met in the
// transaction meant to commit is set apart there (its statements in a
// savepoint of their own), and the first refusal that ends that transaction
// has every other refusing table found in one pass of tries in memory (no
// sync), the journal switched once for them all. Once the tables are known,
// a batch is one transaction meant to commit and one switch of the journal.
TEST_P(RefusalStorms, CostTheSyncsOfOneCommit)
{
    const Storm storm = GetParam();
    for (int k = 1; k <= storm.refusing; ++k)
        run(QStringLiteral("CREATE TRIGGER refuse%1 BEFORE INSERT ON Vek_EquiMov%1 WHEN NEW.Evento = 'Saida' "
                           "BEGIN SELECT RAISE(%2, 'recusado'); END")
                .arg(k)
                .arg(QLatin1String(storm.raise)));
    const bool endsTransaction = qstrcmp(storm.raise, "ROLLBACK") == 0;
    log.startBackgroundWriter(tracedSettings());
    storeBatch(1, true); // the journal beside the file is made

    // The hold keeps the writer out of the file while the rows are queued,
    // not out of the queue: it may take a first part of them as one batch
    // and the rest as the next. Each commit then costs what one batch does.
    const Batch first = storeBatch(6);
    ASSERT_GE(first.commits, 1);
    // The one transaction meant to commit that a refusal may end is rolled
    // back with its journal's sync.
    EXPECT_EQ(first.syncs, kSyncsPerCommit * first.commits + (endsTransaction ? 1 : 0));
    EXPECT_EQ(first.passes.meantToCommit, first.commits + (endsTransaction ? 1 : 0));
    EXPECT_GE(first.passes.toMemory, endsTransaction ? 1 : 0);
    EXPECT_LE(first.passes.toMemory, endsTransaction ? first.commits : 0);
    for (int round = 0; round < 2; ++round) {
        const Batch next = storeBatch(6);
        ASSERT_GE(next.commits, 1) << "round " << round;
        EXPECT_EQ(next.syncs, kSyncsPerCommit * next.commits) << "round " << round;
        EXPECT_EQ(next.passes.meantToCommit, next.commits) << "round " << round;
        EXPECT_GE(next.passes.toMemory, endsTransaction ? 1 : 0) << "round " << round;
        EXPECT_LE(next.passes.toMemory, endsTransaction ? next.commits : 0) << "round " << round;
    }
    for (int k = 1; k <= EventLog::tableCount; ++k) {
        const int accepted = k <= storm.refusing ? 1 + 3 * 4 : 1 + 3 * 6;
        EXPECT_EQ(value(QStringLiteral("SELECT COUNT(*) FROM Vek_EquiMov%1").arg(k)).toInt(), accepted) << k;
    }
}

INSTANTIATE_TEST_SUITE_P(WriterSyncsTest, RefusalStorms,
                         ::testing::Values(Storm{"ABORT", 1}, Storm{"ABORT", 10}, Storm{"ABORT", 20},
                                           Storm{"ROLLBACK", 1}, Storm{"ROLLBACK", 10}, Storm{"ROLLBACK", 20}),
                         [](const ::testing::TestParamInfo<Storm> &param) {
                             return std::string(param.param.raise) + std::to_string(param.param.refusing);
                         });

namespace {

QByteArray fileBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

// A try made while the journal is in memory never reaches the disk: far more
// changed pages than SQLite's cache holds stay out of the file, nothing is
// synced, and the try cannot commit. Once it goes, the connection commits
// with its journal beside the file again.
TEST_F(StorageFixture, ATryInMemoryLeavesTheFileAsTheLastCommitLeftIt)
{
    run("PRAGMA cache_size = 10"); // pages, so that a try of many rows would spill
    ConfigTable(db).setDtInicio(QStringLiteral("antes"));
    const QByteArray before = fileBytes(Database::defaultPath());
    disksyncs::setObserver(&countSync);
    const int syncsBefore = otherSyncs;
    {
        const TriesInMemory tries(db);
        Transaction transaction(db);
        for (int s = 1; s <= 2000; ++s)
            run(QStringLiteral("INSERT INTO Vek_EquiMov3 (Numero, Sequencial, Evento) VALUES ('03', ?, ?)"),
                {s, QString(200, QLatin1Char('x'))});
        EXPECT_EQ(fileBytes(Database::defaultPath()), before) << "a page reached the file";
        EXPECT_THROW(transaction.commit(), StorageError);
    }
    EXPECT_EQ(otherSyncs - syncsBefore, 0);
    disksyncs::setObserver(nullptr);
    EXPECT_EQ(fileBytes(Database::defaultPath()), before);
    EXPECT_EQ(value("SELECT COUNT(*) FROM Vek_EquiMov3").toInt(), 0);
    EXPECT_EQ(value("PRAGMA journal_mode").toString(), QStringLiteral("persist"));

    ConfigTable(db).setDtInicio(QStringLiteral("depois"));
    EXPECT_EQ(ConfigTable(db).dtInicio(), QStringLiteral("depois"));
}

namespace {

// Another program beside the writer: a connection of its own in SQLite's
// default DELETE mode, with SQLite's busy wait, that inserts a row and
// commits again and again (`apart` between its commits) until stopped.
class CommittingProgram
{
public:
    explicit CommittingProgram(std::chrono::milliseconds apart)
        : m_thread([this, apart] {
              sqlite3 *other = nullptr;
              if (sqlite3_open_v2(Database::defaultPath().toUtf8().constData(), &other, SQLITE_OPEN_READWRITE, nullptr)
                  != SQLITE_OK) {
                  sqlite3_close(other);
                  ++refused;
                  return;
              }
              sqlite3_busy_timeout(other, 5000);
              sqlite3_exec(other, "CREATE TABLE IF NOT EXISTS other_program (n)", nullptr, nullptr, nullptr);
              while (!m_stop) {
                  const int rc = sqlite3_exec(other, "INSERT INTO other_program VALUES (1)", nullptr, nullptr, nullptr);
                  ++(rc == SQLITE_OK ? written : refused);
                  std::this_thread::sleep_for(apart);
              }
              sqlite3_close(other);
          })
    {
    }
    ~CommittingProgram() { stop(); }
    CommittingProgram(const CommittingProgram &) = delete;
    CommittingProgram &operator=(const CommittingProgram &) = delete;
    void stop()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }

    std::atomic<int> written{0};
    std::atomic<int> refused{0};

private:
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

} // namespace

// Another program that commits without pause, removing the journal at each
// commit, gets its turns, and so do the rows: the writer lets it write first
// for a while only (never once the exit waits for the rows), then stores its
// batch with the journal made under the lock. The rows are stored while that
// program still writes, and none of its writes is refused.
TEST_F(WriterSyncsTest, AProgramThatCommitsWithoutPauseNeverKeepsTheRowsWaiting)
{
    struct Case {
        const char *name;
        bool exitWaits;
    };
    const Case cases[] = {{"let in for a while", false}, {"the exit waits for the rows", true}};
    disksyncs::setWriterDelayMs(20); // a folder's sync long enough to write in
    log.startBackgroundWriter(countingSettings());
    store(15);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CommittingProgram other(1ms);
        ASSERT_TRUE(waitUntil([&] { return other.written > 20; }));
        if (c.exitWaits)
            log.storeEveryRowFirst();
        for (int k = 1; k <= 5; ++k)
            queue(k);
        const bool stored = waitUntil([&] { return log.pendingRows() == 0; });
        const int written = other.written;
        other.stop();
        EXPECT_TRUE(stored) << "the rows were stored while the other program still wrote";
        EXPECT_GT(other.written, written - 1);
        EXPECT_EQ(other.refused, 0) << "every write of the other program done";
    }
    disksyncs::setWriterDelayMs(0);
}

// SQLite syncs the journal in the middle of a statement when its page cache
// spills, on a slow disk a sync's whole length: that time is the disk's, not
// the table's whose row was being written, and the rows waiting meanwhile
// are never told as held back by a slow table.
TEST_F(WriterSyncsTest, ASyncInTheMiddleOfAStatementIsTheDisksTimeNotTheTables)
{
    auto s = countingSettings();
    const auto open = s.open;
    s.open = [open](Database &database, const QString &file, const DatabaseOptions &options) {
        open(database, file, options);
        // A cache of a few pages that spills past them: a batch of a few
        // hundred rows spills it.
        QSqlQuery(database.connection()).exec(QStringLiteral("PRAGMA cache_size = 4"));
        QSqlQuery(database.connection()).exec(QStringLiteral("PRAGMA cache_spill = 4"));
    };
    log.startBackgroundWriter(s);
    store(15);
    // Each sync longer than the writer waits before it tells what holds the
    // rows (StoreRecord::kTellAfter), so that the rows queued during the one
    // in a statement are told.
    disksyncs::setWriterDelayMs(int(writer::StoreRecord::kTellAfter.count()) + 300);
    const int syncsBefore = writerSyncs, commitsBefore = writerFileSyncs;
    {
        const OwnWriterHold hold(db, {}); // one batch
        queueRows(150, {5});
    }
    // Rows keep coming while the batch is written, as devices send them,
    // until its commit.
    const int commitsThen = writerFileSyncs;
    for (int i = 0; i < 400 && writerFileSyncs == commitsThen; ++i) {
        queue(5);
        QCoreApplication::processEvents();
        std::this_thread::sleep_for(25ms);
    }
    ASSERT_TRUE(waitUntil([&] { return !log.hasPendingRows(5); }));
    disksyncs::setWriterDelayMs(0);
    ASSERT_GT(writerSyncs - syncsBefore, kSyncsPerCommit * (writerFileSyncs - commitsBefore))
        << "no sync in the middle of a statement: the cache never spilled";
    deliverReports();
    for (const StoreState &state : states) {
        EXPECT_NE(state.pace.kind, StoreWhy::Kind::SlowTable) << storeWords(state).text().toStdString();
        for (int k = 1; k <= StoreState::tableCount; ++k)
            for (const StoreState::Loss &loss : state.table(k).letGo)
                EXPECT_NE(loss.why.kind, StoreWhy::Kind::SlowTable);
    }
}

// A batch at the queue's whole bound, another program's audit row beside
// each row, changes more pages than the connection's cache holds (SQLite's
// 2 MiB): they stay in memory until the commit, which makes the four syncs
// of any commit, none spilled before it. The cache keeps no more than its
// own size from then on, whatever that batch held.
TEST_F(WriterSyncsTest, ABatchLargerThanTheCacheSpillsNothingAndTheCacheKeepsItsSizeAfter)
{
    run("CREATE TABLE audit_log(k INTEGER, seq INTEGER, what BLOB)");
    for (int k = 1; k <= StoreState::tableCount; ++k)
        run(QStringLiteral("CREATE TRIGGER audit%1 AFTER INSERT ON Vek_EquiMov%1 BEGIN INSERT INTO audit_log "
                           "VALUES (%1, NEW.Sequencial, randomblob(400)); END")
                .arg(k));
    auto s = countingSettings();
    s.batchLimit = 20000;
    struct Cache {
        int entries = 0;
        int spilled = -1; // pages written to the file before the commit
        int usedKb = -1;
    };
    std::mutex mutex;
    std::vector<Cache> atCommit;
    s.beforeCommit = [&, inner = s.beforeCommit](int rows) {
        sqlite3 *handle = sql::sqliteHandle(writerDatabase->connection());
        int spilled = 0, used = 0, highest = 0;
        sqlite3_db_status(handle, SQLITE_DBSTATUS_CACHE_SPILL, &spilled, &highest, 0);
        sqlite3_db_status(handle, SQLITE_DBSTATUS_CACHE_USED, &used, &highest, 0);
        {
            std::lock_guard lock(mutex);
            atCommit.push_back({rows, spilled, used / 1024});
        }
        inner(rows);
    };
    log.startBackgroundWriter(s);
    store(5);
    const int syncsBefore = writerSyncs, commitsBefore = writerFileSyncs;
    {
        const OwnWriterHold hold(db, {}); // (nearly) one batch
        queueRows(20000, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20});
    }
    ASSERT_TRUE(waitUntil([&] { return log.pendingRows() == 0; }, timeout::Background));
    EXPECT_EQ(writerSyncs - syncsBefore, kSyncsPerCommit * (writerFileSyncs - commitsBefore));
    store(5); // a batch after it
    std::lock_guard lock(mutex);
    ASSERT_GE(atCommit.size(), 3u);
    const Cache &large = *std::max_element(atCommit.begin(), atCommit.end(),
                                           [](const Cache &a, const Cache &b) { return a.entries < b.entries; });
    ASSERT_GT(large.entries, 5000);
    EXPECT_EQ(large.spilled, 0);
    EXPECT_GT(large.usedKb, 2048) << "the batch's changed pages outgrow the cache";
    EXPECT_LE(atCommit.back().usedKb, 2048 + 256) << "the cache after it";
}

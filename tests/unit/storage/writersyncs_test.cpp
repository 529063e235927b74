// What a commit costs the disk, counted instead of timed: every sync of the
// event writer's thread, and of the window's connection, passes through the
// test program's recorder (disksyncs.h).
#include "disksyncs.h"
#include "wait.h"
#include "writer_fixture.h"

#include "storage/configtable.h"

#include <gtest/gtest.h>

#include <atomic>

#include <unistd.h>

using namespace zelto;
using namespace zelto::test;

namespace {

std::atomic<int> writerSyncs{0};
std::atomic<int> writerFileSyncs{0}; // of the database file itself: one per commit that wrote it
std::atomic<int> otherSyncs{0};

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

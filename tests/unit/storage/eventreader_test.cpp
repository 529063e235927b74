#include "storage/eventreader.h"

#include "storage/eventlog.h"
#include "storage_fixture.h"
#include "unwritable.h"

#include <QFile>
#include <QObject>
#include <QTest>

#include <atomic>
#include <memory>
#include <vector>

using namespace zelto;

namespace {

class EventReaderTest : public zelto::test::StorageFixture
{
protected:
    std::unique_ptr<EventTableReader> makeReader(int k)
    {
        return std::make_unique<EventTableReader>(
            Database::defaultPath(), k, &context, [this](const EventTableReader::Result &r) { results.push_back(r); },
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
        return QTest::qWaitFor([&] { return lockSlices >= until; }, 20000);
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

    ASSERT_TRUE(QTest::qWaitFor([&] { return !results.empty(); }, 20000));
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

    ASSERT_TRUE(QTest::qWaitFor([&] { return !results.empty(); }, 20000));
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
    ASSERT_TRUE(QTest::qWaitFor([&] { return !results.empty(); }, 20000));
    EXPECT_TRUE(results.back().busy);
    EXPECT_EQ(results.back().error, StorageError::busyText());
    run(QStringLiteral("ROLLBACK"));

    run(QStringLiteral("DROP TABLE Vek_EquiMov6"));
    reader->read();
    ASSERT_TRUE(QTest::qWaitFor([&] { return results.size() == 2; }, 20000));
    EXPECT_FALSE(results.back().ok());
    EXPECT_FALSE(results.back().busy);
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
    ASSERT_TRUE(QTest::qWaitFor([&] { return results.size() == 1; }, 20000));
    ASSERT_TRUE(results.back().ok()) << results.back().error.toStdString();
    ASSERT_EQ(results.back().rows.size(), 1);
    EXPECT_EQ(results.back().rows.at(0).Status, QStringLiteral("A - ON"));

    const auto own = makeReader(1);
    own->read();
    ASSERT_TRUE(QTest::qWaitFor([&] { return results.size() == 2; }, 20000));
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
    ASSERT_TRUE(QTest::qWaitFor([&] { return !results.empty(); }, 20000));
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
    ASSERT_TRUE(QTest::qWaitFor([&] { return !results.empty(); }, 20000));
    ASSERT_TRUE(results.back().ok()) << results.back().error.toStdString();
    EXPECT_EQ(results.back().rows.size(), 1);
}

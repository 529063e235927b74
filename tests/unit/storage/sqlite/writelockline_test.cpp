// A connection that waits in line for the write lock begins its
// transactions beside another program that commits without a pause, where
// SQLite's own polling finds the file free only by chance; and a place in
// line never keeps that program out for longer than the try that took it.
#include "storage/sqlite/database.h"
#include "storage/sqlite/storageerror.h"
#include "storage/sqlite/transaction.h"
#include "storage/sqlite/writelockline.h"
#include "storage_fixture.h"

#include <QSqlQuery>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

using namespace zelto;
using namespace zelto::test;
using namespace std::chrono_literals;

namespace {

// Another program in a process of its own: SQLite's default DELETE journal
// and busy wait, one row inserted and committed again and again without a
// pause, from the moment its first commit is told on a pipe until it is
// stopped. At the end, how many of its writes were done and refused.
class CommittingProcess
{
public:
    explicit CommittingProcess(const QString &file)
    {
        int ready[2];
        int told[2];
        if (::pipe(ready) != 0 || ::pipe(told) != 0)
            return;
        m_pid = ::fork();
        if (m_pid == 0) {
            ::close(ready[0]);
            ::close(told[0]);
            sqlite3 *other = nullptr;
            if (sqlite3_open_v2(file.toUtf8().constData(), &other, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
                ::_exit(2);
            sqlite3_busy_timeout(other, 5000);
            sqlite3_exec(other, "CREATE TABLE IF NOT EXISTS other_program (n)", nullptr, nullptr, nullptr);
            static volatile std::sig_atomic_t stop = 0;
            std::signal(SIGTERM, [](int) { stop = 1; });
            int counts[2] = {0, 0};
            bool first = true;
            while (stop == 0) {
                const int rc = sqlite3_exec(other, "INSERT INTO other_program VALUES (1)", nullptr, nullptr, nullptr);
                ++counts[rc == SQLITE_OK ? 0 : 1];
                if (std::exchange(first, false))
                    (void)!::write(ready[1], "r", 1);
            }
            sqlite3_close(other);
            (void)!::write(told[1], counts, sizeof counts);
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(told[1]);
        char r = 0;
        m_started = m_pid > 0 && ::read(ready[0], &r, 1) == 1;
        ::close(ready[0]);
        m_told = told[0];
    }
    ~CommittingProcess() { stop(); }
    CommittingProcess(const CommittingProcess &) = delete;
    CommittingProcess &operator=(const CommittingProcess &) = delete;

    bool started() const { return m_started; }
    void stop()
    {
        if (m_pid <= 0)
            return;
        ::kill(m_pid, SIGTERM);
        int counts[2] = {0, 0};
        if (::read(m_told, counts, sizeof counts) == sizeof counts) {
            written = counts[0];
            refused = counts[1];
        }
        ::close(m_told);
        ::waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }

    int written = 0;
    int refused = 0;

private:
    pid_t m_pid = -1;
    int m_told = -1;
    bool m_started = false;
};

} // namespace

TEST_F(StorageFixture, AConnectionInLineBeginsBesideAProgramThatCommitsWithoutPause)
{
    const QString file = db.fileName();
    DatabaseOptions options;
    options.check = DatabaseOptions::Check::Database;
    options.busyTimeoutMs = 1000;
    options.waitsInLine = true;
    Database writer;
    writer.open(file, options);
    writer.makeJournalAheadOfTheLock(false);

    CommittingProcess other(file);
    ASSERT_TRUE(other.started());
    constexpr int kTransactions = 20;
    int begun = 0;
    for (int t = 0; t < kTransactions; ++t) {
        try {
            Transaction transaction(writer);
            ++begun;
            QSqlQuery(writer.connection()).exec(QStringLiteral("PRAGMA user_version = %1").arg(t + 1));
            transaction.commit();
        } catch (const StorageError &error) {
            ADD_FAILURE() << "transaction " << t << ": " << error.message().toStdString();
        }
    }
    other.stop();
    EXPECT_EQ(begun, kTransactions) << "each began within its second";
    EXPECT_EQ(other.refused, 0) << "none of its writes refused";
}

// The place is on the lock's byte alone: while it is held, another
// process's reader still reads, and its writer waits (SQLite's busy answer)
// until the place is let go; a place is never taken while this process's
// own connection holds the write lock, which it would wait for.
TEST_F(StorageFixture, APlaceInLineHoldsOffWritersOnlyUntilItIsLetGo)
{
    const QString file = db.fileName();
    const int fd = ::open(file.toUtf8().constData(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    {
        WriteLockLine line(fd);
        ASSERT_TRUE(line.waitForTurn(0ms));
        EXPECT_TRUE(line.hadAtOnce()) << "nobody wrote";
        const pid_t child = ::fork();
        if (child == 0) {
            sqlite3 *other = nullptr;
            int code = 10;
            if (sqlite3_open_v2(file.toUtf8().constData(), &other, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
                const bool read = sqlite3_exec(other, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr)
                                  == SQLITE_OK;
                const bool held = sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_BUSY;
                code = (read ? 0 : 1) + (held ? 0 : 2);
            }
            ::_exit(code);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status) & 1, 0) << "a reader read";
        EXPECT_EQ(WEXITSTATUS(status) & 2, 0) << "a writer was held off";
        line.letGo();
        EXPECT_FALSE(line.holding());
    }
    {
        // This process's own connection writing: no place is taken, and the
        // wait ends at its time.
        Transaction own(db);
        WriteLockLine line(fd);
        EXPECT_FALSE(line.waitForTurn(20ms));
        EXPECT_FALSE(line.holding());
    }
    ::close(fd);
}

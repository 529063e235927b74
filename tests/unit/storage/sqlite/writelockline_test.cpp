// A connection that waits in line for the write lock begins its
// transactions beside another program that commits without a pause, where
// SQLite's own polling finds the file free only by chance; a place in
// line never keeps that program out for longer than the try that took it,
// and is never held while a dead writer's journal waits to be played back.
#include "storage/sqlite/database.h"
#include "storage/sqlite/storageerror.h"
#include "storage/sqlite/transaction.h"
#include "storage/sqlite/writelockline.h"
#include "committingprocess.h"
#include "storage_fixture.h"

#include <QFile>
#include <QSqlQuery>

#include <chrono>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <pthread.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

using namespace zelto;
using namespace zelto::test;
using namespace std::chrono_literals;

namespace {

// Another program's writer holding the file's write lock: a process of its
// own that holds the byte of SQLite's RESERVED lock (a POSIX lock, as
// SQLite's own) from its start for `hold`, then ends; ended sooner when the
// test is done with it.
class LockHoldingProcess
{
public:
    LockHoldingProcess(const QString &file, std::chrono::milliseconds hold)
    {
        int ready[2];
        if (::pipe(ready) != 0)
            return;
        const QByteArray name = file.toUtf8();
        m_pid = ::fork();
        if (m_pid == 0) {
            ::close(ready[0]);
            const int fd = ::open(name.constData(), O_RDWR | O_CLOEXEC);
            struct flock byte {
            };
            byte.l_type = F_WRLCK;
            byte.l_whence = SEEK_SET;
            byte.l_start = 0x40000001; // RESERVED (os_unix.c)
            byte.l_len = 1;
            if (fd < 0 || ::fcntl(fd, F_SETLK, &byte) != 0)
                ::_exit(2);
            (void)!::write(ready[1], "r", 1);
            const timespec rest{static_cast<time_t>(hold.count() / 1000), (hold.count() % 1000) * 1'000'000L};
            ::nanosleep(&rest, nullptr);
            ::_exit(0);
        }
        ::close(ready[1]);
        char r = 0;
        m_holding = m_pid > 0 && ::read(ready[0], &r, 1) == 1;
        ::close(ready[0]);
    }
    ~LockHoldingProcess()
    {
        if (m_pid <= 0)
            return;
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
    }
    LockHoldingProcess(const LockHoldingProcess &) = delete;
    LockHoldingProcess &operator=(const LockHoldingProcess &) = delete;

    bool holding() const { return m_holding; }

private:
    pid_t m_pid = -1;
    bool m_holding = false;
};

// The wake signal's mask on this thread and its disposition in the process
// as a parent may have handed them on through exec, while one lives; both
// as they were afterwards.
class WakeSignalAsHandedOn
{
public:
    WakeSignalAsHandedOn(bool blocked, bool ignored)
    {
        sigemptyset(&m_wake);
        sigaddset(&m_wake, SIGRTMIN + 4);
        ::pthread_sigmask(blocked ? SIG_BLOCK : SIG_UNBLOCK, &m_wake, &m_mask);
        struct sigaction action {
        };
        action.sa_handler = ignored ? SIG_IGN : SIG_DFL;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGRTMIN + 4, &action, &m_action);
    }
    ~WakeSignalAsHandedOn()
    {
        // A wake still pending where it was blocked is dropped first (the
        // default action would end the test).
        struct sigaction ignore {
        };
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        ::sigaction(SIGRTMIN + 4, &ignore, nullptr);
        ::pthread_sigmask(SIG_SETMASK, &m_mask, nullptr);
        ::sigaction(SIGRTMIN + 4, &m_action, nullptr);
    }
    WakeSignalAsHandedOn(const WakeSignalAsHandedOn &) = delete;
    WakeSignalAsHandedOn &operator=(const WakeSignalAsHandedOn &) = delete;

private:
    sigset_t m_wake{};
    sigset_t m_mask{};
    struct sigaction m_action {
    };
};

} // namespace

// Beside a program that commits without a pause, the lock is free only
// for the few microseconds between two of its transactions; the longer each
// holds it, the rarer those moments. A connection that polls the lock every
// millisecond seldom meets one: in line, it is woken as the lock is let go,
// and each transaction begins within its wait however long the other
// program's hold the lock.
TEST_F(StorageFixture, AConnectionInLineBeginsBesideAProgramThatCommitsWithoutPause)
{
    const struct {
        const char *name;
        std::chrono::milliseconds holdEach;
    } cases[] = {
        {"transactions of one statement", 0ms},
        {"transactions that hold the lock a while", 100ms},
    };
    const QString file = db.fileName();
    DatabaseOptions options;
    options.check = DatabaseOptions::Check::Database;
    options.busyTimeoutMs = 1000;
    options.waitsInLine = true;
    Database writer;
    writer.open(file, options);
    writer.makeJournalAheadOfTheLock(false);

    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        CommittingProcess other(file, c.holdEach);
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
        EXPECT_GT(other.written, 0);
    }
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
    const QByteArray journal = QFile::encodeName(file + QStringLiteral("-journal"));
    {
        WriteLockLine line(fd, journal);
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
        WriteLockLine line(fd, journal);
        EXPECT_FALSE(line.waitForTurn(20ms));
        EXPECT_FALSE(line.holding());
    }
    ::close(fd);
}

// Another program's writer that dies inside a transaction whose pages
// spilled into the file leaves its journal to be played back. A connection
// waiting in line gets its turn as that writer's locks go, and holds no
// place then (SQLite would take it for a live writer's): whoever reads the
// file next, this program's connection or another program's, plays the
// journal back and reads the rows committed before, never the dead writer's
// pages (its changed rows).
TEST_F(StorageFixture, AJournalLeftByADeadWriterIsPlayedBackByTheNextReaderAfterATurnInLine)
{
    const QString file = db.fileName();
    const QByteArray name = file.toUtf8();
    {
        QSqlQuery setUp(db.connection());
        ASSERT_TRUE(setUp.exec(QStringLiteral("CREATE TABLE dead_writer (n INTEGER, filler BLOB)")));
        ASSERT_TRUE(
            setUp.exec(QStringLiteral("WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k "
                                      "WHERE i < 4000) INSERT INTO dead_writer SELECT 1, zeroblob(400) FROM k")));
    }
    db.close();

    int spilled[2];
    ASSERT_EQ(::pipe(spilled), 0);
    const pid_t writer = ::fork();
    if (writer == 0) {
        ::close(spilled[0]);
        sqlite3 *other = nullptr;
        if (sqlite3_open_v2(name.constData(), &other, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
            ::_exit(2);
        // A small cache: the transaction's pages go to the file before any
        // commit.
        sqlite3_exec(other, "PRAGMA cache_size = 10", nullptr, nullptr, nullptr);
        sqlite3_exec(other, "BEGIN", nullptr, nullptr, nullptr);
        sqlite3_exec(other, "UPDATE dead_writer SET n = 2", nullptr, nullptr, nullptr);
        (void)!::write(spilled[1], "s", 1);
        const timespec rest{0, 200'000'000L};
        ::nanosleep(&rest, nullptr);
        ::kill(::getpid(), SIGKILL);
        ::_exit(3);
    }
    ::close(spilled[1]);
    char s = 0;
    ASSERT_EQ(::read(spilled[0], &s, 1), 1);
    ::close(spilled[0]);
    const QByteArray journal = name + "-journal";
    struct stat journalStatus {
    };
    ASSERT_EQ(::stat(journal.constData(), &journalStatus), 0);
    ASSERT_GT(journalStatus.st_size, 0) << "the dead writer's pages went to the file, the old ones to its journal";

    const int fd = ::open(name.constData(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    WriteLockLine line(fd, journal);
    EXPECT_TRUE(line.waitForTurn(10s)) << "the turn comes as the writer's locks go";
    EXPECT_FALSE(line.holding()) << "no place held beside a journal to play back";
    ::waitpid(writer, nullptr, 0);

    const auto rowsReadBy = [&name](bool ownProcess) {
        const auto count = [&name] {
            sqlite3 *reader = nullptr;
            sqlite3_stmt *statement = nullptr;
            long long rows = -1;
            if (sqlite3_open_v2(name.constData(), &reader, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK
                && sqlite3_prepare_v2(reader, "SELECT count(*) FROM dead_writer WHERE n = 1", -1, &statement, nullptr)
                       == SQLITE_OK
                && sqlite3_step(statement) == SQLITE_ROW)
                rows = sqlite3_column_int64(statement, 0);
            sqlite3_finalize(statement);
            sqlite3_close(reader);
            return rows;
        };
        if (ownProcess)
            return count();
        int told[2];
        if (::pipe(told) != 0)
            return -2LL;
        const pid_t child = ::fork();
        if (child == 0) {
            const long long rows = count();
            (void)!::write(told[1], &rows, sizeof rows);
            ::_exit(0);
        }
        ::close(told[1]);
        long long rows = -3;
        if (::read(told[0], &rows, sizeof rows) != sizeof rows)
            rows = -3;
        ::close(told[0]);
        ::waitpid(child, nullptr, 0);
        return rows;
    };
    EXPECT_EQ(rowsReadBy(false), 4000) << "another program's reader plays the journal back";
    EXPECT_EQ(rowsReadBy(true), 4000) << "and the rows stay as committed";
    ::close(fd);
}

// A wait in line ends at its time, and takes the lock as the other program
// lets go, whatever the wake signal's mask and disposition the program was
// started with: a blocked or ignored wake would leave the lock call waiting
// for as long as the other program holds the lock.
TEST_F(StorageFixture, AWaitInLineEndsAtItsTimeWhateverSignalsTheProgramWasStartedWith)
{
    const QString file = db.fileName();
    const int fd = ::open(file.toUtf8().constData(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const struct {
        const char *name;
        bool blocked;
        bool ignored;
    } cases[] = {
        {"blocked", true, false},
        {"ignored", false, true},
        {"blocked and ignored", true, true},
        {"as usual", false, false},
    };
    using Clock = std::chrono::steady_clock;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const WakeSignalAsHandedOn handedOn(c.blocked, c.ignored);
        {
            const LockHoldingProcess other(file, 5s);
            ASSERT_TRUE(other.holding());
            WriteLockLine line(fd);
            const Clock::time_point start = Clock::now();
            EXPECT_FALSE(line.waitForTurn(200ms));
            const auto waited = Clock::now() - start;
            EXPECT_GE(waited, 200ms) << "it waited in line";
            EXPECT_LT(waited, 2s) << "it ended at its time, not as the other let go";
        }
        {
            const LockHoldingProcess other(file, 300ms);
            ASSERT_TRUE(other.holding());
            WriteLockLine line(fd);
            EXPECT_TRUE(line.waitForTurn(10s)) << "taken as the other let go";
            EXPECT_FALSE(line.hadAtOnce());
        }
    }
    ::close(fd);
}

// A connection that waits in line for the write lock begins its
// transactions beside another program that commits without a pause, where
// SQLite's own polling finds the file free only by chance; a place in
// line never keeps that program out for longer than the try that took it,
// is never held while a dead writer's journal waits to be played back, and
// its look at the journal's name never waits on what stands there nor
// drops the process's own locks on the file.
#include "committingprocess.h"
#include "storage/sqlite/database.h"
#include "storage/sqlite/failure/storageerror.h"
#include "storage/sqlite/locks/writelockline.h"
#include "storage/sqlite/transaction.h"
#include "storage_fixture.h"

#include <QFile>
#include <QFileInfo>
#include <QSqlQuery>

#include <chrono>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <future>
#include <optional>
#include <pthread.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>

using namespace zelto;
using namespace zelto::test;
using namespace std::chrono_literals;

namespace {

// SQLite's lock bytes (os_unix.c): RESERVED, and the range of SHARED.
constexpr off_t kReservedByte = 0x40000001; // (os_unix.c)
constexpr off_t kSharedFirst = 0x40000002;
constexpr off_t kSharedSize = 510;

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
            byte.l_start = kReservedByte;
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

// The lock another process sees on `length` bytes of `file` from `start`
// (F_GETLK for a write lock): its type (F_UNLCK: none) and its holder.
struct SeenLock {
    short type = F_UNLCK;
    pid_t holder = 0;
};
std::optional<SeenLock> lockSeenByAnotherProcess(const QByteArray &file, off_t start, off_t length)
{
    int told[2];
    if (::pipe(told) != 0)
        return std::nullopt;
    const pid_t child = ::fork();
    if (child == 0) {
        const int fd = ::open(file.constData(), O_RDONLY | O_CLOEXEC);
        struct flock range {
        };
        range.l_type = F_WRLCK;
        range.l_whence = SEEK_SET;
        range.l_start = start;
        range.l_len = length;
        if (fd < 0 || ::fcntl(fd, F_GETLK, &range) != 0)
            ::_exit(2);
        const SeenLock seen{range.l_type, range.l_pid};
        (void)!::write(told[1], &seen, sizeof seen);
        ::_exit(0);
    }
    ::close(told[1]);
    SeenLock seen;
    const bool read = child > 0 && ::read(told[0], &seen, sizeof seen) == sizeof seen;
    ::close(told[0]);
    if (child > 0)
        ::waitpid(child, nullptr, 0);
    return read ? std::optional<SeenLock>(seen) : std::nullopt;
}

bool reservedByteHeld(const QByteArray &file)
{
    const std::optional<SeenLock> seen = lockSeenByAnotherProcess(file, kReservedByte, 1);
    return !seen || seen->type != F_UNLCK;
}

// Waits until a wait in line for the byte of `file`'s RESERVED lock is
// blocked in the kernel, behind its holder (/proc/locks shows it so); false
// where it is not seen within a bound no machine takes to get there.
bool waitUntilBlockedInLine(const QByteArray &file)
{
    struct stat status {
    };
    if (::stat(file.constData(), &status) != 0)
        return false;
    const QByteArray blocked = ':' + QByteArray::number(quint64(status.st_ino)) + ' '
                               + QByteArray::number(qint64(kReservedByte)) + ' '
                               + QByteArray::number(qint64(kReservedByte));
    const auto giveUp = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < giveUp) {
        QFile locks(QStringLiteral("/proc/locks"));
        if (locks.open(QIODevice::ReadOnly))
            for (const QByteArray &line : locks.readAll().split('\n'))
                if (line.contains("->") && line.contains(blocked))
                    return true;
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

// How a turn in line comes: at once (the lock free), or after a wait in
// line behind another program's writer, which lets go once the wait is
// blocked in the kernel.
struct TurnCase {
    const char *name;
    bool afterAWait;
};
constexpr TurnCase kTurnCases[] = {{"at once", false}, {"after a wait in line", true}};

// A turn of `line` as `c` asks, on a thread of its own (waiting up to 10 s):
// what waitForTurn() gave, or none where it did not end within a bound no
// machine takes to get there; `unblock` then ends a turn stuck past it,
// before it is waited for again.

std::optional<bool> turnInLine(WriteLockLine &line, const QByteArray &file, const TurnCase &c,
                               const std::function<void()> &unblock = {})
{
    std::optional<LockHoldingProcess> other;
    if (c.afterAWait) {
        other.emplace(QFile::decodeName(file), 60s);
        if (!other->holding())
            return std::nullopt;
    }
    std::future<bool> turn = std::async(std::launch::async, [&line] { return line.waitForTurn(10s); });
    if (other) {
        const bool blocked = waitUntilBlockedInLine(file);
        other.reset();
        if (!blocked) {
            turn.wait();
            return std::nullopt;
        }
    }
    if (turn.wait_for(5s) != std::future_status::ready) {
        if (unblock)
            unblock();
        turn.wait();
        return std::nullopt;
    }
    return turn.get();
}

// Another program's writer that dies inside its transaction, its pages
// spilled into the file (a small cache) and the old ones in its journal:
// a process of its own that runs `update` and holds the write lock until
// kill().
class SpillingWriter
{
public:
    SpillingWriter(const QByteArray &file, const char *update)
    {
        int spilled[2];
        if (::pipe(spilled) != 0 || ::pipe(m_until) != 0)
            return;
        m_pid = ::fork();
        if (m_pid == 0) {
            ::close(spilled[0]);
            ::close(m_until[1]);
            sqlite3 *other = nullptr;
            if (sqlite3_open_v2(file.constData(), &other, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
                ::_exit(2);
            sqlite3_exec(other, "PRAGMA cache_size = 10", nullptr, nullptr, nullptr);
            sqlite3_exec(other, "BEGIN", nullptr, nullptr, nullptr);
            sqlite3_exec(other, update, nullptr, nullptr, nullptr);
            (void)!::write(spilled[1], "s", 1);
            char never = 0;
            (void)!::read(m_until[0], &never, 1);
            ::_exit(3);
        }
        ::close(spilled[1]);
        ::close(m_until[0]);
        char s = 0;
        m_writing = m_pid > 0 && ::read(spilled[0], &s, 1) == 1;
        ::close(spilled[0]);
    }
    ~SpillingWriter() { kill(); }
    SpillingWriter(const SpillingWriter &) = delete;
    SpillingWriter &operator=(const SpillingWriter &) = delete;

    bool writing() const { return m_writing; }
    // Killed, and its locks gone with it.
    void kill()
    {
        if (m_pid <= 0)
            return;
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
        ::close(m_until[1]);
        m_pid = -1;
    }

private:
    pid_t m_pid = -1;
    int m_until[2] = {-1, -1};
    bool m_writing = false;
};

// What `count` (a SELECT of a count) reads now in another program's
// reader, in a process of its own (a journal left, it plays it back
// first); negative where it read nothing.
long long countReadByAnotherProcess(const QByteArray &file, const char *count)
{
    int told[2];
    if (::pipe(told) != 0)
        return -2;
    const pid_t child = ::fork();
    if (child == 0) {
        sqlite3 *reader = nullptr;
        sqlite3_stmt *statement = nullptr;
        long long rows = -1;
        if (sqlite3_open_v2(file.constData(), &reader, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK
            && sqlite3_prepare_v2(reader, count, -1, &statement, nullptr) == SQLITE_OK
            && sqlite3_step(statement) == SQLITE_ROW)
            rows = sqlite3_column_int64(statement, 0);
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
}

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

// What an open would wait on at the journal's name (a named pipe, there or
// at a symbolic link's end) or what is no journal's file (a folder) never
// holds a turn in line: it is never opened, the turn ends as the lock is
// let go, and the place is let go with it (what stands there may be a
// journal left), so another program's writer gets in.
TEST_F(StorageFixture, WhatStandsAtTheJournalsNameNeverHoldsATurnInLine)
{
    const QByteArray file = QFile::encodeName(QFileInfo(db.fileName()).absoluteFilePath());
    const QByteArray journal = file + "-journal";
    const QByteArray pipe = file + "-elsewhere";
    const struct {
        const char *name;
        std::function<bool()> put;
    } things[] = {
        {"a named pipe", [&] { return ::mkfifo(journal.constData(), 0600) == 0; }},
        {"a symbolic link to a named pipe",
         [&] {
             return ::mkfifo(pipe.constData(), 0600) == 0 && ::symlink(pipe.constData(), journal.constData()) == 0;
         }},
        {"a folder", [&] { return ::mkdir(journal.constData(), 0700) == 0; }},
    };
    const int fd = ::open(file.constData(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (const auto &thing : things) {
        for (const TurnCase &c : kTurnCases) {
            SCOPED_TRACE(std::string(thing.name) + ", " + c.name);
            ::unlink(journal.constData());
            ::rmdir(journal.constData());
            ::unlink(pipe.constData());
            ASSERT_TRUE(thing.put());
            WriteLockLine line(fd, journal);
            // A turn stuck opening a pipe ends once a writer opens it.
            const auto openThePipe = [&] {
                const QByteArray &at = ::access(pipe.constData(), F_OK) == 0 ? pipe : journal;
                const int writer = ::open(at.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                if (writer >= 0)
                    ::close(writer);
            };
            const std::optional<bool> turn = turnInLine(line, file, c, openThePipe);
            EXPECT_TRUE(turn.has_value()) << "the turn ended as the lock was let go";
            EXPECT_EQ(turn.value_or(!c.afterAWait), c.afterAWait)
                << "woken at the lock's release; polled where it was free already";
            EXPECT_FALSE(line.holding());
            EXPECT_FALSE(reservedByteHeld(file)) << "another program's writer gets in";
        }
    }
    ::unlink(journal.constData());
    ::rmdir(journal.constData());
    ::unlink(pipe.constData());
    ::close(fd);
}

// Another program's writer dies inside its transaction, its pages spilled
// into the file, while the connection takes its turn in line (at once, or
// as the kernel wakes it at that writer's end): the journal is read with
// the write lock's byte let go (a turn holds it past its grant only for a
// look at the name's status), so that any reader meanwhile sees no writer,
// plays the journal back and reads the rows as committed, never the dead
// writer's pages.
TEST_F(StorageFixture, ADeadWritersJournalIsReadWithTheWriteLockFree)
{
    const QByteArray file = QFile::encodeName(db.fileName());
    const QByteArray journal = file + "-journal";
    {
        QSqlQuery setUp(db.connection());
        ASSERT_TRUE(setUp.exec(QStringLiteral("CREATE TABLE dead_writer (n INTEGER, filler BLOB)")));
        ASSERT_TRUE(
            setUp.exec(QStringLiteral("WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k "
                                      "WHERE i < 4000) INSERT INTO dead_writer SELECT 1, zeroblob(400) FROM k")));
    }
    db.close();
    constexpr const char *kCommitted = "SELECT count(*) FROM dead_writer WHERE n = 1";
    const int fd = ::open(file.constData(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // What is seen from another process as the turn reads the journal.
    struct AtRead {
        bool held = false;
        long long rowsRead = 0;
    };
    std::optional<AtRead> atRead;
    struct ReadHook {
        explicit ReadHook(std::function<void()> hook) { WriteLockLine::runAtRead(std::move(hook)); }
        ~ReadHook() { WriteLockLine::runAtRead({}); }
    } hook([&] {
        if (!atRead)
            atRead = AtRead{reservedByteHeld(file), countReadByAnotherProcess(file, kCommitted)};
    });
    for (const TurnCase &c : kTurnCases) {
        SCOPED_TRACE(c.name);
        atRead.reset();
        SpillingWriter writer(file, "UPDATE dead_writer SET n = 2");
        ASSERT_TRUE(writer.writing());
        struct stat journalStatus {
        };
        ASSERT_EQ(::stat(journal.constData(), &journalStatus), 0);
        ASSERT_GT(journalStatus.st_size, 0) << "its pages went to the file, the old ones to its journal";
        WriteLockLine line(fd, journal);
        if (c.afterAWait) {
            std::future<bool> turn = std::async(std::launch::async, [&line] { return line.waitForTurn(10s); });
            ASSERT_TRUE(waitUntilBlockedInLine(file));
            writer.kill();
            EXPECT_TRUE(turn.get()) << "the turn came at the writer's end";
        } else {
            writer.kill();
            line.waitForTurn(0ms);
        }
        ASSERT_TRUE(atRead.has_value()) << "the turn read the journal";
        EXPECT_FALSE(atRead->held) << "no writer's byte held while the journal is read";
        EXPECT_EQ(atRead->rowsRead, 4000) << "a reader meanwhile plays the journal back";
        line.letGo();
        EXPECT_EQ(countReadByAnotherProcess(file, kCommitted), 4000) << "and the rows stay as committed";
    }
    ::close(fd);
}

// The database linked at its journal's name (ln -f) beside a read of the
// program's own: a turn in line never opens the database by that name (its
// close would drop every POSIX lock of the process on the file while SQLite
// believes it holds them), so the read's lock is still held after the turn,
// and the database, which holds no journal, leaves the place kept.
TEST_F(StorageFixture, TheDatabaseAtItsJournalsNameLeavesTheProcesssLocksThroughATurnInLine)
{
    const QByteArray file = QFile::encodeName(db.fileName());
    const QByteArray journal = file + "-journal";
    const int fd = ::open(file.constData(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (const TurnCase &c : kTurnCases) {
        SCOPED_TRACE(c.name);
        QSqlQuery read(db.connection());
        ASSERT_TRUE(read.exec(QStringLiteral("BEGIN")));
        ASSERT_TRUE(read.exec(QStringLiteral("SELECT count(*) FROM sqlite_master")));
        ::unlink(journal.constData());
        ASSERT_EQ(::link(file.constData(), journal.constData()), 0);
        const std::optional<SeenLock> before = lockSeenByAnotherProcess(file, kSharedFirst, kSharedSize);
        ASSERT_TRUE(before && before->type == F_RDLCK && before->holder == ::getpid()) << "the read holds SHARED";
        {
            WriteLockLine line(fd, journal);
            const std::optional<bool> turn = turnInLine(line, file, c);
            ASSERT_TRUE(turn.has_value());
            EXPECT_TRUE(*turn);
            EXPECT_TRUE(line.holding()) << "the database holds no journal";
            const std::optional<SeenLock> after = lockSeenByAnotherProcess(file, kSharedFirst, kSharedSize);
            ASSERT_TRUE(after.has_value());
            EXPECT_EQ(after->type, F_RDLCK) << "the read's lock is held still";
            EXPECT_EQ(after->holder, ::getpid());
        }
        ::unlink(journal.constData());
        ASSERT_TRUE(read.exec(QStringLiteral("COMMIT")));
    }
    ::close(fd);
}

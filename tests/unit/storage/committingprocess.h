#pragma once

// Another program beside the storage's connections, in a process of its
// own: SQLite's default DELETE journal and busy wait, one row inserted and
// committed again and again without a pause between its transactions, from
// the moment its first commit is told on a pipe until it is stopped. Each
// transaction may hold the file's write lock a while before its commit
// (`holdEach`): the lock is then free only for the few microseconds between
// two of them. At the end, how many of its writes were done and refused.

#include <QString>

#include <chrono>
#include <csignal>
#include <ctime>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

namespace zelto::test {

class CommittingProcess
{
public:
    explicit CommittingProcess(const QString &file,
                               std::chrono::milliseconds holdEach = std::chrono::milliseconds::zero())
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
            const timespec hold{static_cast<time_t>(holdEach.count() / 1000), (holdEach.count() % 1000) * 1'000'000L};
            int counts[2] = {0, 0};
            bool first = true;
            while (stop == 0) {
                const int rc = holdEach.count() == 0 ? insert(other) : insertHolding(other, hold);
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
    static int insert(sqlite3 *other)
    {
        return sqlite3_exec(other, "INSERT INTO other_program VALUES (1)", nullptr, nullptr, nullptr);
    }
    // (A transaction that is refused is rolled back before the next.)
    static int insertHolding(sqlite3 *other, const timespec &hold)
    {
        int rc = sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
        if (rc == SQLITE_OK)
            rc = insert(other);
        if (rc == SQLITE_OK) {
            ::nanosleep(&hold, nullptr);
            rc = sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
        }
        if (rc != SQLITE_OK && sqlite3_get_autocommit(other) == 0)
            sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
        return rc;
    }

    pid_t m_pid = -1;
    int m_told = -1;
    bool m_started = false;
};

} // namespace zelto::test

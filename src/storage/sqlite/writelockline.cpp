#include "storage/sqlite/writelockline.h"

#include <cerrno>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

namespace zelto {

namespace {

// SQLite's lock bytes (its unix VFS, os_unix.c): RESERVED is the byte after
// PENDING's, taken for writing by the connection that writes.
constexpr off_t kPendingByte = 0x40000000;
constexpr off_t kReservedByte = kPendingByte + 1;

// While a wait in line blocks, the thread is woken this often to look at
// its time: a wait ends at most this long after its timeout.
constexpr long kWakeEveryNs = 5'000'000;

// The signal that wakes it: one of the real-time signals, no other part of
// the program's own uses, with a handler that does nothing and restarts no
// call, so that the blocked lock call ends (EINTR).
int wakeSignal()
{
    return SIGRTMIN + 4;
}

void wakeHandler(int) {}

bool isWakeHandler(const struct sigaction &action)
{
    return (action.sa_flags & SA_SIGINFO) == 0 && action.sa_handler == &wakeHandler;
}

// Whether the wake signal's handler is the line's. It is put in place where
// the signal is left at its default or ignored (a parent's ignored signals
// stay ignored through exec); a handler someone else set is left alone, and
// no wait blocks then. Looked at before every wait, since anything in the
// process may have changed it after the last one.
bool wakeReady()
{
    struct sigaction before {
    };
    if (::sigaction(wakeSignal(), nullptr, &before) != 0)
        return false;
    if (isWakeHandler(before))
        return true;
    const bool unclaimed = (before.sa_flags & SA_SIGINFO) == 0
                           && (before.sa_handler == SIG_DFL || before.sa_handler == SIG_IGN);
    if (!unclaimed)
        return false;
    struct sigaction action {
    };
    action.sa_handler = &wakeHandler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    return ::sigaction(wakeSignal(), &action, nullptr) == 0;
}

// While one lives, the wake signal reaches the calling thread whatever its
// mask held (a parent's blocked signals stay blocked through exec, and a
// blocked wake would leave the lock call waiting for as long as the other
// program holds the lock); the signal is blocked again afterwards where it
// was. Made before the thread's timer starts and ended after it stops, so
// that no wake is left pending in a mask that blocks it.
class WakeLetThrough
{
public:
    WakeLetThrough()
    {
        sigemptyset(&m_wake);
        sigaddset(&m_wake, wakeSignal());
        sigset_t before;
        sigemptyset(&before);
        m_wasBlocked = ::pthread_sigmask(SIG_UNBLOCK, &m_wake, &before) == 0 && sigismember(&before, wakeSignal()) == 1;
    }
    ~WakeLetThrough()
    {
        if (m_wasBlocked)
            ::pthread_sigmask(SIG_BLOCK, &m_wake, nullptr);
    }
    WakeLetThrough(const WakeLetThrough &) = delete;
    WakeLetThrough &operator=(const WakeLetThrough &) = delete;

private:
    sigset_t m_wake{};
    bool m_wasBlocked = false;
};

// A timer of the calling thread that sends the wake signal to it alone.
class ThreadWaker
{
public:
    ThreadWaker()
    {
        sigevent event{};
        event.sigev_notify = SIGEV_THREAD_ID;
        event.sigev_signo = wakeSignal();
        event._sigev_un._tid = static_cast<pid_t>(::gettid()); // (glibc names it so)
        m_made = ::timer_create(CLOCK_MONOTONIC, &event, &m_timer) == 0;
    }
    ~ThreadWaker()
    {
        if (m_made)
            ::timer_delete(m_timer);
    }
    ThreadWaker(const ThreadWaker &) = delete;
    ThreadWaker &operator=(const ThreadWaker &) = delete;

    bool made() const { return m_made; }
    // Every kWakeEveryNs from now on (on), or never again (off).
    void wake(bool on)
    {
        itimerspec when{};
        if (on) {
            when.it_value.tv_nsec = kWakeEveryNs;
            when.it_interval.tv_nsec = kWakeEveryNs;
        }
        ::timer_settime(m_timer, 0, &when, nullptr);
    }

private:
    timer_t m_timer{};
    bool m_made = false;
};

struct flock reservedByte(short type)
{
    struct flock byte {
    };
    byte.l_type = type;
    byte.l_whence = SEEK_SET;
    byte.l_start = kReservedByte;
    byte.l_len = 1;
    return byte;
}

// Takes the byte on `descriptor`, blocking, the call ended by each wake to
// look at the time; whether it was taken before `deadline`.
bool blockUntilHeld(int descriptor, std::chrono::steady_clock::time_point deadline)
{
    for (;;) {
        struct flock byte = reservedByte(F_WRLCK);
        if (::fcntl(descriptor, F_OFD_SETLKW, &byte) == 0)
            return true;
        if (errno != EINTR || std::chrono::steady_clock::now() >= deadline)
            return false;
    }
}

// Whether `journal` holds what SQLite's test for a hot journal plays back
// where no writer holds RESERVED: a first byte not zero (a journal deleted,
// emptied or with its header zeroed at its commit holds none). Where it
// cannot be read for another cause than its absence, it is taken as left.
bool journalLeft(const QByteArray &journal)
{
    if (journal.isEmpty())
        return true;
    const int fd = ::open(journal.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno != ENOENT;
    unsigned char first = 0;
    const ssize_t read = ::pread(fd, &first, 1, 0);
    ::close(fd);
    return read < 0 || (read == 1 && first != 0);
}

} // namespace

void WriteLockLine::keepOnlyWithoutJournal()
{
    if (m_holding && journalLeft(m_journal))
        letGo();
}

bool WriteLockLine::waitForTurn(std::chrono::milliseconds timeout)
{
    if (m_holding)
        return true;
    if (m_descriptor < 0)
        return false;
    struct flock byte = reservedByte(F_WRLCK);
    if (::fcntl(m_descriptor, F_OFD_SETLK, &byte) == 0) {
        m_holding = m_atOnce = true;
        keepOnlyWithoutJournal();
        return true;
    }
    if ((errno != EAGAIN && errno != EACCES) || timeout.count() <= 0 || !wakeReady())
        return false;
    thread_local ThreadWaker waker;
    if (!waker.made())
        return false;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    bool held = false;
    {
        const WakeLetThrough letThrough;
        waker.wake(true);
        held = blockUntilHeld(m_descriptor, deadline);
        waker.wake(false);
    }
    m_holding = held;
    m_atOnce = false;
    keepOnlyWithoutJournal();
    return held;
}

void WriteLockLine::letGo()
{
    if (!m_holding)
        return;
    struct flock byte = reservedByte(F_UNLCK);
    ::fcntl(m_descriptor, F_OFD_SETLK, &byte);
    m_holding = false;
}

} // namespace zelto

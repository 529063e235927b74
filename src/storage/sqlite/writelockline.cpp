#include "storage/sqlite/writelockline.h"

#include <cerrno>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <optional>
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

// Lets go of the byte on `descriptor` (a call that does not block).
void letGo(int descriptor)
{
    struct flock byte = reservedByte(F_UNLCK);
    while (::fcntl(descriptor, F_OFD_SETLK, &byte) != 0 && errno == EINTR) {}
}

// Whether any other holder, of this process or another, holds a lock on the
// byte now (without taking one); nullopt where the file system cannot say.
std::optional<bool> byteTaken(int descriptor)
{
    struct flock byte = reservedByte(F_WRLCK);
    if (::fcntl(descriptor, F_OFD_GETLK, &byte) != 0)
        return std::nullopt;
    return byte.l_type != F_UNLCK;
}

// Asks for the byte on `descriptor`, blocking, the call ended by each wake
// to look at the time, and lets it go in the next call once it is granted;
// whether it was granted before `deadline`.
bool blockUntilGranted(int descriptor, std::chrono::steady_clock::time_point deadline)
{
    for (;;) {
        struct flock byte = reservedByte(F_WRLCK);
        if (::fcntl(descriptor, F_OFD_SETLKW, &byte) == 0) {
            letGo(descriptor);
            return true;
        }
        if (errno != EINTR || std::chrono::steady_clock::now() >= deadline)
            return false;
    }
}

} // namespace

bool WriteLockLine::waitForTurn(std::chrono::milliseconds timeout)
{
    m_atOnce = false;
    if (m_descriptor < 0)
        return false;
    const std::optional<bool> taken = byteTaken(m_descriptor);
    if (!taken)
        return false;
    if (!*taken) {
        m_atOnce = true;
        return true;
    }
    if (timeout.count() <= 0 || !wakeReady())
        return false;
    thread_local ThreadWaker waker;
    if (!waker.made())
        return false;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const WakeLetThrough letThrough;
    waker.wake(true);
    const bool granted = blockUntilGranted(m_descriptor, deadline);
    waker.wake(false);
    return granted;
}

} // namespace zelto

#include "storage/sqlite/writelockline.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <optional>
#include <pthread.h>
#include <sys/stat.h>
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

// Lets go of the byte on `descriptor` (a call that never blocks).
void letGoOf(int descriptor)
{
    struct flock byte = reservedByte(F_UNLCK);
    while (::fcntl(descriptor, F_OFD_SETLK, &byte) != 0 && errno == EINTR) {}
}

// Whether another holder, of this process or another, holds a lock on the
// byte now (none is taken); none where the file system cannot tell.
std::optional<bool> byteTaken(int descriptor)
{
    struct flock byte = reservedByte(F_WRLCK);
    if (::fcntl(descriptor, F_OFD_GETLK, &byte) != 0)
        return std::nullopt;
    return byte.l_type != F_UNLCK;
}

// Asks for the byte on `descriptor`, blocking, the call ended by each wake
// to look at the time, and lets go of it in the very next call once it is
// granted; whether it was granted before `deadline`.
bool blockUntilGranted(int descriptor, std::chrono::steady_clock::time_point deadline)
{
    for (;;) {
        struct flock byte = reservedByte(F_WRLCK);
        if (::fcntl(descriptor, F_OFD_SETLKW, &byte) == 0) {
            letGoOf(descriptor);
            return true;
        }
        if (errno != EINTR || std::chrono::steady_clock::now() >= deadline)
            return false;
    }
}

bool sameFile(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether the first byte of the regular file `pinned` (an O_PATH
// descriptor) is not zero, read through a descriptor of that very file
// opened anew (/proc/self/fd, never the name again); where it cannot be
// read, it is taken as not zero.
bool firstByteNotZero(int pinned)
{
    char path[32];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", pinned);
    const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return true;
    unsigned char first = 0;
    ssize_t read = 0;
    do
        read = ::pread(fd, &first, 1, 0);
    while (read < 0 && errno == EINTR);
    ::close(fd);
    return read < 0 || (read == 1 && first != 0);
}

// Whether a journal may be left at the name `journal` beside the file
// `database` (a descriptor of it): what SQLite's test for a hot journal
// plays back where no writer holds RESERVED, a file whose first byte is not
// zero. Nothing at the name, an empty file, a first byte zero (a journal
// deleted, emptied or with its header zeroed at its commit) and the database
// itself by that name (a link: it holds no journal, and the guard of the
// journal's name sets it apart before anything is written there) leave
// none; anything else but a regular file (a pipe, a device, a folder, a
// symbolic link) or what cannot be looked at may be one.
// The look never waits on what stands there, and never opens and closes a
// descriptor of the database (a close would drop every POSIX lock the
// process holds on it, SQLite's among them): the name is held by an O_PATH
// open, which opens no pipe, device nor a link's target and whose close
// drops no lock, and only a regular file that is not the database is read,
// through that same descriptor, so nothing put at the name meanwhile is.
bool journalMayBeLeft(const QByteArray &journal, int database)
{
    struct stat file {
    };
    if (journal.isEmpty() || ::fstat(database, &file) != 0)
        return true;
    const int pinned = ::open(journal.constData(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (pinned < 0)
        return errno != ENOENT;
    struct stat seen {
    };
    bool left = true;
    if (::fstat(pinned, &seen) == 0 && S_ISREG(seen.st_mode))
        left = !sameFile(seen, file) && seen.st_size > 0 && firstByteNotZero(pinned);
    ::close(pinned);
    return left;
}

std::function<void()> &lookHook()
{
    static std::function<void()> hook;
    return hook;
}

} // namespace

bool WriteLockLine::takeWhereNoJournal()
{
    if (const auto &hook = lookHook())
        hook();
    if (journalMayBeLeft(m_journal, m_descriptor))
        return false;
    struct flock byte = reservedByte(F_WRLCK);
    m_holding = ::fcntl(m_descriptor, F_OFD_SETLK, &byte) == 0;
    return m_holding;
}

bool WriteLockLine::waitForTurn(std::chrono::milliseconds timeout)
{
    if (m_holding)
        return true;
    m_atOnce = false;
    if (m_descriptor < 0)
        return false;
    const std::optional<bool> taken = byteTaken(m_descriptor);
    if (!taken)
        return false;
    if (!*taken) {
        m_atOnce = true;
        return takeWhereNoJournal();
    }
    if (timeout.count() <= 0 || !wakeReady())
        return false;
    thread_local ThreadWaker waker;
    if (!waker.made())
        return false;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    bool granted = false;
    {
        const WakeLetThrough letThrough;
        waker.wake(true);
        granted = blockUntilGranted(m_descriptor, deadline);
        waker.wake(false);
    }
    if (granted)
        takeWhereNoJournal();
    return granted;
}

void WriteLockLine::letGo()
{
    if (!m_holding)
        return;
    letGoOf(m_descriptor);
    m_holding = false;
}

void WriteLockLine::runAtLook(std::function<void()> hook)
{
    lookHook() = std::move(hook);
}

} // namespace zelto

#include "storage/sqlite/locks/writelockline.h"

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

// Takes the byte on `descriptor` by a try that does not wait; whether it
// is held.
bool takeNow(int descriptor)
{
    struct flock byte = reservedByte(F_WRLCK);
    return ::fcntl(descriptor, F_OFD_SETLK, &byte) == 0;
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

bool sameFile(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// What stands at the journal's name beside the file `database`, by its
// status alone (lstat: nothing is opened, nothing read).
enum class AtJournal {
    // Nothing that holds a journal: no file, an empty one, or the database
    // itself by that name (a link: it holds no journal, and the guard of the
    // journal's name sets it apart before anything is written there).
    None,
    // A regular file, whose first byte tells (`seen`: its status).
    File,
    // Anything else (a pipe, a device, a folder, a symbolic link), or what
    // cannot be looked at: a journal may be left.
    MayBeLeft,
};
AtJournal atJournal(const QByteArray &journal, const struct stat &database, struct stat *seen)
{
    if (journal.isEmpty())
        return AtJournal::MayBeLeft;
    if (::lstat(journal.constData(), seen) != 0)
        return errno == ENOENT ? AtJournal::None : AtJournal::MayBeLeft;
    if (!S_ISREG(seen->st_mode))
        return AtJournal::MayBeLeft;
    return seen->st_size == 0 || sameFile(*seen, database) ? AtJournal::None : AtJournal::File;
}

std::function<void()> &readHook()
{
    static std::function<void()> hook;
    return hook;
}

// Whether the first byte of the regular file `pinned` (an O_PATH
// descriptor) is not zero, read through a descriptor of that very file
// opened anew (/proc/self/fd, not the name); where it cannot be read, it is
// taken as not zero.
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

// Whether the regular file `seen` at the name `journal` holds a journal
// left: its first byte not zero. The name is held first by an O_PATH open
// (it opens no pipe, device nor a link's target, and its close drops no
// lock) and the file read through it, so that nothing put at the name
// since the look is read, and no descriptor of the database is ever closed
// (a close would drop every POSIX lock the process holds on it, SQLite's
// among them): what stands there now counts as above, and a regular file
// other than the one seen as a journal that may be left.
bool holdsJournal(const QByteArray &journal, const struct stat &seen, const struct stat &database)
{
    if (const auto &hook = readHook())
        hook();
    const int pinned = ::open(journal.constData(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (pinned < 0)
        return errno != ENOENT;
    struct stat now {
    };
    bool left = true;
    if (::fstat(pinned, &now) == 0 && S_ISREG(now.st_mode)) {
        if (now.st_size == 0 || sameFile(now, database))
            left = false;
        else if (sameFile(now, seen))
            left = firstByteNotZero(pinned);
    }
    ::close(pinned);
    return left;
}

// Whether no journal may be left at `journal` now (the byte not held).
bool noJournalLeft(const QByteArray &journal, const struct stat &database)
{
    struct stat seen {
    };
    switch (atJournal(journal, database, &seen)) {
    case AtJournal::None:
        return true;
    case AtJournal::File:
        return !holdsJournal(journal, seen, database);
    case AtJournal::MayBeLeft:
        break;
    }
    return false;
}

} // namespace

bool WriteLockLine::waitForTurn(std::chrono::milliseconds timeout)
{
    if (m_holding)
        return true;
    m_atOnce = false;
    struct stat database {
    };
    if (m_descriptor < 0 || ::fstat(m_descriptor, &database) != 0)
        return false;
    const std::optional<bool> taken = byteTaken(m_descriptor);
    if (!taken)
        return false;
    if (!*taken) {
        m_atOnce = true;
        m_holding = noJournalLeft(m_journal, database) && takeNow(m_descriptor);
        return m_holding;
    }
    if (timeout.count() <= 0 || !wakeReady())
        return false;
    thread_local ThreadWaker waker;
    if (!waker.made())
        return false;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    bool held = false;
    // Held from the grant: the name's status is looked at before anything
    // else, nothing read, and the byte let go at once where a journal may
    // stand there; a file's first byte is read with the byte free, and the
    // byte taken again only where it is zero.
    AtJournal at = AtJournal::MayBeLeft;
    struct stat seen {
    };
    {
        const WakeLetThrough letThrough;
        waker.wake(true);
        held = blockUntilHeld(m_descriptor, deadline);
        if (held) {
            at = atJournal(m_journal, database, &seen);
            if (at != AtJournal::None)
                letGoOf(m_descriptor);
        }
        waker.wake(false);
    }
    if (!held)
        return false;
    m_holding = at == AtJournal::None
                || (at == AtJournal::File && !holdsJournal(m_journal, seen, database) && takeNow(m_descriptor));
    return true;
}

void WriteLockLine::letGo()
{
    if (!m_holding)
        return;
    letGoOf(m_descriptor);
    m_holding = false;
}

void WriteLockLine::runAtRead(std::function<void()> hook)
{
    readHook() = std::move(hook);
}

} // namespace zelto

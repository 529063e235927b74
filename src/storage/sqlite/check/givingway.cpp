#include "storage/sqlite/check/givingway.h"

#include <sqlite3.h>

#include <fcntl.h>

#include <chrono>

namespace zelto {

namespace {

// Whether a connection of another process holds the byte at `offset` of
// the file (descriptor `fd`) for writing. A lock of this process's own is
// never seen (the locks of a process are one owner's).
bool heldForWritingByOther(int fd, off_t offset)
{
    struct flock lock = {};
    lock.l_type = F_RDLCK; // meets a write lock only
    lock.l_whence = SEEK_SET;
    lock.l_start = offset;
    lock.l_len = 1;
    return ::fcntl(fd, F_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
}

// SQLite's lock bytes (os_unix.c): a writer takes PENDING as it waits for
// the readers to go at its commit (or a spill of its cache), and holds
// RESERVED for its whole transaction.
constexpr off_t kPendingByte = 0x40000000;
constexpr off_t kReservedByte = kPendingByte + 1;

} // namespace

GivingWay::GivingWay(int descriptor, sqlite3 *handle) : m_descriptor(descriptor), m_handle(handle)
{
    if (m_descriptor >= 0)
        m_thread = std::thread([this] { watch(); });
}

GivingWay::~GivingWay()
{
    m_ended = true;
    if (m_thread.joinable())
        m_thread.join();
}

void GivingWay::pieceBegins(bool mayGiveWay)
{
    const std::lock_guard lock(m_mutex);
    m_running = mayGiveWay;
    m_gaveWay = false;
}

bool GivingWay::pieceEnds()
{
    const std::lock_guard lock(m_mutex);
    m_running = false;
    return m_gaveWay.load();
}

void GivingWay::waitForOthers(const StartCheckStop *stop) const
{
    using namespace std::chrono_literals;
    while (!(stop && stop->requested())
           && (heldForWritingByOther(m_descriptor, kReservedByte) || heldForWritingByOther(m_descriptor, kPendingByte)))
        std::this_thread::sleep_for(2ms);
}

void GivingWay::watch()
{
    using namespace std::chrono_literals;
    using Clock = std::chrono::steady_clock;
    // Since when a program has waited (none: the epoch).
    Clock::time_point waitingSince{};
    for (;;) {
        // (A plain sleep between two looks: a look costs one fcntl, and
        // the end waits one sleep at most.)
        std::this_thread::sleep_for(10ms);
        if (m_ended)
            return;
        const std::lock_guard lock(m_mutex);
        if (!m_running || m_gaveWay || !heldForWritingByOther(m_descriptor, kPendingByte)) {
            waitingSince = {};
            continue;
        }
        const auto now = Clock::now();
        if (waitingSince == Clock::time_point{})
            waitingSince = now;
        if (now - waitingSince >= std::chrono::milliseconds(kGiveWayAfterMs)) {
            m_gaveWay = true;
            sqlite3_interrupt(m_handle);
        }
    }
}

} // namespace zelto

#pragma once

// How the start's check for damage (damagecheck.h) gives way to another
// program's commit: a watch of SQLite's lock bytes of the file, and the
// interrupt of the piece under way once that program has waited long.

#include "storage/sqlite/check/checkstop.h"

#include <atomic>
#include <mutex>
#include <thread>

struct sqlite3;

namespace zelto {

// How long another program waits at its commit for a piece of the check
// before the piece gives way: within a fifth of SQLite's usual 5 s wait.
inline constexpr int kGiveWayAfterMs = 1000;
inline constexpr int kTimesGivingWay = 2;

// While the check runs, looks every 10 ms for a program that waits at its
// commit for the piece under way to let the file go; once one has waited
// kGiveWayAfterMs, the piece is interrupted (SQLITE_INTERRUPT) and
// pieceEnds() says so. The descriptor is SQLite's and is never closed
// here (closing any descriptor of the file would drop the process's locks).
class GivingWay
{
public:
    GivingWay(int descriptor, sqlite3 *handle);
    ~GivingWay();
    GivingWay(const GivingWay &) = delete;
    GivingWay &operator=(const GivingWay &) = delete;

    // Around each piece: one that may not give way, or has ended, is never
    // interrupted.
    void pieceBegins(bool mayGiveWay);
    // Whether the piece just ended was interrupted to give way (or, having
    // ended just before, will find the interrupt in the next statement).
    bool pieceEnds();

    // Whether the piece under way was interrupted to give way (for one that
    // runs no statement between its reads, the page map).
    bool givingWay() const { return m_gaveWay.load(); }
    // Whether it watches (it was given a descriptor).
    bool watching() const { return m_descriptor >= 0; }
    // Waits until no other program holds or waits for the write lock, at
    // most while `stop` is not requested.
    void waitForOthers(const StartCheckStop *stop) const;

private:
    void watch();

    const int m_descriptor;
    sqlite3 *const m_handle;
    std::atomic<bool> m_ended{false};
    std::mutex m_mutex; // the piece's state and its interrupt

    // (Atomic as well as under the lock: read by the watch between its
    // looks.)
    std::atomic<bool> m_running{false};
    std::atomic<bool> m_gaveWay{false};
    std::thread m_thread;
};

} // namespace zelto

#pragma once

#include "storage/eventlog/writer/writerentry.h"
#include "storage/sqlite/locks/synctime.h"

#include <array>
#include <atomic>
#include <functional>

namespace zelto::writer {

// How far the batch being written has come, for the state told while it
// runs: when its attempt began, and per table what its rows' statements
// took so far, the statement under way counted up to the reading, without
// the disk's syncs made in them (synctime.h: the file's, not the table's).
// Written
// by the writer's thread as it writes (begin, entering, left, end), read by
// any thread (read): every field is atomic, and a reading is a close
// picture, not an exact one.
class BatchProgress
{
public:
    struct Reading {
        bool running = false;
        Clock::duration elapsed{}; // since the attempt began
        // The table whose statements took the batch's time so far
        // (TablePace::standsOut); 0 when none does: the rest of the time is
        // the file's (its commit, its lock).
        int slowTable = 0;
        // Of the time since the attempt began, the disk's syncs (the one
        // under way counted up to now).
        Clock::duration synced{};
    };

    void begin(Clock::time_point now);
    void end();
    // Around one row's statement of table t.
    void entering(int t, Clock::time_point now);
    void left(int t, Clock::time_point now);
    // The two above, for TableAppenders::watch (the progress outlives it).
    std::function<void(int, bool)> watcher();
    // What the writer's thread tells of its syncs (synctime::tellTo).
    synctime::Readable *syncs() { return &m_syncs; }

    Reading read(Clock::time_point now) const;

private:
    static Clock::rep ticks(Clock::time_point at) { return at.time_since_epoch().count(); }

    std::atomic<Clock::rep> m_begun{0};         // 0: no attempt under way
    std::atomic<Clock::rep> m_syncedAtBegin{0}; // the thread's syncs in all as it began
    std::atomic<int> m_current{0};              // the table whose statement is under way, 0: none
    std::atomic<Clock::rep> m_currentSince{0};
    std::atomic<Clock::rep> m_currentSyncedBefore{0}; // the thread's syncs in all as the statement began
    synctime::Readable m_syncs;
    std::array<std::atomic<Clock::rep>, groupCount> m_spent{};
    std::array<std::atomic<long long>, groupCount> m_rows{};
};

} // namespace zelto::writer

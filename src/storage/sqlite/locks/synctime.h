#pragma once

// The time a thread has spent waiting for the disk's syncs of the program's
// SQLite files: what a statement's own cost leaves out when SQLite syncs in
// the middle of it (the journal synced as the page cache spills), so that a
// slow disk is never taken for a slow statement.

#include <atomic>
#include <chrono>

namespace zelto::synctime {

using Clock = std::chrono::steady_clock;

// The calling thread's syncs so far, in all (a running total).
Clock::duration onThisThread();

// A thread's syncs as any thread may read them: when the one under way
// began (0: none), and their total so far, in Clock ticks.
struct Readable {
    std::atomic<Clock::rep> since{0};
    std::atomic<Clock::rep> total{0};
};
// From now on the calling thread's syncs are also told to `readable` (which
// must outlive them; null: no longer).
void tellTo(Readable *readable);

// One sync of the calling thread, from `began` to `ended`: the file system
// every connection opens its files through calls these around each.
void began(Clock::time_point at);
void ended(Clock::time_point began, Clock::time_point ended);

} // namespace zelto::synctime

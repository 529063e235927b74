/*
 * Sums each thread's sync time in a thread-local that needs no lock, and mirrors it through
 * atomics into the thread's registered Readable, if any.
 */
#include "storage/sqlite/locks/synctime.h"

namespace zelto::synctime {

namespace {

thread_local Clock::duration t_spent{};
thread_local Readable *t_readable = nullptr;

} // namespace

Clock::duration onThisThread()
{
    return t_spent;
}

void tellTo(Readable *readable)
{
    t_readable = readable;
    if (readable)
        readable->total.store(t_spent.count(), std::memory_order_relaxed);
}

void began(Clock::time_point at)
{
    if (t_readable)
        t_readable->since.store(at.time_since_epoch().count(), std::memory_order_release);
}

void ended(Clock::time_point began, Clock::time_point ended)
{
    t_spent += ended - began;
    if (t_readable) {
        // Stored before the release that clears `since`, so a reader whose acquire load sees that
        // 0 also sees this sync in the total.
        t_readable->total.store(t_spent.count(), std::memory_order_relaxed);
        t_readable->since.store(0, std::memory_order_release);
    }
}

} // namespace zelto::synctime

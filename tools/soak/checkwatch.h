#pragma once

#include <QtGlobal>

#include <map>

namespace zelto::soak {

// The start's check seen from outside: the program's threads' read calls
// (/proc/PID/task/TID/io, syscr), read at each sample. The check's thread
// reads the whole file, more than any other but the event writer's (named
// "zelto-writer", left out) beside a large table it writes to, and ends
// with the check: the check has ended once the thread that read the most
// (at least kReads) is gone.
class CheckWatch
{
public:
    static constexpr qint64 kReads = 1000;

    // The threads as of `ms` (the run's clock); true the first time the
    // check's thread is found gone.
    bool sample(qint64 pid, double ms);
    // When its thread was last seen, and its read calls.
    double endedMs() const { return m_lastSeenMs; }
    qint64 reads() const { return m_reads; }

private:
    std::map<qint64, qint64> m_readsOf; // each thread's read calls, as last read
    qint64 m_tid = 0;                   // the one that read the most
    qint64 m_reads = 0;
    double m_lastSeenMs = -1;
    bool m_ended = false;
};

} // namespace zelto::soak

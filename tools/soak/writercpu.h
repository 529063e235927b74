#pragma once

#include <QString>
#include <QtGlobal>

#include <map>
#include <vector>

namespace zelto::soak {

// The processor time of the program's event writer, read from
// /proc/PID/task/TID/stat at each sample: the thread named "zelto-writer",
// or in a build that names none, the busiest of the threads that keep the
// process's own name besides the main one (the writer is the only other
// thread of the program that names none).
class WriterCpu
{
public:
    // Every candidate thread's time as of `atMs` (ms since the epoch).
    void sample(qint64 pid, qint64 atMs);

    struct Span {
        qint64 tid = 0;
        bool named = false; // found by its name
        qint64 fromMs = 0;  // the first reading at or after the warm-up's end
        qint64 toMs = 0;    // the last reading
        double cpuMs = -1;  // the thread's time between the two; -1: no such span
    };
    // The writer's time from the first reading at or after `fromMs` to the last.
    Span since(qint64 fromMs) const;

private:
    struct Reading {
        qint64 atMs;
        double cpuMs;
    };
    qint64 writerTid() const;

    qint64 m_pid = 0;
    std::map<qint64, std::vector<Reading>> m_threads;
    qint64 m_namedTid = 0;
};

} // namespace zelto::soak

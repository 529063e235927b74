/*
 * Keeps cumulative CPU readings per thread at each sample, then picks one thread and subtracts two
 * of its readings. Samples must come in time order, as the last one stored is taken as the latest.
 */
#include "writercpu.h"

#include "procfs.h"

namespace zelto::soak {

namespace {

const QString kWriterName = QStringLiteral("zelto-writer");

} // namespace

void WriterCpu::sample(qint64 pid, qint64 atMs)
{
    m_pid = pid;
    const QString processName = test::threadName(pid, pid);
    for (const qint64 tid : test::threadsOf(pid)) {
        if (tid == pid)
            continue;
        const QString name = test::threadName(pid, tid);
        if (name == kWriterName)
            m_namedTid = tid;
        else if (name != processName)
            continue;
        const double cpu = test::threadCpuMs(pid, tid);
        // Failed reads add no entry, so each list in the map has a reading for back() in
        // writerTid().
        if (cpu >= 0)
            m_threads[tid].push_back({atMs, cpu});
    }
}

qint64 WriterCpu::writerTid() const
{
    if (m_namedTid)
        return m_namedTid;
    qint64 busiest = 0;
    double most = -1;
    for (const auto &[tid, readings] : m_threads)
        if (readings.back().cpuMs > most) {
            most = readings.back().cpuMs;
            busiest = tid;
        }
    return busiest;
}

WriterCpu::Span WriterCpu::since(qint64 fromMs) const
{
    Span span;
    span.tid = writerTid();
    span.named = span.tid != 0 && span.tid == m_namedTid;
    // A named thread with no successful reading is not found here: its tid is returned with cpuMs
    // still -1.
    const auto found = m_threads.find(span.tid);
    if (found == m_threads.end())
        return span;
    const std::vector<Reading> &readings = found->second;
    for (const Reading &first : readings) {
        if (first.atMs < fromMs)
            continue;
        if (readings.back().atMs <= first.atMs)
            break;
        // Readings of 5, 9 and 14 ms at 1000, 2000 and 3000 give since(1500) 5 ms, from 2000 to
        // 3000.
        span.fromMs = first.atMs;
        span.toMs = readings.back().atMs;
        span.cpuMs = readings.back().cpuMs - first.cpuMs;
        break;
    }
    return span;
}

} // namespace zelto::soak

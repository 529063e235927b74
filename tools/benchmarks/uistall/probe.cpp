/*
 * Times the gaps between ticks of a 1 ms timer to show how long its thread was kept from the event
 * loop. start() must come first, as it sets the clock that tick() reads; the ticks fill the
 * vectors that the summary, range search and printing read later. The same ticks sample the event
 * log's backlog.
 */
#include "probe.h"

#include "storage/eventlog/eventlog.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace zelto::uistall {

namespace {

// Counts the calling thread alone, so it has to run on the thread being measured.
qint64 threadCpuNs()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return qint64(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

double ms(qint64 ns)
{
    return double(ns) / 1e6;
}

} // namespace

void Probe::start(const QElapsedTimer &clock, const EventLog *eventLog)
{
    m_clock = &clock;
    m_eventLog = eventLog;
    m_timer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&m_timer, &QTimer::timeout, [this] { tick(); });
    m_timer.start(1);
}

void Probe::tick()
{
    const qint64 now = m_clock->nsecsElapsed();
    const qint64 cpu = threadCpuNs();
    // The first tick only sets the baseline: ticks at 5 ms and 14 ms give one gap of 9 ms.
    if (m_last) {
        m_gaps.push_back(now - m_last);
        m_timedGaps.emplace_back(now, now - m_last);
        m_busy.push_back(cpu - m_lastCpu);
        if (now - m_last > 8'000'000)
            m_long.push_back({now, now - m_last, cpu - m_lastCpu});
    }
    m_last = now;
    m_lastCpu = cpu;
    watchBacklog(now);
}

void Probe::watchBacklog(qint64 now)
{
    if (!m_eventLog)
        return;
    const int pending = m_eventLog->pendingRows();
    m_largestBacklog = std::max(m_largestBacklog, pending);
    if (pending > 0 && m_waitingSince < 0)
        m_waitingSince = now;
    // A wait enters the maximum only once a tick finds nothing pending.
    if (pending == 0 && m_waitingSince >= 0) {
        m_longestWait = std::max(m_longestWait, now - m_waitingSince);
        m_waitingSince = -1;
    }
}

Probe::Summary Probe::summary() const
{
    std::vector<qint64> gaps = m_gaps;
    std::vector<qint64> busy = m_busy;
    std::sort(gaps.begin(), gaps.end());
    std::sort(busy.begin(), busy.end());
    Summary s;
    s.ticks = gaps.size();
    // With 200 gaps the index is 198, the second longest.
    s.p99Ms = gaps.empty() ? 0 : ms(gaps[gaps.size() * 99 / 100]);
    s.worstMs = gaps.empty() ? 0 : ms(gaps.back());
    s.over16 = std::count_if(gaps.begin(), gaps.end(), [](qint64 gap) { return gap > 16'000'000; });
    s.worstBusyMs = busy.empty() ? 0 : ms(busy.back());
    return s;
}

Probe::Gap Probe::longestEndingWithin(qint64 from, qint64 to) const
{
    Gap longest;
    for (std::size_t i = 0; i < m_timedGaps.size(); ++i) {
        const auto [end, length] = m_timedGaps[i];
        // A gap counts by its end alone, even when it began before `from`; of equal lengths the
        // earliest wins.
        if (end >= from && end <= to && length > longest.length)
            longest = {end, length, m_busy[i]};
    }
    return longest;
}

void Probe::printLongGaps() const
{
    std::printf("gaps above 8 ms (time of their end: length, processor time):");
    for (const LongGap &g : m_long)
        std::printf(" %.2f s: %.1f ms, %.1f ms;", double(g.at) / 1e9, ms(g.gap), ms(g.cpu));
    std::printf("\n");
}

} // namespace zelto::uistall

#pragma once

#include <QElapsedTimer>
#include <QTimer>

#include <cstddef>
#include <utility>
#include <vector>

namespace zelto {
class EventLog;
}

namespace zelto::uistall {

// A 1 ms timer on the user-interface thread that records the gaps between
// its ticks (the longest gap is the longest time the thread was kept from
// its event loop), the processor time the thread used in each, and the
// event writer's backlog as the ticks find it.
class Probe
{
public:
    // Ticks on `clock` from now on; watches `eventLog` when there is one.
    void start(const QElapsedTimer &clock, const EventLog *eventLog);
    void stop() { m_timer.stop(); }

    struct Summary {
        std::size_t ticks = 0; // gaps measured
        double p99Ms = 0;
        double worstMs = 0;
        long long over16 = 0; // gaps above 16 ms
        double worstBusyMs = 0;
    };
    Summary summary() const;
    // The line of the gaps above 8 ms: the time of their end, length and
    // processor time.
    void printLongGaps() const;
    // (end, length) of every gap, ns on the clock.
    const std::vector<std::pair<qint64, qint64>> &timedGaps() const { return m_timedGaps; }
    // The longest gap that ended from `from` to `to` (ns on the clock), and
    // the processor time the thread used in it; zero for none.
    struct Gap {
        qint64 end = 0, length = 0, cpu = 0;
    };
    Gap longestEndingWithin(qint64 from, qint64 to) const;
    int largestBacklog() const { return m_largestBacklog; }
    double longestWaitMs() const { return double(m_longestWait) / 1e6; }

private:
    void tick();
    void watchBacklog(qint64 now);

    struct LongGap {
        qint64 at, gap, cpu;
    };
    QTimer m_timer;
    const QElapsedTimer *m_clock = nullptr;
    const EventLog *m_eventLog = nullptr;
    std::vector<qint64> m_gaps;
    std::vector<qint64> m_busy;                         // processor time used in each gap
    std::vector<LongGap> m_long;                        // gaps above 8 ms
    std::vector<std::pair<qint64, qint64>> m_timedGaps; // (end, length) of every gap
    // m_busy's entries and m_timedGaps' are of the same gaps, in order.
    qint64 m_last = 0;
    qint64 m_lastCpu = 0;
    int m_largestBacklog = 0;
    qint64 m_waitingSince = -1; // when rows began to wait for the writer
    qint64 m_longestWait = 0;   // longest stretch with rows waiting
};

} // namespace zelto::uistall

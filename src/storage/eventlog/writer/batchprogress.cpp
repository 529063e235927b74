#include "storage/eventlog/writer/batchprogress.h"

#include "storage/eventlog/writer/tablepace.h"

namespace zelto::writer {

void BatchProgress::begin(Clock::time_point now)
{
    for (auto &spent : m_spent)
        spent.store(0, std::memory_order_relaxed);
    for (auto &rows : m_rows)
        rows.store(0, std::memory_order_relaxed);
    m_current.store(0, std::memory_order_relaxed);
    m_begun.store(ticks(now), std::memory_order_release);
}

void BatchProgress::end()
{
    m_begun.store(0, std::memory_order_release);
    m_current.store(0, std::memory_order_relaxed);
}

void BatchProgress::entering(int t, Clock::time_point now)
{
    if (t < 1 || t >= groupCount)
        return;
    m_currentSince.store(ticks(now), std::memory_order_relaxed);
    m_current.store(t, std::memory_order_release);
}

void BatchProgress::left(int t, Clock::time_point now)
{
    if (t < 1 || t >= groupCount)
        return;
    m_current.store(0, std::memory_order_release);
    m_spent[at(t)].fetch_add(ticks(now) - m_currentSince.load(std::memory_order_relaxed), std::memory_order_relaxed);
    m_rows[at(t)].fetch_add(1, std::memory_order_relaxed);
}

std::function<void(int, bool)> BatchProgress::watcher()
{
    return [this](int t, bool done) {
        if (done)
            left(t, Clock::now());
        else
            entering(t, Clock::now());
    };
}

BatchProgress::Reading BatchProgress::read(Clock::time_point now) const
{
    Reading reading;
    const Clock::rep begun = m_begun.load(std::memory_order_acquire);
    if (begun == 0)
        return reading;
    reading.running = true;
    reading.elapsed = Clock::duration(ticks(now) - begun);
    std::array<Clock::duration, groupCount> spent{};
    std::array<long long, groupCount> rows{};
    for (int t = 1; t < groupCount; ++t) {
        spent[at(t)] = Clock::duration(m_spent[at(t)].load(std::memory_order_relaxed));
        rows[at(t)] = m_rows[at(t)].load(std::memory_order_relaxed);
    }
    // (The statement under way counts as one row, up to now.)
    if (const int t = m_current.load(std::memory_order_acquire); t != 0) {
        spent[at(t)] += Clock::duration(ticks(now) - m_currentSince.load(std::memory_order_relaxed));
        ++rows[at(t)];
    }
    reading.slowTable = TablePace::standsOut(reading.elapsed, spent, rows);
    return reading;
}

} // namespace zelto::writer

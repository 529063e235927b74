/*
 * Keeps running totals of the time and rows each table's statements took in the attempt under way,
 * and turns them into a reading on request. The writing thread calls begin, then entering and left
 * around each row's statement, then end. A reading copies the totals, adds the statement still
 * open and passes the sums to TablePace::standsOut.
 */
#include "storage/eventlog/writer/batchprogress.h"

#include "storage/eventlog/writer/tablepace.h"

#include <algorithm>

namespace zelto::writer {

void BatchProgress::begin(Clock::time_point now)
{
    for (auto &spent : m_spent)
        spent.store(0, std::memory_order_relaxed);
    for (auto &rows : m_rows)
        rows.store(0, std::memory_order_relaxed);
    m_current.store(0, std::memory_order_relaxed);
    // The sync total runs on from one attempt to the next, so its value here is the baseline that
    // read subtracts.
    m_syncedAtBegin.store(m_syncs.total.load(std::memory_order_relaxed), std::memory_order_relaxed);
    // Stored last, with release: a reader that sees this start time through its acquire load also
    // sees the counters zeroed above.
    m_begun.store(ticks(now), std::memory_order_release);
}

void BatchProgress::end()
{
    m_begun.store(0, std::memory_order_release);
    m_current.store(0, std::memory_order_relaxed);
}

void BatchProgress::entering(int t, Clock::time_point now)
{
    // Table 0 must not get through, as 0 in m_current means that no statement is under way.
    if (t < 1 || t >= groupCount)
        return;
    m_currentSince.store(ticks(now), std::memory_order_relaxed);
    m_currentSyncedBefore.store(m_syncs.total.load(std::memory_order_relaxed), std::memory_order_relaxed);
    // Published after the start time and sync baseline, which read uses once it sees t here.
    m_current.store(t, std::memory_order_release);
}

void BatchProgress::left(int t, Clock::time_point now)
{
    if (t < 1 || t >= groupCount)
        return;
    m_current.store(0, std::memory_order_release);
    const Clock::rep synced = m_syncs.total.load(std::memory_order_relaxed)
                              - m_currentSyncedBefore.load(std::memory_order_relaxed);
    // A statement from tick 100 to 180 with 50 ticks of syncs in it adds 30.
    m_spent[at(t)].fetch_add(ticks(now) - m_currentSince.load(std::memory_order_relaxed) - synced,
                             std::memory_order_relaxed);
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
    // (The statement under way counts as one row, up to now or to the sync
    // it waits for.)
    if (const int t = m_current.load(std::memory_order_acquire); t != 0) {
        const Clock::rep since = m_currentSince.load(std::memory_order_relaxed);
        const Clock::rep syncing = m_syncs.since.load(std::memory_order_acquire);
        // With a start at 100, a sync under way since 150 and now at 180, the statement counts 50
        // ticks, less the syncs already finished in it.
        const Clock::rep upTo = syncing > since ? syncing : ticks(now);
        const Clock::rep synced = m_syncs.total.load(std::memory_order_relaxed)
                                  - m_currentSyncedBefore.load(std::memory_order_relaxed);
        // The atomics are loaded one by one while the writer goes on, so the difference can come
        // out negative; it then counts as zero.
        spent[at(t)] += Clock::duration(std::max<Clock::rep>(0, upTo - since - synced));
        ++rows[at(t)];
    }
    reading.slowTable = TablePace::standsOut(reading.elapsed, spent, rows);
    const Clock::rep syncing = m_syncs.since.load(std::memory_order_acquire);
    reading.synced = Clock::duration(m_syncs.total.load(std::memory_order_relaxed)
                                     - m_syncedAtBegin.load(std::memory_order_relaxed)
                                     + (syncing > begun ? ticks(now) - syncing : 0));
    return reading;
}

} // namespace zelto::writer

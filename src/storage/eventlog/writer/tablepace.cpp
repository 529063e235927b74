/*
 * Keeps the last few committed batches that wrote rows in a ring, and judges from their sums, not
 * from a single batch, whether one table takes time out of proportion to its rows.
 */
#include "storage/eventlog/writer/tablepace.h"

#include <numeric>

namespace zelto::writer {

void TablePace::add(Clock::duration held, const BatchPace &batch)
{
    if (std::accumulate(batch.rows.begin(), batch.rows.end(), 0) == 0)
        return; // (clears and deletions only: nothing of the rows' pace)
    m_recent[static_cast<std::size_t>(m_next)] = Batch{held, batch};
    m_next = (m_next + 1) % kBatches;
}

int TablePace::slowTable() const
{
    Clock::duration held{};
    std::array<Clock::duration, groupCount> spent{};
    std::array<long long, groupCount> rows{};
    long long allRows = 0;
    // Slots not filled yet are all zero and add nothing, so the sums hold from the first batch on.
    for (const Batch &batch : m_recent) {
        held += batch.held;
        for (int t = 1; t < groupCount; ++t) {
            spent[at(t)] += batch.pace.spent[at(t)];
            rows[at(t)] += batch.pace.rows[at(t)];
            allRows += batch.pace.rows[at(t)];
        }
    }
    return allRows == 0 ? 0 : standsOut(held, spent, rows);
}

int TablePace::standsOut(Clock::duration held, const std::array<Clock::duration, groupCount> &spent,
                         const std::array<long long, groupCount> &rows)
{
    const long long allRows = std::accumulate(rows.begin(), rows.end(), 0LL);
    if (held <= Clock::duration::zero() || allRows == 0)
        return 0;
    const double total = static_cast<double>(held.count());
    for (int t = 1; t < groupCount; ++t) {
        const double timeShare = static_cast<double>(spent[at(t)].count()) / total;
        const double rowShare = static_cast<double>(rows[at(t)]) / static_cast<double>(allRows);
        const bool slowRows = rows[at(t)] > 0 && spent[at(t)] / rows[at(t)] >= kSlowRow;
        // With 60% of the time, a table with 25% of the rows stands out (0.6 > 0.5), one with 40%
        // does not (0.6 < 0.8). A table alone has a row share of 1, which its time share cannot
        // double: only the cost per row tells.
        if (timeShare > 0.5 && (timeShare > 2 * rowShare || (rowShare > 0.5 && slowRows)))
            return t;
    }
    return 0;
}

} // namespace zelto::writer

/*
 * Keeps for each table whether it refuses rows and when to try it again; refused() sets this, with
 * pauses that grow, and the queries read it.
 */
#include "storage/tablerefusals.h"

#include <algorithm>

namespace zelto::writer {

// A longest pause below the first is raised to it, so doubling never shortens a pause.
TableRefusals::TableRefusals(std::chrono::milliseconds firstPause, std::chrono::milliseconds longestPause)
    : m_firstPause(firstPause), m_longestPause(std::max(longestPause, firstPause))
{
}

bool TableRefusals::anyRefusing() const
{
    return std::any_of(m_tables.begin(), m_tables.end(), [](const Table &table) { return table.refusing; });
}

bool TableRefusals::waitsForRetry(int t, Clock::time_point now) const
{
    const Table &table = m_tables[at(t)];
    return table.refusing && now < table.retryAt;
}

Tables TableRefusals::dueNow(Clock::time_point now) const
{
    Tables due;
    for (int t = 0; t < groupCount; ++t)
        if (refusing(t) && !waitsForRetry(t, now))
            due.set(at(t));
    return due;
}

// Refusing tables with nothing queued are passed over, so the result may be empty while
// anyRefusing() is true.
std::optional<Clock::time_point> TableRefusals::nextRetry(const Queue &queue) const
{
    std::optional<Clock::time_point> next;
    for (const Entry &entry : queue) {
        const Table &table = m_tables[at(entry.table())];
        if (table.refusing && (!next || table.retryAt < *next))
            next = table.retryAt;
    }
    return next;
}

void TableRefusals::refused(int t, bool acceptedRows)
{
    Table &table = m_tables[at(t)];
    if (!table.refusing || acceptedRows)
        table.pause = m_firstPause;
    table.refusing = true;
    table.retryAt = Clock::now() + table.pause;
    // Doubled after retryAt is set, so it counts from the next refusal: limits of 1 s and 5 s give
    // waits of 1, 2, 4, 5, 5.
    table.pause = std::min(table.pause * 2, m_longestPause);
}

} // namespace zelto::writer

#include "storage/eventlog/writer/tablerefusals.h"

#include <algorithm>

namespace zelto::writer {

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

void TableRefusals::settle(const AttemptOutcome &outcome, Clock::time_point now)
{
    for (int t = 0; t < groupCount; ++t) {
        const bool removed = outcome.removed.test(at(t));
        const bool refusedSome = !removed && outcome.refusedSome.test(at(t));
        if (outcome.refusing.test(at(t))) {
            refused(t, outcome.accepted.test(at(t)), now);
            if (!outcome.refusal[at(t)].cause.isEmpty())
                m_tables[at(t)].why = outcome.refusal[at(t)];
        } else if (outcome.accepted.test(at(t)) || removed) {
            accepts(t);
        }
        // A table whose refusals end the transaction stays probed while its
        // batches meet refusals, and for a few batches that meet none: one
        // that refuses now and then is not met anew, in a transaction that
        // meant to commit (a rollback with its journal's sync), whenever a
        // batch happened to hold none of its refused rows. Probes sync
        // nothing; they cost only the table's entries tried once more. On a
        // slow disk a few batches take that long: the table stays probed for
        // a while as well, however few batches pass meanwhile.
        if (outcome.probedFirst.test(at(t))) {
            Table &table = m_tables[at(t)];
            table.quietBatches = refusedSome ? 0 : table.quietBatches + 1;
            if (refusedSome || !table.probedFirst)
                table.lastRefusal = now;
            table.probedFirst = table.quietBatches < kProbedWhileQuiet
                                || now - table.lastRefusal < kProbedWhileQuietFor;
        }
        // (Kept through batches without entries of the table.)
        if (outcome.inBatch.test(at(t)))
            m_refusedInLastBatch.set(at(t), refusedSome);
    }
}

void TableRefusals::accepts(int t)
{
    Table &table = m_tables[at(t)];
    Table accepting;
    accepting.probedFirst = table.probedFirst;
    accepting.quietBatches = table.quietBatches;
    accepting.lastRefusal = table.lastRefusal;
    table = accepting;
}

void TableRefusals::refused(int t, bool acceptedRows, Clock::time_point now)
{
    Table &table = m_tables[at(t)];
    if (!table.refusing || acceptedRows)
        table.pause = m_firstPause;
    table.refusing = true;
    table.retryAt = now + table.pause;
    table.pause = std::min(table.pause * 2, m_longestPause);
}

} // namespace zelto::writer

#pragma once

#include "storage/attemptoutcome.h"

namespace zelto::writer {

class TableRefusals;
class WriterQueue;

// The store's state between attempts, kept by the writer: the fault of the
// whole file, and what happened since everything was last stored (rows
// given up and let go, the tables cleared and the devices deleted while
// entries waited). state() gives it as one value with what waits now, worked
// out from the queue and the tables' refusals; it also writes the log's
// lines, once per change of what they say. Not locked: the writer's lock
// guards it.
class StoreRecord
{
public:
    // After an attempt, once the tables' refusals are settled from it.
    void settle(const AttemptOutcome &outcome, const WriterQueue &queue);
    // The state now; takes in the rows the queue's bound let go since the
    // last call first.
    StoreState state(const TableRefusals &tables, WriterQueue &queue);
    // Takes in the rows the queue's bound let go, by what they waited for
    // now: as a row was queued, before an attempt in which their table
    // accepts the row after them.
    void takeLetGo(const TableRefusals &tables, WriterQueue &queue);
    // The words of the disk that does not keep up with the rows.
    static StoreWhy slowDisk();

private:
    // Something happened that the operator is told of until everything is
    // stored again: a record ended before starts anew.
    void trouble();
    bool lettingGo() const;
    void logLetGo();
    void fillWaits(StoreState &state, const TableRefusals &tables, const WriterQueue &queue) const;
    void logChanges(const StoreState &state);

    StoreWhy m_fault;
    // What happened since everything was last stored (the fields of
    // StoreState that say so), and whether it is over: nothing waits since.
    StoreState m_since;
    bool m_ended = false;
    // Per table, the rows let go taken in since the log was last told of
    // them, by cause.
    std::array<StoreState::Losses, groupCount> m_letGoUnlogged{};
    // Once nothing waits any more: the last entry queued by then, which must
    // be done before the record ends.
    std::uint64_t m_drainUpTo = 0;
    // What the log was last told: the fault and each table's refusal; and
    // each table's reasons for rows given up so far (each is logged once;
    // the end of each wait logs its words whole).
    StoreWhy m_faultLogged;
    std::array<StoreWhy, groupCount> m_refusalLogged{};
    std::array<QList<StoreWhy>, groupCount> m_givenUpLogged{};
};

} // namespace zelto::writer

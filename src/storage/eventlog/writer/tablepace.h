#pragma once

#include "storage/eventlog/writer/writerentry.h"

#include <array>

namespace zelto::writer {

// What each table's rows cost of one committed batch.
struct BatchPace {
    // Per table, the time its rows' statements took in the transaction that
    // committed (its triggers' included), and how many rows it wrote there.
    std::array<Clock::duration, groupCount> spent{};
    std::array<int, groupCount> rows{};
};

// Which table, if any, slows the writer down (another program's trigger
// costing milliseconds an insert), from the last few committed batches. The
// rule (standsOut): over the last kBatches batches that wrote rows, one
// table's statements took more than half of the attempts' whole time
// (commits included), and that share is more than twice its share of the
// rows written, or, where its rows are most of them (a table alone), each
// of its rows took kSlowRow or more, far past any table's own insert. On a
// disk whose syncs are slow the commits take the time: no table stands out
// then.
// Not locked: the writer's lock guards it.
class TablePace
{
public:
    static constexpr int kBatches = 4;
    static constexpr std::chrono::milliseconds kSlowRow{1};

    // The table whose statements took `spent` of `held` (`rows` each) stands
    // out, by the rule above; 0 when none does.
    static int standsOut(Clock::duration held, const std::array<Clock::duration, groupCount> &spent,
                         const std::array<long long, groupCount> &rows);

    // A committed batch: its attempt took `held` in all (from its first
    // BEGIN to the end of its COMMIT).
    void add(Clock::duration held, const BatchPace &batch);
    // The table that slows the writer down; 0 when none stands out.
    int slowTable() const;

private:
    struct Batch {
        Clock::duration held{};
        BatchPace pace;
    };
    std::array<Batch, kBatches> m_recent{};
    int m_next = 0;
};

} // namespace zelto::writer

#pragma once

#include "storage/eventlog/state/storestate.h"
#include "storage/eventlog/writer/writerentry.h"

#include "storage/eventlog/writer/attemptoutcome.h"

#include <QString>
#include <array>
#include <optional>

namespace zelto::writer {

// What the writer knows of each table's refusal of its rows: whether it
// refuses them, when they are tried next and the pause after that try
// (doubled after every try it refuses), why it refuses, and whether its
// refusals end the whole transaction. Not locked: the
// writer's lock guards it.
class TableRefusals
{
public:
    TableRefusals(std::chrono::milliseconds firstPause, std::chrono::milliseconds longestPause);

    bool refusing(int t) const { return m_tables[at(t)].refusing; }
    bool anyRefusing() const;
    // Whether table t refuses its rows and its next try is not due yet.
    bool waitsForRetry(int t, Clock::time_point now) const;
    // The refusing tables whose try is due.
    Tables dueNow(Clock::time_point now) const;
    // The earliest next try of a refusing table with entries in `queue`.
    std::optional<Clock::time_point> nextRetry(const Queue &queue) const;

    // After a commit at `now`: a table that refused rows is tried again
    // after its pause; one whose row was stored, or whose device was
    // deleted, no longer refuses; one whose waiting rows a clear made moot
    // still does until a row of it is stored.
    void settle(const AttemptOutcome &outcome, Clock::time_point now);

    // A clear or deletion of table t waits with its window: the table is
    // tried again at once (`now`).
    void retryNow(int t, Clock::time_point now) { m_tables[at(t)].retryAt = now; }
    // Table t refused rows of the batch committed at `now`: they are tried
    // again after its pause, which doubles after every try with no row of
    // the table accepted and starts again from the first after one with.
    void refused(int t, bool acceptedRows, Clock::time_point now);
    // Table t accepts its rows again (or its device was deleted); whether
    // its entries are probed first is settled apart (settle()).
    void accepts(int t);

    // The tables that refused an entry in their last batch (the last one
    // that held entries of theirs), whether or not they refuse now (a row
    // given up, the rows after it accepted): their entries go in savepoints
    // from the start of their next batch, so that a table that refuses now
    // and then is not found refusing anew, with the whole transaction
    // written again, in every batch. Set after every batch with entries of
    // the table, and only then.
    Tables refusedInLastBatch() const { return m_refusedInLastBatch; }

    // Whether table t's refusals end the whole transaction, so that its
    // entries are probed first (BatchAttempt).
    bool probedFirst(int t) const { return m_tables[at(t)].probedFirst; }
    // How many batches in a row that meet no refusal of a table probed
    // first keep it probed first, and for how long at least since its last
    // refusal (batches of a slow disk come seconds apart).
    static constexpr int kProbedWhileQuiet = 16;
    static constexpr std::chrono::seconds kProbedWhileQuietFor{60};
    // Why table t refuses its rows (its first refusal in its last try).
    const StoreWhy &why(int t) const { return m_tables[at(t)].why; }

private:
    struct Table {
        bool refusing = false;
        Clock::time_point retryAt;
        std::chrono::milliseconds pause{0};
        StoreWhy why;
        // A refusal of the table ended the whole transaction, and one of its
        // last kProbedWhileQuiet batches met a refusal again: its entries
        // are probed first (tried in transactions always rolled back) before
        // the batch's transaction.
        bool probedFirst = false;
        // Batches in a row, while probed first, that met no refusal; when
        // one last met a refusal (or the table became probed first).
        int quietBatches = 0;
        Clock::time_point lastRefusal;
    };
    std::chrono::milliseconds m_firstPause, m_longestPause;
    std::array<Table, groupCount> m_tables;
    Tables m_refusedInLastBatch;
};

} // namespace zelto::writer

#pragma once

#include "storage/eventlog/writer/attemptoutcome.h"
#include "storage/eventlog/writer/batchprogress.h"
#include "storage/eventlog/writer/refusedkinds.h"
#include "storage/eventlog/writer/tablepace.h"
#include "storage/eventlog/writer/writerqueue.h"

#include <optional>

namespace zelto::writer {

class TableRefusals;
class WriterQueue;

// The store's state between attempts, kept by the writer: the fault of the
// whole file (the one place it is kept: the writer asks failing() and
// failure() of it), and what happened since everything was last stored
// (rows given up and let go, the tables cleared and the devices deleted
// after entries of theirs waited). takeState() gives it as one value with
// what waits now, worked out from the queue and the tables' refusals (the
// one place that is), and moves the record on: a wait begins, or the record
// ends; it also writes the log's lines, once per change of what they say.
// Not locked: the writer's lock guards it.
class StoreRecord
{
public:
    // How long rows stored of a table none of whose entries wait say that
    // the other devices' rows are being stored (StoreState::storing).
    static constexpr std::chrono::milliseconds kStoringHeld{1000};
    // How long an attempt under way waits for another program's lock, or
    // runs, before what holds the rows back is told (StoreState::fault,
    // StoreState::pace): a wait is told within about this of its start, not
    // only once the attempt is over.
    static constexpr std::chrono::milliseconds kTellAfter{1000};
    // How long a wait for another program (its lock, or its turn given) is
    // still told once the writer no longer meets it, where it began again
    // within kBurstsApart of the end of the one before: a program that
    // writes in bursts is told as one wait for the whole run of them, its
    // end once it is over. The writer leaves such a program the file for up
    // to kBurstsApart after each commit, and meets it again then.
    static constexpr std::chrono::milliseconds kOtherProgramHeld{4000};
    static constexpr std::chrono::milliseconds kBurstsApart{3000};

    // After an attempt made at `now`, once the tables' refusals are settled
    // from it.
    void settle(const AttemptOutcome &outcome, const WriterQueue &queue, Clock::time_point now = Clock::now());
    // Takes in the rows the queue's bound let go at `now`, by what held
    // them: as a row was queued, before an attempt in which their table
    // accepts the row after them. The fault of the whole file is their
    // cause only where it has lasted kFaultsShare of their wait at least
    // (a lock of a moment in a long wait did not hold them: the writer's
    // pace, or the tables that refuse, did). Rows let go hold the record's
    // end back until every row queued by then is done.
    void takeLetGo(const TableRefusals &tables, WriterQueue &queue, Clock::time_point now = Clock::now());
    // The share of a wait the fault must have lasted to be its cause.
    static constexpr double kFaultsShare = 0.5;
    // The state at `now`, to be handed out: takes in the rows let go first;
    // a wait begins or goes on, or, once nothing waits, no table gives rows
    // up (it refuses some of its rows and stores others, RefusedKinds: the
    // occurrence never ends while it does, and its refusal is over once the
    // hold of the last passes with nothing of it pending) and every row queued while
    // something did (or until rows were last let go) is done, the record
    // ends, and its end is logged. A trouble after an end (a wait, rows
    // given up or let go) starts a new record. While a table refuses with
    // refusals that end the whole transaction (probed first), rows of the
    // others that the bound lets go are told as held back by it, not by the
    // disk; so are the rows let go while one table's statements take most of
    // the writer's time (TablePace), as slowed down by that table.
    StoreState takeState(const TableRefusals &tables, WriterQueue &queue, Clock::time_point now = Clock::now());

    // The attempt under way, begun at `since`, has waited kTellAfter for
    // `why` (another program's lock, or its turn given): until it is
    // settled, the state tells it as the fault, and rows let go meanwhile
    // are told as held by it (where it has lasted kFaultsShare of their
    // wait).
    void meets(const StoreWhy &why, Clock::time_point since);
    // A try of the attempt under way met another program's lock at `now`:
    // a wait for it told goes on (kOtherProgramHeld).
    void metOtherProgram(Clock::time_point now);
    // When the state is next to change with nothing else happening (a wait
    // for another program no longer met ends, the hold of a table's last
    // refusal passes: RefusedKinds::kRefusingHeld): the writer hands it out
    // then. Worked out from the state last taken.
    std::optional<Clock::time_point> nextChange() const;
    // A row queued at `now`: at most every kPaceReading, the batch under way
    // is read as far as it has come; run past kTellAfter, the rows queued
    // are told as waiting for the writer's pace, slowed by the table whose
    // statements took its time, or by the file. True when the state is to
    // be handed out now.
    bool pacedBy(const BatchProgress &progress, Clock::time_point now);
    static constexpr std::chrono::milliseconds kPaceReading{200};

    // The last attempt failed, and entries wait for its retry: a deletion
    // queued now is refused at once with that failure.
    bool failing() const { return m_failed.has_value(); }
    const QString &failure() const;
    int failureCode() const { return m_failed ? m_failed->code : 0; }

    // While the start's check of the file reads on (from `since`), nothing
    // is written: the rows wait for it, as for a fault of the whole file,
    // and rows let go meanwhile are told as held by it. Ended by
    // checkEnded().
    void checkHolds(Clock::time_point since = Clock::now());
    void checkEnded(Clock::time_point now = Clock::now());
    static StoreWhy checking();

    // The words of the disk that does not keep up with the rows, and of a
    // table t whose statements slow the writer down.
    static StoreWhy slowDisk();
    static StoreWhy slowTable(int t);
    // Whether the disk's syncs took `synced` of `held` are what made it
    // long: half of it at least.
    static bool diskTook(Clock::duration synced, Clock::duration held) { return synced * 2 >= held; }

private:
    struct Failure {
        QString failure;
        int code = 0;
    };
    // Something happened that the operator is told of until everything is
    // stored again: a record ended before starts anew.
    void trouble();
    bool lettingGo() const;
    void logLetGo();
    void holdFault(const StoreWhy &fault, Clock::time_point since);
    bool faultHeld(const WriterQueue::LetGo &letGo, Clock::time_point now) const;
    static bool rowsBehind(const WriterQueue &queue, Clock::time_point now);
    void fillWaits(StoreState &state, const TableRefusals &tables, const WriterQueue &queue,
                   Clock::time_point now) const;
    void followRefusalHolds(const StoreState &state, Clock::time_point now);
    void holdOtherProgram(StoreState &state, Clock::time_point now);
    void logChanges(const StoreState &state);
    void followOccurrence(StoreState &state, const WriterQueue &queue);
    void endIfOver(const StoreState &state);

    // The last failed attempt, while entries wait for its retry; the fault
    // of the whole file: its cause, or the file found emptied.
    std::optional<Failure> m_failed;
    StoreWhy m_fault;
    // Since when the fault has held the writer (while it has one).
    Clock::time_point m_faultSince;
    // What the attempt under way meets (meets()), and what slows the batches
    // down while they run long (pacedBy(), and the last batch's length).
    StoreWhy m_meeting;
    Clock::time_point m_meetingSince;
    // The last wait for another program told, and when it was last met;
    // when the one before ended, and whether they come in bursts.
    StoreWhy m_otherProgram;
    Clock::time_point m_otherProgramMet;
    std::optional<Clock::time_point> m_otherProgramEnded;
    bool m_inBursts = false;
    StoreWhy m_slowBatches;
    Clock::time_point m_pacedAt;
    // What happened since everything was last stored (the fields of
    // StoreState that say so), and whether it is over: nothing waits since.
    StoreState m_since;
    bool m_ended = false;
    // The last attempt stored rows; when rows of each table were last
    // stored.
    bool m_storedInLast = false;
    // What each table's rows cost of the last committed batches.
    TablePace m_pace;
    std::array<std::optional<Clock::time_point>, groupCount> m_storedAt{};
    // What each table is known to refuse: one that refuses some rows and
    // stores others gives rows up for as long as it does; the earliest hold
    // still to pass of those the last state told as refusing now.
    RefusedKinds m_refusedKinds;
    std::optional<Clock::time_point> m_refusalHeldUntil;
    // The tables entries of which waited since everything was last stored:
    // only their clears and deletions are told with the end.
    Tables m_waitedTables;
    // Per table, the rows let go taken in since the log was last told of
    // them, by cause.
    std::array<StoreState::Losses, groupCount> m_letGoUnlogged{};
    // Once nothing waits any more: the last entry queued by then (or by the
    // last rows let go since), which must be done before the record ends; 0
    // while something waits or rows were let go since the last state.
    std::uint64_t m_drainUpTo = 0;
    // What the log was last told: the fault and each table's refusal; and
    // each table's reasons for rows given up so far (each is logged once;
    // the end of each wait logs its words whole).
    StoreWhy m_faultLogged;
    std::array<StoreWhy, groupCount> m_refusalLogged{};
    std::array<QList<StoreWhy>, groupCount> m_givenUpLogged{};
};

} // namespace zelto::writer

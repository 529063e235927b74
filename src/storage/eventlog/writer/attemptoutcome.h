#pragma once

#include "storage/eventlog/state/storestate.h"
#include "storage/eventlog/writer/tablepace.h"
#include "storage/eventlog/writer/writerentry.h"

#include <QStringList>
#include <array>

namespace zelto::writer {

// What one attempt at a batch did, as one value: given by the attempt
// (BatchAttempt::outcome), it is the one thing the queue
// (WriterQueue::settleBatch), the tables' refusals (TableRefusals::settle)
// and the store's record (StoreRecord::settle) are updated from after it.
struct AttemptOutcome {
    // The batch's transaction was committed; otherwise nothing of it was
    // done, and `failure` and `code` say why (a fault of the whole file).
    bool committed = false;
    QString failure;
    int code = 0;
    // When the attempt began (its first try): a fault met then has held the
    // rows since.
    Clock::time_point began{};
    // Committed: how long the attempt held the file's lock, from its first
    // BEGIN to the end of its COMMIT.
    Clock::duration held{};
    // Of that time, how long the disk's syncs took (synctime.h): the
    // commit's own, and any SQLite made as its cache spilled.
    Clock::duration synced{};
    // Committed: what each table's rows written in order cost of that time.
    BatchPace pace;

    // After a commit, the tables whose rows wait behind their refusal, that
    // had rows stored, whose device was deleted, and that refused an entry
    // in the attempt (a row given up, or one that waits); and of those, the
    // tables whose refusals ended the whole transaction when the attempt
    // began (probed first).
    Tables refusing, accepted, removed, refusedSome, probedFirst;
    // The tables with entries in the batch: only these have news of whether
    // they refused in it.
    Tables inBatch;
    // The first refusal of each refusing table, in the attempt.
    std::array<StoreWhy, groupCount> refusal{};
    // Rows given up per table, by cause; rows stored (those a clear of the
    // same batch deleted at once not counted).
    std::array<StoreState::Losses, groupCount> givenUp{};
    int stored = 0;
    // The rows of the batch that left the queue with the commit: stored
    // (those a clear deleted at once too), and given up.
    int rowsStored = 0, rowsGivenUp = 0;
    // The tables the entries done changed, for the commit's listeners.
    EventCommit commit;
    // Per table, the Eventos of the rows it refused (given up, or waiting
    // after their refusal in this attempt) and of the rows it stored (each
    // once), and how many rows it stored: what it is known to refuse
    // (RefusedKinds).
    std::array<QStringList, groupCount> refusedEventos{}, storedEventos{};
    std::array<int, groupCount> storedRows{};
    // Tables cleared, and devices deleted while rows of theirs waited.
    Tables cleared, removedWithRows;
    // Tables were missing because the whole file was found emptied (cut
    // to nothing by another program): a fault of the file, not of one table.
    bool fileEmptied = false;
};

// The few words and the database's own reason of a refusal or a failure.
StoreWhy whyOf(const QString &failure, int code, const QString &reason);

} // namespace zelto::writer

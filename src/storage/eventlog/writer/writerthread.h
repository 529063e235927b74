#pragma once

// The background writer's thread (EventWriter's workings): its loop of
// batches, and what it shares with the calls of the program's threads.

#include "storage/eventlog/rows/rowvalues.h"
#include "storage/eventlog/state/storestate.h"
#include "storage/eventlog/writer/batchattempt.h"
#include "storage/eventlog/writer/batchprogress.h"
#include "storage/eventlog/writer/storerecord.h"
#include "storage/eventlog/writer/tablerefusals.h"
#include "storage/eventlog/writer/writerqueue.h"
#include "storage/eventlog/writer/writersettings.h"

#include <QString>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

class QObject;

namespace zelto {

class Database;
class OwnWriterLock;
class StorageError;
namespace eventtables {
class TableAppenders;
}

namespace writer {

// The writer's thread, the lock and what the pieces share under it (the
// queue, the tables' refusals and the store's record) with the calls of
// the program's threads (EventWriter's), which take the lock.
class WriterThread
{
public:
    WriterThread(const QString &file, EventWriterSettings settings, QObject *listenerContext,
                 EventStoreListener listener);

    // The thread's loop, until it is asked to end.
    void run();
    // The writer is asked to end: it stops after its attempt in progress,
    // and waits for no window step's hold from now on (lock held). The
    // exit's ask (`exit`, with every row first) whose rows no batch has
    // taken since they were awaited (the attempt in progress began before
    // the exit and outlasted its wait: a commit a slow disk holds) gets one
    // attempt more for them, bounded as any attempt of a stopping writer
    // (batchTime of rows and one commit).
    void askToStop(bool exit = false);
    // The thread's last step: finish(bound) sees it has ended.
    void threadEnded();
    bool settled(std::uint64_t target, bool untilFailing, int k) const;
    void retryNow(int t) { tables.retryNow(t, Clock::now()); }
    bool failedSince() const { return record.failing(); }
    void rowsLetGo();
    void heldStateChanged();
    // Ends the hold (lock held), the state handed out at once; false when
    // the writer was not held.
    bool endHold()
    {
        if (!std::exchange(held, false))
            return false;
        heldReportDue = false;
        record.checkEnded();
        report();
        return true;
    }
    // A row queued (lock held): a batch run long is told while it runs.
    void rowQueued() { record.pacedBy(progress, Clock::now()) ? report() : void(); }
    void answerAtOnce(const Entry &entry) const;

    const QString file;
    EventWriterSettings settings;
    const std::shared_ptr<OwnWriterLock> ownLock;
    mutable std::mutex mutex;
    std::condition_variable wake; // the writer's thread: entries queued, or stop
    std::condition_variable idle; // flush(): entries done, or an attempt failed
    WriterQueue queue;
    TableRefusals tables;
    StoreRecord record;
    // The state last handed to the listener, and whether one was handed
    // since the last attempt.
    StoreState reported;
    bool reportedSinceAttempt = false;
    std::atomic<bool> stop{false};
    bool askedInAttempt = false; // a batch was being written when the stop was first asked
    // Another program's writes are let in first (Database::letWritersIn) at
    // most once between two commits, while the rows can wait (setUpTry): a
    // second of room a commit let a seventh of the rows go at +300 ms a sync.
    std::atomic<int> flushWaiters{0};
    bool everyRowFirst = false;
    bool takenSinceEveryRowFirst = false; // a batch taken once everyRowFirst was set
    bool exitAttemptOwed = false;         // askToStop(true): one attempt after the stop
    bool held = false;                    // EventWriterSettings::startsHeld, until letWrite()
    // While held: a state not handed out yet, and when the next may be.
    bool heldReportDue = false;
    Clock::time_point nextHeldReport;
    std::optional<Clock::time_point> lettingInSince;    // since the last commit
    std::optional<Clock::time_point> aheadForNothingAt; // writer's thread only
    std::optional<Clock::time_point>
        otherMetAt; // writer's thread only: a lock met, or another's commit seen, by the try that ended then
    // Entries queued since the last batch was taken: the next one is never
    // cut shorter by its time bound (BatchAttempt's keepPace, takeBatch).
    int queuedSinceTake = 0;
    bool ended = false;     // the thread has ended
    bool abandoned = false; // left in its attempt by finish(bound): it tells and touches nothing more
    int failedAttempts = 0;
    QObject *listenerContext = nullptr;
    EventStoreListener listener;
    EventCommitHook commitHook;
    std::thread thread;
    BatchProgress progress; // the batch under way (written by the writer's thread, unlocked)

private:
    bool hasWork() const;
    bool roomCanGrow() const;
    bool takeBatch();
    bool waitForWork(std::unique_lock<std::mutex> &lock, Clock::time_point roomUntil, Clock::time_point sharedUntil);
    Clock::time_point sharedRoomUntil(Clock::time_point now, Clock::duration heldFor) const;
    AttemptOutcome attempt(Database &database, std::optional<eventtables::TableAppenders> &statements);
    void setUpTry(Database &database, Clock::time_point tried);
    bool metLock(Clock::time_point start, bool &told, const QString &failure, int code);
    bool waitsForReaders(Clock::time_point start, bool &told, const StorageError &busy);
    void writeOnce(Database &database, std::optional<eventtables::TableAppenders> &statements, Clock::time_point tried,
                   AttemptOutcome &outcome);
    void openConnection(Database &database);
    void committed(const AttemptOutcome &run);
    void failed(const AttemptOutcome &outcome);
    void report();
    bool refuseWaitingRemovals(const QString &failure, int code);

    // Writer's thread: the attempt at the batch being written.
    std::optional<BatchAttempt> m_attempt;
};

} // namespace writer
} // namespace zelto

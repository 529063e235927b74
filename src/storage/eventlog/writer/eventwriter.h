#pragma once

#include "core/devicenumber.h"
#include "storage/eventlog/state/storestate.h"
#include "storage/eventlog/writer/writersettings.h"
#include "storage/eventlog/rows/rowvalues.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class QObject;

namespace zelto {

class OwnWriterLock;
namespace writer {
class WriterThread;
}

// The background writer: one thread, one database connection, entries in
// queue order. An entry is an event row, a clear of a table or a device
// deletion; each takes effect after the entries queued before it and before
// those queued after it. The writer takes every entry waiting (up to the
// batch limit) into one transaction. Entries leave the queue only once their
// transaction is committed, except rows the table would have trimmed anyway
// (see pushRow), rows their table refused while it accepted the rows after
// them, and device deletions that cannot be done or that waited too long for
// another connection's lock (they are refused, not retried).
//
// A table that refuses its rows (a trigger, a constraint, a damaged page, a
// missing table), whether the refusal ends only the statement or the whole
// transaction, holds back only its own entries: the batch is written again
// with that table's entries set apart, each in a savepoint of its own, and
// the other tables' entries are committed. A table whose refusal ended the
// whole transaction (a trigger's RAISE(ROLLBACK), a constraint ON CONFLICT
// ROLLBACK) is probed first: its entries are tried in transactions that are
// always rolled back (no disk sync), and the batch's one transaction then
// writes what the probes found; it stays so while its batches meet
// refusals. A row the
// table refuses in the transaction in which it accepts a row after it is
// given up, as writing that row alone would have been refused (a refusal
// that ended an earlier transaction is tried once more first); rows it
// refuses with none accepted after them wait in the queue and are tried
// again after the table's own pause. A
// clear of the table behind them is still tried, and once done the rows it
// deletes anyway are moot. A lock, a read-only, full or failing disk, a file
// that cannot be opened or a failed commit fails the attempt's one
// transaction: nothing of the batch is stored, its entries go back to their
// place in the queue and are tried again after a pause that doubles from
// firstPause up to longestPause, and every deletion among them or queued
// meanwhile is refused (sqlite::failsOneTable says which results are which).
class EventWriter
{
public:
    // Event tables, one per device number.
    static constexpr int tableCount = MaxDevices;

    EventWriter(const QString &file, EventWriterSettings settings, QObject *listenerContext,
                EventStoreListener listener);
    ~EventWriter();
    EventWriter(const EventWriter &) = delete;
    EventWriter &operator=(const EventWriter &) = delete;

    // Ends the thread once its attempt in progress is over (cut short at its
    // next slice of lock wait, and at its time bound: however many entries
    // its batch took, it writes none past batchTime and commits those
    // written, the rest left queued); returns what never reached its table: the
    // entries left in the queue, and the rows that left the queue unstored
    // before (let go by its bound, given up as their table refused them, or
    // made moot by a clear that is still queued, not done).
    UnstoredEvents finish();
    // The same, waiting at most `bound` for the attempt in progress (an exit
    // cut short). A thread still in its attempt then (a commit on a slow
    // disk) is left to it: the writer is abandoned, and the entries of that
    // attempt are counted with those never stored, though its transaction
    // may yet be committed. Nothing of an abandoned writer may be called
    // afterwards but its destructor, which does not wait, and the process
    // must end at once: a transaction it cuts short is rolled back from the
    // file's journal at the next opening.
    UnstoredEvents finish(std::chrono::milliseconds bound);
    // Asks the thread to end once its attempt in progress is over, without
    // waiting; true once it has ended (finish() then returns at once). At
    // the end of the exit's wait (`exitWaitEnded`, every row first): where
    // that attempt began before the rows were awaited and no batch has
    // taken them since, one attempt more takes them first (batchTime of
    // rows and one commit).
    bool askToFinish(bool exitWaitEnded = false);
    // Whether an attempt was in progress when the thread was first asked to
    // end (askToFinish, finish): its end waited for that attempt (a commit a
    // slow disk holds, a slice of another connection's lock).
    bool askedInAttempt() const;
    // Whether finish(bound) abandoned the writer in its attempt.
    bool abandoned() const { return !d; }
    // How many writers abandoned by finish(bound) still run their attempt:
    // a process that goes on after an exit (a test) waits for none to be
    // left before it ends, as the writer's thread must not outlive it.
    static int abandonedStillRunning();

    const EventWriterSettings &settings() const;
    // Whether the writer holds the database's write lock (one of its
    // transactions is open): what the program's other connections to the
    // file wait for (Database::waitForOwnWriter).
    std::shared_ptr<const OwnWriterLock> ownLock() const;

    // Queues a row. The queue holds at most the last queuedRowsPerTable
    // rows of each table (two minutes of the expansion maximum): an older one
    // leaves the queue unstored (and is counted by finish()) and the next row
    // of its table is numbered as if it had been stored.
    void pushRow(const PendingEventRow &row);
    // Queues the deletion of every row of table k; the rows of the table
    // queued before it go at once.
    void pushClear(int k);
    // Queues the deletion of device `numero` (table k, 0 for none); `done`
    // runs on the user-interface thread while `context` lives. While the
    // writer cannot store it is refused at once, and when an attempt fails
    // every deletion still queued is refused with the cause: a deletion is
    // answered by the writer's next attempt at the latest; while the
    // writer waits for another connection's lock, once it has waited
    // removeWait. "Cannot store" means a failed attempt whose retry is due:
    // once nothing is left to retry, the next deletion is tried.
    void pushRemove(const QString &numero, int k, QObject *context, DeviceRemoveDone done);

    // Ends the hold of a writer that began held (EventWriterSettings::
    // startsHeld): it stores what is queued from now on. While held, what
    // flush(bound, true) and tableSettled() wait for is settled.
    void letWrite();
    bool held() const;

    // From now on the writer's transactions never give the file to another
    // program's writes first (Database::letWritersIn): someone waits for
    // every entry to be stored (the exit, which looks at flush(0) between
    // its steps). Another program still gets the file between two commits.
    void storeEveryRowFirst();
    // Waits until every entry queued so far is done, at most `bound`; with
    // `untilFailing`, no longer than until those left are refused: an
    // attempt failed and its retry is due, or they belong to tables that
    // refuse their rows and wait for their next try. True when every entry
    // queued so far is done.
    bool flush(std::chrono::milliseconds bound, bool untilFailing);
    // The same for the entries of table k queued so far only: what the
    // other tables hold back does not count.
    bool flushTable(int k, std::chrono::milliseconds bound, bool untilFailing);
    // Whether the entries of table k queued so far are settled, without
    // waiting: done, or refused for now (the last attempt failed and its
    // retry is due, or the table refuses its rows and waits for its next
    // try). What flushTable(k, bound, true) waits for.
    bool tableSettled(int k) const;
    // The id of the last entry queued so far (0 before the first), and
    // whether every entry of table k up to that id is done (stored, given up
    // or made moot).
    std::uint64_t lastQueued() const;
    bool tableDoneUpTo(int k, std::uint64_t id) const;

    // Rows queued and not stored yet.
    int unstoredRows() const;
    // Whether rows of table k are queued or being written.
    bool hasUnstoredRows(int k) const;
    // Attempts that failed, or that left rows of a table refusing them.
    int failedAttempts() const;
    void setListener(QObject *context, EventStoreListener listener);
    // Runs `done` on the listener's thread once every state reported before
    // the call has been handed to the listener: it is posted through the
    // same queue, after them (a report being made meanwhile included).
    // Without a listener, or once the writer was abandoned, `done` runs on
    // the application's thread. What a test that checks what was told by a
    // point waits for.
    void whenReportsDelivered(std::function<void()> done) const;
    // `hook` runs on the writer's thread after every commit, with the
    // tables it changed, while the writer's lock is held: it must be short
    // and must not call the writer.
    void setCommitHook(EventCommitHook hook);

private:
    static std::vector<std::unique_ptr<writer::WriterThread>> &abandonedWriters();
    std::unique_ptr<writer::WriterThread> d;
};

} // namespace zelto

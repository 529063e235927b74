#pragma once

#include <QDateTime>
#include <QPointer>
#include <QSet>
#include <QString>
#include <array>
#include <atomic>
#include <bitset>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

class QObject;

namespace zelto {

class Database;
struct DatabaseOptions;
class OwnWriterLock;
namespace eventtables {
class TableAppenders;
}

// One event row on its way to table k, as the writer receives it.
struct PendingEventRow {
    int k = 0;
    QString tipo, local, host;
    quint16 porta = 0;
    QString serie, apelido;
    QDateTime at;
    // Rows of the table left out of the queue just ahead of this one:
    // its Sequencial goes up by as many.
    int skipped = 0;
};

// How the background writer works; the defaults are the program's.
struct EventWriterSettings {
    // How long one attempt waits for another connection's lock. The
    // writer retries anyway, so this only decides when the operator is
    // told that rows are waiting. The wait is made of short slices, so that
    // stopping the writer never waits out a whole one.
    int busyTimeoutMs = 5000;
    // Most entries stored in one transaction.
    int batchLimit = 200;
    // Pause after a failed attempt: the first, then doubled after every
    // further failure up to the longest.
    std::chrono::milliseconds firstPause{100};
    std::chrono::milliseconds longestPause{3000};
    // How long the exit waits for the entries still queued.
    std::chrono::milliseconds stopWait{10000};
    // How long a device deletion waits while the writer meets another
    // connection's lock before it is refused as busy: its window waits for
    // the answer.
    std::chrono::milliseconds removeWait{200};
    // Opens the writer's connection; by default Database::open with the
    // options given (their busy timeout is one slice of the wait above).
    // Runs on the writer's thread.
    std::function<void(Database &, const QString &file, const DatabaseOptions &)> open;
    // Runs on the writer's thread with every entry of a batch written and
    // the transaction still open, just before the commit; throwing there
    // fails the batch like a failed commit.
    std::function<void(int entries)> beforeCommit;
};

// A change in the state of the store, as the background writer sees it.
// Tables are given as bits, bit k - 1 for table k (EventCommit::bit).
struct EventStoreState {
    // Waiting: entries cannot be stored now (`cause`, in Portuguese, says
    // why): `pending` rows wait, and the clears of the tables in `clears`.
    // Sent once per cause until everything that waited is done.
    // GivenUp: rows of table `k` were given up, refused by their table
    // (`cause`, in a few words) while it accepted the rows after them;
    // `pending` says how many in this commit. Sent once per table and cause
    // while the writer runs: the writer cannot tell that such a refusal has
    // ended, as the rows it refuses may simply not come.
    // Stored: everything that waited is done; the fields below say what
    // became of it. A GivenUp that came with the end of the wait (`ended`)
    // says that too, instead of a Stored of its own.
    enum class Kind { Waiting, GivenUp, Stored };
    Kind kind = Kind::Waiting;
    QString cause;
    int pending = 0;
    std::uint32_t clears = 0;
    int k = 0;
    // The end of a wait: what became of the entries while it lasted.
    bool ended = false;
    int stored = 0;            // rows stored
    int unstored = 0;          // rows given up or let go by the queue's bound (for a GivenUp, those it does not tell)
    std::uint32_t cleared = 0; // tables cleared
    std::uint32_t removed = 0; // devices deleted with rows of theirs that waited
};
using EventStoreListener = std::function<void(const EventStoreState &)>;

// The event tables one commit changed: bit k - 1 stands for table k.
struct EventCommit {
    std::uint32_t tables = 0;  // rows appended (with their trim), cleared, or their device deleted
    std::uint32_t cleared = 0; // cleared, or their device deleted
    static std::uint32_t bit(int k) { return k >= 1 && k <= 32 ? 1u << (k - 1) : 0u; }
    bool changed(int k) const { return (tables & bit(k)) != 0; }
    bool wasCleared(int k) const { return (cleared & bit(k)) != 0; }
    EventCommit &operator|=(const EventCommit &other)
    {
        tables |= other.tables;
        cleared |= other.cleared;
        return *this;
    }
};
using EventCommitHook = std::function<void(const EventCommit &)>;

// What the background writer had to give up when it was stopped.
struct UnstoredEvents {
    int rows = 0;   // event rows
    int queued = 0; // of those, the rows still queued (the others left the queue unstored)
    int clears = 0; // clears of a table and device deletions
    bool any() const { return rows > 0 || clears > 0; }
    // What the operator and the log are told: "N eventos não puderam
    // ser gravados no banco de dados.", then the clears not done.
    QString text() const;
};

// The end of a device deletion: `error` is empty when it was done (or no
// device had that number), otherwise it says in Portuguese why nothing was
// deleted.
using DeviceRemoveDone = std::function<void(const QString &error)>;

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
// ROLLBACK) is written after the others are committed, in a transaction of
// its own shared with a few such tables at most, so that each such refusal
// costs only those entries written again; it stays so while its batches meet
// refusals. A row the
// table refuses while it accepts a row after it is given up, as writing that
// row alone would have been refused; rows it refuses with none accepted after
// them wait in the queue and are tried again after the table's own pause. A
// clear of the table behind them is still tried, and once done the rows it
// deletes anyway are moot. A lock, a read-only, full or failing disk, a file
// that cannot be opened or a failed commit fails the transaction it meets:
// nothing of it is stored, nor of the transactions of the batch after it
// (sqlite::failsOneTable says which results are which).
class EventWriter
{
public:
    // Event tables, one per device number.
    static constexpr int tableCount = 20;

    EventWriter(const QString &file, EventWriterSettings settings, QObject *listenerContext,
                EventStoreListener listener);
    ~EventWriter();
    EventWriter(const EventWriter &) = delete;
    EventWriter &operator=(const EventWriter &) = delete;

    // Ends the thread once its attempt in progress is over (cut short at its
    // next slice of lock wait); returns what never reached its table: the
    // entries left in the queue, and the rows that left the queue unstored
    // before (let go by its bound, given up as their table refused them, or
    // made moot by a clear that is still queued, not done).
    UnstoredEvents finish();

    const EventWriterSettings &settings() const { return m_settings; }
    // Whether the writer holds the database's write lock (one of its
    // transactions is open): what the program's other connections to the
    // file wait for (Database::waitForOwnWriter).
    std::shared_ptr<const OwnWriterLock> ownLock() const { return m_ownLock; }

    // Queues a row. The queue holds at most the last EventLog::maxRows rows
    // of each table: an older one leaves the queue unstored (and is counted
    // by finish()) and the next row of its table is numbered as if it had
    // been stored.
    void pushRow(PendingEventRow row);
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
    // `hook` runs on the writer's thread after every commit, with the
    // tables it changed, while the writer's lock is held: it must be short
    // and must not call the writer.
    void setCommitHook(EventCommitHook hook);

private:
    // Tables 1 … tableCount, and 0 for deletions of a device without one.
    static constexpr int groupCount = tableCount + 1;
    using Tables = std::bitset<groupCount>;
    using Clock = std::chrono::steady_clock;
    struct Entry {
        enum class Kind { Row, Clear, Remove };
        // What the attempt in progress did with the entry (writer's thread):
        // done, refused (a deletion), given up (a row its table refused
        // while it accepted a later one), waiting behind its table's
        // refusal, or not tried in this batch.
        enum class State { Done, Refused, GivenUp, Waiting, Untried };
        Kind kind = Kind::Row;
        std::uint64_t id = 0;
        PendingEventRow row; // Row: the row; Clear and Remove: row.k is the table
        QString numero;      // Remove
        QPointer<QObject> context;
        DeviceRemoveDone done;
        Clock::time_point queuedAt; // Remove
        // Clear: the rows of its table queued before it that it made moot
        // (they left the queue). Should it never be done, they never reached
        // the table, and the exit counts them.
        int mootRows = 0;
        State state = State::Untried;
        // Refused by its table in the attempt in progress, and why: an entry
        // whose refusal ended the whole transaction is not tried again when
        // the batch is written anew.
        bool refused = false;
        QString failure;
        int code = 0;
        // A row its table refused at its last try, waiting since (with the
        // failure above).
        bool refusedBefore = false;
        // In the attempt in progress: refused again beside the later rows of
        // its table accepted, in one transaction (it may be given up); or
        // refused in an earlier transaction and then accepted when tried once
        // more (tried again in order, and waits should it be refused again).
        bool proven = false;
        bool retried = false;
    };
    using Queue = std::list<Entry>;
    // The outcome of one attempt at a batch.
    struct Outcome {
        bool stored = false;
        QString failure;
        int code = 0;
        // Not stored, but transactions of the batch before the failure were
        // committed: their entries are done.
        bool partly = false;
    };
    // The first refusal of a table's entries in the batch being written.
    struct Refusal {
        bool any = false;
        QString failure;
        int code = 0;
    };
    // What the writer knows of one table (writer's lock): whether it refuses
    // its rows, and if so when they are tried next and the pause after that
    // try, doubled after every try it refuses, and the cause the operator
    // was told.
    struct TableState {
        bool refusing = false;
        Clock::time_point retryAt;
        std::chrono::milliseconds pause{0};
        QString cause;
        // A refusal of the table ended the whole transaction, and its last
        // batch met a refusal again: its entries are written in a
        // transaction of their own.
        bool endsTransaction = false;
    };
    // Thrown inside write() when a refusal ended the whole transaction: the
    // batch is written anew, the refused entry no longer tried.
    struct TransactionEnded {};

    Queue::iterator enqueue(Entry entry);
    int dropMoot(int k);
    void reindexDroppable();
    void keepLastRows(std::deque<Queue::iterator> &rows);
    std::uint64_t oldestUnfinished(int k = -1) const;
    bool settled(std::uint64_t target, bool untilFailing, int k) const;
    bool waitsForRetry(int t, Clock::time_point now) const;
    bool anyRefusing() const;
    void retryNow(int t);
    void tableRefused(int t, bool acceptedRows);
    bool hasWork() const;
    bool takeBatch();
    std::optional<Clock::time_point> nextRetry() const;
    void run();
    Outcome attempt(Database &database);
    void openConnection(Database &database);
    void write(Database &database);
    void writeTogether(Database &database);
    void writeOnTheirOwn(Database &database, Tables group);
    void writeApart(Database &database, eventtables::TableAppenders &tables, int t);
    bool proveGivenUp(Database &database, eventtables::TableAppenders &tables);
    bool isCommitted(const Entry &entry) const;
    bool anyCommitted() const;
    static bool apply(Database &database, eventtables::TableAppenders &tables, const Entry &entry, int carried = 0);
    void committed();
    std::optional<EventStoreState> recovered();
    void failed(const Outcome &outcome);
    EventStoreState waitingState(const QString &cause, int t) const;
    void logWaiting(const EventStoreState &state, int t, const QString &failure) const;
    void report(const EventStoreState &state);
    void logGivenUp(const Entry &entry);
    static void answerRemoval(const Entry &entry, const QString &error);
    template <typename Answer>
    bool answerRemovals(Queue &entries, Answer answer);
    bool refuseWaitingRemovals(const QString &failure, int code);
    EventCommit commitOf(const Queue &entries) const;

    const QString m_file;
    EventWriterSettings m_settings;
    const std::shared_ptr<OwnWriterLock> m_ownLock;
    mutable std::mutex m_mutex;
    std::condition_variable m_wake; // the writer's thread: entries queued, or stop
    std::condition_variable m_idle; // flush(): entries done, or an attempt failed
    // Entries waiting for a batch, oldest first.
    Queue m_queue;
    // The batch being written: out of the queue and untouched by the other
    // threads until its transaction ends.
    Queue m_writing;
    // Writer's thread only, for the batch being written: the tables whose
    // entries go apart, each in savepoints, and what each refused.
    Tables m_apart;
    std::array<Refusal, groupCount> m_refusals;
    // Writer's thread, for the transaction being written: the rows given up
    // in it on a refusal met in an earlier transaction (proveGivenUp).
    std::vector<Entry *> m_unproven;
    // Writer's thread, for the batch being written: the tables written each
    // in a transaction of its own after the others (their refusals end the
    // whole transaction), and which transactions of the batch are committed:
    // the one of the other tables, and those of these tables.
    Tables m_onTheirOwn;
    bool m_togetherCommitted = false;
    Tables m_ownCommitted;
    // Per table (0 for deletions of a device without one): whether it
    // refuses its rows and when it is tried next. A refusing table's
    // entries wait in the queue until then, the others' go on.
    std::array<TableState, groupCount> m_tables;
    // Per table, the queued rows that may still be dropped, oldest first:
    // those after the table's last clear or deletion, not being written.
    std::array<std::deque<Queue::iterator>, tableCount> m_droppableRows;
    // Rows queued or being written.
    int m_unstoredRows = 0;
    // Rows that left the queue without reaching their table: let go by the
    // queue's bound, or given up as their table refused them.
    int m_lostRows = 0;
    // "table: cause" of the rows given up, each logged once.
    QSet<QString> m_givenUpCauses;
    std::uint64_t m_lastId = 0;
    std::atomic<bool> m_stop{false};
    int m_failedAttempts = 0;
    // The last attempt failed, and why.
    bool m_lastAttemptFailed = false;
    QString m_lastFailure;
    int m_lastFailureCode = 0;
    // While rows wait after a failure: the causes already reported, and once
    // storing works again, the last entry queued by then, which must be done
    // before the operator is told the rows are stored.
    bool m_troubleReported = false;
    std::uint64_t m_recoveryLastId = 0;
    QSet<QString> m_reportedCauses;
    // A failure of a whole batch was told, and no commit came since.
    bool m_batchFailureTold = false;
    // While rows wait after a failure (m_troubleReported): what became of
    // the entries since, told when the wait ends.
    struct Spell {
        int stored = 0;
        int unstored = 0;
        std::uint32_t cleared = 0;
        std::uint32_t removed = 0;
    };
    Spell m_spell;
    // The tables' refusals (tableRefusalCause) whose given-up rows the
    // operator was told of: told once while the writer runs, and no longer
    // told as waiting either.
    QSet<QString> m_givenUpTold;
    QObject *m_listenerContext = nullptr;
    EventStoreListener m_listener;
    EventCommitHook m_commitHook;
    std::thread m_thread;
};

} // namespace zelto

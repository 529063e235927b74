#include "storage/eventwriter.h"

#include "core/queuedcall.h"
#include "storage/batchattempt.h"
#include "storage/database.h"
#include "storage/dberror.h"
#include "storage/letgotelling.h"
#include "storage/storetelling.h"
#include "storage/tablerefusals.h"
#include "storage/writerqueue.h"

#include <QCoreApplication>
#include <QObject>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace zelto {

using namespace writer;

namespace {

// The writer waits for another connection's lock in slices of this length,
// so that a stop request is seen within one slice.
constexpr int kLockSliceMs = 100;

// Once a backlog of at least this many entries has drained, the memory its
// entries took goes back to the system (malloc_trim): the allocator would
// otherwise keep it for reuse, and the program's resident size would stay
// at the largest backlog it ever had (up to the queue's bound, about 8 MB).
constexpr std::size_t kTrimAfterEntries = 2000;

static_assert(EventWriter::tableCount == writer::tableCount);

} // namespace

// The outcome of one attempt at a batch.
struct AttemptOutcome {
    bool stored = false;
    QString failure;
    int code = 0;
};

// The thread, the lock and what the pieces share under it: the queue, the
// tables' refusals and what the operator is told.
class EventWriter::Private
{
public:
    Private(const QString &file, EventWriterSettings settings, QObject *listenerContext, EventStoreListener listener);

    void run();
    // The thread's last step: finish(bound) sees it has ended.
    void threadEnded();
    bool settled(std::uint64_t target, bool untilFailing, int k) const;
    void retryNow(int t) { tables.retryNow(t); }
    bool failedSince() const { return lastAttemptFailed; }
    void rowsLetGo(int k, int rows);
    void answerAtOnce(const Entry &entry) const;

    const QString file;
    EventWriterSettings settings;
    const std::shared_ptr<OwnWriterLock> ownLock;
    mutable std::mutex mutex;
    std::condition_variable wake; // the writer's thread: entries queued, or stop
    std::condition_variable idle; // flush(): entries done, or an attempt failed
    WriterQueue queue;
    TableRefusals tables;
    StoreTelling telling;
    LetGoTelling letGoTelling;
    std::atomic<bool> stop{false};
    bool ended = false;     // the thread has ended
    bool abandoned = false; // left in its attempt by finish(bound): it tells and touches nothing more
    int failedAttempts = 0;
    // The last attempt failed, and why.
    bool lastAttemptFailed = false;
    QString lastFailure;
    int lastFailureCode = 0;
    QObject *listenerContext = nullptr;
    EventStoreListener listener;
    EventCommitHook commitHook;
    std::thread thread;

private:
    bool hasWork() const;
    bool takeBatch();
    AttemptOutcome attempt(Database &database);
    void openConnection(Database &database);
    void committed();
    void settleBatch(Tables &refusing, Tables &accepted, Tables &removed, Tables &refusedSome);
    void failed(const AttemptOutcome &outcome);
    void report(const EventStoreState &state) const;
    template <typename Answer>
    bool answerRemovals(Queue &entries, Answer answer);
    bool refuseWaitingRemovals(const QString &failure, int code);
    EventCommit commitOf(const Queue &entries) const;

    // Writer's thread: the attempt at the batch being written.
    std::optional<BatchAttempt> m_attempt;
};

QString UnstoredEvents::text() const
{
    QStringList parts;
    if (rows > 0)
        parts << (rows == 1 ? QStringLiteral("1 evento não pôde ser gravado no banco de dados.")
                            : QStringLiteral("%1 eventos não puderam ser gravados no banco de dados.").arg(rows));
    if (clears > 0)
        parts << (clears == 1 ? QStringLiteral("1 exclusão de registros de eventos não foi feita.")
                              : QStringLiteral("%1 exclusões de registros de eventos não foram feitas.").arg(clears));
    return parts.join(QLatin1Char(' '));
}

EventWriter::Private::Private(const QString &databaseFile, EventWriterSettings s, QObject *context,
                              EventStoreListener l)
    : file(databaseFile), settings(std::move(s)), ownLock(std::make_shared<OwnWriterLock>()),
      tables(settings.firstPause, settings.longestPause), listenerContext(context), listener(std::move(l))
{
    settings.batchLimit = std::max(1, settings.batchLimit);
}

EventWriter::EventWriter(const QString &file, EventWriterSettings settings, QObject *listenerContext,
                         EventStoreListener listener)
    : d(std::make_unique<Private>(file, std::move(settings), listenerContext, std::move(listener)))
{
    d->thread = std::thread([p = d.get()] {
        p->run();
        p->threadEnded();
    });
}

EventWriter::~EventWriter()
{
    finish();
}

const EventWriterSettings &EventWriter::settings() const
{
    return d->settings;
}

std::shared_ptr<const OwnWriterLock> EventWriter::ownLock() const
{
    return d->ownLock;
}

UnstoredEvents EventWriter::finish()
{
    if (!d)
        return {};
    {
        std::lock_guard lock(d->mutex);
        d->stop = true;
    }
    d->wake.notify_all();
    if (d->thread.joinable())
        d->thread.join();
    std::lock_guard lock(d->mutex);
    return d->queue.left();
}

UnstoredEvents EventWriter::finish(std::chrono::milliseconds bound)
{
    if (!d)
        return {};
    std::unique_lock lock(d->mutex);
    d->stop = true;
    d->wake.notify_all();
    if (d->idle.wait_for(lock, bound, [this] { return d->ended; })) {
        lock.unlock();
        return finish();
    }
    d->abandoned = true;
    // The entries of the attempt in progress count as never stored (its
    // rows are among the queue's unstored ones already).
    UnstoredEvents left = d->queue.left();
    for (const Entry &entry : d->queue.writing()) {
        left.clears += entry.isRow() ? 0 : 1;
        left.rows += entry.mootRows;
    }
    lock.unlock();
    d->thread.detach();
    abandonedWriters().push_back(std::move(d));
    return left;
}

// Kept for their threads until the process ends (never freed, as a thread
// may still use its writer). Touched by finish(bound) and
// abandonedStillRunning() only, on the thread that owns the writers.
std::vector<std::unique_ptr<EventWriter::Private>> &EventWriter::abandonedWriters()
{
    static auto *writers = new std::vector<std::unique_ptr<Private>>;
    return *writers;
}

int EventWriter::abandonedStillRunning()
{
    int running = 0;
    for (const std::unique_ptr<Private> &writer : abandonedWriters()) {
        std::lock_guard lock(writer->mutex);
        running += writer->ended ? 0 : 1;
    }
    return running;
}

bool EventWriter::askToFinish()
{
    if (!d)
        return true;
    std::lock_guard lock(d->mutex);
    d->stop = true;
    d->wake.notify_all();
    return d->ended;
}

void EventWriter::Private::threadEnded()
{
    {
        std::lock_guard lock(mutex);
        ended = true;
    }
    idle.notify_all();
}

void EventWriter::pushRow(PendingEventRow row)
{
    {
        std::lock_guard lock(d->mutex);
        Entry entry;
        entry.row = std::move(row);
        const int k = entry.table();
        d->rowsLetGo(k, d->queue.pushRow(std::move(entry)));
    }
    d->wake.notify_all();
}

// Rows of table k the queue's bound let go as a row was queued (lock
// held): while a wait is told its end counts them; otherwise storing works
// but does not keep up, which the operator is told at once.
void EventWriter::Private::rowsLetGo(int k, int rows)
{
    telling.rowsLetGo(rows);
    if (rows == 0 || telling.waitTold())
        return;
    if (const std::optional<EventStoreState> state = letGoTelling.letGo(k, rows))
        report(*state);
}

void EventWriter::pushClear(int k)
{
    {
        std::lock_guard lock(d->mutex);
        Entry entry;
        entry.kind = Entry::Kind::Clear;
        entry.row.k = k;
        d->queue.pushClear(std::move(entry));
        // A table that refuses its rows is tried again at once: the clear
        // may well be done, and its viewer waits for it.
        d->retryNow(k);
    }
    d->wake.notify_all();
}

void EventWriter::pushRemove(const QString &numero, int k, QObject *context, DeviceRemoveDone done)
{
    {
        std::lock_guard lock(d->mutex);
        Entry entry;
        entry.kind = Entry::Kind::Remove;
        entry.row.k = k;
        entry.numero = numero;
        entry.context = context;
        entry.done = std::move(done);
        entry.queuedAt = Clock::now();
        // While nothing can be stored (a failed attempt's retry is due) the
        // deletion is refused at once rather than left waiting with the
        // window.
        if (d->failedSince()) {
            d->answerAtOnce(entry);
            return;
        }
        d->queue.pushRemove(std::move(entry));
        // Its window waits: a table that refuses its rows is tried again at
        // once.
        d->retryNow(k);
    }
    d->wake.notify_all();
}

bool EventWriter::flush(std::chrono::milliseconds bound, bool untilFailing)
{
    return flushTable(-1, bound, untilFailing);
}

// (k -1: every table)
bool EventWriter::flushTable(int k, std::chrono::milliseconds bound, bool untilFailing)
{
    std::unique_lock lock(d->mutex);
    const std::uint64_t target = d->queue.lastId();
    d->idle.wait_for(lock, bound, [&] { return d->settled(target, untilFailing, k); });
    return d->queue.oldestUnfinished(k) > target;
}

bool EventWriter::tableSettled(int k) const
{
    std::lock_guard lock(d->mutex);
    return d->settled(d->queue.lastId(), true, k);
}

std::uint64_t EventWriter::lastQueued() const
{
    std::lock_guard lock(d->mutex);
    return d->queue.lastId();
}

bool EventWriter::tableDoneUpTo(int k, std::uint64_t id) const
{
    std::lock_guard lock(d->mutex);
    return d->queue.oldestUnfinished(k) > id;
}

int EventWriter::unstoredRows() const
{
    std::lock_guard lock(d->mutex);
    return d->queue.unstoredRows();
}

bool EventWriter::hasUnstoredRows(int k) const
{
    std::lock_guard lock(d->mutex);
    return d->queue.hasUnstoredRows(k);
}

int EventWriter::failedAttempts() const
{
    std::lock_guard lock(d->mutex);
    return d->failedAttempts;
}

void EventWriter::setListener(QObject *context, EventStoreListener listener)
{
    std::lock_guard lock(d->mutex);
    d->listenerContext = context;
    d->listener = std::move(listener);
}

void EventWriter::setCommitHook(EventCommitHook hook)
{
    std::lock_guard lock(d->mutex);
    d->commitHook = std::move(hook);
}

// Whether every entry up to `target` (of table k, or of every table when k
// is -1) is done or, with `untilFailing`, refused for now: the last attempt
// failed and its retry is due, or only entries of tables that refuse their
// rows are left and their next try is not due yet (lock held).
bool EventWriter::Private::settled(std::uint64_t target, bool untilFailing, int k) const
{
    if (queue.oldestUnfinished(k) > target)
        return true;
    if (!untilFailing)
        return false;
    if (lastAttemptFailed)
        return true;
    const auto now = Clock::now();
    for (const Queue *entries : {&queue.writing(), &queue.waiting()})
        for (const Entry &entry : *entries) {
            if (entry.id > target)
                break;
            if ((k < 0 || entry.table() == k) && !tables.waitsForRetry(entry.table(), now))
                return false;
        }
    return true;
}

// Whether the queue holds an entry to write now (lock held).
bool EventWriter::Private::hasWork() const
{
    const auto now = Clock::now();
    return std::any_of(queue.waiting().begin(), queue.waiting().end(),
                       [&](const Entry &entry) { return !tables.waitsForRetry(entry.table(), now); });
}

// Takes the next batch out of the queue and sets up its attempt (lock
// held). Tables whose refusals ended the transaction in their last batch
// are written on their own from the start, and those that refused an entry
// in their last batch apart, each entry in a savepoint.
bool EventWriter::Private::takeBatch()
{
    const Tables apart = tables.dueNow(Clock::now());
    if (!queue.takeBatch(tables, apart, settings.batchLimit))
        return false;
    Tables onTheirOwn;
    for (const Entry &entry : queue.writing())
        if (tables.endsTransaction(entry.table()))
            onTheirOwn.set(at(entry.table()));
    m_attempt.emplace(queue.writing(), settings, apart | tables.refusedInLastBatch(), onTheirOwn);
    return true;
}

// One short loop: take a batch, attempt it, settle it (which tells).
void EventWriter::Private::run()
{
    Database database;
    database.announceTransactionsTo(ownLock);
    std::chrono::milliseconds pause = settings.firstPause;
    std::size_t backlog = 0; // the most entries queued since the queue was last empty
    std::unique_lock lock(mutex);
    for (;;) {
        const auto ready = [this] { return stop.load() || hasWork(); };
        if (const auto retry = tables.nextRetry(queue.waiting()))
            wake.wait_until(lock, *retry, ready);
        else
            wake.wait(lock, ready);
        if (stop)
            break;
        backlog = std::max(backlog, queue.size());
        if (!takeBatch())
            continue;
        lock.unlock();

        const AttemptOutcome outcome = attempt(database);
        if (!outcome.stored && !StorageError::isBusyCode(outcome.code))
            database.close(); // opened afresh for the next attempt

        lock.lock();
        if (abandoned)
            return;
        if (outcome.stored) {
            committed();
            pause = settings.firstPause;
            if (queue.empty()) {
                if (std::exchange(backlog, 0) >= kTrimAfterEntries) {
                    lock.unlock();
                    malloc_trim(0);
                    lock.lock();
                }
            }
            continue;
        }
        failed(outcome);
        // The pause holds back only the entries due a retry: with nothing
        // left to retry (a lone deletion failed), an entry queued now is
        // taken at once, as its window waits for the answer.
        wake.wait_for(lock, pause, [this] { return stop.load() || (!lastAttemptFailed && hasWork()); });
        pause = std::min(pause * 2, std::max(settings.longestPause, settings.firstPause));
    }
}

// Tries the batch, waiting for another connection's lock in slices up to
// the busy timeout unless the writer is being stopped.
AttemptOutcome EventWriter::Private::attempt(Database &database)
{
    const auto start = Clock::now();
    const auto budget = std::chrono::milliseconds(settings.busyTimeoutMs);
    for (;;) {
        const auto tried = Clock::now();
        AttemptOutcome outcome;
        try {
            if (!database.isOpen())
                openConnection(database);
            m_attempt->write(database);
            outcome.stored = true;
        } catch (const StorageError &error) {
            outcome.failure = error.message();
            outcome.code = error.code();
        } catch (const std::exception &error) {
            outcome.failure = QString::fromUtf8(error.what());
        }
        if (outcome.stored || !StorageError::isBusyCode(outcome.code) || stop || Clock::now() - start >= budget)
            return outcome;
        if (refuseWaitingRemovals(outcome.failure, outcome.code))
            return AttemptOutcome{true, QString(), 0}; // nothing of the batch is left to store
        // A lock answered at once (not waited for): the slice passes
        // before the next try.
        const auto slice = std::chrono::milliseconds(std::min(kLockSliceMs, settings.busyTimeoutMs));
        const auto spent = Clock::now() - tried;
        if (spent < slice)
            std::this_thread::sleep_for(slice - spent);
    }
}

void EventWriter::Private::openConnection(Database &database)
{
    DatabaseOptions options;
    options.busyTimeoutMs = std::min(kLockSliceMs, settings.busyTimeoutMs);
    // A database is all the writer needs: a table another program dropped
    // refuses its own rows, and the other tables' go on.
    options.check = DatabaseOptions::Check::Database;
    if (settings.open)
        settings.open(database, file, options);
    else
        database.open(file, options);
}

// After a commit (lock held): the batch is settled, its deletions
// answered and what is left goes back to the queue in its places; a table
// that refused rows is tried again after its pause; one whose row was
// stored, or whose device was deleted, no longer refuses; one whose waiting
// rows a clear made moot still does until a row of it is stored. Then the
// operator is told (StoreTelling).
void EventWriter::Private::committed()
{
    if (const EventCommit commit = commitOf(queue.writing()); commitHook && commit.tables != 0)
        commitHook(commit);
    // (A batch whose deletions were all refused while it waited for a lock
    // ends here empty.)
    const std::uint64_t lastWritten = queue.writing().empty() ? 0 : queue.writing().back().id;
    Tables refusing, accepted, removed, refusedSome;
    settleBatch(refusing, accepted, removed, refusedSome);
    answerRemovals(queue.writing(), [](const Entry &entry) -> std::optional<QString> {
        if (entry.state == Entry::State::Done)
            return QString();
        if (entry.state == Entry::State::Refused)
            return databaseErrorText(StorageError(entry.failure, entry.code));
        return std::nullopt;
    });
    telling.rowsLetGo(queue.returnBatch());
    std::array<Refusal, groupCount> refused{};
    for (int t = 0; t < groupCount; ++t) {
        if (refusing.test(at(t)))
            tables.refused(t, accepted.test(at(t)));
        else if (accepted.test(at(t)) || removed.test(at(t)))
            tables.accepts(t);
        // A table whose refusals end the transaction stays probed while its
        // batches meet refusals.
        if (m_attempt->onTheirOwn().test(at(t)))
            tables.setEndsTransaction(t, !removed.test(at(t)) && refusedSome.test(at(t)));
        tables.setRefusedInLastBatch(t, !removed.test(at(t)) && refusedSome.test(at(t)));
        if (refusing.test(at(t)) && !accepted.test(at(t)))
            refused[at(t)] = m_attempt->refusal(t);
        if (refusing.test(at(t)))
            telling.tableRefused(t);
        else if (accepted.test(at(t)) || removed.test(at(t)))
            telling.tableAccepted(t, removed.test(at(t)));
    }
    lastAttemptFailed = false;
    if (refusing.any()) {
        ++failedAttempts;
        // A clear or deletion queued while the table was found refusing is
        // tried at once, as one queued afterwards would be.
        for (const Entry &entry : queue.waiting())
            if (entry.id > lastWritten && !entry.isRow() && refusing.test(at(entry.table())))
                retryNow(entry.table());
    }
    for (const EventStoreState &state : telling.afterCommit(refused, refusing.any(), tables, queue))
        report(state);
    if (const std::optional<EventStoreState> letGo = letGoTelling.afterCommit())
        report(*letGo);
    idle.notify_all();
}

// What became of each entry of the committed batch: the entries done leave
// (deletions stay to be answered), rows given up leave and are counted, and
// the entries that wait stay (lock held). Fills in the tables that refused
// rows, accepted rows, had their device deleted, and refused an entry in
// the attempt.
void EventWriter::Private::settleBatch(Tables &refusing, Tables &accepted, Tables &removed, Tables &refusedSome)
{
    Queue &batch = queue.writing();
    // Per table, the last clear or deletion done: the rows of the table
    // before it in the batch are deleted with it, not stored.
    std::array<std::uint64_t, groupCount> wipedUpTo{};
    for (const Entry &entry : batch)
        if (entry.state == Entry::State::Done && !entry.isRow())
            wipedUpTo[at(entry.table())] = entry.id;
    Tables mooted;
    for (auto it = batch.begin(); it != batch.end();) {
        const std::size_t t = at(it->table());
        bool leaves = false;
        if (it->refused)
            refusedSome.set(t);
        switch (it->state) {
        case Entry::State::Done:
            if (it->isRow()) {
                queue.rowStored();
                accepted.set(t);
                if (it->id < wipedUpTo[t])
                    mooted.set(t);
                else
                    telling.rowStored();
            } else if (it->kind == Entry::Kind::Remove) {
                removed.set(t);
            } else {
                telling.tableCleared(it->table());
            }
            leaves = it->kind != Entry::Kind::Remove; // answered by the caller
            break;
        case Entry::State::GivenUp:
            queue.rowGivenUp();
            telling.rowGivenUp(*it);
            leaves = true;
            break;
        case Entry::State::Waiting:
            refusing.set(t);
            if (it->refused)
                it->refusedBefore = true;
            break;
        case Entry::State::Refused:
        case Entry::State::Untried:
            break;
        }
        it = leaves ? batch.erase(it) : std::next(it);
    }
    // A device deleted while rows of it waited (its table refused them, or
    // they were in this batch before the deletion).
    for (int t = 1; t < groupCount; ++t)
        if (removed.test(at(t)) && (tables.refusing(t) || mooted.test(at(t))))
            telling.deviceRemovedWithRows(t);
}

// After a failed attempt (lock held): the batch goes back to its place
// in the queue, every deletion in it or still queued is refused (its
// window waits for nothing), and the operator is told once per cause while
// rows wait. Deletions queued later are refused at once while the retry of
// what is left is due; with nothing left to retry, they are tried.
void EventWriter::Private::failed(const AttemptOutcome &outcome)
{
    ++failedAttempts;
    queue.mergeBatch();
    // The operator's text is worked out (and the failure logged) only when a
    // deletion is answered with it, not at every failed attempt.
    std::optional<QString> answer;
    answerRemovals(queue.waiting(), [&](const Entry &) {
        if (!answer)
            answer = databaseErrorText(StorageError(outcome.failure, outcome.code));
        return answer;
    });
    lastAttemptFailed = !queue.waiting().empty();
    lastFailure = outcome.failure;
    lastFailureCode = outcome.code;
    telling.rowsLetGo(queue.reindex());
    idle.notify_all();
    if (const std::optional<EventStoreState> waiting = telling.afterFailure(outcome.failure, outcome.code, queue))
        report(*waiting);
}

// Hands a state change to the listener's thread (lock held).
void EventWriter::Private::report(const EventStoreState &state) const
{
    if (!listenerContext || !listener)
        return;
    postTo(listenerContext, [listener = listener, state] { listener(state); });
}

namespace {

// Hands the end of a deletion to its window's thread; nothing happens
// when the window has gone by then.
void answerRemoval(const Entry &entry, const QString &error)
{
    if (!entry.done || !QCoreApplication::instance())
        return;
    postTo(QCoreApplication::instance(), [context = entry.context, done = entry.done, error] {
        if (context)
            done(error);
    });
}

} // namespace

// A deletion queued while nothing can be stored: refused at once with the
// last attempt's failure (lock held).
void EventWriter::Private::answerAtOnce(const Entry &entry) const
{
    answerRemoval(entry, databaseErrorText(StorageError(lastFailure, lastFailureCode)));
}

// The one place where queued deletions are answered: every deletion of
// `entries` for which `answer` gives a text (empty: done) is answered with
// it and leaves; true when one did (lock held). Every deletion is answered
// exactly once: here, or at once by pushRemove.
template <typename Answer>
bool EventWriter::Private::answerRemovals(Queue &entries, Answer answer)
{
    bool any = false;
    for (auto it = entries.begin(); it != entries.end();) {
        std::optional<QString> error;
        if (it->kind == Entry::Kind::Remove)
            error = answer(*it);
        if (!error) {
            ++it;
            continue;
        }
        answerRemoval(*it, *error);
        it = entries.erase(it);
        any = true;
    }
    return any;
}

// Between two tries at a batch that meets another connection's lock (no
// transaction open): a device deletion that has waited removeWait, in the
// batch or queued after it, is refused as busy and
// leaves the queue, so that its window is not kept waiting for the lock. The
// rows around it stay. True when that left nothing of the batch to store.
bool EventWriter::Private::refuseWaitingRemovals(const QString &failure, int code)
{
    const auto now = Clock::now();
    std::lock_guard lock(mutex);
    if (abandoned)
        return false;
    // Worked out (and the failure logged) only for a deletion refused here,
    // not at every slice of the lock wait.
    std::optional<QString> busy;
    const auto waited = [&](const Entry &entry) -> std::optional<QString> {
        if (now - entry.queuedAt < settings.removeWait)
            return std::nullopt;
        if (!busy)
            busy = databaseErrorText(StorageError(failure, code));
        return busy;
    };
    // (Both lists, whatever the first gives.)
    const bool inBatch = answerRemovals(queue.writing(), waited);
    if (!(answerRemovals(queue.waiting(), waited) || inBatch))
        return false;
    // Rows queued before a refused deletion may be dropped again.
    telling.rowsLetGo(queue.reindex());
    idle.notify_all();
    return queue.writing().empty();
}

// The tables the entries done change (lock held).
EventCommit EventWriter::Private::commitOf(const Queue &entries) const
{
    EventCommit commit;
    for (const Entry &entry : entries) {
        if (entry.state != Entry::State::Done)
            continue;
        const std::uint32_t bit = EventCommit::bit(entry.table());
        commit.tables |= bit;
        if (!entry.isRow())
            commit.cleared |= bit;
    }
    return commit;
}

} // namespace zelto

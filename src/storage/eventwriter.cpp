#include "storage/eventwriter.h"

#include "storage/database.h"
#include "storage/dberror.h"
#include "storage/devicerow.h"
#include "storage/eventlog.h"
#include "storage/eventtables.h"
#include "storage/sqlitecode.h"
#include "storage/sqlutil.h"

#include <QCoreApplication>
#include <QDebug>
#include <QMetaObject>
#include <QObject>
#include <QStringList>

#include <malloc.h>

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

namespace zelto {

namespace {

// The writer waits for another connection's lock in slices of this length,
// so that a stop request is seen within one slice.
constexpr int kLockSliceMs = 100;

// Once a backlog of at least this many entries has drained, the memory its
// entries took goes back to the system (malloc_trim): the allocator would
// otherwise keep it for reuse, and the program's resident size would stay
// at the largest backlog it ever had (up to the queue's bound, about 8 MB).
constexpr std::size_t kTrimAfterEntries = 2000;

// Tables whose refusals end the whole transaction are written a few to a
// transaction, up to about this many entries: such a refusal has at most
// these written again, and a batch of them costs a commit (a disk sync) for
// every so many entries.
constexpr int kOnTheirOwnEntries = 32;

// Whether only the table written to refused the statement.
bool refusedByTable(const StorageError &error)
{
    return sqlite::failsOneTable(error.code());
}

// What the operator is told when table k refuses its rows.
QString tableRefusalCause(int k, const StorageError &error)
{
    return QStringLiteral("o registro de eventos do dispositivo %1 não pode ser gravado: %2; os eventos dos outros "
                          "dispositivos continuam sendo gravados")
        .arg(EventLog::numeroOf(k), databaseFailureCause(error));
}

void execute(Database &database, const QString &statement)
{
    QSqlQuery query = sql::prepare(database, statement);
    sql::exec(query);
}

} // namespace

using eventtables::deleteRows;
using eventtables::TableAppenders;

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

EventWriter::EventWriter(const QString &file, EventWriterSettings settings, QObject *listenerContext,
                         EventStoreListener listener)
    : m_file(file)
    , m_settings(std::move(settings))
    , m_ownLock(std::make_shared<OwnWriterLock>())
    , m_listenerContext(listenerContext)
    , m_listener(std::move(listener))
{
    m_settings.batchLimit = std::max(1, m_settings.batchLimit);
    m_thread = std::thread([this] { run(); });
}

EventWriter::~EventWriter()
{
    finish();
}

// Ends the thread once its attempt in progress is over (cut short at its
// next slice of lock wait); returns what is left in the queue, with the rows
// made moot by a clear that is still queued: not done, it left them unstored.
UnstoredEvents EventWriter::finish()
{
    {
        std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable())
        m_thread.join();
    std::lock_guard lock(m_mutex);
    UnstoredEvents left;
    left.rows = m_unstoredRows + m_lostRows;
    for (const Entry &entry : m_queue) {
        left.clears += entry.kind != Entry::Kind::Row ? 1 : 0;
        left.rows += entry.mootRows;
    }
    return left;
}

void EventWriter::pushRow(PendingEventRow row)
{
    {
        std::lock_guard lock(m_mutex);
        Entry entry;
        entry.row = std::move(row);
        const int k = entry.row.k;
        const Queue::iterator at = enqueue(std::move(entry));
        auto &rows = m_droppableRows[static_cast<std::size_t>(k - 1)];
        rows.push_back(at);
        ++m_unstoredRows;
        keepLastRows(rows);
    }
    m_wake.notify_all();
}

void EventWriter::pushClear(int k)
{
    {
        std::lock_guard lock(m_mutex);
        // The rows of the table queued before the clear would be deleted
        // by it: they go now (those being written go with their batch).
        Entry entry;
        entry.kind = Entry::Kind::Clear;
        entry.row.k = k;
        entry.mootRows = dropMoot(k);
        enqueue(std::move(entry));
        // A table that refuses its rows is tried again at once: the clear
        // may well be done, and its viewer waits for it.
        retryNow(k);
    }
    m_wake.notify_all();
}

void EventWriter::pushRemove(const QString &numero, int k, QObject *context, DeviceRemoveDone done)
{
    {
        std::lock_guard lock(m_mutex);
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
        if (m_lastAttemptFailed) {
            answerRemoval(entry, databaseErrorText(StorageError(m_lastFailure, m_lastFailureCode)));
            return;
        }
        enqueue(std::move(entry));
        // Rows queued before the deletion stay: should it fail, they are
        // still to be stored. Rows after it start the table afresh.
        if (k > 0)
            m_droppableRows[static_cast<std::size_t>(k - 1)].clear();
        // Its window waits: a table that refuses its rows is tried again at
        // once.
        retryNow(k);
    }
    m_wake.notify_all();
}

bool EventWriter::flush(std::chrono::milliseconds bound, bool untilFailing)
{
    return flushTable(-1, bound, untilFailing);
}

// (k -1: every table)
bool EventWriter::flushTable(int k, std::chrono::milliseconds bound, bool untilFailing)
{
    std::unique_lock lock(m_mutex);
    const std::uint64_t target = m_lastId;
    m_idle.wait_for(lock, bound, [&] { return settled(target, untilFailing, k); });
    return oldestUnfinished(k) > target;
}

bool EventWriter::tableSettled(int k) const
{
    std::lock_guard lock(m_mutex);
    return settled(m_lastId, true, k);
}

std::uint64_t EventWriter::lastQueued() const
{
    std::lock_guard lock(m_mutex);
    return m_lastId;
}

bool EventWriter::tableDoneUpTo(int k, std::uint64_t id) const
{
    std::lock_guard lock(m_mutex);
    return oldestUnfinished(k) > id;
}

int EventWriter::unstoredRows() const
{
    std::lock_guard lock(m_mutex);
    return m_unstoredRows;
}

bool EventWriter::hasUnstoredRows(int k) const
{
    std::lock_guard lock(m_mutex);
    for (const Queue *entries : {&m_writing, &m_queue})
        for (const Entry &entry : *entries)
            if (entry.kind == Entry::Kind::Row && entry.row.k == k)
                return true;
    return false;
}

int EventWriter::failedAttempts() const
{
    std::lock_guard lock(m_mutex);
    return m_failedAttempts;
}

void EventWriter::setListener(QObject *context, EventStoreListener listener)
{
    std::lock_guard lock(m_mutex);
    m_listenerContext = context;
    m_listener = std::move(listener);
}

void EventWriter::setCommitHook(EventCommitHook hook)
{
    std::lock_guard lock(m_mutex);
    m_commitHook = std::move(hook);
}

// (mutex held)
EventWriter::Queue::iterator EventWriter::enqueue(Entry entry)
{
    entry.id = ++m_lastId;
    m_queue.push_back(std::move(entry));
    return std::prev(m_queue.end());
}

// Drops the queued rows of table k that a clear queued now makes moot;
// returns how many, which the clear keeps (mutex held).
int EventWriter::dropMoot(int k)
{
    auto &rows = m_droppableRows[static_cast<std::size_t>(k - 1)];
    const int dropped = static_cast<int>(rows.size());
    for (const Queue::iterator &row : rows)
        m_queue.erase(row);
    m_unstoredRows -= dropped;
    rows.clear();
    return dropped;
}

// The rows each table may still drop, after a failed batch went back to
// the front of the queue (mutex held).
void EventWriter::reindexDroppable()
{
    for (auto &rows : m_droppableRows)
        rows.clear();
    for (auto it = m_queue.begin(); it != m_queue.end(); ++it) {
        const std::size_t t = static_cast<std::size_t>(it->row.k - 1);
        switch (it->kind) {
        case Entry::Kind::Row:
            m_droppableRows[t].push_back(it);
            break;
        case Entry::Kind::Clear:
            it->mootRows += dropMoot(it->row.k);
            break;
        case Entry::Kind::Remove:
            if (it->row.k > 0)
                m_droppableRows[t].clear();
            break;
        }
    }
    for (auto &rows : m_droppableRows)
        keepLastRows(rows);
}

// The table keeps its last maxRows rows: an older queued row would be
// trimmed as soon as it was stored. It goes now, and the next row of the
// table takes its number; the exit counts it as not stored (mutex held).
void EventWriter::keepLastRows(std::deque<Queue::iterator> &rows)
{
    while (rows.size() > static_cast<std::size_t>(EventLog::maxRows)) {
        const Queue::iterator oldest = rows.front();
        rows.pop_front();
        rows.front()->row.skipped += oldest->row.skipped + 1;
        m_queue.erase(oldest);
        --m_unstoredRows;
        ++m_lostRows;
        if (m_troubleReported)
            ++m_spell.unstored;
    }
}

// The id of the oldest entry not done yet, of table k or of any table when
// k is -1 (mutex held).
std::uint64_t EventWriter::oldestUnfinished(int k) const
{
    // Each list is in queue order, but a refusing table's entries may wait
    // in the queue while later ones are written: the older of both firsts.
    std::uint64_t oldest = m_lastId + 1;
    for (const Queue *entries : {&m_writing, &m_queue})
        for (const Entry &entry : *entries)
            if (k < 0 || entry.row.k == k) {
                oldest = std::min(oldest, entry.id);
                break;
            }
    return oldest;
}

// Whether every entry up to `target` (of table k, or of every table when k
// is -1) is done or, with `untilFailing`, refused for now: the last attempt
// failed and its retry is due, or only entries of tables that refuse their
// rows are left and their next try is not due yet (mutex held).
bool EventWriter::settled(std::uint64_t target, bool untilFailing, int k) const
{
    if (oldestUnfinished(k) > target)
        return true;
    if (!untilFailing)
        return false;
    if (m_lastAttemptFailed)
        return true;
    const auto now = Clock::now();
    for (const Queue *entries : {&m_writing, &m_queue})
        for (const Entry &entry : *entries) {
            if (entry.id > target)
                break;
            if ((k < 0 || entry.row.k == k) && !waitsForRetry(entry.row.k, now))
                return false;
        }
    return true;
}

// Whether table t refuses its rows and its next try is not due yet: its
// entries stay in the queue (mutex held).
bool EventWriter::waitsForRetry(int t, Clock::time_point now) const
{
    const TableState &table = m_tables[static_cast<std::size_t>(t)];
    return table.refusing && now < table.retryAt;
}

bool EventWriter::anyRefusing() const
{
    return std::any_of(m_tables.begin(), m_tables.end(), [](const TableState &table) { return table.refusing; });
}

// A clear or deletion of table t waits with its window: the table is tried
// again at once (mutex held).
void EventWriter::retryNow(int t)
{
    m_tables[static_cast<std::size_t>(t)].retryAt = Clock::now();
}

// Table t refused rows of the batch just committed: they are tried again
// after its pause, which doubles after every try with no row of the table
// accepted and starts again from the first after one with (mutex held).
void EventWriter::tableRefused(int t, bool acceptedRows)
{
    TableState &table = m_tables[static_cast<std::size_t>(t)];
    if (!table.refusing || acceptedRows)
        table.pause = m_settings.firstPause;
    table.refusing = true;
    table.retryAt = Clock::now() + table.pause;
    table.pause = std::min(table.pause * 2, std::max(m_settings.longestPause, m_settings.firstPause));
}

// Whether the queue holds an entry to write now (mutex held).
bool EventWriter::hasWork() const
{
    const auto now = Clock::now();
    return std::any_of(m_queue.begin(), m_queue.end(),
                       [&](const Entry &entry) { return !waitsForRetry(entry.row.k, now); });
}

// Moves the next batch from the queue into m_writing: the oldest entries
// up to the batch limit, passing over those of the tables that refuse their
// rows until their next try is due, and then taking every entry of theirs,
// so that a clear or deletion behind their waiting rows is reached
// (writeApart tries at most a batch of rows of each). The batch leaves the queue
// while it is written: rows are only ever dropped from the queue (mutex
// held).
bool EventWriter::takeBatch()
{
    const auto now = Clock::now();
    m_apart.reset();
    for (int t = 0; t < groupCount; ++t)
        if (m_tables[static_cast<std::size_t>(t)].refusing && !waitsForRetry(t, now))
            m_apart.set(static_cast<std::size_t>(t));
    int n = 0;
    for (auto it = m_queue.begin(); it != m_queue.end();) {
        const auto t = static_cast<std::size_t>(it->row.k);
        if (m_tables[t].refusing) {
            if (!m_apart.test(t)) {
                ++it;
                continue;
            }
        } else if (n < m_settings.batchLimit) {
            ++n;
        } else if (m_apart.any()) {
            ++it;
            continue;
        } else {
            break;
        }
        if (it->kind == Entry::Kind::Row) {
            auto &rows = m_droppableRows[static_cast<std::size_t>(it->row.k - 1)];
            if (!rows.empty() && rows.front() == it)
                rows.pop_front();
        }
        m_writing.splice(m_writing.end(), m_queue, it++);
    }
    // Tables whose refusals ended the transaction in their last batch are
    // written on their own from the start.
    m_onTheirOwn.reset();
    m_togetherCommitted = false;
    m_ownCommitted.reset();
    for (const Entry &entry : m_writing)
        if (m_tables[static_cast<std::size_t>(entry.row.k)].endsTransaction)
            m_onTheirOwn.set(static_cast<std::size_t>(entry.row.k));
    return !m_writing.empty();
}

// When the writer is next due to try a refusing table's queued entries
// (mutex held): the earliest next try of those tables, none when nothing
// of theirs is queued.
std::optional<EventWriter::Clock::time_point> EventWriter::nextRetry() const
{
    std::optional<Clock::time_point> next;
    for (const Entry &entry : m_queue) {
        const TableState &table = m_tables[static_cast<std::size_t>(entry.row.k)];
        if (table.refusing && (!next || table.retryAt < *next))
            next = table.retryAt;
    }
    return next;
}

void EventWriter::run()
{
    Database database;
    database.announceTransactionsTo(m_ownLock);
    std::chrono::milliseconds pause = m_settings.firstPause;
    std::size_t backlog = 0; // the most entries queued since the queue was last empty
    std::unique_lock lock(m_mutex);
    for (;;) {
        const auto ready = [this] { return m_stop.load() || hasWork(); };
        if (const auto retry = nextRetry())
            m_wake.wait_until(lock, *retry, ready);
        else
            m_wake.wait(lock, ready);
        if (m_stop)
            break;
        backlog = std::max(backlog, m_queue.size() + m_writing.size());
        if (!takeBatch())
            continue;
        lock.unlock();

        const Outcome outcome = attempt(database);
        if (!outcome.stored && !StorageError::isBusyCode(outcome.code))
            database.close(); // opened afresh for the next attempt

        lock.lock();
        if (outcome.stored) {
            committed();
            pause = m_settings.firstPause;
            if (m_queue.empty() && m_writing.empty()) {
                if (backlog >= kTrimAfterEntries) {
                    lock.unlock();
                    malloc_trim(0);
                    lock.lock();
                }
                backlog = 0;
            }
            continue;
        }
        // What was committed before the failure is done; the rest goes back
        // to the queue as after any failure.
        if (outcome.partly)
            committed();
        failed(outcome);
        // The pause holds back only the entries due a retry: with nothing
        // left to retry (a lone deletion failed), an entry queued now is
        // taken at once, as its window waits for the answer.
        m_wake.wait_for(lock, pause, [this] { return m_stop.load() || (!m_lastAttemptFailed && hasWork()); });
        pause = std::min(pause * 2, std::max(m_settings.longestPause, m_settings.firstPause));
    }
}

// Tries the batch, waiting for another connection's lock in slices up to
// the busy timeout unless the writer is being stopped.
EventWriter::Outcome EventWriter::attempt(Database &database)
{
    const auto start = Clock::now();
    const auto budget = std::chrono::milliseconds(m_settings.busyTimeoutMs);
    for (;;) {
        const auto tried = Clock::now();
        Outcome outcome;
        try {
            if (!database.isOpen())
                openConnection(database);
            write(database);
            outcome.stored = true;
        } catch (const StorageError &error) {
            outcome.failure = error.message();
            outcome.code = error.code();
        } catch (const std::exception &error) {
            outcome.failure = QString::fromUtf8(error.what());
        }
        outcome.partly = !outcome.stored && anyCommitted();
        if (outcome.stored || !StorageError::isBusyCode(outcome.code) || m_stop
            || Clock::now() - start >= budget)
            return outcome;
        if (refuseWaitingRemovals(outcome.failure, outcome.code))
            return Outcome{true, QString(), 0, false}; // nothing of the batch is left to store
        // A lock answered at once (not waited for): the slice passes
        // before the next try.
        const auto slice = std::chrono::milliseconds(std::min(kLockSliceMs, m_settings.busyTimeoutMs));
        const auto spent = Clock::now() - tried;
        if (spent < slice)
            std::this_thread::sleep_for(slice - spent);
    }
}

void EventWriter::openConnection(Database &database)
{
    DatabaseOptions options;
    options.busyTimeoutMs = std::min(kLockSliceMs, m_settings.busyTimeoutMs);
    // A database is all the writer needs: a table another program dropped
    // refuses its own rows, and the other tables' go on.
    options.check = DatabaseOptions::Check::Database;
    if (m_settings.open)
        m_settings.open(database, m_file, options);
    else
        database.open(m_file, options);
}

// Does the entry's work in the open transaction; true when it deleted
// every row of its table. A row's Sequencial goes up by `carried` more: the
// rows left out of the queue ahead of rows given up before it.
bool EventWriter::apply(Database &database, TableAppenders &tables, const Entry &entry, int carried)
{
    switch (entry.kind) {
    case Entry::Kind::Row:
        if (carried == 0) {
            tables.append(entry.row);
        } else {
            PendingEventRow row = entry.row;
            row.skipped += carried;
            tables.append(row);
        }
        return false;
    case Entry::Kind::Clear:
        deleteRows(database, entry.row.k);
        return true;
    case Entry::Kind::Remove:
        return DeviceTable(database).removeWithin(entry.numero) && entry.row.k > 0;
    }
    return false;
}

// The batch's entries in as few transactions as the tables allow. Entries of
// different tables do not touch each other, so they may be committed apart:
// first every table but those whose refusals end the whole transaction, in
// one transaction, then those tables in transactions of their own, a few
// tables to each (up to kOnTheirOwnEntries entries), where such a refusal
// costs only those entries written again. What is committed stays done
// should a later transaction of the batch fail; a try again after another
// connection's lock goes on with what is left. The batch is not touched by
// the other threads while it is written; each entry's state says what became
// of it.
void EventWriter::write(Database &database)
{
    if (!m_togetherCommitted) {
        for (Entry &entry : m_writing)
            entry.refused = false;
        writeTogether(database);
        m_togetherCommitted = true;
    }
    std::array<int, groupCount> entries{};
    for (const Entry &entry : m_writing)
        ++entries[static_cast<std::size_t>(entry.row.k)];
    Tables group;
    int grouped = 0;
    for (int t = 0; t < groupCount; ++t) {
        const auto i = static_cast<std::size_t>(t);
        if (m_onTheirOwn.test(i) && !m_ownCommitted.test(i) && entries[i] > 0) {
            group.set(i);
            grouped += entries[i];
        }
        if (group.any() && (grouped >= kOnTheirOwnEntries || t == groupCount - 1)) {
            writeOnTheirOwn(database, group);
            m_ownCommitted |= group;
            group.reset();
            grouped = 0;
        }
    }
}

// The entries of every table not written on its own, in one transaction.
// The tables set apart (those known to refuse their rows) are written first,
// each entry in a savepoint of its own, then the others in order. A table
// that refuses an entry for the first time is set apart and the transaction
// written again; a table whose refusal ended the whole transaction is left to
// a transaction of its own and the transaction written again without it. So
// the transaction is written again at most twice per table.
void EventWriter::writeTogether(Database &database)
{
    const auto together = [this](const Entry &entry) {
        return !m_onTheirOwn.test(static_cast<std::size_t>(entry.row.k));
    };
    for (;;) {
        if (std::none_of(m_writing.begin(), m_writing.end(), together))
            return;
        for (Entry &entry : m_writing)
            entry.state = Entry::State::Untried;
        m_refusals = {};
        Transaction transaction(database);
        TableAppenders tables(database);
        bool ended = false;
        for (int t = 0; t < groupCount && !ended; ++t) {
            const auto i = static_cast<std::size_t>(t);
            if (!m_apart.test(i) || m_onTheirOwn.test(i))
                continue;
            try {
                writeApart(database, tables, t);
            } catch (const TransactionEnded &) {
                m_onTheirOwn.set(i);
                ended = true; // the transaction is gone: nothing of this pass stays
            }
        }
        if (ended)
            continue;
        int refusing = -1;
        int written = 0;
        for (Entry &entry : m_writing) {
            const auto t = static_cast<std::size_t>(entry.row.k);
            if (m_onTheirOwn.test(t)) // (each table set apart below both)
                continue;
            ++written;
            if (m_apart.test(t))
                continue;
            try {
                apply(database, tables, entry);
            } catch (const StorageError &error) {
                if (!refusedByTable(error))
                    throw;
                refusing = entry.row.k;
                if (!database.inTransaction()) {
                    // The refusal ended the whole transaction: the table
                    // goes on its own, and this entry is known refused.
                    m_onTheirOwn.set(t);
                    entry.refused = true;
                    entry.failure = error.message();
                    entry.code = error.code();
                }
                break;
            }
            entry.state = Entry::State::Done;
        }
        if (refusing >= 0) {
            m_apart.set(static_cast<std::size_t>(refusing));
            continue; // rolled back as the transaction goes out of scope
        }
        if (m_settings.beforeCommit)
            m_settings.beforeCommit(written);
        transaction.commit();
        return;
    }
}

// The entries of the tables of `group`, whose refusals end the whole
// transaction, in a transaction of their own, each entry in a savepoint.
// Each refusal that ends the transaction has it written again without that
// entry: at most once per entry of these tables in the batch. Should the
// transaction fail otherwise, nothing of these tables is done in this
// attempt.
void EventWriter::writeOnTheirOwn(Database &database, Tables group)
{
    const auto inGroup = [&](const Entry &entry) { return group.test(static_cast<std::size_t>(entry.row.k)); };
    const auto reset = [&] {
        for (Entry &entry : m_writing)
            if (inGroup(entry))
                entry.state = Entry::State::Untried;
        for (int t = 0; t < groupCount; ++t)
            if (group.test(static_cast<std::size_t>(t)))
                m_refusals[static_cast<std::size_t>(t)] = {};
    };
    try {
        for (;;) {
            reset();
            Transaction transaction(database);
            TableAppenders tables(database);
            try {
                for (int t = 0; t < groupCount; ++t)
                    if (group.test(static_cast<std::size_t>(t)))
                        writeApart(database, tables, t);
            } catch (const TransactionEnded &) {
                continue; // the entry is known refused now
            }
            if (m_settings.beforeCommit)
                m_settings.beforeCommit(static_cast<int>(std::count_if(m_writing.begin(), m_writing.end(), inGroup)));
            transaction.commit();
            return;
        }
    } catch (...) {
        reset();
        throw;
    }
}

// Whether the entry's transaction is committed in the attempt in progress
// (writer's thread).
bool EventWriter::isCommitted(const Entry &entry) const
{
    const auto t = static_cast<std::size_t>(entry.row.k);
    return m_onTheirOwn.test(t) ? m_ownCommitted.test(t) : m_togetherCommitted;
}

// Whether a transaction of the batch being written is committed, with an
// entry in it (writer's thread).
bool EventWriter::anyCommitted() const
{
    return std::any_of(m_writing.begin(), m_writing.end(), [this](const Entry &entry) { return isCommitted(entry); });
}

// The batch's entries of table t, each in a savepoint. A row the table
// refuses waits until a later row of the table is accepted: then it is given
// up, as writing it alone would have been refused, and the accepted row is
// numbered as if the refused one had never been queued. From a clear the
// table refuses on, its rows wait untried; a clear or deletion of the table
// behind them is still tried, and once done the entries it makes moot are
// done with it. A deletion the table refuses is refused. At most a batch of
// rows is tried, and past it the rows up to the first the table accepts, so
// that rows refused with none accepted after them learn whether a later one
// is (those past the limit that the table refused at its last try count as
// refused again without a try, so that a retry costs at most a batch of rows
// besides the new ones); the rows after them are left untried, while the
// clears and deletions behind them are still tried. An entry refused before
// in this attempt is not tried again. A refusal that ended the whole
// transaction throws TransactionEnded, the entry marked refused.
void EventWriter::writeApart(Database &database, TableAppenders &tables, int t)
{
    bool blocked = false; // behind a clear the table refused
    int rowsTried = 0;
    bool refusedRows = false;    // rows refused since the last accepted one
    int carried = 0;             // the skipped rows of the rows refused since the last accepted one
    std::vector<Entry *> behind; // waiting entries of the table, in order
    const auto refuse = [&](Entry &entry) {
        if (entry.kind == Entry::Kind::Remove) {
            entry.state = Entry::State::Refused;
            return;
        }
        Refusal &refusal = m_refusals[static_cast<std::size_t>(t)];
        if (!refusal.any)
            refusal = {true, entry.failure, entry.code};
        entry.state = Entry::State::Waiting;
        behind.push_back(&entry);
        if (entry.kind == Entry::Kind::Clear) {
            blocked = true;
        } else {
            carried += entry.row.skipped;
            refusedRows = true;
        }
    };
    for (Entry &entry : m_writing) {
        if (entry.row.k != t)
            continue;
        if (entry.kind == Entry::Kind::Row) {
            if (blocked) {
                entry.state = Entry::State::Waiting;
                behind.push_back(&entry);
                continue;
            }
            if (rowsTried >= m_settings.batchLimit) {
                if (!refusedRows) {
                    // Left untried for a later batch, unless a clear or
                    // deletion behind it makes it moot.
                    behind.push_back(&entry);
                    continue;
                }
                if (entry.refusedBefore) {
                    // Past the limit, a row refused at the table's last try
                    // counts as refused again, untried.
                    refuse(entry);
                    continue;
                }
            }
            ++rowsTried;
        }
        if (entry.refused) { // refused before in this attempt
            refuse(entry);
            continue;
        }
        execute(database, QStringLiteral("SAVEPOINT entry"));
        bool tookTable = false;
        try {
            tookTable = apply(database, tables, entry, carried);
        } catch (const StorageError &error) {
            if (!refusedByTable(error))
                throw;
            entry.refused = true;
            entry.failure = error.message();
            entry.code = error.code();
            // The refusal rolled back the whole transaction (a trigger's
            // RAISE(ROLLBACK), a constraint ON CONFLICT ROLLBACK), and its
            // savepoints with it.
            if (!database.inTransaction())
                throw TransactionEnded{};
            try {
                execute(database, QStringLiteral("ROLLBACK TO entry"));
                execute(database, QStringLiteral("RELEASE entry"));
            } catch (const StorageError &ended) {
                if (!refusedByTable(ended))
                    throw;
                throw TransactionEnded{};
            }
            refuse(entry);
            continue;
        }
        execute(database, QStringLiteral("RELEASE entry"));
        entry.state = Entry::State::Done;
        if (tookTable) {
            for (Entry *moot : behind)
                moot->state = Entry::State::Done;
            behind.clear();
            blocked = false;
            carried = 0;
            refusedRows = false;
        } else if (entry.kind == Entry::Kind::Row) {
            // The table accepts rows: those it refused before this one are
            // given up.
            for (Entry *refused : behind)
                refused->state = Entry::State::GivenUp;
            behind.clear();
            carried = 0;
            refusedRows = false;
        }
    }
}

// After a commit (mutex held): the entries done leave, deletions are
// answered, rows given up leave and are counted, and the entries of the
// tables that refused them go back to the queue in their places. A table
// that refused rows is tried again after its pause; one whose row was
// stored, or whose device was deleted, no longer refuses; one whose waiting
// rows a clear made moot still does until a row of it is stored. The
// operator is told once per cause of a table that accepted none of its rows,
// once per table and cause of the rows given up, and what was done once
// every entry that waited is done.
void EventWriter::committed()
{
    if (const EventCommit commit = commitOf(m_writing); m_commitHook && commit.tables != 0)
        m_commitHook(commit);
    // (A batch whose deletions were all refused while it waited for a lock
    // ends here empty.)
    const std::uint64_t lastWritten = m_writing.empty() ? 0 : m_writing.back().id;
    // Per table, the last clear or deletion done: the rows of the table
    // before it in the batch are deleted with it, not stored.
    std::array<std::uint64_t, groupCount> wipedUpTo{};
    for (const Entry &entry : m_writing)
        if (entry.state == Entry::State::Done && entry.kind != Entry::Kind::Row)
            wipedUpTo[static_cast<std::size_t>(entry.row.k)] = entry.id;
    // The rows given up, by table and cause, in order.
    struct GivenUp {
        int k = 0;
        QString cause; // tableRefusalCause
        QString words; // the cause in a few words
        int rows = 0;
    };
    std::vector<GivenUp> givenUp;
    Tables refusing, accepted, removed, mooted, refusedSome;
    for (auto it = m_writing.begin(); it != m_writing.end();) {
        const auto t = static_cast<std::size_t>(it->row.k);
        bool leaves = false;
        if (it->refused && isCommitted(*it))
            refusedSome.set(t);
        switch (it->state) {
        case Entry::State::Done:
            if (it->kind == Entry::Kind::Row) {
                --m_unstoredRows;
                accepted.set(t);
                if (it->id < wipedUpTo[t])
                    mooted.set(t);
                else if (m_troubleReported)
                    ++m_spell.stored;
            } else if (it->kind == Entry::Kind::Remove) {
                removed.set(t);
            } else if (m_troubleReported) {
                m_spell.cleared |= EventCommit::bit(it->row.k);
            }
            leaves = it->kind != Entry::Kind::Remove; // answered below
            break;
        case Entry::State::GivenUp: {
            --m_unstoredRows;
            ++m_lostRows;
            logGivenUp(*it);
            if (m_troubleReported)
                ++m_spell.unstored;
            const StorageError error(it->failure, it->code);
            const QString cause = tableRefusalCause(it->row.k, error);
            auto group = std::find_if(givenUp.begin(), givenUp.end(), [&](const GivenUp &g) { return g.cause == cause; });
            if (group == givenUp.end())
                group = givenUp.insert(givenUp.end(), GivenUp{it->row.k, cause, databaseFailureCause(error), 0});
            ++group->rows;
            leaves = true;
            break;
        }
        case Entry::State::Waiting:
            refusing.set(t);
            if (it->refused)
                it->refusedBefore = true;
            break;
        case Entry::State::Refused:
        case Entry::State::Untried:
            break;
        }
        it = leaves ? m_writing.erase(it) : std::next(it);
    }
    // A device deleted while rows of it waited (its table refused them, or
    // they were in this batch before the deletion).
    if (m_troubleReported)
        for (int t = 1; t < groupCount; ++t) {
            const auto i = static_cast<std::size_t>(t);
            if (removed.test(i) && (m_tables[i].refusing || mooted.test(i)))
                m_spell.removed |= EventCommit::bit(t);
        }
    answerRemovals(m_writing, [](const Entry &entry) -> std::optional<QString> {
        if (entry.state == Entry::State::Done)
            return QString();
        if (entry.state == Entry::State::Refused)
            return databaseErrorText(StorageError(entry.failure, entry.code));
        return std::nullopt;
    });
    if (!m_writing.empty()) {
        m_queue.merge(m_writing, [](const Entry &a, const Entry &b) { return a.id < b.id; });
        reindexDroppable();
    }
    for (int t = 0; t < groupCount; ++t) {
        const auto i = static_cast<std::size_t>(t);
        if (refusing.test(i))
            tableRefused(t, accepted.test(i));
        else if (accepted.test(i) || removed.test(i))
            m_tables[i] = {};
        // A table written on its own stays so while its batches meet
        // refusals (or until its transaction is committed).
        if (m_onTheirOwn.test(i))
            m_tables[i].endsTransaction = !removed.test(i) && (!m_ownCommitted.test(i) || refusedSome.test(i));
    }
    m_lastAttemptFailed = false;
    // What the operator is told, in order: the news of rows given up first,
    // then what waits, which stays in front.
    std::vector<EventStoreState> told;
    // Rows given up: once per table and cause while the writer runs, not at
    // every row the table refuses.
    for (const GivenUp &group : givenUp) {
        if (m_givenUpTold.contains(group.cause))
            continue;
        m_givenUpTold.insert(group.cause);
        EventStoreState state;
        state.kind = EventStoreState::Kind::GivenUp;
        state.k = group.k;
        state.cause = group.words;
        state.pending = group.rows;
        told.push_back(state);
    }
    // The failure of a whole batch is over, but its notice would stay while
    // tables still refuse their rows (no "stored" comes), and their causes,
    // told before it, would not be told again: the notice is made to name
    // them anew, and the failure's cause may be told again should it return.
    if (std::exchange(m_batchFailureTold, false) && anyRefusing()) {
        m_reportedCauses.clear();
        for (int t = 0; t < groupCount; ++t) {
            const TableState &table = m_tables[static_cast<std::size_t>(t)];
            if (!table.refusing || table.cause.isEmpty() || m_givenUpTold.contains(table.cause))
                continue;
            m_reportedCauses.insert(table.cause);
            told.push_back(waitingState(table.cause, t));
        }
    }
    if (refusing.any()) {
        ++m_failedAttempts;
        // A clear or deletion queued while the table was found refusing is
        // tried at once, as one queued afterwards would be.
        for (const Entry &entry : m_queue)
            if (entry.id > lastWritten && entry.kind != Entry::Kind::Row
                && refusing.test(static_cast<std::size_t>(entry.row.k)))
                retryNow(entry.row.k);
        m_recoveryLastId = 0;
        for (int t = 1; t < groupCount; ++t) {
            const Refusal &refusal = m_refusals[static_cast<std::size_t>(t)];
            if (!refusing.test(static_cast<std::size_t>(t)) || accepted.test(static_cast<std::size_t>(t)) || !refusal.any)
                continue;
            const QString cause = tableRefusalCause(t, StorageError(refusal.failure, refusal.code));
            m_tables[static_cast<std::size_t>(t)].cause = cause;
            // A table whose rows of this cause were told as given up is not
            // told as waiting at every row it refuses: its rows wait
            // without a word (and without a wait of their own to end).
            if (m_givenUpTold.contains(cause))
                continue;
            m_troubleReported = true;
            if (m_reportedCauses.contains(cause))
                continue;
            m_reportedCauses.insert(cause);
            const EventStoreState state = waitingState(cause, t);
            logWaiting(state, t, refusal.failure);
            told.push_back(state);
        }
    }
    // The end of a wait comes with no new cause (no table refuses): told
    // with the news of rows given up when there is some, so that this news
    // stays in front.
    if (const std::optional<EventStoreState> done = anyRefusing() ? std::nullopt : recovered()) {
        const auto last = std::find_if(told.rbegin(), told.rend(), [](const EventStoreState &state) {
            return state.kind == EventStoreState::Kind::GivenUp;
        });
        if (last == told.rend()) {
            told.push_back(*done);
        } else {
            last->ended = true;
            last->stored = done->stored;
            last->unstored = std::max(0, done->unstored - last->pending);
            last->cleared = done->cleared;
            last->removed = done->removed;
        }
    }
    for (const EventStoreState &state : told)
        report(state);
    m_idle.notify_all();
}

// What waits in the queue (mutex held): the rows and the clears of table t,
// or of every table when t is -1, for the operator to be told with `cause`.
EventStoreState EventWriter::waitingState(const QString &cause, int t) const
{
    EventStoreState state;
    state.kind = EventStoreState::Kind::Waiting;
    state.cause = cause;
    for (const Entry &entry : m_queue) {
        if (t >= 0 && entry.row.k != t)
            continue;
        if (entry.kind == Entry::Kind::Row)
            ++state.pending;
        else if (entry.kind == Entry::Kind::Clear)
            state.clears |= EventCommit::bit(entry.row.k);
    }
    return state;
}

// The log's line for what waits (of table t, or of every table when t is
// -1), with the driver's text of the failure.
void EventWriter::logWaiting(const EventStoreState &state, int t, const QString &failure) const
{
    QStringList cleared;
    for (int k = 1; k <= tableCount; ++k)
        if (state.clears & EventCommit::bit(k))
            cleared << EventLog::tableName(k);
    QStringList waits;
    if (state.pending > 0 || state.clears == 0)
        waits << (t > 0 ? QStringLiteral("Eventos de %1 aguardam gravação (%2 na fila)").arg(EventLog::tableName(t)).arg(state.pending)
                        : QStringLiteral("Eventos aguardam gravação (%1 na fila)").arg(state.pending));
    if (!cleared.isEmpty())
        waits << QStringLiteral("a exclusão dos registros de eventos de %1 aguarda").arg(cleared.join(QStringLiteral(", ")));
    QString line = waits.join(QStringLiteral(" e ")) + QStringLiteral(": ") + failure;
    line[0] = line[0].toUpper();
    qWarning().noquote() << line;
}

// A row its table refused while it accepted a later one leaves the queue:
// the log says so once per table and cause (mutex held).
void EventWriter::logGivenUp(const Entry &entry)
{
    const QString table = EventLog::tableName(entry.row.k);
    if (m_givenUpCauses.contains(table + QLatin1Char(':') + entry.failure))
        return;
    m_givenUpCauses.insert(table + QLatin1Char(':') + entry.failure);
    qWarning().noquote() << QStringLiteral("Evento de %1 recusado pela tabela e descartado; os eventos seguintes "
                                           "foram gravados: %2")
                                .arg(table, entry.failure);
}

// The end of a waiting spell once every entry that was waiting when
// storing worked again is done (mutex held): what became of what waited,
// logged here and returned for the operator.
std::optional<EventStoreState> EventWriter::recovered()
{
    if (!m_troubleReported)
        return std::nullopt;
    if (m_recoveryLastId == 0)
        m_recoveryLastId = m_lastId;
    if (oldestUnfinished() <= m_recoveryLastId)
        return std::nullopt;
    m_troubleReported = false;
    m_recoveryLastId = 0;
    m_reportedCauses.clear();
    EventStoreState done;
    done.kind = EventStoreState::Kind::Stored;
    done.ended = true;
    done.stored = m_spell.stored;
    done.unstored = m_spell.unstored;
    done.cleared = m_spell.cleared;
    done.removed = m_spell.removed;
    m_spell = {};
    // "Eventos pendentes gravados." only when no row that waited was lost.
    QStringList lines;
    const auto tables = [](std::uint32_t bits) {
        QStringList names;
        for (int k = 1; k <= tableCount; ++k)
            if (bits & EventCommit::bit(k))
                names << EventLog::tableName(k);
        return names.join(QStringLiteral(", "));
    };
    if (done.cleared != 0)
        lines << QStringLiteral("Registros de eventos apagados: %1.").arg(tables(done.cleared));
    if (done.removed != 0)
        lines << QStringLiteral("Eventos pendentes excluídos com o dispositivo: %1.").arg(tables(done.removed));
    if (done.unstored > 0)
        lines << (done.unstored == 1 ? QStringLiteral("1 evento pendente não pôde ser gravado")
                                     : QStringLiteral("%1 eventos pendentes não puderam ser gravados").arg(done.unstored))
                     + (done.stored > 0 ? QStringLiteral("; os demais foram gravados.") : QStringLiteral("."));
    else if (done.stored > 0 || lines.isEmpty())
        lines << QStringLiteral("Eventos pendentes gravados.");
    if (done.unstored > 0)
        qWarning().noquote() << lines.join(QLatin1Char(' '));
    else
        qInfo().noquote() << lines.join(QLatin1Char(' '));
    return done;
}

// After a failed attempt (mutex held): the batch goes back to its place
// in the queue, every deletion in it or still queued is refused (its
// window waits for nothing), and the operator is told once per cause while
// rows wait. Deletions queued later are refused at once while the retry of
// what is left is due; with nothing left to retry, they are tried.
void EventWriter::failed(const Outcome &outcome)
{
    ++m_failedAttempts;
    m_queue.merge(m_writing, [](const Entry &a, const Entry &b) { return a.id < b.id; });
    // The operator's text is worked out (and the failure logged) only when a
    // deletion is answered with it, not at every failed attempt.
    std::optional<QString> answer;
    answerRemovals(m_queue, [&](const Entry &) {
        if (!answer)
            answer = databaseErrorText(StorageError(outcome.failure, outcome.code));
        return answer;
    });
    m_lastAttemptFailed = !m_queue.empty();
    m_lastFailure = outcome.failure;
    m_lastFailureCode = outcome.code;
    reindexDroppable();
    m_idle.notify_all();
    const QString cause = databaseFailureCause(StorageError(outcome.failure, outcome.code));
    const EventStoreState waiting = waitingState(cause, -1);
    // Nothing waits when only deletions failed: each was answered.
    if (waiting.pending == 0 && waiting.clears == 0)
        return;
    m_troubleReported = true;
    m_batchFailureTold = true;
    m_recoveryLastId = 0;
    if (m_reportedCauses.contains(cause))
        return;
    m_reportedCauses.insert(cause);
    logWaiting(waiting, -1, outcome.failure);
    report(waiting);
}

// Hands a state change to the listener's thread (mutex held).
void EventWriter::report(const EventStoreState &state)
{
    if (!m_listenerContext || !m_listener)
        return;
    QMetaObject::invokeMethod(m_listenerContext, [listener = m_listener, state] { listener(state); }, Qt::QueuedConnection);
}

// Hands the end of a deletion to its window's thread; nothing happens
// when the window has gone by then.
void EventWriter::answerRemoval(const Entry &entry, const QString &error)
{
    if (!entry.done || !QCoreApplication::instance())
        return;
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [context = entry.context, done = entry.done, error] {
            if (context)
                done(error);
        },
        Qt::QueuedConnection);
}

// The one place where queued deletions are answered: every deletion of
// `entries` for which `answer` gives a text (empty: done) is answered with
// it and leaves; true when one did (mutex held). Every deletion is answered
// exactly once: here, or at once by pushRemove.
template <typename Answer>
bool EventWriter::answerRemovals(Queue &entries, Answer answer)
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
// batch (and not committed) or queued after it, is refused as busy and
// leaves the queue, so that its window is not kept waiting for the lock. The
// rows around it stay. True when that left nothing of the batch to store.
bool EventWriter::refuseWaitingRemovals(const QString &failure, int code)
{
    const auto now = Clock::now();
    std::lock_guard lock(m_mutex);
    // Worked out (and the failure logged) only for a deletion refused here,
    // not at every slice of the lock wait.
    std::optional<QString> busy;
    const auto waited = [&](const Entry &entry) -> std::optional<QString> {
        if (now - entry.queuedAt < m_settings.removeWait)
            return std::nullopt;
        if (!busy)
            busy = databaseErrorText(StorageError(failure, code));
        return busy;
    };
    // (Both lists, whatever the first gives.) A deletion of the batch
    // already committed is done, not refused.
    const bool inBatch = answerRemovals(m_writing, [&](const Entry &entry) -> std::optional<QString> {
        return isCommitted(entry) ? std::nullopt : waited(entry);
    });
    if (!(answerRemovals(m_queue, waited) || inBatch))
        return false;
    // Rows queued before a refused deletion may be dropped again.
    reindexDroppable();
    m_idle.notify_all();
    return std::all_of(m_writing.begin(), m_writing.end(), [this](const Entry &entry) { return isCommitted(entry); });
}

// The tables the entries done change (mutex held).
EventCommit EventWriter::commitOf(const Queue &entries) const
{
    EventCommit commit;
    for (const Entry &entry : entries) {
        if (entry.state != Entry::State::Done)
            continue;
        const std::uint32_t bit = EventCommit::bit(entry.row.k);
        commit.tables |= bit;
        if (entry.kind != Entry::Kind::Row)
            commit.cleared |= bit;
    }
    return commit;
}

} // namespace zelto

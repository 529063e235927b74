#include "storage/eventwriter.h"

#include "storage/database.h"
#include "storage/dberror.h"
#include "storage/devicerow.h"
#include "storage/eventlog.h"
#include "storage/eventtables.h"

#include <QCoreApplication>
#include <QDebug>
#include <QMetaObject>
#include <QObject>
#include <QStringList>

namespace zelto {

namespace {

// The writer waits for another connection's lock in slices of this length,
// so that a stop request is seen within one slice.
constexpr int kLockSliceMs = 100;

} // namespace

static_assert(EventWriter::tableCount == EventLog::tableCount);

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
    : m_file(file), m_settings(std::move(settings)), m_listenerContext(listenerContext), m_listener(std::move(listener))
{
    m_settings.batchLimit = std::max(1, m_settings.batchLimit);
    m_thread = std::thread([this] { run(); });
}

EventWriter::~EventWriter()
{
    finish();
}

// Ends the thread once its attempt in progress is over (cut short at its
// next slice of lock wait); returns what is left in the queue.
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
    left.rows = m_unstoredRows;
    for (const Entry &entry : m_queue)
        left.clears += entry.kind != Entry::Kind::Row ? 1 : 0;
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
        dropMoot(k);
        Entry entry;
        entry.kind = Entry::Kind::Clear;
        entry.row.k = k;
        enqueue(std::move(entry));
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
        entry.queuedAt = std::chrono::steady_clock::now();
        // While nothing can be stored the deletion is refused at once
        // rather than left waiting with the window.
        if (m_lastAttemptFailed) {
            answerRemoval(entry, databaseErrorText(StorageError(m_lastFailure, m_lastFailureCode)));
            return;
        }
        enqueue(std::move(entry));
        // Rows queued before the deletion stay: should it fail, they are
        // still to be stored. Rows after it start the table afresh.
        if (k > 0)
            m_droppableRows[static_cast<std::size_t>(k - 1)].clear();
    }
    m_wake.notify_all();
}

// Waits until every entry queued so far is done, at most `bound`; with
// `untilFailing`, no longer than until an attempt fails.
bool EventWriter::flush(std::chrono::milliseconds bound, bool untilFailing)
{
    std::unique_lock lock(m_mutex);
    const std::uint64_t target = m_lastId;
    m_idle.wait_for(lock, bound, [&] { return oldestUnfinished() > target || (untilFailing && m_lastAttemptFailed); });
    return oldestUnfinished() > target;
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

// Drops the queued rows of table k that a clear queued now makes moot
// (mutex held).
void EventWriter::dropMoot(int k)
{
    auto &rows = m_droppableRows[static_cast<std::size_t>(k - 1)];
    for (const Queue::iterator &row : rows)
        m_queue.erase(row);
    m_unstoredRows -= static_cast<int>(rows.size());
    rows.clear();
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
            dropMoot(it->row.k);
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
// table takes its number (mutex held).
void EventWriter::keepLastRows(std::deque<Queue::iterator> &rows)
{
    while (rows.size() > static_cast<std::size_t>(EventLog::maxRows)) {
        const Queue::iterator oldest = rows.front();
        rows.pop_front();
        rows.front()->row.skipped += oldest->row.skipped + 1;
        m_queue.erase(oldest);
        --m_unstoredRows;
    }
}

// The id of the oldest entry not done yet (mutex held).
std::uint64_t EventWriter::oldestUnfinished() const
{
    if (!m_writing.empty())
        return m_writing.front().id;
    if (!m_queue.empty())
        return m_queue.front().id;
    return m_lastId + 1;
}

void EventWriter::run()
{
    Database database;
    std::chrono::milliseconds pause = m_settings.firstPause;
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [this] { return m_stop.load() || !m_queue.empty(); });
        if (m_stop)
            break;
        // The batch leaves the queue while it is written: rows are only
        // ever dropped from the queue.
        auto end = m_queue.begin();
        for (int n = 0; n < m_settings.batchLimit && end != m_queue.end(); ++n, ++end) {
            if (end->kind != Entry::Kind::Row)
                continue;
            auto &rows = m_droppableRows[static_cast<std::size_t>(end->row.k - 1)];
            if (!rows.empty() && rows.front() == end)
                rows.pop_front();
        }
        m_writing.splice(m_writing.end(), m_queue, m_queue.begin(), end);
        lock.unlock();

        const Outcome outcome = attempt(database);
        if (!outcome.stored && !StorageError::isBusyCode(outcome.code))
            database.close(); // opened afresh for the next attempt

        lock.lock();
        if (outcome.stored) {
            committed();
            pause = m_settings.firstPause;
            continue;
        }
        failed(outcome);
        m_wake.wait_for(lock, pause, [this] { return m_stop.load(); });
        pause = std::min(pause * 2, std::max(m_settings.longestPause, m_settings.firstPause));
    }
}

// Tries the batch, waiting for another connection's lock in slices up to
// the busy timeout unless the writer is being stopped.
EventWriter::Outcome EventWriter::attempt(Database &database)
{
    const auto start = std::chrono::steady_clock::now();
    const auto budget = std::chrono::milliseconds(m_settings.busyTimeoutMs);
    for (;;) {
        const auto tried = std::chrono::steady_clock::now();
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
        if (outcome.stored || !StorageError::isBusyCode(outcome.code) || m_stop
            || std::chrono::steady_clock::now() - start >= budget)
            return outcome;
        if (refuseWaitingRemovals(outcome.failure, outcome.code))
            return Outcome{true, QString(), 0}; // nothing of the batch is left to store
        // A lock answered at once (not waited for): the slice passes
        // before the next try.
        const auto slice = std::chrono::milliseconds(std::min(kLockSliceMs, m_settings.busyTimeoutMs));
        const auto spent = std::chrono::steady_clock::now() - tried;
        if (spent < slice)
            std::this_thread::sleep_for(slice - spent);
    }
}

void EventWriter::openConnection(Database &database)
{
    DatabaseOptions options;
    options.busyTimeoutMs = std::min(kLockSliceMs, m_settings.busyTimeoutMs);
    if (m_settings.open)
        m_settings.open(database, m_file, options);
    else
        database.open(m_file, options);
}

// Every entry of the batch, in order, in one transaction. The batch is
// not touched by the other threads while it is written.
void EventWriter::write(Database &database)
{
    Transaction transaction(database);
    TableAppenders tables(database);
    for (const Entry &entry : m_writing) {
        switch (entry.kind) {
        case Entry::Kind::Row:
            tables.append(entry.row);
            break;
        case Entry::Kind::Clear:
            deleteRows(database, entry.row.k);
            break;
        case Entry::Kind::Remove:
            DeviceTable(database).removeWithin(entry.numero);
            break;
        }
    }
    if (m_settings.beforeCommit)
        m_settings.beforeCommit(static_cast<int>(m_writing.size()));
    transaction.commit();
}

// After a commit (mutex held).
void EventWriter::committed()
{
    if (const EventCommit commit = commitOf(m_writing); m_commitHook && commit.tables != 0)
        m_commitHook(commit);
    for (const Entry &entry : m_writing) {
        if (entry.kind == Entry::Kind::Row)
            --m_unstoredRows;
        else if (entry.kind == Entry::Kind::Remove)
            answerRemoval(entry, QString());
    }
    m_writing.clear();
    m_lastAttemptFailed = false;
    recovered();
    m_idle.notify_all();
}

// The end of a waiting spell once every entry that was waiting when
// storing worked again is done (mutex held).
void EventWriter::recovered()
{
    if (!m_troubleReported)
        return;
    if (m_recoveryLastId == 0)
        m_recoveryLastId = m_lastId;
    if (oldestUnfinished() <= m_recoveryLastId)
        return;
    m_troubleReported = false;
    m_recoveryLastId = 0;
    m_reportedCauses.clear();
    qInfo().noquote() << QStringLiteral("Eventos pendentes gravados.");
    report({EventStoreState::Kind::Stored, QString(), 0});
}

// After a failed attempt (mutex held): the batch goes back to the front
// of the queue, deletions in it are refused, and the operator is told
// once per cause while rows wait.
void EventWriter::failed(const Outcome &outcome)
{
    ++m_failedAttempts;
    m_lastAttemptFailed = true;
    m_lastFailure = outcome.failure;
    m_lastFailureCode = outcome.code;
    for (auto it = m_writing.begin(); it != m_writing.end();) {
        if (it->kind == Entry::Kind::Remove) {
            answerRemoval(*it, databaseErrorText(StorageError(outcome.failure, outcome.code)));
            it = m_writing.erase(it);
        } else {
            ++it;
        }
    }
    m_queue.splice(m_queue.begin(), m_writing);
    reindexDroppable();
    m_idle.notify_all();
    m_troubleReported = true;
    m_recoveryLastId = 0;
    const QString cause = databaseFailureCause(StorageError(outcome.failure, outcome.code));
    if (m_reportedCauses.contains(cause))
        return;
    m_reportedCauses.insert(cause);
    qWarning().noquote() << QStringLiteral("Eventos aguardam gravação (%1 na fila): %2").arg(m_unstoredRows).arg(outcome.failure);
    report({EventStoreState::Kind::Waiting, cause, m_unstoredRows});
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

// Between two tries at a batch that meets another connection's lock (no
// transaction open): a device deletion that has waited removeWait, in the
// batch or queued after it, is refused as busy and leaves the queue, so that
// its window is not kept waiting for the lock. The rows around it stay.
// True when that left the batch empty.
bool EventWriter::refuseWaitingRemovals(const QString &failure, int code)
{
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(m_mutex);
    bool refused = false;
    for (Queue *entries : {&m_writing, &m_queue}) {
        for (auto it = entries->begin(); it != entries->end();) {
            if (it->kind == Entry::Kind::Remove && now - it->queuedAt >= m_settings.removeWait) {
                answerRemoval(*it, databaseErrorText(StorageError(failure, code)));
                it = entries->erase(it);
                refused = true;
            } else {
                ++it;
            }
        }
    }
    if (!refused)
        return false;
    // Rows queued before a refused deletion may be dropped again.
    reindexDroppable();
    m_idle.notify_all();
    return m_writing.empty();
}

// The tables the entries change (mutex held).
EventCommit EventWriter::commitOf(const Queue &entries) const
{
    EventCommit commit;
    for (const Entry &entry : entries) {
        const std::uint32_t bit = EventCommit::bit(entry.row.k);
        commit.tables |= bit;
        if (entry.kind != Entry::Kind::Row)
            commit.cleared |= bit;
    }
    return commit;
}

} // namespace zelto

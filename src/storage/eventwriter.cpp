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

namespace zelto {

namespace {

// The writer waits for another connection's lock in slices of this length,
// so that a stop request is seen within one slice.
constexpr int kLockSliceMs = 100;

// Whether a statement was refused by the table it wrote to (a trigger, a
// constraint, a damaged page of the table, a missing table) rather than by
// the database as a whole: another connection's lock, a read-only, full or
// failing disk, the file itself, or a failure that did not come from SQLite.
bool refusedByTable(const StorageError &error)
{
    using namespace sqlite;
    switch (primary(error.code())) {
    case 0: // not from SQLite
    case Perm:
    case Busy:
    case Locked:
    case NoMem:
    case ReadOnly:
    case Interrupt:
    case IoErr:
    case Full:
    case CantOpen:
    case Protocol:
    case Auth:
    case NotADb:
        return false;
    default:
        return true;
    }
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
    : m_file(file), m_settings(std::move(settings)), m_listenerContext(listenerContext), m_listener(std::move(listener))
{
    m_settings.batchLimit = std::max(1, m_settings.batchLimit);
    m_refusingPause = m_settings.firstPause;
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
        // A table that refuses its rows is tried again at once: the clear
        // may well be done, and its viewer waits for it.
        if (m_refusingTables.test(static_cast<std::size_t>(k)))
            m_refusingRetryAt = std::chrono::steady_clock::now();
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
        // Its window waits: a table that refuses its rows is tried again at
        // once.
        if (m_refusingTables.test(static_cast<std::size_t>(k)))
            m_refusingRetryAt = std::chrono::steady_clock::now();
    }
    m_wake.notify_all();
}

// Waits until every entry queued so far is done, at most `bound`; with
// `untilFailing`, no longer than until an attempt fails.
bool EventWriter::flush(std::chrono::milliseconds bound, bool untilFailing)
{
    std::unique_lock lock(m_mutex);
    const std::uint64_t target = m_lastId;
    m_idle.wait_for(lock, bound, [&] { return settled(target, untilFailing); });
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

// Whether every entry up to `target` is done or, with `untilFailing`,
// refused for now: the last attempt failed, or only entries of tables that
// refuse their rows are left and their next try is not due yet (mutex held).
bool EventWriter::settled(std::uint64_t target, bool untilFailing) const
{
    if (oldestUnfinished() > target)
        return true;
    if (!untilFailing)
        return false;
    if (m_lastAttemptFailed)
        return true;
    if (m_refusingTables.none() || std::chrono::steady_clock::now() >= m_refusingRetryAt)
        return false;
    for (const Queue *entries : {&m_writing, &m_queue})
        for (const Entry &entry : *entries) {
            if (entry.id > target)
                break;
            if (!m_refusingTables.test(static_cast<std::size_t>(entry.row.k)))
                return false;
        }
    return true;
}

// Whether the queue holds an entry to write now (mutex held).
bool EventWriter::hasWork() const
{
    if (m_refusingTables.none() || std::chrono::steady_clock::now() >= m_refusingRetryAt)
        return !m_queue.empty();
    for (const Entry &entry : m_queue)
        if (!m_refusingTables.test(static_cast<std::size_t>(entry.row.k)))
            return true;
    return false;
}

// Moves the next batch from the queue into m_writing: the oldest entries
// up to the batch limit, passing over those of the tables that refuse their
// rows until their next try is due, and then taking every entry of theirs,
// so that a clear or deletion behind their waiting rows is reached
// (writeApart writes at most a batch of each). The batch leaves the queue
// while it is written: rows are only ever dropped from the queue (mutex
// held).
bool EventWriter::takeBatch()
{
    const bool retryRefusing = m_refusingTables.any() && std::chrono::steady_clock::now() >= m_refusingRetryAt;
    m_apart = retryRefusing ? m_refusingTables : Tables();
    int n = 0;
    for (auto it = m_queue.begin(); it != m_queue.end();) {
        if (m_refusingTables.test(static_cast<std::size_t>(it->row.k))) {
            if (!retryRefusing) {
                ++it;
                continue;
            }
        } else if (n < m_settings.batchLimit) {
            ++n;
        } else if (retryRefusing) {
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
    return !m_writing.empty();
}

void EventWriter::run()
{
    Database database;
    std::chrono::milliseconds pause = m_settings.firstPause;
    std::unique_lock lock(m_mutex);
    for (;;) {
        const auto ready = [this] { return m_stop.load() || hasWork(); };
        if (m_refusingTables.any() && !m_queue.empty())
            m_wake.wait_until(lock, m_refusingRetryAt, ready);
        else
            m_wake.wait(lock, ready);
        if (m_stop)
            break;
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

// Does the entry's work in the open transaction; true when it deleted
// every row of its table.
bool EventWriter::apply(Database &database, TableAppenders &tables, const Entry &entry)
{
    switch (entry.kind) {
    case Entry::Kind::Row:
        tables.append(entry.row);
        return false;
    case Entry::Kind::Clear:
        deleteRows(database, entry.row.k);
        return true;
    case Entry::Kind::Remove:
        return DeviceTable(database).removeWithin(entry.numero) && entry.row.k > 0;
    }
    return false;
}

// Every entry of the batch, in order, in one transaction. Entries of
// different tables do not touch each other, so the tables set apart (those
// known to refuse their rows) are written last, each entry in a savepoint of
// its own. A table that refuses an entry for the first time is set apart and
// the batch written again. The batch is not touched by the other threads
// while it is written; each entry's state says what became of it.
void EventWriter::write(Database &database)
{
    for (;;) {
        for (Entry &entry : m_writing)
            entry.state = Entry::State::Untried;
        m_refusals = {};
        Transaction transaction(database);
        TableAppenders tables(database);
        int refusing = -1;
        for (Entry &entry : m_writing) {
            if (m_apart.test(static_cast<std::size_t>(entry.row.k)))
                continue;
            try {
                apply(database, tables, entry);
            } catch (const StorageError &error) {
                if (!refusedByTable(error))
                    throw;
                refusing = entry.row.k;
                break;
            }
            entry.state = Entry::State::Done;
        }
        if (refusing >= 0) {
            m_apart.set(static_cast<std::size_t>(refusing));
            continue; // rolled back as the transaction goes out of scope
        }
        for (int t = 0; t < groupCount; ++t)
            if (m_apart.test(static_cast<std::size_t>(t)))
                writeApart(database, tables, t);
        if (m_settings.beforeCommit)
            m_settings.beforeCommit(static_cast<int>(m_writing.size()));
        transaction.commit();
        return;
    }
}

// The batch's entries of table t, each in a savepoint. From the first row
// or clear the table refuses on, its rows wait; a clear or deletion of the
// table behind them is still tried, and once done the entries it makes moot
// are done with it. A deletion the table refuses is refused. At most a
// batch of entries is tried; those after them are left untried.
void EventWriter::writeApart(Database &database, TableAppenders &tables, int t)
{
    bool blocked = false;
    int tried = 0;
    std::vector<Entry *> behind; // waiting entries of the table, in order
    for (Entry &entry : m_writing) {
        if (entry.row.k != t)
            continue;
        if (blocked && entry.kind == Entry::Kind::Row) {
            entry.state = Entry::State::Waiting;
            behind.push_back(&entry);
            continue;
        }
        if (tried++ == m_settings.batchLimit)
            break;
        execute(database, QStringLiteral("SAVEPOINT entry"));
        bool tookTable = false;
        try {
            tookTable = apply(database, tables, entry);
        } catch (const StorageError &error) {
            if (!refusedByTable(error))
                throw;
            execute(database, QStringLiteral("ROLLBACK TO entry"));
            execute(database, QStringLiteral("RELEASE entry"));
            if (entry.kind == Entry::Kind::Remove) {
                entry.state = Entry::State::Refused;
                entry.failure = error.message();
                entry.code = error.code();
                continue;
            }
            Refusal &refusal = m_refusals[static_cast<std::size_t>(t)];
            if (!refusal.any)
                refusal = {true, error.message(), error.code()};
            entry.state = Entry::State::Waiting;
            blocked = true;
            behind.push_back(&entry);
            continue;
        }
        execute(database, QStringLiteral("RELEASE entry"));
        entry.state = Entry::State::Done;
        if (tookTable) {
            for (Entry *moot : behind)
                moot->state = Entry::State::Done;
            behind.clear();
            blocked = false;
        }
    }
}

// After a commit (mutex held): the entries done leave, deletions are
// answered, and the entries of the tables that refused them go back to the
// queue in their places; the operator is told once per such table.
void EventWriter::committed()
{
    if (const EventCommit commit = commitOf(m_writing); m_commitHook && commit.tables != 0)
        m_commitHook(commit);
    // (A batch whose deletions were all refused while it waited for a lock
    // ends here empty.)
    const std::uint64_t lastWritten = m_writing.empty() ? 0 : m_writing.back().id;
    Tables written, refusing;
    for (auto it = m_writing.begin(); it != m_writing.end();) {
        const auto t = static_cast<std::size_t>(it->row.k);
        written.set(t);
        switch (it->state) {
        case Entry::State::Done:
            if (it->kind == Entry::Kind::Row)
                --m_unstoredRows;
            else if (it->kind == Entry::Kind::Remove)
                answerRemoval(*it, QString());
            it = m_writing.erase(it);
            break;
        case Entry::State::Refused:
            answerRemoval(*it, databaseErrorText(StorageError(it->failure, it->code)));
            it = m_writing.erase(it);
            break;
        case Entry::State::Waiting:
            refusing.set(t);
            ++it;
            break;
        case Entry::State::Untried:
            ++it;
            break;
        }
    }
    if (!m_writing.empty()) {
        m_queue.merge(m_writing, [](const Entry &a, const Entry &b) { return a.id < b.id; });
        reindexDroppable();
    }
    // Tables this batch did not try keep refusing until they are tried,
    // as long as they have entries queued.
    m_refusingTables = (m_refusingTables & ~written) | refusing;
    if ((m_refusingTables & ~refusing).any()) {
        Tables queued;
        for (const Entry &entry : m_queue)
            queued.set(static_cast<std::size_t>(entry.row.k));
        m_refusingTables &= queued;
    }
    m_lastAttemptFailed = false;
    if (refusing.any()) {
        ++m_failedAttempts;
        m_refusingRetryAt = std::chrono::steady_clock::now() + m_refusingPause;
        m_refusingPause = std::min(m_refusingPause * 2, std::max(m_settings.longestPause, m_settings.firstPause));
        // A clear or deletion queued while the table was found refusing is
        // tried at once, as one queued afterwards would be.
        for (const Entry &entry : m_queue)
            if (entry.id > lastWritten && entry.kind != Entry::Kind::Row
                && m_refusingTables.test(static_cast<std::size_t>(entry.row.k))) {
                m_refusingRetryAt = std::chrono::steady_clock::now();
                break;
            }
        m_troubleReported = true;
        m_recoveryLastId = 0;
        for (int t = 1; t < groupCount; ++t) {
            const Refusal &refusal = m_refusals[static_cast<std::size_t>(t)];
            if (!refusing.test(static_cast<std::size_t>(t)) || !refusal.any)
                continue;
            const QString cause = tableRefusalCause(t, StorageError(refusal.failure, refusal.code));
            if (m_reportedCauses.contains(cause))
                continue;
            m_reportedCauses.insert(cause);
            qWarning().noquote() << QStringLiteral("Eventos de %1 aguardam gravação (%2 na fila): %3")
                                        .arg(EventLog::tableName(t))
                                        .arg(m_unstoredRows)
                                        .arg(refusal.failure);
            report({EventStoreState::Kind::Waiting, cause, m_unstoredRows});
        }
    }
    if (m_refusingTables.none()) {
        m_refusingPause = m_settings.firstPause;
        recovered();
    }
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

// After a failed attempt (mutex held): the batch goes back to its place
// in the queue, every deletion in it or still queued is refused (its
// window waits for nothing), and the operator is told once per cause while
// rows wait.
void EventWriter::failed(const Outcome &outcome)
{
    ++m_failedAttempts;
    m_lastAttemptFailed = true;
    m_lastFailure = outcome.failure;
    m_lastFailureCode = outcome.code;
    m_queue.merge(m_writing, [](const Entry &a, const Entry &b) { return a.id < b.id; });
    for (auto it = m_queue.begin(); it != m_queue.end();) {
        if (it->kind == Entry::Kind::Remove) {
            answerRemoval(*it, databaseErrorText(StorageError(outcome.failure, outcome.code)));
            it = m_queue.erase(it);
        } else {
            ++it;
        }
    }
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

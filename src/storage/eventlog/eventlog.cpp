/*
 * Stores device events in one table per device, directly on the given connection or through a
 * background writer. GravaMov(), clear() and removeDevice() queue their entry while there is a
 * writer; without one they write at once and report through committed(). Both ways lead to
 * CommitListeners::tell(), which raises the counters of each table and posts reports to the
 * listeners. rows() and count() read on the given connection after a bounded wait for the queue.
 * Once writerEnded() has dropped the writer, writes go directly to the file again.
 */
#include "storage/eventlog/eventlog.h"

#include "core/localclock.h"
#include "core/logging.h"
#include "core/queuedcall.h"
#include "storage/devices/devicerow.h"
#include "storage/eventlog/tables/eventreader.h"
#include "storage/eventlog/tables/eventtables.h"
#include "storage/eventlog/writer/eventwriter.h"
#include "storage/sqlite/database.h"
#include "storage/sqlite/failure/dberror.h"
#include "storage/sqlite/statements.h"
#include "storage/sqlite/storedvalues.h"
#include "storage/sqlite/transaction.h"

#include <QDebug>
#include <QSqlQuery>
#include <QCoreApplication>
#include <QMetaObject>
#include <QSqlRecord>
#include <array>
#include <atomic>
#include <mutex>
#include <vector>

namespace zelto {

// The commit listeners, shared with the writer's thread. A report waiting to
// be delivered takes in the commits that come meanwhile, so a listener hears
// at most once per turn of its event loop.
struct EventLog::CommitListeners {
    // The commits one listener has not heard yet. The posted call shares it, so that it stays
    // valid even when the listener is removed from the list meanwhile.
    struct Waiting {
        std::mutex mutex;
        Commit commit;
        bool posted = false;
    };
    struct Listener {
        int id = 0;
        QObject *context = nullptr;
        CommitListener listen;
        std::shared_ptr<Waiting> waiting;
    };
    std::mutex mutex;
    std::vector<Listener> listeners;
    int lastId = 0;
    // Per table: the commits that changed it, and those that cleared it.
    std::array<std::atomic<std::uint64_t>, tableCount> commits{}, clears{};

    // Runs on whichever thread committed. The counters are raised before a report is posted, so a
    // listener that calls changesOf() finds the commit already counted.
    void tell(const Commit &commit)
    {
        for (int k = 1; k <= tableCount; ++k) {
            if (commit.changed(k))
                ++commits[static_cast<std::size_t>(k - 1)];
            if (commit.wasCleared(k))
                ++clears[static_cast<std::size_t>(k - 1)];
        }
        std::lock_guard lock(mutex);
        for (const Listener &listener : listeners) {
            std::lock_guard waitingLock(listener.waiting->mutex);
            listener.waiting->commit |= commit;
            // The report already posted will deliver this commit too: changes to table 3 and then
            // table 5 before the listener's turn give one call with both.
            if (listener.waiting->posted)
                continue;
            listener.waiting->posted = true;
            postTo(listener.context, [waiting = listener.waiting, listen = listener.listen] {
                Commit taken;
                {
                    // Taking the commits and resetting `posted` under one lock means that a commit
                    // coming later posts a new report and is not lost. The lock is released before
                    // listen() runs, so a slow listener does not hold up tell().
                    std::lock_guard takeLock(waiting->mutex);
                    taken = waiting->commit;
                    waiting->commit = {};
                    waiting->posted = false;
                }
                listen(taken);
            });
        }
    }
};

// The default clock sits behind a shared pointer because a std::function must be copyable; its
// copies then read the same LocalClock.
EventLog::EventLog(Database &database, Clock clock)
    : m_database(database),
      m_clock(clock ? std::move(clock) : Clock([local = std::make_shared<LocalClock>()] { return local->now(); })),
      m_commitListeners(std::make_shared<CommitListeners>())
{
}

EventLog::~EventLog()
{
    // Waits up to the settings' stopWait for queued rows. After an earlier stop there is no writer
    // left and this returns at once.
    stopBackgroundWriter();
}

void EventLog::startBackgroundWriter(WriterSettings settings)
{
    // A second call while a writer exists changes nothing: its settings are ignored.
    if (!m_writer) {
        m_writer = std::make_unique<EventWriter>(m_database.fileName(), std::move(settings), m_listenerContext,
                                                 m_listener);
        m_writerAbandoned = false;
        // The hook holds the listeners by shared pointer and not through `this`, so they live as
        // long as the hook does.
        m_writer->setCommitHook([listeners = m_commitListeners](const Commit &commit) { listeners->tell(commit); });
        // The connection the log was given (the window's) waits for the
        // writer's commits instead of taking them for another program's lock.
        m_database.waitForOwnWriter(m_writer->ownLock());
    }
}

void EventLog::letWrite() const
{
    if (m_writer)
        m_writer->letWrite();
}

bool EventLog::writesHeld() const
{
    return m_writer && m_writer->held();
}

std::shared_ptr<const OwnWriterLock> EventLog::ownWriterLock() const
{
    return m_writer ? m_writer->ownLock() : nullptr;
}

int EventLog::addCommitListener(QObject *context, CommitListener listener)
{
    std::lock_guard lock(m_commitListeners->mutex);
    // Ids count up from 1, so 0 names no listener.
    const int id = ++m_commitListeners->lastId;
    m_commitListeners->listeners.push_back(
        {id, context, std::move(listener), std::make_shared<CommitListeners::Waiting>()});
    return id;
}

void EventLog::removeCommitListener(int id)
{
    std::lock_guard lock(m_commitListeners->mutex);
    std::erase_if(m_commitListeners->listeners, [id](const CommitListeners::Listener &l) { return l.id == id; });
}

EventLog::TableChanges EventLog::changesOf(int k) const
{
    // Table numbers start at 1, the arrays at 0. For k = 0 the index wraps to the largest size_t,
    // and at() throws as it does for k above tableCount.
    const auto t = static_cast<std::size_t>(k - 1);
    return {m_commitListeners->commits.at(t).load(), m_commitListeners->clears.at(t).load()};
}

QString EventLog::fileName() const
{
    return m_database.fileName();
}

void EventLog::committed(const Commit &commit) const
{
    m_commitListeners->tell(commit);
}

bool EventLog::flush(std::chrono::milliseconds bound) const
{
    return !m_writer || m_writer->flush(bound, false);
}

EventLog::Unstored EventLog::stopBackgroundWriter(std::optional<std::chrono::milliseconds> wait)
{
    if (!m_writer)
        return {};
    // The store listener stays connected during this wait and still hears of state changes; it is
    // disconnected before finish(), so its context need not outlive the writer's end.
    m_writer->flush(wait.value_or(m_writer->settings().stopWait), false);
    m_writer->setListener(nullptr, {});
    return writerEnded(m_writer->finish());
}

EventLog::Unstored EventLog::cutBackgroundWriterShort(std::chrono::milliseconds bound)
{
    if (!m_writer)
        return {};
    // No flush() first: only the attempt in progress is given time, at most `bound`.
    m_writer->setListener(nullptr, {});
    return writerEnded(m_writer->finish(bound));
}

// The writer has ended, or was abandoned, giving up `left`: told in the log
// once.
bool EventLog::askBackgroundWriterToEnd(bool exitWaitEnded) const
{
    return !m_writer || m_writer->askToFinish(exitWaitEnded);
}

bool EventLog::writerEndedAfterAnAttempt() const
{
    return m_writer && m_writer->askedInAttempt();
}

void EventLog::storeEveryRowFirst() const
{
    if (m_writer)
        m_writer->storeEveryRowFirst();
}

EventLog::Unstored EventLog::writerEnded(const Unstored &left)
{
    // Must be read before the reset below destroys the writer. The remembered queue ids go with
    // it, as they refer to that writer's queue.
    m_writerAbandoned = m_writer->abandoned();
    m_writer.reset();
    m_queuedRows = {};
    if (left.any())
        qCWarning(logStore).noquote() << left.text();
    return left;
}

int EventLog::pendingRows() const
{
    return m_writer ? m_writer->unstoredRows() : 0;
}

bool EventLog::hasPendingRows(int k) const
{
    return m_writer && m_writer->hasUnstoredRows(k);
}

std::uint64_t EventLog::queueMark() const
{
    return m_writer ? m_writer->lastQueued() : 0;
}

bool EventLog::tableDoneUpTo(int k, std::uint64_t mark) const
{
    return !m_writer || m_writer->tableDoneUpTo(k, mark);
}

int EventLog::rowsWaitingUpTo(int k, std::uint64_t mark) const
{
    if (!m_writer)
        return 0;
    return m_queuedRows.waitingUpTo(k, mark, [this, k](std::uint64_t id) { return m_writer->tableDoneUpTo(k, id); });
}

int EventLog::failedAttempts() const
{
    return m_writer ? m_writer->failedAttempts() : 0;
}

void EventLog::setStoreListener(QObject *context, StoreListener listener)
{
    // Kept in the members as well, so that a writer started later gets the same listener. An empty
    // listener also drops the context.
    m_listenerContext = listener ? context : nullptr;
    m_listener = std::move(listener);
    if (m_writer)
        m_writer->setListener(m_listenerContext, m_listener);
}

void EventLog::whenReportsDelivered(std::function<void()> done) const
{
    if (m_writer) {
        m_writer->whenReportsDelivered(std::move(done));
        return;
    }
    QObject *context = m_listenerContext ? m_listenerContext : QCoreApplication::instance();
    QMetaObject::invokeMethod(context, std::move(done), Qt::QueuedConnection);
}

QString EventLog::tableName(int k)
{
    return eventtables::tableName(k);
}

int EventLog::tableFor(const QString &numero)
{
    return deviceNumberOf(numero);
}

QString EventLog::numeroOf(int k)
{
    return deviceNumberText(k);
}

void EventLog::GravaMov(int k, const QString &tipo, const QString &local, const QString &host, quint16 porta,
                        const QString &serie, const QString &apelido)
{
    tableName(k); // refuses a number without a table at once, in both ways of writing
    PendingRow row{k, tipo, local, host, porta, serie, apelido, m_clock()};
    if (m_writer) {
        // The clock was read above, so the row carries the time of the event and not that of its
        // storing. The row's id is read straight after the push, which is why rows must be queued
        // from one thread.
        m_writer->pushRow(row);
        m_queuedRows.queued(k, m_writer->lastQueued(),
                            [this, k](std::uint64_t id) { return m_writer->tableDoneUpTo(k, id); });
        return;
    }
    append(m_database, row);
    // The first value holds the tables changed, the second those cleared. Rows trimmed by an
    // append do not count as a clear.
    committed({Commit::bit(k), 0});
}

void EventLog::append(Database &database, const PendingRow &row)
{
    append(database, std::span<const PendingRow>(&row, 1));
}

void EventLog::append(Database &database, std::span<const PendingRow> rows)
{
    // An exception from an append leaves before commit(), so the rows of a batch are stored
    // together or not at all.
    Transaction transaction(database);
    eventtables::TableAppenders tables(database);
    for (const PendingRow &row : rows)
        tables.append(row);
    transaction.commit();
}

QString EventLog::statusText(const QString &nickname, const QString &channel, const QString &description, bool on)
{
    const QString ending = on ? eventtables::onEnding() : eventtables::offEnding();
    const QString separator = QStringLiteral(": ");
    const QString head = nickname + channel;
    if (!description.isEmpty()) {
        const QString whole = head + separator + description + ending;
        if (whole.size() <= statusSize)
            return whole;
        // Shorten the description first.
        const qsizetype room = statusSize - head.size() - separator.size() - ending.size();
        if (room > 0) {
            // The cut can end just after a space, so blanks are trimmed again. If nothing remains,
            // the separator is left out too.
            const QString shortened = sql::trimTrailingBlanks(sql::cut(description, static_cast<int>(room)));
            if (!shortened.isEmpty())
                return head + separator + shortened + ending;
        }
    }
    // No room for any of the description: the nickname gives way.
    const QString bare = head + ending;
    if (bare.size() <= statusSize)
        return bare;
    // For ": E01" and " - OFF" this is 50 - 5 - 6 = 39: a nickname of 45 characters is cut to 39
    // and the text is exactly 50 long.
    const qsizetype nicknameRoom = statusSize - channel.size() - ending.size();
    if (nicknameRoom >= 0)
        return sql::cut(nickname, static_cast<int>(nicknameRoom)) + channel + ending;
    // Reached when channel and ending alone are longer than the field.
    return eventtables::cutKeeping(bare, ending, statusSize);
}

bool EventLog::waitForWriter(std::chrono::milliseconds bound) const
{
    return !m_writer || m_writer->flush(bound, true);
}

bool EventLog::waitForTable(int k, std::chrono::milliseconds bound) const
{
    return !m_writer || m_writer->flushTable(k, bound, true);
}

bool EventLog::tableSettled(int k) const
{
    return !m_writer || m_writer->tableSettled(k);
}

QList<EventRow> EventLog::rows(int k) const
{
    // The result is ignored on purpose: after the bound the read goes on with what is stored by
    // then.
    waitForWriter(readWait);
    return storedRows(k);
}

int EventLog::count(int k) const
{
    waitForWriter(readWait);
    return storedCount(k);
}

QList<EventRow> EventLog::storedRows(int k) const
{
    return readEventRows(m_database, k);
}

int EventLog::storedCount(int k) const
{
    // The table name is put into the text because SQL parameters can stand for values only, not
    // for names.
    return static_cast<int>(
        sql::scalar(m_database, QStringLiteral("SELECT COUNT(*) FROM %1").arg(eventtables::quotedTable(k))));
}

void EventLog::clear(int k)
{
    // Throws for a number without a table before anything is queued or deleted.
    tableName(k);
    if (m_writer) {
        m_writer->pushClear(k);
        return;
    }
    eventtables::deleteRows(m_database, k);
    // A clear sets both bits, so it counts as a change and as a clear.
    committed({Commit::bit(k), Commit::bit(k)});
}

void EventLog::removeDevice(const QString &numero, QObject *context, RemoveDone done)
{
    if (m_writer) {
        m_writer->pushRemove(numero, tableFor(numero), context, std::move(done));
        return;
    }
    QString error;
    try {
        // Without a writer `context` is not used: `done` runs on the caller's thread before this
        // returns, with an empty text on success. Listeners are told only when the deletion
        // succeeded.
        DeviceTable(m_database).remove(numero);
    } catch (const StorageError &e) {
        error = databaseErrorText(e);
    }
    if (error.isEmpty())
        committed({Commit::bit(tableFor(numero)), Commit::bit(tableFor(numero))});
    if (done)
        done(error);
}

} // namespace zelto

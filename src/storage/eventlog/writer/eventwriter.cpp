#include "storage/eventlog/writer/eventwriter.h"

#include "core/queuedcall.h"
#include "storage/eventlog/writer/writerthread.h"

#include <QCoreApplication>

#include <pthread.h>

#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace zelto {

using namespace writer;

EventWriter::EventWriter(const QString &file, EventWriterSettings settings, QObject *listenerContext,
                         EventStoreListener listener)
    : d(std::make_unique<WriterThread>(file, std::move(settings), listenerContext, std::move(listener)))
{
    d->thread = std::thread([p = d.get()] {
        // (Named so that tools reading /proc find the writer's thread.)
        pthread_setname_np(pthread_self(), "zelto-writer");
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
        d->askToStop();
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
    d->askToStop();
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
std::vector<std::unique_ptr<WriterThread>> &EventWriter::abandonedWriters()
{
    static auto *writers = new std::vector<std::unique_ptr<WriterThread>>;
    return *writers;
}

int EventWriter::abandonedStillRunning()
{
    int running = 0;
    for (const std::unique_ptr<WriterThread> &writer : abandonedWriters()) {
        std::lock_guard lock(writer->mutex);
        running += writer->ended ? 0 : 1;
    }
    return running;
}

bool EventWriter::askToFinish(bool exitWaitEnded)
{
    if (!d)
        return true;
    std::lock_guard lock(d->mutex);
    d->askToStop(exitWaitEnded);
    d->wake.notify_all();
    return d->ended;
}

bool EventWriter::askedInAttempt() const
{
    if (!d)
        return true;
    std::lock_guard lock(d->mutex);
    return d->askedInAttempt;
}

void EventWriter::pushRow(const PendingEventRow &row)
{
    {
        std::lock_guard lock(d->mutex);
        Entry entry;
        entry.row = row;
        ++d->queuedSinceTake;
        if (d->queue.pushRow(std::move(entry)) > 0)
            d->rowsLetGo();
        if (d->held)
            d->heldStateChanged();
        else
            d->rowQueued();
    }
    d->wake.notify_all();
}

void EventWriter::pushClear(int k)
{
    {
        std::lock_guard lock(d->mutex);
        Entry entry;
        entry.kind = Entry::Kind::Clear;
        entry.row.k = k;
        ++d->queuedSinceTake;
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
        entry.setRemoval(numero, context, std::move(done));
        entry.queuedAt = Clock::now();
        // While nothing can be stored (a failed attempt's retry is due) the
        // deletion is refused at once rather than left waiting with the
        // window.
        if (d->failedSince()) {
            d->answerAtOnce(entry);
            return;
        }
        ++d->queuedSinceTake;
        d->queue.pushRemove(std::move(entry));
        // Its window waits: a table that refuses its rows is tried again at
        // once.
        d->retryNow(k);
    }
    d->wake.notify_all();
}

void EventWriter::storeEveryRowFirst()
{
    std::lock_guard lock(d->mutex);
    d->everyRowFirst = true;
}

void EventWriter::letWrite()
{
    {
        std::lock_guard lock(d->mutex);
        if (!d->endHold())
            return;
    }
    d->wake.notify_all();
}

bool EventWriter::held() const
{
    std::lock_guard lock(d->mutex);
    return d->held;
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
    ++d->flushWaiters;
    d->wake.notify_all(); // (a room left to another program ends)
    d->idle.wait_for(lock, bound, [&] { return d->settled(target, untilFailing, k); });
    --d->flushWaiters;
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

void EventWriter::whenReportsDelivered(std::function<void()> done) const
{
    if (!d) {
        postTo(QCoreApplication::instance(), std::move(done));
        return;
    }
    // Reports are posted with the lock held (report()): one made before
    // this call is in the queue before `done`.
    std::lock_guard lock(d->mutex);
    QObject *context = d->listenerContext && d->listener ? d->listenerContext : QCoreApplication::instance();
    postTo(context, std::move(done));
}

void EventWriter::setCommitHook(EventCommitHook hook)
{
    std::lock_guard lock(d->mutex);
    d->commitHook = std::move(hook);
}

} // namespace zelto

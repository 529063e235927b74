#include "registry/windowstep.h"

#include "storage/sqlite/ownwriterhold.h"
#include "storage/sqlite/sqlitecode.h"

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QCursor>
#include <QEventLoop>
#include <QThread>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

namespace zelto {

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<int> g_slicesWaited{0};

// How long the writer, out of the file, is kept out for the window's thread
// to take its step: a thread answering an event that waits for something
// else (the exit's wait for the writer) would otherwise keep the writer out.
constexpr std::chrono::milliseconds kHandOver{20};

// The input that came while events were answered without it (a key, a
// click, the window manager's close) is left in the window system's queue,
// which the event loop looks at only when something wakes it: an event
// posted to the thread has it taken as soon as the caller returns to the
// event loop, not with whatever event comes next.
void takeInputSetAside()
{
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [] {}, Qt::QueuedConnection);
}

// Answers the calling thread's events as they come, the operator's input
// apart, until `settled()`; the thread that settles it wakes the waiting
// one (QAbstractEventDispatcher::wakeUp).
void answerEventsUntil(const std::function<bool()> &settled)
{
    BusyPointer pointer;
    pointer.show();
    while (!settled()) {
        ++g_slicesWaited;
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents | QEventLoop::WaitForMoreEvents);
    }
    takeInputSetAside();
}

StorageError ownWriterOutlasted()
{
    return StorageError(StorageError::busyText(), sqlite::BusyOwnWriter,
                        QStringLiteral("the program's own event writer kept its transaction past the wait"));
}

// Waits on a thread of its own for the writer to be out of the file and
// hands the writer, held off, to the window's thread (settled()). Where the
// window's thread does not take it within kHandOver, the writer is let go
// and waited for again.
class WriterOut
{
public:
    WriterOut(const OwnWriterLock &writer, Clock::time_point limit, QAbstractEventDispatcher *dispatcher)
        : m_writer(writer), m_limit(limit), m_dispatcher(dispatcher), m_thread([this] { run(); })
    {
    }
    ~WriterOut() { m_thread.join(); }
    WriterOut(const WriterOut &) = delete;
    WriterOut &operator=(const WriterOut &) = delete;

    // Whether the wait is over, the writer taken (held off for the caller)
    // or outlasting the limit (failed()).
    bool settled()
    {
        std::lock_guard lock(m_mutex);
        if (m_state == State::Ready) {
            m_state = State::Taken;
            m_taken.notify_all();
        }
        return m_state == State::Taken || m_state == State::Failed;
    }
    bool failed()
    {
        std::lock_guard lock(m_mutex);
        return m_state == State::Failed;
    }

private:
    enum class State { Waiting, Ready, Taken, Failed };

    void run()
    {
        for (;;) {
            m_writer.holdOff();
            const bool quiet = m_writer.waitForQuiet(m_limit);
            std::unique_lock lock(m_mutex);
            m_state = quiet ? State::Ready : State::Failed;
            wake();
            if (!quiet) {
                m_writer.endHoldOff();
                return;
            }
            if (m_taken.wait_for(lock, kHandOver, [this] { return m_state == State::Taken; }))
                return;
            m_state = State::Waiting;
            lock.unlock();
            m_writer.endHoldOff();
            // The writer's turn: held off again at once, a writer woken by
            // the let-go would find itself held off before it runs.
            std::this_thread::sleep_for(kHandOver);
        }
    }
    void wake()
    {
        if (m_dispatcher)
            m_dispatcher->wakeUp();
    }

    const OwnWriterLock &m_writer;
    const Clock::time_point m_limit;
    QAbstractEventDispatcher *const m_dispatcher;
    std::mutex m_mutex;
    std::condition_variable m_taken;
    State m_state = State::Waiting;
    std::thread m_thread; // last: started once the rest is in place
};

// The writer held off and out of the file, waited for on the calling thread
// until `limit`; false (the writer let go) when it is still in then.
bool heldOut(const OwnWriterLock &writer, Clock::time_point limit)
{
    writer.holdOff();
    if (writer.waitForQuiet(limit))
        return true;
    writer.endHoldOff();
    return false;
}

} // namespace

BusyPointer::~BusyPointer()
{
    if (m_shown)
        QApplication::restoreOverrideCursor();
}

void BusyPointer::show()
{
    if (m_shown || !qobject_cast<QApplication *>(QCoreApplication::instance()))
        return;
    QApplication::setOverrideCursor(Qt::BusyCursor);
    m_shown = true;
}

void answerWaitingEvents()
{
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
    takeInputSetAside();
}

void answeringEventsWhile(const std::function<void()> &work)
{
    QAbstractEventDispatcher *const dispatcher = QAbstractEventDispatcher::instance(QThread::currentThread());
    std::atomic<bool> done{false};
    std::exception_ptr failure;
    std::thread worker([&] {
        try {
            work();
        } catch (...) {
            failure = std::current_exception();
        }
        done = true;
        if (dispatcher)
            dispatcher->wakeUp();
    });
    answerEventsUntil([&] { return done.load(); });
    worker.join();
    if (failure)
        std::rethrow_exception(failure);
}

WindowStep::WindowStep(const Database &database) : m_writer(database.ownWriter())
{
    if (!m_writer)
        return;
    // Out of the file already: no wait (a commit on a quiet disk is over in
    // a few milliseconds, and the writer is in one now and then).
    if (!heldOut(*m_writer, Clock::now())) {
        QAbstractEventDispatcher *const dispatcher = QAbstractEventDispatcher::instance(QThread::currentThread());
        WriterOut out(*m_writer, Clock::now() + OwnWriterHold::beyondAnyCommit, dispatcher);
        answerEventsUntil([&out] { return out.settled(); });
        if (out.failed())
            throw ownWriterOutlasted();
    }
    m_writer->beginOwnStep();
}

WindowStep::~WindowStep()
{
    if (m_writer)
        m_writer->endOwnStep();
}

void runOnOwnConnection(const Database &database, const std::function<void(Database &)> &job)
{
    const QString file = database.fileName();
    const DatabaseOptions options = database.siblingOptions();
    const std::shared_ptr<const OwnWriterLock> writer = database.ownWriter();
    answeringEventsWhile([&job, &file, &options, &writer] {
        // The step is this thread's from the writer's transaction's end to
        // the job's: the window's thread, answering its events meanwhile,
        // never keeps the writer out.
        if (writer && !heldOut(*writer, Clock::now() + OwnWriterHold::beyondAnyCommit))
            throw ownWriterOutlasted();
        if (writer)
            writer->beginOwnStep();
        const struct StepEnd {
            const OwnWriterLock *writer;
            ~StepEnd()
            {
                if (writer)
                    writer->endOwnStep();
            }
        } stepEnd{writer.get()};
        Database own;
        if (writer)
            own.waitForOwnWriter(writer);
        own.open(file, options);
        job(own);
        own.close();
    });
}

int WindowStep::slicesWaited()
{
    return g_slicesWaited.load();
}

} // namespace zelto

#include "registry/windowstep.h"

#include "core/answeringwait.h"
#include "storage/sqlite/failure/sqlitecode.h"
#include "storage/sqlite/ownwriterhold.h"

#include <QApplication>
#include <QCursor>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

namespace zelto {

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<int> g_slicesWaited{0};

// How long the writer, out of the file, is kept out for the window's thread
// to take its step: a thread answering an event that waits for something
// else (the exit's wait for the writer) would otherwise keep the writer out.
constexpr std::chrono::milliseconds kHandOver{20};

// How the window's thread answers its events while a step waits: the
// operator's input held until the step goes on, each slice counted.
AnsweringOptions stepAnswering()
{
    AnsweringOptions options;
    options.inputHeld = true;
    options.eachSlice = [] { ++g_slicesWaited; };
    return options;
}

StorageError ownWriterOutlasted()
{
    return StorageError(StorageError::busyText(), sqlite::BusyOwnWriter,
                        QStringLiteral("the program's own event writer kept its transaction past the wait"));
}

// Waits on a thread of its own for the writer to be out of the file and
// hands the writer, held off, to the window's thread (settled()), woken by
// `wake` to look. Where the window's thread does not take it within
// kHandOver, the writer is let go and waited for again.
class WriterOut
{
public:
    WriterOut(const OwnWriterLock &writer, Clock::time_point limit, std::function<void()> wake)
        : m_writer(writer), m_limit(limit), m_wake(std::move(wake)), m_thread([this] { run(); })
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
            m_wake();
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
    const OwnWriterLock &m_writer;
    const Clock::time_point m_limit;
    const std::function<void()> m_wake;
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

void answeringEventsWhile(const std::function<void()> &work)
{
    BusyPointer pointer;
    pointer.show();
    runWhileAnswering(work, stepAnswering());
}

WindowStep::WindowStep(const Database &database) : m_writer(database.ownWriter())
{
    if (!m_writer)
        return;
    // Out of the file already: no wait (a commit on a quiet disk is over in
    // a few milliseconds, and the writer is in one now and then).
    if (!heldOut(*m_writer, Clock::now())) {
        BusyPointer pointer;
        pointer.show();
        AnsweringWait wait(stepAnswering());
        WriterOut out(*m_writer, Clock::now() + OwnWriterHold::beyondAnyCommit, [&wait] { wait.wake(); });
        wait.until([&out] { return out.settled(); });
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

#include "core/answeringwait.h"

#include "core/queuedcall.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QMetaObject>

#include <atomic>
#include <exception>
#include <thread>
#include <utility>

namespace zelto {

namespace {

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

} // namespace

AnsweringWait::AnsweringWait(AnsweringOptions options) : m_options(std::move(options)) {}

void AnsweringWait::wake()
{
    postTo(&m_woken, [] {});
}

void AnsweringWait::until(const std::function<bool()> &settled)
{
    const QEventLoop::ProcessEventsFlags flags = QEventLoop::WaitForMoreEvents
                                                 | (m_options.inputHeld ? QEventLoop::ExcludeUserInputEvents
                                                                        : QEventLoop::AllEvents);
    while (!settled()) {
        if (m_options.eachSlice)
            m_options.eachSlice();
        QCoreApplication::processEvents(flags);
    }
    if (m_options.inputHeld)
        takeInputSetAside();
}

void runWhileAnswering(const std::function<void()> &work, const AnsweringOptions &options)
{
    AnsweringWait wait(options);
    std::atomic<bool> done{false};
    std::exception_ptr thrown;
    std::thread worker([&] {
        try {
            work();
        } catch (...) {
            thrown = std::current_exception();
        }
        done = true;
        wait.wake();
    });
    wait.until([&done] { return done.load(); });
    worker.join();
    if (thrown)
        std::rethrow_exception(thrown);
}

void answerWaitingEvents()
{
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
    takeInputSetAside();
}

} // namespace zelto

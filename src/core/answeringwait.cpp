#include "core/answeringwait.h"

#include "core/queuedcall.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QObject>

#include <atomic>
#include <exception>
#include <thread>

namespace zelto {

void runWhileAnswering(const std::function<void()> &work)
{
    std::atomic<bool> done{false};
    std::exception_ptr thrown;
    // Receives the call that wakes the wait once the work has ended.
    QObject waiting;
    std::thread worker([&] {
        try {
            work();
        } catch (...) {
            thrown = std::current_exception();
        }
        done = true;
        postTo(&waiting, [] {});
    });
    // Not an event loop of its own: an exit asked for meanwhile ends every
    // loop, and the wait must outlast it.
    while (!done)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    worker.join();
    if (thrown)
        std::rethrow_exception(thrown);
}

} // namespace zelto

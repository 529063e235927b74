#include "registry/windowstep.h"

#include <QApplication>
#include <QCursor>
#include <QEventLoop>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace zelto {

namespace {

std::atomic<int> g_slicesWaited{0};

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

WindowStep::WindowStep(const Database &database)
    : m_hold(database,
             OwnWriterHold::Waiting{.betweenSlices =
                                        [this] {
                                            m_pointer.show();
                                            ++g_slicesWaited;
                                            QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
                                        },
                                    .limit = OwnWriterHold::beyondAnyCommit})
{
}

WindowStep::~WindowStep() = default;

void runOnOwnConnection(const Database &database, const std::function<void(Database &)> &job)
{
    const WindowStep hold(database);
    std::promise<void> done;
    std::future<void> finished = done.get_future();
    const QString file = database.fileName();
    const DatabaseOptions options = database.siblingOptions();
    const std::shared_ptr<const OwnWriterLock> writer = database.ownWriter();
    std::thread worker([&job, &done, file, options, writer] {
        try {
            Database own;
            if (writer)
                own.waitForOwnWriter(writer);
            own.open(file, options);
            job(own);
            own.close();
            done.set_value();
        } catch (...) {
            done.set_exception(std::current_exception());
        }
    });
    BusyPointer pointer;
    while (finished.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
        pointer.show();
        ++g_slicesWaited;
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
    }
    worker.join();
    finished.get();
}

int WindowStep::slicesWaited()
{
    return g_slicesWaited.load();
}

} // namespace zelto

#include "registry/windowstep.h"

#include <QApplication>
#include <QCursor>
#include <QEventLoop>

#include <atomic>

namespace zelto {

namespace {

std::atomic<int> g_slicesWaited{0};

} // namespace

WindowStep::BusyPointer::~BusyPointer()
{
    if (m_shown)
        QApplication::restoreOverrideCursor();
}

void WindowStep::BusyPointer::show()
{
    if (m_shown || !qobject_cast<QApplication *>(QCoreApplication::instance()))
        return;
    QApplication::setOverrideCursor(Qt::BusyCursor);
    m_shown = true;
}

WindowStep::WindowStep(const Database &database)
    : m_hold(database, OwnWriterHold::Waiting{.betweenSlices = [this] {
          m_pointer.show();
          ++g_slicesWaited;
          QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
      }})
{
}

WindowStep::~WindowStep() = default;

int WindowStep::slicesWaited()
{
    return g_slicesWaited.load();
}

} // namespace zelto

#pragma once

// Acting on a modal window from a test: the action runs inside the window's
// own event loop, as soon as a window of the wanted class is the active
// modal widget.

#include "testscope.h"

#include <QApplication>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

namespace zelto::test {

// Waits (inside whatever modal loop is running) for a modal window of class
// T and runs `action` on it once. After `timeoutMs` without one it fails the
// test and closes whatever modal window is up, so the test does not hang. A
// test that ends before either fails too, and the watcher ends with it (it
// lives in testScope()): it never acts on a later test's window.
template <class T>
void whenModal(std::function<void(T *)> action, int timeoutMs = 5000)
{
    auto *timer = new QTimer(&testScope());
    auto elapsed = std::make_shared<int>(0);
    auto wait = std::make_shared<ScopedWait>(std::string("no modal ") + T::staticMetaObject.className() + " appeared");
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, [timer, elapsed, wait, action, timeoutMs] {
        *elapsed += 10;
        if (T *window = qobject_cast<T *>(QApplication::activeModalWidget())) {
            timer->stop();
            timer->deleteLater();
            wait->done();
            action(window);
        } else if (*elapsed > timeoutMs) {
            timer->stop();
            timer->deleteLater();
            wait->done();
            ADD_FAILURE() << "no modal " << T::staticMetaObject.className() << " appeared";
            if (QWidget *other = QApplication::activeModalWidget())
                other->close();
        }
    });
    timer->start();
}

} // namespace zelto::test

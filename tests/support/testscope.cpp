/*
 * Keeps one scope object and a list of unfinished watchers for the running test. testScope() makes
 * the object on first use. endTestScope() reports the watchers, deletes the object and runs the
 * application's loop once, leaving the list and the scope empty for the next test.
 */
#include "testscope.h"

#include <QCoreApplication>
#include <QObject>
#include <QTimer>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

namespace zelto::test {

namespace {

std::unique_ptr<QObject> &scope()
{
    static std::unique_ptr<QObject> object;
    return object;
}

// The watchers of the running test that still wait, by what they wait for.
std::vector<const ScopedWait *> &waiting()
{
    static std::vector<const ScopedWait *> list;
    return list;
}

} // namespace

QObject &testScope()
{
    if (!scope())
        scope() = std::make_unique<QObject>();
    return *scope();
}

void endTestScope()
{
    for (const ScopedWait *wait : waiting())
        ADD_FAILURE() << wait->what() << " (still waited for when the test ended)";
    // The list is read before the reset, while the watchers in the scope still exist; their
    // destructors then call done() on an empty list.
    waiting().clear();
    scope().reset();
    if (QCoreApplication::instance()) {
        // exec() returns only on an exit, so one is queued first.
        QTimer::singleShot(0, QCoreApplication::instance(), [] { QCoreApplication::exit(0); });
        QCoreApplication::exec();
    }
}

ScopedWait::ScopedWait(std::string what) : m_what(std::move(what))
{
    waiting().push_back(this);
}

ScopedWait::~ScopedWait()
{
    done();
}

void ScopedWait::done()
{
    if (m_done)
        return;
    m_done = true;
    std::erase(waiting(), this);
}

} // namespace zelto::test

#pragma once

// What a test leaves on the event loop ends with that test.

#include <string>

class QObject;

namespace zelto::test {

// An object that lives until the running test ends. What a test sets to act
// later on the event loop (a watcher for a modal window) is made its child,
// so that it goes with the test and never acts on a later test's windows
// with references to objects of a test that has ended.
QObject &testScope();

// Ends the running test's scope: a watcher still waiting fails the test (the
// window it waited for never came) and is deleted with the rest of the
// scope. Then the application's own loop runs once, so that an exit that a
// test's program asked for (QCoreApplication::exit() ends every event loop
// started after it until that loop has run) does not end the next test's
// loops at once. test_main calls it after every test.
void endTestScope();

// A watcher that waits in the scope: it is counted until it is done, and a
// test that ends with one waiting fails with `what`.
class ScopedWait
{
public:
    explicit ScopedWait(std::string what);
    ~ScopedWait();
    ScopedWait(const ScopedWait &) = delete;
    ScopedWait &operator=(const ScopedWait &) = delete;
    // The watcher did what it waited for, or gave up and said so.
    void done();
    const std::string &what() const { return m_what; }

private:
    std::string m_what;
    bool m_done = false;
};

} // namespace zelto::test

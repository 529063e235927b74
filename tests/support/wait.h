#pragma once

#include <QDeadlineTimer>
#include <QTest>

#include <chrono>

namespace zelto::test {

// How long a test waits for what it expects to happen. A wait that reaches
// its bound is a failed test, not a measurement: the bounds only decide how
// soon a broken test gives up, and are generous enough that a loaded machine
// (or an instrumented build) never fails a correct one.
namespace timeout {

// Something this process does on its own event loop: a timer firing, a
// message box opening or closing, an answer over the loopback interface.
inline constexpr std::chrono::milliseconds EventLoop{5'000};

// A connection attempt to an address that never answers, ended by the
// system's own limit.
inline constexpr std::chrono::milliseconds NetworkAttempt{10'000};

// Another process of the test's: the program, the simulator or a script
// started, answering over a socket or a pipe, and ending.
inline constexpr std::chrono::milliseconds Process{60'000};

// Work of another thread or of the disk: the background writer's commits,
// retries and pauses, the syncs of a loaded disk. The default of waitUntil().
inline constexpr std::chrono::milliseconds Background{60'000};

} // namespace timeout

// Runs the event loop (deferred deletions included) until `condition` holds;
// false once `within` has passed without it.
template <typename Condition>
bool waitUntil(Condition condition, std::chrono::milliseconds within = timeout::Background)
{
    const QDeadlineTimer deadline(within);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QTest::qWait(2);
    }
    return true;
}

} // namespace zelto::test

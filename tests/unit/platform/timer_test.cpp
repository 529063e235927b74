/*
 * Drives a Timer through its public setters and reads the result from its state, its remaining
 * time and its timeout signal. The parameterised cases each apply one write to a timer already
 * part-way through a period and tell from the time left whether the countdown began again. The
 * later tests need a running event loop, supplied by the spy and the wait helpers, because they
 * count real firings.
 */
#include "platform/timer.h"

#include "wait.h"

#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

#include <functional>

namespace zelto {
namespace {

TEST(Timer, StartsDisabledWithOneSecond)
{
    Timer timer;
    EXPECT_EQ(timer.interval(), 1000);
    EXPECT_FALSE(timer.enabled());
    EXPECT_FALSE(timer.isRunning());
}

// Whether a write restarts the countdown is read from the time left of the
// period: a restarted period has (almost) its full interval left.
struct WriteCase {
    // Also becomes the suffix of the generated test's name, so it must be unique and hold only
    // letters and digits.
    const char *name;
    std::function<void(Timer &)> write;
    int expectedInterval;
    bool running;
    // Read only when `running` is true, since a stopped timer has no period to measure.
    bool restarted;
};

void PrintTo(const WriteCase &c, std::ostream *os)
{
    *os << c.name;
}

class TimerWrite : public ::testing::TestWithParam<WriteCase>
{
};

TEST_P(TimerWrite, RestartsOnlyWhenTheRulesSaySo)
{
    const WriteCase &c = GetParam();
    constexpr int Period = 10000;
    // The bounds below sit half of this from either outcome. Without a restart about 9850 ms are
    // left, under the limit of 9925; after one about 10000 are left, above it. That leaves roughly
    // 75 ms of slack for a slow machine.
    constexpr int Elapsed = 150;
    Timer timer;
    timer.setInterval(Period);
    timer.setEnabled(true);
    QTest::qSleep(Elapsed);

    c.write(timer);

    EXPECT_EQ(timer.interval(), c.expectedInterval);
    EXPECT_EQ(timer.isRunning(), c.running);
    if (!c.running)
        return;
    const int left = timer.remainingTime();
    if (c.restarted)
        EXPECT_GT(left, c.expectedInterval - Elapsed / 2);
    else
        EXPECT_LE(left, Period - Elapsed / 2);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, TimerWrite,
    ::testing::Values(WriteCase{"SameInterval", [](Timer &timer) { timer.setInterval(10000); }, 10000, true, false},
                      WriteCase{"OtherInterval", [](Timer &timer) { timer.setInterval(20000); }, 20000, true, true},
                      WriteCase{"ShorterInterval", [](Timer &timer) { timer.setInterval(5000); }, 5000, true, true},
                      WriteCase{"EnableWhileEnabled", [](Timer &timer) { timer.setEnabled(true); }, 10000, true, false},
                      WriteCase{"DisableThenEnable",
                                [](Timer &timer) {
                                    timer.setEnabled(false);
                                    timer.setEnabled(true);
                                },
                                10000, true, true},
                      WriteCase{"Disable", [](Timer &timer) { timer.setEnabled(false); }, 10000, false, false},
                      WriteCase{"IntervalZeroKeepsItSilent", [](Timer &timer) { timer.setInterval(0); }, 0, false,
                                false}),
    [](const auto &testCase) { return std::string(testCase.param.name); });

TEST(Timer, IntervalWrittenWhileDisabledWaitsForTheEnable)
{
    Timer timer;
    timer.setInterval(20000);
    EXPECT_FALSE(timer.isRunning());
    timer.setEnabled(true);
    // The interval is set first, so a countdown still using the default of 1000 could not pass
    // this bound.
    EXPECT_GT(timer.remainingTime(), 19000);
}

TEST(Timer, FiresRepeatedlyUntilDisabled)
{
    Timer timer(20);
    QSignalSpy spy(&timer, &Timer::timeout);
    timer.setEnabled(true);
    // The first firing proves the start, and the wait for three proves that the timer repeats.
    ASSERT_TRUE(spy.wait(2000));
    ASSERT_TRUE(test::waitUntil([&] { return spy.count() >= 3; }, test::timeout::EventLoop));
    timer.setEnabled(false);
    const int count = int(spy.count());
    // Five periods of 20 ms, long enough for a timer that is still running to raise the count.
    QTest::qWait(100);
    EXPECT_EQ(spy.count(), count);
}

// The beep timers' pattern: a short first period, then the handler writes the
// long interval, which takes effect from that firing on.
TEST(Timer, HandlerCanLengthenItsOwnPeriod)
{
    Timer timer(30);
    int firings = 0;
    QObject::connect(&timer, &Timer::timeout, [&] {
        ++firings;
        timer.setInterval(10000);
    });
    timer.setEnabled(true);
    ASSERT_TRUE(test::waitUntil([&] { return firings >= 1; }, test::timeout::EventLoop));
    // Five of the original 30 ms periods: the count stays at one only if the handler's write
    // replaced the short period.
    QTest::qWait(150);
    EXPECT_EQ(firings, 1);
    EXPECT_TRUE(timer.isRunning());
    EXPECT_GT(timer.remainingTime(), 9000);
}

} // namespace
} // namespace zelto

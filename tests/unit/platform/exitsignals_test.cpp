// Signals that end the program reach the event loop, never run code in the
// handler itself.
#include "platform/exitsignals.h"
#include "wait.h"

#include <QTest>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

using namespace zelto;

TEST(ExitSignals, EachSignalReachesTheEventLoopWithItsNumber)
{
    for (const int signal : ExitSignals::handled) {
        SCOPED_TRACE(signal);
        // A fresh object for each: a second signal to one object would end
        // the test program.
        ExitSignals exitSignals;
        QList<int> received;
        QObject::connect(&exitSignals, &ExitSignals::received, [&](int s) { received.append(s); });

        ASSERT_EQ(::raise(signal), 0);
        EXPECT_TRUE(received.isEmpty()) << "emitted from the handler";
        EXPECT_TRUE(zelto::test::waitUntil([&] { return !received.isEmpty(); }, zelto::test::timeout::EventLoop));
        EXPECT_EQ(received, QList<int>{signal});
    }
}

// Taken over before anything of the program exists, a signal ends the
// process at once with status 0; once an object exists, it waits for the
// event loop instead.
TEST(ExitSignals, BeforeAnObjectExistsASignalEndsTheProcessWithStatusZero)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const int signal : ExitSignals::handled) {
        SCOPED_TRACE(signal);
        EXPECT_EXIT(
            {
                ExitSignals::installEarly();
                ::raise(signal);
                std::_Exit(3);
            },
            ::testing::ExitedWithCode(0), "");
    }
    ExitSignals::installEarly();
    ExitSignals exitSignals;
    QList<int> received;
    QObject::connect(&exitSignals, &ExitSignals::received, [&](int s) { received.append(s); });
    ASSERT_EQ(::raise(SIGTERM), 0);
    EXPECT_TRUE(zelto::test::waitUntil([&] { return !received.isEmpty(); }, zelto::test::timeout::EventLoop));
    EXPECT_EQ(received, QList<int>{SIGTERM});
}

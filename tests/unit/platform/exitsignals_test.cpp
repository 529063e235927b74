// Signals that end the program reach the event loop, never run code in the
// handler itself.
#include "platform/exitsignals.h"

#include <QTest>
#include <gtest/gtest.h>

#include <csignal>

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
        EXPECT_TRUE(QTest::qWaitFor([&] { return !received.isEmpty(); }, 5000));
        EXPECT_EQ(received, QList<int>{signal});
    }
}

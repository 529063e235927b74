#include "core/localclock.h"

#include <gtest/gtest.h>

#include <vector>

using namespace zelto;

namespace {

// A zone three hours behind UTC that moves its clocks forward an hour at
// midnight of 18 October 2026 (03:00 UTC): local 23:59:59.999 is followed by
// 01:00:00.000.
const qint64 kChange = QDateTime(QDate(2026, 10, 18), QTime(3, 0), Qt::UTC).toMSecsSinceEpoch();

int zoneOffset(qint64 ms)
{
    return ms < kChange ? -3 * 3600 : -2 * 3600;
}

// A clock whose UTC time the test sets.
struct FakeClock {
    qint64 utc = 0;
    LocalClock clock{[this] { return utc; }, &zoneOffset};

    QString read(qint64 at)
    {
        utc = at;
        return clock.now().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
    }
};

TEST(LocalClock, ReadingsWithinASecondShareOneLookUp)
{
    FakeClock c;
    const qint64 start = QDateTime(QDate(2026, 5, 4), QTime(12, 0, 0, 250), Qt::UTC).toMSecsSinceEpoch();
    // A burst of event rows: many readings, the clock moving on a little.
    for (int i = 0; i < 760; ++i)
        ASSERT_EQ(c.read(start + i), QDateTime(QDate(2026, 5, 4), QTime(9, 0, 0, 250), Qt::UTC)
                                         .addMSecs(i)
                                         .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz")));
    EXPECT_EQ(c.clock.offsetLookups(), 2);
    // The offset lives one second: the next one looks it up again.
    EXPECT_EQ(c.read(start + 999), QStringLiteral("2026-05-04 09:00:01.249"));
    EXPECT_EQ(c.clock.offsetLookups(), 2);
    EXPECT_EQ(c.read(start + 1000), QStringLiteral("2026-05-04 09:00:01.250"));
    EXPECT_EQ(c.clock.offsetLookups(), 4);
}

TEST(LocalClock, EveryReadingIsTheLocalTimeOfItsInstant)
{
    // Each sequence starts on a fresh clock; the readings follow each other.
    const struct {
        const char *what;
        std::vector<std::pair<qint64, const char *>> readings; // ms from kChange, local time
    } cases[] = {
        {"a second begun before the change ends after it",
         {{-500, "2026-10-17 23:59:59.500"},
          {-1, "2026-10-17 23:59:59.999"},
          {0, "2026-10-18 01:00:00.000"},
          {100, "2026-10-18 01:00:00.100"},
          {499, "2026-10-18 01:00:00.499"}}},
        {"the change right at the end of a looked-up second",
         {{-1000, "2026-10-17 23:59:59.000"}, {-1, "2026-10-17 23:59:59.999"}, {0, "2026-10-18 01:00:00.000"}}},
        {"a clock set back an hour and forward again",
         {{200, "2026-10-18 01:00:00.200"},
          {200 - 3600 * 1000, "2026-10-17 23:00:00.200"},
          {300, "2026-10-18 01:00:00.300"},
          {-700, "2026-10-17 23:59:59.300"}}},
    };
    for (const auto &c : cases) {
        FakeClock clock;
        for (const auto &[at, local] : c.readings)
            EXPECT_EQ(clock.read(kChange + at), QString::fromLatin1(local)) << c.what << " at " << at;
    }
}

TEST(LocalClock, MidnightWithinOneLookedUpSecond)
{
    FakeClock c;
    const qint64 midnight = QDateTime(QDate(2026, 12, 31), QTime(2, 0), Qt::UTC).toMSecsSinceEpoch();
    EXPECT_EQ(c.read(midnight - 400), QStringLiteral("2026-12-30 23:59:59.600"));
    EXPECT_EQ(c.read(midnight + 400), QStringLiteral("2026-12-31 00:00:00.400"));
    EXPECT_EQ(c.clock.offsetLookups(), 2);
}

TEST(LocalClock, SystemClockGivesTheSystemsLocalTime)
{
    LocalClock clock;
    for (int i = 0; i < 3; ++i) {
        const QDateTime now = clock.now();
        const QDateTime local = now.toLocalTime();
        EXPECT_EQ(now.date(), local.date());
        EXPECT_EQ(now.time(), local.time());
        EXPECT_EQ(now.offsetFromUtc(), local.offsetFromUtc());
    }
}

} // namespace

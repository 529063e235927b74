#include "storage/eventlog/writer/refusedkinds.h"

#include <gtest/gtest.h>

using namespace zelto::writer;
using namespace std::chrono_literals;

// A table that refused its "Saida" rows (another program's trigger) is known
// to refuse them now for a moment after its last refusal, and past it while
// its last batch refused one and entries of it are still to be written;
// otherwise (its later rows stored without a refusal, or none queued since)
// only from the rows it refused earlier (told in the past, with when), until
// it has stored a "Saida" row too.
TEST(RefusedKinds, ARefusalIsKnownNowOnlyWhileItsBatchesRefuse)
{
    const Clock::time_point t0 = Clock::now();
    const QDateTime wall(QDate(2026, 12, 29), QTime(10, 41, 7));
    struct Step {
        Clock::duration at;
        QStringList refused, stored;
    };
    struct Case {
        const char *name;
        std::vector<Step> batches;
        // Asked so long after the last batch, with entries of the table
        // still to be written or not.
        Clock::duration after;
        bool pending;
        bool refusesSome, refusesNow;
    };
    const QStringList saida{QStringLiteral("Saida")}, entrada{QStringLiteral("Entrada")};
    const auto held = RefusedKinds::kRefusingHeld;
    const Case cases[] = {
        {"refusing in its last batch", {{0s, saida, entrada}}, 0s, false, true, true},
        {"refusing in its last batch, until its hold passes", {{0s, saida, entrada}}, held - 1ms, false, true, true},
        {"refusing in its last batch, its hold passed", {{0s, saida, entrada}}, held, false, true, false},
        {"refusing in its last batch, its hold passed, rows of it to be written",
         {{0s, saida, entrada}},
         held,
         true,
         true,
         true},
        {"a later batch stored its rows, a moment after",
         {{0s, saida, entrada}, {1s, {}, entrada}},
         0s,
         false,
         true,
         true},
        {"a later batch stored its rows, long after, rows of it to be written",
         {{0s, saida, entrada}, {held + 1s, {}, entrada}},
         0s,
         true,
         true,
         false},
        {"refusing again after",
         {{0s, saida, entrada}, {10s, {}, entrada}, {20s, saida, entrada}},
         0s,
         false,
         true,
         true},
        {"a row of what it refused stored", {{0s, saida, entrada}, {10s, {}, saida}}, 0s, false, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RefusedKinds kinds;
        Clock::time_point last = t0;
        for (const Step &b : c.batches) {
            last = t0 + b.at;
            kinds.batch(1, b.refused, b.stored, static_cast<int>(b.stored.size()), last,
                        wall.addSecs(std::chrono::duration_cast<std::chrono::seconds>(b.at).count()));
        }
        EXPECT_EQ(kinds.refusesSome(1), c.refusesSome);
        EXPECT_EQ(kinds.refusesNow(1, c.pending, last + c.after), c.refusesNow);
        if (c.refusesSome) {
            EXPECT_EQ(kinds.evento(1), QStringLiteral("Saida"));
        }
    }
    RefusedKinds kinds;
    kinds.batch(1, saida, entrada, 1, t0, wall);
    kinds.batch(1, {}, entrada, 1, t0 + 30s, wall.addSecs(30));
    EXPECT_EQ(kinds.refusedAt(1), wall) << "when it last refused, not when it last stored";
}

#include "storage/eventlog/writer/refusedkinds.h"

#include <gtest/gtest.h>

using namespace zelto::writer;
using namespace std::chrono_literals;

// A table that refused its "Saida" rows (another program's trigger) is known
// to refuse them now while its batches refuse them, and for a moment after
// the last refusal; once its later rows are stored without one, only from
// the rows it refused earlier (told in the past, with when), until it has
// stored a "Saida" row too.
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
        bool refusesSome, refusesNow;
    };
    const QStringList saida{QStringLiteral("Saida")}, entrada{QStringLiteral("Entrada")};
    const Case cases[] = {
        {"refusing in its last batch", {{0s, saida, entrada}}, true, true},
        {"a later batch stored its rows, a moment after", {{0s, saida, entrada}, {1s, {}, entrada}}, true, true},
        {"a later batch stored its rows, long after",
         {{0s, saida, entrada}, {RefusedKinds::kRefusingHeld + 1s, {}, entrada}},
         true,
         false},
        {"refusing again after", {{0s, saida, entrada}, {10s, {}, entrada}, {20s, saida, entrada}}, true, true},
        {"a row of what it refused stored", {{0s, saida, entrada}, {10s, {}, saida}}, false, false},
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
        EXPECT_EQ(kinds.refusesNow(1, false, last), c.refusesNow);
        if (c.refusesSome) {
            EXPECT_EQ(kinds.evento(1), QStringLiteral("Saida"));
        }
    }
    RefusedKinds kinds;
    kinds.batch(1, saida, entrada, 1, t0, wall);
    kinds.batch(1, {}, entrada, 1, t0 + 30s, wall.addSecs(30));
    EXPECT_EQ(kinds.refusedAt(1), wall) << "when it last refused, not when it last stored";
}

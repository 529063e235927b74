#include "storage/eventlog/writer/tablerefusals.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <vector>

using namespace zelto;
using namespace zelto::writer;
using namespace std::chrono_literals;

// What the writer knows of each table's refusal, with the time passed in:
// the pause before a table's next try, which tables are due, and what an
// attempt's outcome changes. No writer, no database.

namespace {

const Clock::time_point kStart{1h};

// When table t is tried next (nothing: it does not refuse), as the writer
// finds it for a queue holding one row of the table.
std::optional<Clock::time_point> retryOf(const TableRefusals &tables, int t)
{
    Queue queue(1);
    queue.front().row.k = t;
    return tables.nextRetry(queue);
}

StoreWhy why(const char *reason)
{
    return StoreWhy{QStringLiteral("erro no banco de dados"), QString::fromLatin1(reason)};
}

Tables tablesOf(std::initializer_list<int> ts)
{
    Tables set;
    for (int t : ts)
        set.set(at(t));
    return set;
}

// An attempt's outcome, table by table, as the writer makes it from a
// committed batch.
struct Outcome {
    AttemptOutcome value;

    Outcome() { value.committed = true; }
    // Rows of table t wait behind its refusal, first refused for `reason`
    // (nullptr: no words of the database).
    Outcome &refusing(int t, const char *reason)
    {
        value.inBatch.set(at(t));
        value.refusing.set(at(t));
        value.refusedSome.set(at(t));
        if (reason)
            value.refusal[at(t)] = why(reason);
        return *this;
    }
    // Rows of table t were stored.
    Outcome &accepted(int t)
    {
        value.inBatch.set(at(t));
        value.accepted.set(at(t));
        return *this;
    }
    // A row of table t was given up, the rows after it stored.
    Outcome &givenUp(int t)
    {
        accepted(t);
        value.refusedSome.set(at(t));
        StoreState::addLoss(value.givenUp[at(t)], why("dado"), false, 1);
        return *this;
    }
    // Table t's device was deleted (its rows, refused before, with it).
    Outcome &removed(int t)
    {
        value.inBatch.set(at(t));
        value.removed.set(at(t));
        value.refusedSome.set(at(t));
        return *this;
    }
    // A clear of table t was done, with no row of it in the batch.
    Outcome &cleared(int t)
    {
        value.inBatch.set(at(t));
        value.cleared.set(at(t));
        return *this;
    }
    // Table t's refusals ended the whole transaction when the attempt began.
    Outcome &probed(int t)
    {
        value.probedFirst.set(at(t));
        return *this;
    }
};

} // namespace

// The pause before a refusing table's next try: the first after its first
// refusal, doubled after every try it refuses up to the longest, and the
// first again after a try in which it accepted rows or once it accepts them.
TEST(TableRefusalsTest, ThePauseDoublesUpToTheLongestAndStartsAgainAfterRowsAccepted)
{
    enum class Try { Refused, RefusedSomeAccepted, Accepts };
    struct Case {
        const char *name;
        std::chrono::milliseconds first, longest;
        std::vector<Try> tries;
        std::vector<std::chrono::milliseconds> pauses; // after each try; 0: not refusing
    };
    using enum Try;
    const std::vector<Case> cases{
        {"doubled after every refused try, up to the longest",
         100ms,
         350ms,
         {Refused, Refused, Refused, Refused},
         {100ms, 200ms, 350ms, 350ms}},
        {"the first again after a try with rows accepted",
         100ms,
         3000ms,
         {Refused, Refused, Refused, RefusedSomeAccepted, Refused},
         {100ms, 200ms, 400ms, 100ms, 200ms}},
        {"the first again once the table accepted its rows",
         100ms,
         3000ms,
         {Refused, Refused, Accepts, Refused},
         {100ms, 200ms, 0ms, 100ms}},
        {"a longest shorter than the first is the first", 100ms, 50ms, {Refused, Refused}, {100ms, 100ms}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TableRefusals tables(c.first, c.longest);
        Clock::time_point now = kStart;
        for (std::size_t i = 0; i < c.tries.size(); ++i) {
            SCOPED_TRACE(i);
            now += 10s;
            if (c.tries[i] == Accepts)
                tables.accepts(1);
            else
                tables.refused(1, c.tries[i] == RefusedSomeAccepted, now);
            const auto retry = retryOf(tables, 1);
            if (c.pauses[i] == 0ms) {
                EXPECT_FALSE(tables.refusing(1));
                EXPECT_EQ(retry, std::nullopt);
                continue;
            }
            EXPECT_TRUE(tables.refusing(1));
            EXPECT_EQ(retry, now + c.pauses[i]);
        }
        EXPECT_FALSE(tables.refusing(2)) << "another table's refusal";
    }
}

// Which refusing tables wait and which are due at a time: a table is due
// from its next try on; retryNow makes it due at once; a table that does not
// refuse never waits. The next try the writer sleeps until is the earliest
// of the refusing tables with entries queued.
TEST(TableRefusalsTest, ATableIsDueFromItsNextTryOn)
{
    TableRefusals tables(100ms, 3000ms);
    tables.refused(1, false, kStart);         // due at +100 ms
    tables.refused(2, false, kStart);         // due at +100 ms, then:
    tables.refused(2, false, kStart + 100ms); // due at +300 ms
    tables.refused(3, false, kStart);
    tables.retryNow(3, kStart + 50ms); // due at +50 ms
    struct Case {
        std::chrono::milliseconds at;
        Tables due;
    };
    const std::vector<Case> cases{
        {0ms, {}},
        {49ms, {}},
        {50ms, tablesOf({3})},
        {99ms, tablesOf({3})},
        {100ms, tablesOf({1, 3})},
        {299ms, tablesOf({1, 3})},
        {300ms, tablesOf({1, 2, 3})},
        {10s, tablesOf({1, 2, 3})},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.at.count());
        const Clock::time_point now = kStart + c.at;
        EXPECT_EQ(tables.dueNow(now), c.due);
        for (int t = 0; t < groupCount; ++t)
            EXPECT_EQ(tables.waitsForRetry(t, now), t >= 1 && t <= 3 && !c.due.test(at(t))) << "table " << t;
    }
    EXPECT_TRUE(tables.anyRefusing());

    Queue queue(2);
    queue.front().row.k = 2;
    queue.back().row.k = 5; // accepts its rows
    EXPECT_EQ(tables.nextRetry(queue), kStart + 300ms);
    queue.back().row.k = 1;
    EXPECT_EQ(tables.nextRetry(queue), kStart + 100ms);
    queue.front().row.k = queue.back().row.k = 5;
    EXPECT_EQ(tables.nextRetry(queue), std::nullopt) << "no refusing table's entry";

    for (int t : {1, 2, 3})
        tables.accepts(t);
    EXPECT_FALSE(tables.anyRefusing());
    EXPECT_EQ(tables.dueNow(kStart + 10s), Tables());
}

namespace {

// `outcomes` followed by `n` batches in which table 1 is probed first and
// has its rows accepted.
std::vector<Outcome> withQuiet(std::vector<Outcome> outcomes, int n)
{
    for (int i = 0; i < n; ++i)
        outcomes.push_back(Outcome().accepted(1).probed(1));
    return outcomes;
}

// `outcomes` followed by `next`.
std::vector<Outcome> then(std::vector<Outcome> outcomes, const Outcome &next)
{
    outcomes.push_back(next);
    return outcomes;
}

} // namespace

// What attempts' outcomes, settled one after the other 10 s apart, leave of
// each table: whether it refuses and why, its next try, whether its entries
// are probed first, and whether it refused in its last batch (the batches
// without its entries say nothing of it).
TEST(TableRefusalsTest, EachOutcomeSettlesTheTablesItHasNewsOf)
{
    struct Case {
        const char *name;
        std::vector<Outcome> outcomes;
        Tables refusing;
        StoreWhy why1;                    // table 1's why
        std::chrono::milliseconds retry1; // table 1's next try from the start; 0: none
        Tables probedFirst, refusedInLastBatch;
        std::chrono::milliseconds between = 10s; // from one outcome to the next
    };
    const std::vector<Case> cases{
        {"a table refusing its rows waits for its pause, with its first refusal as why",
         {Outcome().refusing(1, "X").accepted(2)},
         tablesOf({1}),
         why("X"),
         10s + 100ms,
         {},
         tablesOf({1})},
        {"refused at the next try: the pause doubled, a new why replaces the old",
         {Outcome().refusing(1, "X"), Outcome().refusing(1, "Y")},
         tablesOf({1}),
         why("Y"),
         20s + 200ms,
         {},
         tablesOf({1})},
        {"refused with no words of the database: the why is kept",
         {Outcome().refusing(1, "X"), Outcome().refusing(1, nullptr)},
         tablesOf({1}),
         why("X"),
         20s + 200ms,
         {},
         tablesOf({1})},
        {"rows refused and rows accepted: the pause starts again",
         {Outcome().refusing(1, "X"), Outcome().refusing(1, "X"), Outcome().refusing(1, "X").accepted(1)},
         tablesOf({1}),
         why("X"),
         30s + 100ms,
         {},
         tablesOf({1})},
        {"every row accepted: the table refuses no more",
         {Outcome().refusing(1, "X"), Outcome().accepted(1)},
         {},
         {},
         0ms,
         {},
         {}},
        {"a row given up, the rows after it stored: refuses no more, refused in its last batch",
         {Outcome().refusing(1, "X"), Outcome().givenUp(1)},
         {},
         {},
         0ms,
         {},
         tablesOf({1})},
        {"its device deleted: refuses no more, and the refusal does not count",
         {Outcome().refusing(1, "X").refusing(2, "Y"), Outcome().removed(1)},
         tablesOf({2}),
         {},
         0ms,
         {},
         tablesOf({2})},
        {"a clear done with no row stored: still refuses until a row is",
         {Outcome().refusing(1, "X"), Outcome().cleared(1)},
         tablesOf({1}),
         why("X"),
         10s + 100ms,
         {},
         {}},
        {"refused in its last batch: kept through batches without its entries",
         {Outcome().givenUp(1), Outcome().accepted(2), Outcome().refusing(3, "Z")},
         tablesOf({3}),
         {},
         0ms,
         {},
         tablesOf({1, 3})},
        {"refused in its last batch: cleared by a batch of its entries with no refusal",
         {Outcome().givenUp(1), Outcome().accepted(2), Outcome().accepted(1)},
         {},
         {},
         0ms,
         {},
         {}},
        {"probed first: kept while its batches meet refusals",
         {Outcome().refusing(1, "X").probed(1), Outcome().givenUp(1).probed(1), Outcome().refusing(1, "X").probed(1)},
         tablesOf({1}),
         why("X"),
         30s + 100ms,
         tablesOf({1}),
         tablesOf({1})},
        {"probed first: kept through batches without its entries",
         {Outcome().refusing(1, "X").probed(1), Outcome().accepted(2), Outcome().accepted(3)},
         tablesOf({1}),
         why("X"),
         10s + 100ms,
         tablesOf({1}),
         tablesOf({1})},
        {"probed first: kept through fewer quiet batches of its than the bound",
         withQuiet({Outcome().refusing(1, "X").probed(1)}, TableRefusals::kProbedWhileQuiet - 1),
         {},
         {},
         0ms,
         tablesOf({1}),
         {}},
        {"probed first: dropped after as many quiet batches of its as the bound",
         withQuiet({Outcome().refusing(1, "X").probed(1)}, TableRefusals::kProbedWhileQuiet),
         {},
         {},
         0ms,
         {},
         {}},
        {"probed first: kept for a while after its last refusal, however many quiet batches pass",
         withQuiet({Outcome().refusing(1, "X").probed(1)}, TableRefusals::kProbedWhileQuiet),
         {},
         {},
         0ms,
         tablesOf({1}),
         {},
         std::chrono::duration_cast<std::chrono::milliseconds>(TableRefusals::kProbedWhileQuietFor)
             / (TableRefusals::kProbedWhileQuiet + 1)},
        {"probed first: a refusal starts the quiet batches' count again",
         withQuiet(then(withQuiet({Outcome().refusing(1, "X").probed(1)}, TableRefusals::kProbedWhileQuiet - 1),
                        Outcome().givenUp(1).probed(1)),
                   TableRefusals::kProbedWhileQuiet - 1),
         {},
         {},
         0ms,
         tablesOf({1}),
         {}},
        {"probed first: the other tables' marks untouched",
         withQuiet({Outcome().refusing(1, "X").probed(1).refusing(2, "Y").probed(2)}, TableRefusals::kProbedWhileQuiet),
         tablesOf({2}),
         {},
         0ms,
         tablesOf({2}),
         tablesOf({2})},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TableRefusals tables(100ms, 3000ms);
        Clock::time_point now = kStart;
        for (const Outcome &outcome : c.outcomes) {
            now += c.between;
            tables.settle(outcome.value, now);
        }
        Tables refusing, probedFirst;
        for (int t = 0; t < groupCount; ++t) {
            refusing.set(at(t), tables.refusing(t));
            probedFirst.set(at(t), tables.probedFirst(t));
        }
        EXPECT_EQ(refusing, c.refusing);
        EXPECT_EQ(tables.why(1).cause, c.why1.cause);
        EXPECT_EQ(tables.why(1).reason, c.why1.reason);
        EXPECT_EQ(retryOf(tables, 1), c.retry1 == 0ms ? std::nullopt : std::optional(kStart + c.retry1));
        EXPECT_EQ(probedFirst, c.probedFirst);
        EXPECT_EQ(tables.refusedInLastBatch(), c.refusedInLastBatch);
    }
}

#include "storage/storetelling.h"

#include "storage/tablerefusals.h"
#include "storage/writerqueue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <vector>

using namespace zelto;
using namespace zelto::writer;
using namespace std::chrono_literals;

// What the operator is told of the store, worked out by the telling piece
// from sequences of attempts, with no writer and no database behind it.

namespace {

constexpr int kConstraint = 19; // SQLITE_CONSTRAINT: a trigger's RAISE(ABORT)

// The writer's state between attempts, and the calls it makes to the
// telling piece after each commit.
struct Store {
    WriterQueue queue;
    TableRefusals tables{100ms, 3000ms};
    StoreTelling telling;
    std::vector<EventStoreState> told;

    void queueRows(int k, int rows)
    {
        for (int i = 0; i < rows; ++i) {
            Entry entry;
            entry.row.k = k;
            entry.row.tipo = QStringLiteral("Entrada");
            queue.pushRow(std::move(entry));
        }
    }
    // A commit in which every table of `refusing` refused all its rows,
    // with the database's own reason given.
    void commitRefusing(const std::vector<int> &refusing, const QString &reason)
    {
        std::array<Refusal, groupCount> refused{};
        for (int t : refusing) {
            tables.refused(t, false);
            refused[at(t)] = Refusal{true, reason, kConstraint, reason};
            telling.tableRefused(t);
        }
        for (const EventStoreState &state : telling.afterCommit(refused, !refusing.empty(), tables, queue))
            told.push_back(state);
    }
    // A commit in which table k gave up its first `rows` rows, refused
    // for `reason`, and accepted (and stored) the rest of its own; the
    // other tables' rows are not tried.
    void commitGivingUp(int k, int rows, const QString &reason)
    {
        for (int i = 0; i < rows; ++i) {
            auto entry = std::find_if(queue.waiting().begin(), queue.waiting().end(),
                                      [k](const Entry &e) { return e.table() == k; });
            ASSERT_NE(entry, queue.waiting().end());
            entry->failure = reason;
            entry->code = kConstraint;
            entry->reason = reason;
            telling.rowGivenUp(*entry);
            queue.waiting().erase(entry);
        }
        commitAccepting(k);
    }
    // A commit in which table k accepted (and stored) every row of its
    // own; the other tables' rows are not tried.
    void commitAccepting(int k)
    {
        queue.waiting().remove_if([k](const Entry &entry) { return entry.table() == k; });
        tables.accepts(k);
        telling.tableAccepted(k, false);
        for (const EventStoreState &state : telling.afterCommit({}, false, tables, queue))
            told.push_back(state);
    }
    // An attempt that failed as a whole (a disk error).
    void commitFailing()
    {
        if (const std::optional<EventStoreState> state = telling.afterFailure(QStringLiteral("disk I/O error"), 10,
                                                                              queue))
            told.push_back(*state);
    }
};

// How many rows a state says could not be stored: the count of a "stored",
// the total so far of rows given up told again; -1 for a state that tells
// no count.
int countOf(const EventStoreState &state)
{
    if (state.kind == EventStoreState::Kind::Stored)
        return state.unstored;
    if (state.kind == EventStoreState::Kind::GivenUp && state.givenUpSoFar > 0)
        return state.givenUpSoFar;
    return -1;
}

// Every row a state counts as given up: its own count and the other
// tables' it names.
int allCountedBy(const EventStoreState &state)
{
    int rows = countOf(state);
    for (const EventStoreState::GivenUpRows &g : state.givenUp)
        rows += g.rows;
    return rows;
}

QString devicesOf(std::uint32_t tables)
{
    QStringList numeros;
    for (int k = 1; k <= tableCount; ++k)
        if (tables & EventCommit::bit(k))
            numeros << QString::number(k);
    return numeros.join(QLatin1Char(','));
}

} // namespace

// Tables refusing their rows for one cause are one notice naming them all,
// whether they started refusing together or one after the other; the last
// notice is the whole picture, no table of it told apart as still holding
// rows back.
TEST(StoreTellingTest, OneCauseMetBySeveralTablesIsOneNoticeNamingThemAll)
{
    struct Case {
        const char *name;
        std::vector<std::vector<int>> commits; // the tables refusing, commit by commit
        QString devices;                       // those the last notice names
        int pending;                           // the rows it says wait
    };
    const std::vector<Case> cases{
        {"together", {{2, 3}}, "2,3", 4},
        {"one after the other", {{2}, {2, 3}}, "2,3", 4},
        {"a third later still", {{2}, {2, 3}, {2, 3, 5}}, "2,3,5", 6},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Store store;
        for (int k : {2, 3, 5})
            store.queueRows(k, 2);
        for (const std::vector<int> &refusing : c.commits)
            store.commitRefusing(refusing, QStringLiteral("X"));
        ASSERT_FALSE(store.told.empty());
        const EventStoreState &last = store.told.back();
        EXPECT_EQ(last.kind, EventStoreState::Kind::Waiting);
        EXPECT_EQ(devicesOf(last.tables), c.devices);
        EXPECT_EQ(last.pending, c.pending);
        EXPECT_TRUE(last.held.isEmpty()) << last.held.first().cause.toStdString();
        EXPECT_TRUE(last.cause.contains(QStringLiteral(": X;"))) << last.cause.toStdString();
    }
}

// The notice left on screen is the whole picture: when one of the tables
// it shows holding rows back stores them again, the rest is told anew,
// though that commit brings no news of its own; nothing is told while the
// picture stays the same.
TEST(StoreTellingTest, APictureThatLosesATableIsToldAnew)
{
    Store store;
    for (int k : {2, 3, 5})
        store.queueRows(k, 2);
    store.commitRefusing({2}, QStringLiteral("X"));
    store.commitRefusing({3}, QStringLiteral("Y"));
    store.commitRefusing({5}, QStringLiteral("Z"));
    const std::size_t toldBefore = store.told.size();
    store.commitRefusing({5}, QStringLiteral("Z"));
    EXPECT_EQ(store.told.size(), toldBefore) << "the same picture is not told again";

    store.commitAccepting(3);
    ASSERT_EQ(store.told.size(), toldBefore + 1);
    const EventStoreState &fewer = store.told.back();
    EXPECT_EQ(fewer.kind, EventStoreState::Kind::Waiting);
    std::uint32_t pictured = fewer.tables;
    for (const EventStoreState::Held &held : fewer.held)
        pictured |= held.tables;
    EXPECT_EQ(devicesOf(pictured), "2,5");
    EXPECT_EQ(devicesOf(fewer.tables), "2") << "the oldest wait stays in front";
    EXPECT_EQ(fewer.pending, 2);

    store.commitAccepting(2);
    ASSERT_EQ(store.told.size(), toldBefore + 2);
    EXPECT_EQ(devicesOf(store.told.back().tables), "5");
    EXPECT_TRUE(store.told.back().held.isEmpty());
}

// Every notice carries the tables whose rows were given up since everything
// was last stored: a table that starts waiting after another gave rows up
// does not hide them; the news of the rows given up does not name its own
// table among them.
TEST(StoreTellingTest, ANoticeNamesTheRowsGivenUpBeforeIt)
{
    Store store;
    store.queueRows(2, 4);
    store.queueRows(3, 2);
    store.commitGivingUp(2, 3, QStringLiteral("X"));
    ASSERT_FALSE(store.told.empty());
    const EventStoreState &news = store.told.back();
    EXPECT_EQ(news.kind, EventStoreState::Kind::GivenUp);
    EXPECT_EQ(news.k, 2);
    EXPECT_EQ(news.pending, 3);
    EXPECT_TRUE(news.givenUp.isEmpty()) << "its own table is its news";

    store.commitRefusing({3}, QStringLiteral("Y"));
    ASSERT_FALSE(store.told.empty());
    const EventStoreState &waiting = store.told.back();
    EXPECT_EQ(waiting.kind, EventStoreState::Kind::Waiting);
    EXPECT_EQ(devicesOf(waiting.tables), "3");
    ASSERT_EQ(waiting.givenUp.size(), 1);
    EXPECT_EQ(devicesOf(waiting.givenUp.first().tables), "2");
    EXPECT_EQ(waiting.givenUp.first().rows, 3);
    EXPECT_TRUE(waiting.givenUp.first().cause.contains(QStringLiteral("X")))
        << waiting.givenUp.first().cause.toStdString();
}

// A table refusing some of its rows (one channel's "OFF") while it accepts
// the others gives rows up across many commits, with tries that refuse
// nothing between them, and the store may fail as a whole meanwhile. The
// first wait ends with its count; every later commit that gives rows up for
// the cause already told tells them again with the total given up so far,
// one state per commit at most, and the end of a later wait counts them
// all: the last count told is always the total, as the exit's is.
TEST(StoreTellingTest, TheLastCountToldIsEveryRowGivenUpSoFar)
{
    const QString reason = QStringLiteral("OFF");
    Store store;
    int givenUp = 0;
    const auto expectCommitTellsAtMostOne = [&](const std::function<void()> &commit) {
        const std::size_t before = store.told.size();
        commit();
        EXPECT_LE(store.told.size(), before + 1);
    };
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        store.queueRows(1, 2);
        store.commitRefusing({1}, reason); // the OFF row waits alone
        expectCommitTellsAtMostOne([&] { store.commitGivingUp(1, 1, reason); });
        ++givenUp;
        ASSERT_FALSE(store.told.empty());
        EXPECT_EQ(store.told.back().kind, EventStoreState::Kind::GivenUp);
        if (round > 0) {
            EXPECT_EQ(countOf(store.told.back()), givenUp) << "told again";
        }
        store.queueRows(1, 1);
        expectCommitTellsAtMostOne([&] { store.commitAccepting(1); }); // a try that refuses nothing
        EXPECT_EQ(countOf(store.told.back()), givenUp) << "the last state's count";
    }
    EXPECT_EQ(store.told.front().kind, EventStoreState::Kind::Waiting);
    EXPECT_EQ(store.told[2].kind, EventStoreState::Kind::Stored) << "the first wait ends with its count";
    EXPECT_EQ(store.told[2].unstored, 1);

    // A failure of the whole store, during which another row is given up:
    // its end counts every row given up so far.
    store.queueRows(1, 2);
    store.commitFailing();
    ASSERT_EQ(store.told.back().kind, EventStoreState::Kind::Waiting);
    store.commitGivingUp(1, 1, reason);
    ++givenUp;
    EXPECT_EQ(countOf(store.told.back()), givenUp);
    store.queueRows(1, 1);
    store.commitAccepting(1);
    EXPECT_EQ(store.told.back().kind, EventStoreState::Kind::Stored);
    EXPECT_EQ(countOf(store.told.back()), givenUp);
}

// Several tables giving rows up in turn, each for a cause already told,
// with everything stored between: the last state told counts every row of
// every table given up so far (its own, and the others' it names).
TEST(StoreTellingTest, TheLastStateCountsEveryTablesRowsGivenUpSoFar)
{
    const QString reason = QStringLiteral("OFF");
    Store store;
    int givenUp = 0;
    for (int round = 0; round < 3; ++round) {
        for (int k : {1, 2, 3}) {
            SCOPED_TRACE(QStringLiteral("round %1, table %2").arg(round).arg(k).toStdString());
            store.queueRows(k, 2);
            store.commitRefusing({k}, reason);
            store.commitGivingUp(k, 1, reason);
            ++givenUp;
            store.queueRows(k, 1);
            store.commitAccepting(k);
            ASSERT_FALSE(store.told.empty());
            if (round > 0) {
                EXPECT_EQ(allCountedBy(store.told.back()), givenUp);
            }
        }
    }
}

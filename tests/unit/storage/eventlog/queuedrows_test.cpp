#include "storage/eventlog/queuedrows.h"

#include <gtest/gtest.h>

using namespace zelto;

// The rows of a table queued up to a mark that are not done: the rows done
// (every entry up to them done, as the writer says) are not counted, nor the
// rows queued after the mark, nor another table's; only the newest `kept`
// rows of a table are remembered.
TEST(QueuedRows, CountsTheRowsOfATableUpToAMarkThatAreNotDone)
{
    QueuedRows rows;
    for (std::uint64_t id : {1, 3, 4, 7, 9})
        rows.queued(6, id);
    rows.queued(5, 5);
    const struct {
        std::uint64_t doneUpTo; // every entry up to this id is done
        std::uint64_t mark;
        int waiting;
    } cases[] = {
        {0, 9, 5}, {0, 4, 3}, {0, 8, 4}, {3, 7, 2}, {4, 100, 2}, {8, 8, 0}, {9, 9, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "done up to " << c.doneUpTo << ", mark " << c.mark);
        QueuedRows copy = rows;
        EXPECT_EQ(copy.waitingUpTo(6, c.mark, [&](std::uint64_t id) { return id <= c.doneUpTo; }), c.waiting);
    }
    EXPECT_EQ(rows.waitingUpTo(5, 9, [](std::uint64_t) { return false; }), 1);
    EXPECT_EQ(rows.waitingUpTo(21, 9, [](std::uint64_t) { return false; }), 0);

    QueuedRows many;
    for (std::uint64_t id = 1; id <= QueuedRows::kept + 5; ++id)
        many.queued(1, id);
    EXPECT_EQ(many.waitingUpTo(1, QueuedRows::kept + 5, [](std::uint64_t) { return false; }), int(QueuedRows::kept));
}

// As rows are queued, the ids done are forgotten every kForgetEvery rows of a
// table: a table whose rows are stored as they come keeps a few of them, not
// the newest `kept` (two minutes of rows held for nothing at rest), and the
// rows still to come are counted as ever.
TEST(QueuedRows, TheIdsDoneAreForgottenAsRowsAreQueued)
{
    QueuedRows rows;
    std::uint64_t stored = 0; // every entry up to it done
    const auto doneUpTo = [&](std::uint64_t id) { return id <= stored; };
    for (std::uint64_t id = 1; id <= QueuedRows::kept + 5; ++id) {
        rows.queued(2, id, doneUpTo);
        stored = id > 3 ? id - 3 : 0; // the writer three rows behind
        ASSERT_LE(rows.remembered(2), QueuedRows::kForgetEvery + 3) << "after row " << id;
    }
    EXPECT_EQ(rows.waitingUpTo(2, QueuedRows::kept + 5, doneUpTo), 3);
    EXPECT_EQ(rows.waitingUpTo(2, QueuedRows::kept + 3, doneUpTo), 1);
}

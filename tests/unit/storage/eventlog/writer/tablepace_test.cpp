#include "storage/eventlog/writer/tablepace.h"

#include <gtest/gtest.h>

#include <vector>

using namespace zelto::writer;
using namespace std::chrono_literals;

// Which table slows the writer down, from what each table's rows cost of
// the last batches: by shares of their time, and for a table with most of
// the rows by what each of them cost.

namespace {

// A committed batch: `held` ms in all, and per table its rows and the ms
// its statements took.
struct Batch {
    int held;
    std::vector<std::array<int, 3>> tables; // {table, rows, ms}
};

} // namespace

TEST(TablePaceTest, ATableStandsOutOnlyByItsShareOfTheTimeAgainstItsShareOfTheRows)
{
    struct Case {
        const char *name;
        std::vector<Batch> batches;
        int slow;
    };
    const std::vector<Case> cases{
        {"no batch yet", {}, 0},
        // Another program's trigger: a few rows of table 5 take most of the
        // time of batches full of the other tables' rows.
        {"a slow trigger", {{100, {{1, 50, 5}, {2, 50, 5}, {5, 5, 80}}}}, 5},
        {"a slow trigger over several batches",
         {{100, {{1, 50, 20}, {5, 5, 30}}}, {100, {{1, 50, 10}, {5, 5, 85}}}, {100, {{1, 50, 10}, {5, 5, 60}}}},
         5},
        // A slow disk: the commits take the time, whatever the rows.
        {"a slow disk", {{1000, {{1, 50, 5}, {2, 50, 5}, {5, 5, 1}}}}, 0},
        // One device floods: its rows take the time as they are most of the
        // rows, each as quick as a table's own insert; a table alone stands
        // out only by what each of its rows cost.
        {"one device floods", {{100, {{1, 900, 80}, {2, 100, 9}}}}, 0},
        {"a table alone", {{100, {{3, 1000, 95}}}}, 0},
        {"a slow table alone", {{100, {{3, 10, 95}}}}, 3},
        {"a slow table with most of the rows", {{1000, {{3, 60, 900}, {4, 40, 4}}}}, 3},
        // Exactly half the time is not more than half.
        {"half the time", {{100, {{1, 50, 10}, {5, 5, 50}}}}, 0},
        // Only the last few batches count: a table that was slow once is
        // told no more once kBatches batches went by without it slowing.
        {"slow long ago",
         {{100, {{1, 50, 5}, {5, 5, 90}}},
          {100, {{1, 50, 5}, {5, 5, 1}}},
          {100, {{1, 50, 5}, {5, 5, 1}}},
          {100, {{1, 50, 5}, {5, 5, 1}}},
          {100, {{1, 50, 5}, {5, 5, 1}}}},
         0},
        // A batch of clears and deletions only tells nothing of the rows'
        // pace: it does not push a slow batch out.
        {"clears between", {{100, {{1, 50, 5}, {5, 5, 90}}}, {500, {}}, {500, {}}, {500, {}}, {500, {}}}, 5},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TablePace pace;
        for (const Batch &b : c.batches) {
            BatchPace batch;
            for (const auto &[table, rows, ms] : b.tables) {
                batch.rows[at(table)] = rows;
                batch.spent[at(table)] = std::chrono::milliseconds(ms);
            }
            pace.add(std::chrono::milliseconds(b.held), batch);
        }
        EXPECT_EQ(pace.slowTable(), c.slow);
    }
}

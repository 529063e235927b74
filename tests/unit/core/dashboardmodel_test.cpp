// What the dashboard model reports when a slot is touched.
#include "core/dashboardmodel.h"

#include <gtest/gtest.h>

#include <functional>

using namespace zelto;

namespace {

struct Report {
    int slot;
    SlotChanges changes;
};

// A model of three slots with `cells` cells each, recording its reports.
struct Recorder {
    explicit Recorder(int cells = 8) : model(3, cells)
    {
        QObject::connect(&model, &DashboardModel::slotChanged, [this](int slot, const SlotChanges &changes) {
            reports.push_back({slot, changes});
        });
    }
    DashboardModel model;
    std::vector<Report> reports;
};

struct ChangeCase {
    const char *what;
    std::function<void(SlotState &)> change;
    bool header, status, list, print;
    std::vector<int> cells;
    std::vector<int> lampCells{}; // of `cells`, those where only the lamp changed
};

TEST(DashboardModelTest, ReportsExactlyThePartOfTheSlotThatChanged)
{
    const ChangeCase cases[] = {
        {"nickname", [](SlotState &s) { s.nickname = QStringLiteral("PORTARIA"); }, true, false, false, false, {}},
        {"header enabled", [](SlotState &s) { s.headerEnabled = true; }, true, false, false, false, {}},
        {"row usable", [](SlotState &s) { s.usable = true; }, true, false, false, false, {}},
        {"status text", [](SlotState &s) { s.status = QStringLiteral("CONECTADO"); }, false, true, false, false, {}},
        {"cells take clicks", [](SlotState &s) { s.listEnabled = true; }, false, false, true, false, {}},
        {"print button", [](SlotState &s) { s.printVisible = true; }, false, false, false, true, {}},
        {"cell text",
         [](SlotState &s) { s.cells[0].text = QStringLiteral("PORTA"); },
         false,
         false,
         false,
         false,
         {1},
         {}},
        {"cell shown", [](SlotState &s) { s.cells[7].visible = true; }, false, false, false, false, {8}, {}},
        {"check mark", [](SlotState &s) { s.cells[4].checkmark = true; }, false, false, false, false, {5}, {}},
        {"lamp", [](SlotState &s) { s.cells[2].lamp = Lamp::Yellow; }, false, false, false, false, {3}, {3}},
        {"muted", [](SlotState &s) { s.cells[1].muted = true; }, false, false, false, false, {2}, {}},
        {"two lamps and the status",
         [](SlotState &s) {
             s.cells[5].lamp = Lamp::Blue;
             s.cells[0].lamp = Lamp::Yellow;
             s.status = QStringLiteral("|CONECTADO|");
         },
         false,
         true,
         false,
         false,
         {1, 6},
         {1, 6}},
        {"a lamp with its text, another lamp alone, a lamp with its mark",
         [](SlotState &s) {
             s.cells[0].lamp = Lamp::Yellow;
             s.cells[0].text = QStringLiteral("PORTA");
             s.cells[3].lamp = Lamp::Blue;
             s.cells[6].lamp = Lamp::Blue;
             s.cells[6].checkmark = true;
         },
         false,
         false,
         false,
         false,
         {1, 4, 7},
         {4}},
        {"nothing", [](SlotState &) {}, false, false, false, false, {}, {}},
    };
    for (const ChangeCase &c : cases) {
        SCOPED_TRACE(c.what);
        Recorder r;
        c.change(r.model.slot(2));
        r.model.touch(2);
        const bool expectReport = c.header || c.status || c.list || c.print || !c.cells.empty();
        ASSERT_EQ(r.reports.size(), expectReport ? 1u : 0u);
        if (!expectReport)
            continue;
        const Report &got = r.reports.front();
        EXPECT_EQ(got.slot, 2);
        EXPECT_EQ(got.changes.header, c.header);
        EXPECT_EQ(got.changes.status, c.status);
        EXPECT_EQ(got.changes.list, c.list);
        EXPECT_EQ(got.changes.print, c.print);
        EXPECT_EQ(got.changes.cells, c.cells);
        EXPECT_EQ(got.changes.lampCells, c.lampCells);

        // Reported once: the same state touched again is not reported, and
        // the other slots were never concerned.
        r.model.touch(2);
        r.model.touch(1);
        EXPECT_EQ(r.reports.size(), 1u);
    }
}

TEST(DashboardModelTest, AChangeUndoneBeforeTheTouchIsNotReported)
{
    Recorder r;
    SlotState &s = r.model.slot(1);
    s.status = QStringLiteral("CONECTADO");
    r.model.touch(1);
    s.status = QStringLiteral("|CONECTADO|");
    s.status = QStringLiteral("CONECTADO");
    s.cells[0].lamp = Lamp::Blue;
    s.cells[0].lamp = Lamp::Grey;
    r.model.touch(1);
    EXPECT_EQ(r.reports.size(), 1u);
}

TEST(DashboardModelTest, WritesBeforeMarkingAllReportedAreNotReportedAgain)
{
    Recorder r;
    for (int n = 1; n <= 3; ++n) {
        r.model.slot(n).nickname = QStringLiteral("DISP %1").arg(n);
        r.model.slot(n).cells[3].visible = true;
    }
    r.model.markAllReported(); // a view drew all of it
    r.model.slot(2).cells[3].lamp = Lamp::Blue;
    for (int n = 1; n <= 3; ++n)
        r.model.touch(n);
    ASSERT_EQ(r.reports.size(), 1u);
    EXPECT_EQ(r.reports[0].slot, 2);
    EXPECT_EQ(r.reports[0].changes.cells, std::vector<int>{4});
    EXPECT_FALSE(r.reports[0].changes.header);
}

TEST(DashboardModelTest, CellsAreReportedWhateverTheirNumberPerSlot)
{
    Recorder r(24);
    SlotState &s = r.model.slot(3);
    s.cells[16].lamp = Lamp::Yellow;
    s.cells[23].muted = true;
    r.model.touch(3);
    ASSERT_EQ(r.reports.size(), 1u);
    EXPECT_EQ(r.reports[0].changes.cells, (std::vector<int>{17, 24}));
    EXPECT_EQ(SlotChanges::all(24).cells.size(), 24u);
    EXPECT_EQ(SlotChanges::all(24).cells.back(), 24);
}

} // namespace

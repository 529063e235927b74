// Which cell shows which channel, for every input count a slot can have.
#include "core/celllayout.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace zelto;

namespace {

using Kind = CellLayout::Kind;

// A layout written out cell by cell: "I3" input 3, "O12" output 12, "-" nothing.
std::vector<std::string> cells(const CellLayout &layout)
{
    std::vector<std::string> out;
    for (int m = 1; m <= layout.cellCount(); ++m) {
        const CellLayout::Role r = layout.role(m);
        out.push_back(r.kind == Kind::Input    ? "I" + std::to_string(r.channel)
                      : r.kind == Kind::Output ? "O" + std::to_string(r.channel)
                                               : "-");
    }
    return out;
}

std::vector<std::string> expect(std::initializer_list<std::pair<char, int>> runs, int total)
{
    // runs: ('I', n) n inputs from 1, ('O', n) n outputs from 1, rest "-".
    std::vector<std::string> out;
    for (const auto &[kind, n] : runs)
        for (int k = 1; k <= n; ++k)
            out.push_back(std::string(1, kind) + std::to_string(k));
    out.resize(static_cast<size_t>(total), "-");
    return out;
}

struct LayoutCase {
    const char *name;
    bool expansion;
    int vnument, vnumsai;
    int inputs, outputs; // shown
};

class Layouts : public ::testing::TestWithParam<LayoutCase>
{
};

TEST_P(Layouts, InputsThenOutputsAndNothingElse)
{
    const LayoutCase &c = GetParam();
    const CellLayout layout = c.expansion ? CellLayout::expansion(c.vnument, c.vnumsai) : CellLayout::plain(c.vnument);
    const int total = c.expansion ? 24 : 8;
    ASSERT_EQ(layout.cellCount(), total);
    EXPECT_EQ(cells(layout), expect({{'I', c.inputs}, {'O', c.outputs}}, total));
    // The same answer asked the other way round, for every channel.
    for (int k = 1; k <= 20; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(layout.inputCell(k), k <= c.inputs ? k : 0);
        EXPECT_EQ(layout.outputCell(k), k <= c.outputs ? c.inputs + k : 0);
    }
    EXPECT_EQ(CellLayout::of(total, c.vnument, c.vnumsai).inputs(), c.inputs);
    EXPECT_EQ(CellLayout::of(total, c.vnument, c.vnumsai).outputs(), c.outputs);
    EXPECT_FALSE(layout.visible(0));
    EXPECT_FALSE(layout.visible(total + 1));
}

INSTANTIATE_TEST_SUITE_P(
    Cells, Layouts,
    ::testing::Values(
        // Without expansion boards: as many outputs as inputs, 1, 2 or 4.
        LayoutCase{"Plain1", false, 1, 1, 1, 1}, LayoutCase{"Plain2", false, 2, 2, 2, 2},
        LayoutCase{"Plain4", false, 4, 4, 4, 4}, LayoutCase{"Plain4ExtraOutputsIgnored", false, 4, 20, 4, 4},
        LayoutCase{"PlainOtherCountShowsNothing", false, 3, 3, 0, 0}, LayoutCase{"PlainNoInputs", false, 0, 0, 0, 0},
        // With expansion boards.
        LayoutCase{"Exp1", true, 1, 1, 1, 1}, LayoutCase{"Exp2", true, 2, 2, 2, 2},
        // Four inputs: outputs in whole groups of four, strictly above each bound.
        LayoutCase{"Exp4Outputs0", true, 4, 0, 4, 4}, LayoutCase{"Exp4Outputs4", true, 4, 4, 4, 4},
        LayoutCase{"Exp4Outputs5", true, 4, 5, 4, 8}, LayoutCase{"Exp4Outputs8", true, 4, 8, 4, 8},
        LayoutCase{"Exp4Outputs9", true, 4, 9, 4, 12}, LayoutCase{"Exp4Outputs13", true, 4, 13, 4, 16},
        LayoutCase{"Exp4Outputs16", true, 4, 16, 4, 16}, LayoutCase{"Exp4Outputs17", true, 4, 17, 4, 20},
        LayoutCase{"Exp4Outputs20", true, 4, 20, 4, 20},
        // Twelve and twenty inputs: outputs 1 to 4 only, whatever is described.
        LayoutCase{"Exp12", true, 12, 4, 12, 4}, LayoutCase{"Exp12Outputs20", true, 12, 20, 12, 4},
        LayoutCase{"Exp20", true, 20, 4, 20, 4},
        // Any other count gets the twenty-input layout.
        LayoutCase{"Exp0", true, 0, 0, 20, 4}, LayoutCase{"Exp3", true, 3, 3, 20, 4},
        LayoutCase{"Exp7", true, 7, 9, 20, 4}, LayoutCase{"Exp15", true, 15, 2, 20, 4}),
    [](const auto &testCase) { return std::string(testCase.param.name); });

TEST(CellLayout, EmptyLayoutHasNoCells)
{
    const CellLayout none;
    EXPECT_EQ(none.cellCount(), 0);
    EXPECT_EQ(none.role(1), CellLayout::Role{});
    EXPECT_EQ(none.inputCell(1), 0);
    EXPECT_EQ(none.outputCell(1), 0);
}

// Cell clicks of a four-input expansion slot: cell 14 is output 10, cell 13
// of a twelve-input slot is output 1.
TEST(CellLayout, ClickRolesOfTheExpansionLayouts)
{
    EXPECT_EQ(CellLayout::expansion(4, 20).role(14), (CellLayout::Role{Kind::Output, 10}));
    EXPECT_EQ(CellLayout::expansion(12, 4).role(13), (CellLayout::Role{Kind::Output, 1}));
    EXPECT_EQ(CellLayout::expansion(12, 4).role(17), CellLayout::Role{});
    EXPECT_EQ(CellLayout::expansion(20, 4).role(21), (CellLayout::Role{Kind::Output, 1}));
    EXPECT_EQ(CellLayout::expansion(20, 4).role(20), (CellLayout::Role{Kind::Input, 20}));
}

} // namespace

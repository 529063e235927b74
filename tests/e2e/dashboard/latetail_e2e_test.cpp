// A late frame tail from a simulated device on a real local socket, against
// the program's own objects (main window, dashboard, engine, storage).
#include "onedeviceconsole.h"
#include "wait.h"

#include <string>
#include <vector>

using namespace zelto;

namespace {

// Frames every 100 ms with channels on that put '<' or '>' in channel
// bytes; one frame goes out in pieces, its last one 300 ms after its first
// (its head given up meanwhile). The polls go on without the link being
// dropped.
struct LateTailCase {
    const char *name;
    std::vector<int> inputs; // on
    const char *pieces;      // when each piece goes out, in ms
};

// Inputs 7-10 put '<' in byte 14 of every frame. Inputs 6-10 and 15-18 put
// '>' in byte 14 and '<' in byte 15: that '<', come in time in the middle
// piece, and the next frame's '>' 24 bytes on pass the '<' / '>' check.
const LateTailCase LateTailCases[] = {
    {"InputsSevenToTenOnTwoPieces", {7, 8, 9, 10}, "0,300"},
    {"InputsSixToTenAndFifteenToEighteenOnThreePieces", {6, 7, 8, 9, 10, 15, 16, 17, 18}, "0,100,300"},
};

class LateTailOf : public test::OneDeviceConsole, public ::testing::WithParamInterface<LateTailCase>
{
};

TEST_P(LateTailOf, ALateTailWithChannelBytesLtOrGtCostsNeitherPollsNorTheLink)
{
    ASSERT_TRUE(sim.start({{QStringLiteral("044"), QStringLiteral("00031"), 100}}));
    for (int k : GetParam().inputs)
        sim.send(QStringLiteral("input @1 %1 on").arg(k));
    registerDevice();
    menu = std::make_unique<TFmenu>();
    menu->FormShow();
    ASSERT_NE(menu->dashboard(), nullptr);
    ASSERT_TRUE(zelto::test::waitUntil([&] { return polls() >= 2; }, zelto::test::timeout::Process));

    sim.send(QStringLiteral("mode @1 silent"));
    sim.send(QStringLiteral("frame @1 %1").arg(QLatin1String(GetParam().pieces)));
    ASSERT_TRUE(sim.waitFor("TIMED "));
    sim.send(QStringLiteral("mode @1 normal"));
    const qsizetype before = polls();

    EXPECT_TRUE(zelto::test::waitUntil([&] { return polls() >= before + 4; }, zelto::test::timeout::Process));
    EXPECT_EQ(sim.linesStarting("CONNECTED ").size(), 1) << "the link was never dropped";
    EXPECT_EQ(sim.linesStarting("TIMED ").size(), 1);
    EXPECT_NE(sim.linesStarting("TIMED ").value(0),
              QByteArray("TIMED " + QByteArray::number(sim.port(0)) + " flushed"));
}

INSTANTIATE_TEST_SUITE_P(Channels, LateTailOf, ::testing::ValuesIn(LateTailCases),
                         [](const auto &testCase) { return std::string(testCase.param.name); });

} // namespace

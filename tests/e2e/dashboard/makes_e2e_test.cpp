// Devices of other makes (other bytes 2-8 in their status frames) from a
// simulated device on a real local socket, against the program's own
// objects (main window, dashboard, engine, storage).
#include "onedeviceconsole.h"
#include "wait.h"

#include <string>

using namespace zelto;

namespace {

// A make: bytes 2-8 of the simulated device's frames (zelto-sim's make=).
struct MakeCase {
    const char *name;
    const char *make;
};

// Bytes 2-8 that share "ZELT" with ours (a maker's next model), that
// change from frame to frame, and letters of another make.
const MakeCase MakeCases[] = {
    {"MTZELT2", "MTZELT2"},
    {"ZELTO00", "ZELTO00"},
    {"Changing", "changing"},
    {"ABCDEFG", "ABCDEFG"},
};

class MakeE2E : public test::OneDeviceConsole, public ::testing::WithParamInterface<MakeCase>
{
};

// A device of the make, a frame every 100 ms: its frames are read (each
// answered with a poll, its input's change logged) and its link is never
// dropped.
TEST_P(MakeE2E, ItsFramesAreReadAndAnsweredOnOneLink)
{
    ASSERT_TRUE(sim.start(
        {{QStringLiteral("044"), QStringLiteral("00031"), 100, QStringLiteral("make=%1").arg(GetParam().make)}}));
    registerDevice();
    menu = std::make_unique<TFmenu>();
    menu->FormShow();
    ASSERT_NE(menu->dashboard(), nullptr);
    ASSERT_TRUE(zelto::test::waitUntil([&] { return polls() >= 4; }, zelto::test::timeout::Process))
        << "the device's frames were not answered";

    sim.send(QStringLiteral("input @1 1 on"));
    EXPECT_TRUE(zelto::test::waitUntil([&] { return rowLogged(QStringLiteral("DEPOSITO: E01: PORTA - ON")); },
                                       zelto::test::timeout::Process));
    const qsizetype before = polls();
    EXPECT_TRUE(zelto::test::waitUntil([&] { return polls() >= before + 4; }, zelto::test::timeout::Process));
    EXPECT_EQ(sim.linesStarting("CONNECTED ").size(), 1) << "the link was never dropped";
}

INSTANTIATE_TEST_SUITE_P(Makes, MakeE2E, ::testing::ValuesIn(MakeCases),
                         [](const auto &testCase) { return std::string(testCase.param.name); });

} // namespace

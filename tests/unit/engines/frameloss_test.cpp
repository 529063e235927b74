// What a fault in a device's stream costs the polling of its slot, through
// the fake client and its clock: a status frame every 100 ms, a tick every
// 500 ms, a poll frame answering every good frame the tick reads.
#include "faketcpclient.h"
#include "rig.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

using namespace zelto;
using namespace zelto::test;

namespace {

constexpr int FramePeriodMs = 100;
constexpr int TickMs = 500;
constexpr int SpanMs = 5000;

struct LossCase {
    const char *name;
    quint32 entradas;
};

class FrameLoss : public ::testing::TestWithParam<LossCase>
{
};

// One frame cut in 10 + 15 bytes, 300 ms apart, the device sending nothing
// else meanwhile: that frame is lost and no other, so every tick still finds
// a frame that came before it and polls, and the link stays.
TEST_P(FrameLoss, ALateTailCostsNoPollAndNotTheLink)
{
    Rig rig("TFcont_05", {device(QStringLiteral("07"), QStringLiteral("CASA"))});
    rig.connectSlot(1);
    FakeTcpClient &client = rig.client(1);
    const QByteArray status = frame(GetParam().entradas, 0);
    const int cutAt = SpanMs;
    const int tailAt = cutAt + 300;

    std::array<int, 3> polls{};
    for (int t = 0; t < 3 * SpanMs; t += FramePeriodMs) {
        if (t == cutAt)
            client.feed(status.left(10));
        else if (t == tailAt)
            client.feed(status.mid(10));
        else if (t < cutAt || t > tailAt)
            client.feed(status);
        if (t % TickMs == 0) {
            client.clearWritten();
            rig.tick(1);
            polls[size_t(t / SpanMs)] += int(client.written().size());
        }
        client.advance(FramePeriodMs);
    }
    EXPECT_EQ(polls[0], 9) << "the first good frame opens the gate";
    EXPECT_EQ(polls[1], 10);
    EXPECT_EQ(polls[2], 10);
    EXPECT_TRUE(client.isLinkOpen());
    EXPECT_EQ(client.connectAttempts(), 1);
    EXPECT_FALSE(rig.events(7).join(u'\n').contains(QStringLiteral("Desconexao")));
}

// Inputs 7-10 on make byte 14 of every frame '<'.
INSTANTIATE_TEST_SUITE_P(Channels, FrameLoss,
                         ::testing::Values(LossCase{"InputsOff", 0}, LossCase{"InputsSevenToTenOn", 0x3C0},
                                           LossCase{"AllInputsOn", 0xFFFFF}),
                         [](const auto &testCase) { return std::string(testCase.param.name); });

} // namespace

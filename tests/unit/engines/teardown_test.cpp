// Stopping a dashboard and its engine before the dashboard is freed.
#include "faketcpclient.h"
#include "rig.h"

#include <gtest/gtest.h>

using namespace zelto;
using namespace zelto::test;

namespace {

QList<DeviceRow> fiveDevices()
{
    QList<DeviceRow> rows;
    for (int n = 1; n <= 5; ++n) {
        // Slots 1 to 5 get devices 20 down to 16, so event table 21 - n belongs to slot n and a
        // mix-up of the two numbers shows.
        DeviceRow row = device(QStringLiteral("%1").arg(21 - n), QStringLiteral("EQ%1").arg(n),
                               QStringLiteral("0000%1").arg(n));
        // With the popup off, the input's row is written in the tick itself and no open popup is
        // left during the teardown.
        row.ent[0].pu = false;
        rows << row;
    }
    rows[4].Conectar_aut = true; // slot 5 waits for its automatic connection
    return rows;
}

// Four connected slots, each with an active beeping input.
void connectFour(Rig &rig)
{
    for (int n = 1; n <= 4; ++n) {
        rig.connectSlot(n);
        // The ID is built from one digit and must equal the slot's own, "00001" for slot 1; a
        // frame with a foreign ID would not be decoded and no beep would start.
        rig.receive(n, frame(1, 0, QByteArray("0000") + char('0' + n)));
        ASSERT_TRUE(rig.engine().Timer_som(n, 1).enabled());
    }
    // Together with the polling and beep timers above, this gives the teardown all three kinds of
    // timer to stop.
    ASSERT_TRUE(rig.dashboard().TimerConectar(5).enabled());
}

bool anyTimerRunning(Rig &rig)
{
    for (int n = 1; n <= 5; ++n) {
        if (rig.dashboard().TimerConectar(n).enabled() || rig.engine().TimerLeitura(n).enabled())
            return true;
        // Looks at every channel up to MaxChannels, not just the input that connectFour() switched
        // on.
        for (int k = 1; k <= MaxChannels; ++k)
            if (rig.engine().Timer_som(n, k).enabled())
                return true;
    }
    return false;
}

class TeardownOf : public ::testing::TestWithParam<const char *>
{
};

// The same teardown for a dashboard with and without expansion boards.
TEST_P(TeardownOf, TimersStopBeforeTheFirstDisconnectThenSlotsGoInOrder)
{
    Rig rig(GetParam(), fiveDevices());
    connectFour(rig);

    QList<int> order;
    bool timerSeen = false;
    for (int n = 1; n <= 4; ++n)
        QObject::connect(&rig.client(n), &TcpClient::disconnected, [&rig, &order, &timerSeen, n] {
            order << n;
            timerSeen = timerSeen || anyTimerRunning(rig);
        });

    // The returned list holds the failures; empty means that every slot was stopped and recorded.
    EXPECT_TRUE(EncerraPainel(rig.dashboard()).isEmpty());
    EXPECT_EQ(order, (QList<int>{1, 2, 3, 4}));
    EXPECT_FALSE(timerSeen);
    EXPECT_FALSE(anyTimerRunning(rig));
    for (int n = 1; n <= 4; ++n) {
        EXPECT_FALSE(rig.client(n).isConnected());
        EXPECT_EQ(rig.events(21 - n).last(), QStringLiteral("Desconexao|Desconectado de EQ%1").arg(n));
    }
    EXPECT_EQ(rig.events(16).size(), 0); // slot 5 never connected

    // A second teardown finds nothing to stop and writes nothing.
    QList<int> counts;
    // Tables 16 to 20 are those of slots 5 to 1, and counts[k - 16] below pairs each table with
    // its own earlier count.
    for (int k = 16; k <= 20; ++k)
        counts << rig.rows(k).size();
    EXPECT_TRUE(EncerraPainel(rig.dashboard()).isEmpty());
    for (int k = 16; k <= 20; ++k)
        EXPECT_EQ(rig.rows(k).size(), counts[k - 16]) << k;
}

INSTANTIATE_TEST_SUITE_P(Teardown, TeardownOf, ::testing::Values("TFcont_05", "TFcontrolar"),
                         [](const auto &testCase) { return std::string(testCase.param); });

TEST(Teardown, GoesOnAfterAFailingSlotAndReportsIt)
{
    Rig rig("TFcont_05", fiveDevices());
    connectFour(rig);
    // Slot 2 can no longer record its disconnection, while slots 3 and 4, which come after it,
    // still must.
    rig.breakTable(19); // slot 2's device

    const QStringList failures = EncerraPainel(rig.dashboard());
    ASSERT_EQ(failures.size(), 1);
    EXPECT_TRUE(failures[0].contains(QStringLiteral("TFDad_05 2"))) << failures[0].toStdString();
    for (int n = 1; n <= 4; ++n)
        EXPECT_FALSE(rig.client(n).isConnected()) << n;
    // Slot 2 is left out because its table is gone; its link was still checked above.
    for (int n : {1, 3, 4})
        EXPECT_EQ(rig.events(21 - n).last(), QStringLiteral("Desconexao|Desconectado de EQ%1").arg(n));
    EXPECT_FALSE(anyTimerRunning(rig));
}

TEST(Teardown, RecordsALinkTheDeviceClosedBeforeAnyTickNoticed)
{
    Rig rig("TFcont_05", fiveDevices());
    rig.connectSlot(1);
    // No tick follows the close, so the engine has not recorded the loss yet and the teardown has
    // to write the row.
    rig.client(1).peerClose();
    EXPECT_TRUE(EncerraPainel(rig.dashboard()).isEmpty());
    EXPECT_EQ(rig.events(20), (QStringList{QStringLiteral("Conexao|Conectado a EQ1"),
                                           QStringLiteral("Desconexao|Desconectado de EQ1")}));
}

TEST(Teardown, AnAttemptUnderWayIsDropped)
{
    Rig rig("TFcont_05", fiveDevices());
    // Hang keeps the attempt open, so settle() inside connectSlot() has no outcome to deliver.
    rig.client(1).setConnectOutcome(FakeTcpClient::ConnectOutcome::Hang);
    rig.connectSlot(1);
    ASSERT_TRUE(rig.client(1).isConnecting());
    EXPECT_TRUE(EncerraPainel(rig.dashboard()).isEmpty());
    EXPECT_FALSE(rig.client(1).isConnecting());
    // A success that arrives after the teardown must not bring the link back.
    rig.client(1).completeConnect(true);
    EXPECT_FALSE(rig.client(1).isConnected());
    EXPECT_TRUE(rig.dialogs.messages().isEmpty());
}

// Popups and timers that outlive their dashboard do nothing.
TEST(Teardown, LatePopupsAndTicksDoNothing)
{
    QList<DeviceRow> rows = fiveDevices();
    // Turns the popup back on for slot 1, so that one is open when the dashboard is freed.
    rows[0].ent[0].pu = true;
    Rig rig("TFcont_05", rows);
    rig.connectSlot(1);
    rig.receive(1, frame(1, 0, "00001"));
    ASSERT_EQ(rig.dialogs.alarms.openCount(), 1);
    rig.freeDashboard();
    // Counted after the dashboard is freed, because the teardown itself adds the disconnection
    // row.
    const qsizetype before = rig.rows(20).size();
    // On a live dashboard, closing the popup would write the input's ON row.
    rig.dialogs.alarms.closeAll();
    // The handlers are called directly, as late timers would call them; the unchanged attempt
    // count below shows that the tick did not try to reconnect.
    rig.engine().TimerLeituraTimer(1);
    rig.engine().Timer_somTimer(1, 1);
    Rig::settle();
    EXPECT_EQ(rig.rows(20).size(), before);
    EXPECT_EQ(rig.client(1).connectAttempts(), 1);
}

} // namespace

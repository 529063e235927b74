// Connecting and disconnecting a slot: the header button, the automatic
// connection and what the engine's connection events show and log.
#include "core/showntext.h"
#include "faketcpclient.h"
#include "rig.h"

#include <gtest/gtest.h>

using namespace zelto;
using namespace zelto::test;

namespace {

const QString Falha = QStringLiteral("Falha na conexão no dispositivo IP:127.0.0.1 Porta:5001");

// Device "07" shown in slot 1: its rows belong to table 7, never table 1.
QList<DeviceRow> twoDevices()
{
    return {device(QStringLiteral("07"), QStringLiteral("CASA")),
            device(QStringLiteral("03"), QStringLiteral("LOJA"), QStringLiteral("00043"))};
}

TEST(Connection, HeaderConnectsAndLogsToTheDeviceTable)
{
    Rig rig("TFcont_05", twoDevices());
    rig.dashboard().BitEqNClick(1);
    EXPECT_EQ(rig.slot(1).status, QString()); // while the attempt runs
    Rig::settle();

    const SlotState &s = rig.slot(1);
    EXPECT_EQ(s.status, QStringLiteral("CONECTADO"));
    EXPECT_TRUE(s.listEnabled);
    EXPECT_TRUE(rig.engine().TimerLeitura(1).enabled());
    EXPECT_EQ(rig.engine().TimerLeitura(1).interval(), 500);
    EXPECT_EQ(rig.engine().tempo(1), 0);

    const QList<EventRow> rows = rig.rows(7);
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows[0].Numero, QStringLiteral("07"));
    EXPECT_EQ(rows[0].Evento, QStringLiteral("Conexao"));
    EXPECT_EQ(rows[0].Status, QStringLiteral("Conectado a CASA"));
    EXPECT_EQ(rows[0].IP, DeviceHost);
    EXPECT_EQ(rows[0].Porta, DevicePort);
    EXPECT_EQ(rows[0].NumSerie, QStringLiteral("00042"));
    EXPECT_EQ(rows[0].Apelido, QStringLiteral("CASA"));
    EXPECT_EQ(rig.rows(1).size(), 0);
    EXPECT_TRUE(rig.dialogs.messages().isEmpty());
    // Nothing is sent on connecting: the device speaks first.
    EXPECT_TRUE(rig.client(1).written().isEmpty());
}

struct FailureCase {
    const char *name;
    FakeTcpClient::ConnectOutcome outcome;
    int waitMs; // clock moved while the attempt hangs
};

class ConnectionFailure : public ::testing::TestWithParam<FailureCase>
{
};

TEST_P(ConnectionFailure, ShowsDisconnectedAndTheMessage)
{
    Rig rig("TFcont_05", twoDevices());
    rig.client(1).setConnectOutcome(GetParam().outcome);
    rig.connectSlot(1);
    rig.client(1).advance(GetParam().waitMs);
    Rig::settle();

    EXPECT_EQ(rig.slot(1).status, QStringLiteral("DESCONECTADO"));
    EXPECT_FALSE(rig.slot(1).listEnabled);
    EXPECT_EQ(rig.dialogs.texts(Dialogs::Kind::Notice), QStringList{Falha});
    EXPECT_FALSE(rig.engine().TimerLeitura(1).enabled()); // a failed attempt is not repeated
    EXPECT_EQ(rig.rows(7).size(), 0);
    EXPECT_EQ(rig.client(1).connectAttempts(), 1);
}

INSTANTIATE_TEST_SUITE_P(Outcomes, ConnectionFailure,
                         ::testing::Values(FailureCase{"Refused", FakeTcpClient::ConnectOutcome::Fail, 0},
                                           FailureCase{"TimesOut", FakeTcpClient::ConnectOutcome::Hang, 3000}),
                         [](const auto &testCase) { return std::string(testCase.param.name); });

TEST(Connection, AttemptStillWaitingBefore3000ms)
{
    Rig rig("TFcont_05", twoDevices());
    rig.client(1).setConnectOutcome(FakeTcpClient::ConnectOutcome::Hang);
    rig.connectSlot(1);
    rig.client(1).advance(2999);
    Rig::settle();
    EXPECT_TRUE(rig.client(1).isConnecting());
    EXPECT_TRUE(rig.dialogs.messages().isEmpty());
    rig.client(1).completeConnect(true);
    EXPECT_EQ(rig.slot(1).status, QStringLiteral("CONECTADO"));
}

// A link-up whose "Conexao" row cannot be written is a failed connection:
// the operator gets the failure, and nothing claims the slot is connected.
TEST(Connection, UnloggableLinkUpIsAFailedAttempt)
{
    Rig rig("TFcont_05", twoDevices());
    rig.breakTable(7);
    rig.connectSlot(1);

    EXPECT_FALSE(rig.client(1).isConnected());
    EXPECT_EQ(rig.slot(1).status, QStringLiteral("DESCONECTADO"));
    EXPECT_FALSE(rig.slot(1).listEnabled);
    EXPECT_FALSE(rig.engine().TimerLeitura(1).enabled());
    EXPECT_EQ(rig.dialogs.texts(Dialogs::Kind::Notice), QStringList{Falha});
}

TEST(Connection, AutomaticConnectionIsOneShotAndLeavesAConnectedSlotAlone)
{
    QList<DeviceRow> rows = twoDevices();
    rows[0].Conectar_aut = true;
    rows[1].Conectar_aut = true;
    Rig rig("TFcont_05", rows);
    Dashboard &d = rig.dashboard();
    ASSERT_TRUE(d.TimerConectar(1).enabled());
    ASSERT_TRUE(d.TimerConectar(2).enabled());
    EXPECT_EQ(d.TimerConectar(1).interval(), 2000);

    // Slot 1 is connected by hand before its timer fires.
    rig.connectSlot(1);
    d.TimerConectarTimer(1);
    Rig::settle();
    EXPECT_FALSE(d.TimerConectar(1).enabled());
    EXPECT_EQ(rig.client(1).connectAttempts(), 1);
    EXPECT_EQ(rig.slot(1).status, QStringLiteral("CONECTADO"));
    EXPECT_TRUE(rig.dialogs.messages().isEmpty());
    EXPECT_EQ(rig.events(7).size(), 1);

    // Slot 2 connects by itself, once.
    d.TimerConectarTimer(2);
    Rig::settle();
    EXPECT_FALSE(d.TimerConectar(2).enabled());
    EXPECT_EQ(rig.slot(2).status, QStringLiteral("CONECTADO"));
    EXPECT_EQ(rig.events(3), QStringList{QStringLiteral("Conexao|Conectado a LOJA")});
}

TEST(Connection, AutomaticConnectionFailureShowsTheMessage)
{
    QList<DeviceRow> rows = twoDevices();
    rows[0].Conectar_aut = true;
    Rig rig("TFcont_05", rows);
    rig.client(1).setConnectOutcome(FakeTcpClient::ConnectOutcome::Fail);
    rig.dashboard().TimerConectarTimer(1);
    Rig::settle();
    EXPECT_EQ(rig.slot(1).status, QStringLiteral("DESCONECTADO"));
    EXPECT_EQ(rig.dialogs.texts(Dialogs::Kind::Notice), QStringList{Falha});
    EXPECT_FALSE(rig.dashboard().TimerConectar(1).enabled());
}

// The failure message does not block the socket handler that shows it, and
// a slot has at most one on screen: failures while it is open only show the
// status text; once it is closed the next failure is told again. Other slots
// have messages of their own.
TEST(Connection, OneFailureMessagePerSlotAtATime)
{
    Rig rig("TFcont_05", twoDevices());
    for (int n : {1, 2})
        rig.client(n).setConnectOutcome(FakeTcpClient::ConnectOutcome::Fail);
    const auto fail = [&rig](int n) {
        rig.dashboard().BitEqNClick(n);
        Rig::settle();
    };
    fail(1);
    fail(1);
    fail(2);
    EXPECT_EQ(rig.dialogs.texts(Dialogs::Kind::Notice), (QStringList{Falha, Falha})); // both devices use one port
    EXPECT_EQ(rig.dialogs.notices.openCount(), 2);
    EXPECT_EQ(rig.client(1).connectAttempts(), 2);
    EXPECT_EQ(rig.slot(1).status, QStringLiteral("DESCONECTADO"));

    rig.dialogs.notices.close(0);
    fail(1);
    EXPECT_EQ(rig.dialogs.notices.count(), 3);
    EXPECT_EQ(rig.dialogs.notices.openCount(), 2);
    EXPECT_TRUE(rig.dialogs.texts(Dialogs::Kind::Information).isEmpty());
}

// A device's nickname, address and input description as long as another
// program may make them: the failure notice and the input's popup show a
// value's first characters and "…", never the whole text.
TEST(Connection, MessagesShowAtMostTheStartOfAVeryLongValue)
{
    const QString huge(10'000'000, QLatin1Char('N'));
    const QString shown = QString(kShownValueSize, QLatin1Char('N')) + QChar(0x2026);
    DeviceRow popup = device(QStringLiteral("07"), huge);
    popup.ent[0].desc = huge;
    DeviceRow failing = device(QStringLiteral("03"), QStringLiteral("LOJA"), QStringLiteral("00043"));
    failing.IP = huge;
    Rig rig("TFcont_05", {popup, failing});

    rig.connectSlot(1);
    rig.receive(1, frame(0b0001, 0)); // input 1, with a popup, comes on
    ASSERT_EQ(rig.dialogs.alarms.count(), 1);
    EXPECT_EQ(rig.dialogs.alarms.text(0),
              QStringLiteral("Dispositivo: %1\nIP: 127.0.0.1\nE1: %1 - Ativado").arg(shown));

    rig.client(2).setConnectOutcome(FakeTcpClient::ConnectOutcome::Fail);
    rig.dashboard().BitEqNClick(2);
    Rig::settle();
    EXPECT_EQ(rig.dialogs.texts(Dialogs::Kind::Notice),
              QStringList{QStringLiteral("Falha na conexão no dispositivo IP:%1 Porta:5001").arg(shown)});
}

TEST(Connection, HeaderDisconnectsAndKeepsMutedInputsGreen)
{
    Rig rig("TFcont_05", twoDevices());
    rig.connectSlot(1);
    rig.dashboard().ListEqClick(1, 1); // mute input 1 (beep and popup)
    ASSERT_TRUE(rig.slot(1).cells[0].muted);
    rig.receive(1, frame(0b0011, 0b0001));
    ASSERT_EQ(rig.slot(1).cells[1].lamp, Lamp::Yellow);
    ASSERT_EQ(rig.slot(1).cells[4].lamp, Lamp::Blue);
    rig.slot(1).som[2] = true;
    rig.receive(1, frame(0b0011, 0b0001));
    ASSERT_TRUE(rig.engine().Timer_som(1, 2).enabled());

    rig.dashboard().BitEqNClick(1);

    const SlotState &s = rig.slot(1);
    EXPECT_FALSE(rig.client(1).isConnected());
    EXPECT_EQ(s.status, QStringLiteral("DESCONECTADO"));
    EXPECT_FALSE(s.listEnabled);
    EXPECT_FALSE(rig.engine().TimerLeitura(1).enabled());
    for (int k = 1; k <= MaxChannels; ++k)
        EXPECT_FALSE(rig.engine().Timer_som(1, k).enabled()) << k;
    for (const CellState &cell : s.cells)
        EXPECT_EQ(cell.lamp, Lamp::Grey);
    for (int k = 1; k <= MaxChannels; ++k) {
        EXPECT_FALSE(s.EntON[k]);
        EXPECT_FALSE(s.SaiON[k]);
    }
    EXPECT_TRUE(s.cells[0].muted);
    EXPECT_EQ(rig.events(7).last(), QStringLiteral("Desconexao|Desconectado de CASA"));
    EXPECT_EQ(rig.events(7).count(QStringLiteral("Desconexao|Desconectado de CASA")), 1);
    EXPECT_TRUE(rig.dialogs.texts(Dialogs::Kind::Notice).isEmpty());

    // The muted input can still be restored by a click after reconnecting.
    rig.connectSlot(1);
    rig.dashboard().ListEqClick(1, 1);
    EXPECT_FALSE(rig.slot(1).cells[0].muted);
    EXPECT_TRUE(rig.slot(1).som[1]);
    EXPECT_TRUE(rig.slot(1).pu[1]);
}

// The device closed the link and no tick has noticed it yet: the header
// button records the lost link before it acts.
TEST(Connection, HeaderAfterPeerCloseRecordsTheLostLink)
{
    Rig rig("TFcont_05", twoDevices());
    rig.connectSlot(1);
    rig.client(1).peerClose();
    rig.connectSlot(1); // the slot is no longer connected: the click connects
    EXPECT_EQ(rig.events(7), (QStringList{QStringLiteral("Conexao|Conectado a CASA"),
                                          QStringLiteral("Desconexao|Desconectado de CASA"),
                                          QStringLiteral("Conexao|Conectado a CASA")}));
    EXPECT_EQ(rig.slot(1).status, QStringLiteral("CONECTADO"));
}

TEST(Connection, HeaderAfterPeerCloseWithUnreadBytesDisconnectsForGood)
{
    Rig rig("TFcont_05", twoDevices());
    rig.connectSlot(1);
    rig.client(1).feed(frame(0, 0));
    rig.client(1).peerClose();
    ASSERT_TRUE(rig.client(1).isConnected()); // unread bytes keep it "connected"

    rig.dashboard().BitEqNClick(1);
    EXPECT_EQ(rig.events(7), (QStringList{QStringLiteral("Conexao|Conectado a CASA"),
                                          QStringLiteral("Desconexao|Desconectado de CASA")}));
    EXPECT_EQ(rig.slot(1).status, QStringLiteral("DESCONECTADO"));
    EXPECT_FALSE(rig.engine().TimerLeitura(1).enabled());
    EXPECT_FALSE(rig.client(1).isConnected());
}

} // namespace

// A header click while the polling tick's own reconnection is still trying:
// that attempt's outcome is the operator's (status text and message).
TEST(Connection, HeaderDuringTheTicksAttemptTakesItsOutcome)
{
    Rig rig("TFcont_05", twoDevices());
    rig.connectSlot(1);
    ASSERT_EQ(rig.slot(1).status, QStringLiteral("CONECTADO"));
    rig.client(1).peerClose();
    rig.client(1).setConnectOutcome(FakeTcpClient::ConnectOutcome::Hang);
    rig.tick(1); // records the lost link and starts trying again
    ASSERT_TRUE(rig.client(1).isConnecting());

    rig.dashboard().BitEqNClick(1);
    EXPECT_EQ(rig.slot(1).status, QString());
    rig.client(1).advance(3000);
    Rig::settle();
    EXPECT_EQ(rig.slot(1).status, QStringLiteral("DESCONECTADO"));
    EXPECT_EQ(rig.dialogs.texts(Dialogs::Kind::Notice), QStringList{Falha});
    EXPECT_EQ(rig.client(1).connectAttempts(), 2);
}

// A slot of an expansion dashboard: its twenty inputs beep and light their
// cells, and a disconnection stops all twenty beep timers and greys every
// one of the twenty-four cells.
TEST(Connection, ExpansionSlotDisconnectStopsEveryInput)
{
    DeviceRow row = device(QStringLiteral("12"), QStringLiteral("GALPAO"));
    for (int n = 1; n <= 20; ++n) {
        row.ent[size_t(n - 1)] = {QStringLiteral("IN%1").arg(n), false, true, false};
        row.sai[size_t(n - 1)].desc = QStringLiteral("OUT%1").arg(n);
    }
    Rig rig("TFcontrolar_20", {device(QStringLiteral("03"), QStringLiteral("LOJA")), row});
    ASSERT_EQ(rig.slot(2).layout.inputs(), 20);
    rig.connectSlot(2);
    rig.receive(2, frame((1u << 16) | (1u << 4) | 1u, 0b0001));
    const SlotState &s = rig.slot(2);
    for (int k : {1, 5, 17}) {
        EXPECT_EQ(s.cells[size_t(k - 1)].lamp, Lamp::Yellow) << k;
        EXPECT_TRUE(rig.engine().Timer_som(2, k).enabled()) << k;
    }
    EXPECT_EQ(s.cells[20].lamp, Lamp::Blue); // output 1 in cell 21

    rig.dashboard().BitEqNClick(2);
    EXPECT_EQ(s.status, QStringLiteral("DESCONECTADO"));
    EXPECT_FALSE(s.listEnabled);
    for (int k = 1; k <= MaxChannels; ++k)
        EXPECT_FALSE(rig.engine().Timer_som(2, k).enabled()) << k;
    for (const CellState &cell : s.cells)
        EXPECT_EQ(cell.lamp, Lamp::Grey);
    EXPECT_EQ(rig.events(12).first(), QStringLiteral("Conexao|Conectado a GALPAO"));
    EXPECT_EQ(rig.events(12).last(), QStringLiteral("Desconexao|Desconectado de GALPAO"));
    EXPECT_TRUE(rig.events(2).isEmpty());
}

// The polling tick of a plain slot driven through a fake client: link
// supervision, frame intake and checks, channel edges, alerts, the poll
// answer and its gate, and the operator's output commands.
#include "faketcpclient.h"
#include "logcapture.h"
#include "rig.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <functional>

using namespace zelto;
using namespace zelto::test;

namespace {

const QString Conectado = QStringLiteral("CONECTADO");
const QString Pulse = QStringLiteral("|CONECTADO|");
const QString Falha = QStringLiteral("FALHA DE SINCRONISMO");
const QString ErroId = QStringLiteral("Erro no valor ID");

// Slot 1: device "07" CASA, ID 00042, ZELTO44. Input 1 "PORTA" beeps,
// input 2 "JANELA" pops up, inputs 3 and 4 unnamed. Output 1 "SIRENE"
// (1.5 s), output 2 an unnamed pulse output (0.5 s), outputs 3 and 4 unnamed.
// Slot 2: device "03" LOJA, ID 00043.
QList<DeviceRow> devices()
{
    DeviceRow casa = device(QStringLiteral("07"), QStringLiteral("CASA"));
    casa.ent[0].pu = false;
    casa.ent[1] = {QStringLiteral("JANELA"), false, false, true};
    DeviceRow loja = device(QStringLiteral("03"), QStringLiteral("LOJA"), QStringLiteral("00043"));
    return {casa, loja};
}

class Tick : public ::testing::Test
{
protected:
    void SetUp() override
    {
        rig.connectSlot(1);
        ASSERT_EQ(s().status, Conectado);
    }

    SlotState &s() { return rig.slot(1); }
    Engine &engine() { return rig.engine(); }
    FakeTcpClient &client() { return rig.client(1); }

    // Rows of device 07 written since the last call.
    QStringList newRows()
    {
        const QStringList all = rig.events(7);
        const QStringList fresh = all.mid(m_seen);
        m_seen = all.size();
        return fresh;
    }

    // Opens the poll gate with a frame that changes nothing.
    void openGate()
    {
        rig.receive(1, frame(0, 0));
        newRows();
        client().clearWritten();
        ASSERT_GT(rig.model().Atualiza_grid(), 0);
    }

    Rig rig{"TFcont_05", devices()};
    qsizetype m_seen = 1; // the "Conexao" row
};

// ---- frame intake ----------------------------------------------------------

QByteArray withByte(QByteArray bytes, int position, char value)
{
    bytes[position - 1] = value;
    return bytes;
}

struct FrameCase {
    const char *name;
    QByteArray bytes;
    qint64 waitMs; // clock moved after the bytes arrived
    QString status;
    int tempo;          // after one silent tick (1) and this one
    int gateStep;       // 1 when the frame counts for the gate
    bool decoded;       // input 1 taken from it
    qsizetype leftOver; // bytes still buffered
};

class TickFrame : public Tick, public ::testing::WithParamInterface<FrameCase>
{
};

TEST_P(TickFrame, IntakeAndChecks)
{
    const FrameCase &c = GetParam();
    rig.tick(1); // one silent tick
    ASSERT_EQ(engine().tempo(1), 1);
    const int gate = rig.model().Atualiza_grid();

    client().feed(c.bytes);
    client().advance(c.waitMs);
    rig.tick(1);

    EXPECT_EQ(s().status, c.status);
    EXPECT_EQ(engine().tempo(1), c.tempo);
    EXPECT_EQ(rig.model().Atualiza_grid(), gate + c.gateStep);
    EXPECT_EQ(s().EntON[1], c.decoded);
    EXPECT_EQ(s().cells[0].lamp, c.decoded ? Lamp::Yellow : Lamp::Grey);
    EXPECT_EQ(newRows().size(), c.decoded ? 1 : 0);
    EXPECT_EQ(client().bytesBuffered(), c.leftOver);
    EXPECT_TRUE(client().written().isEmpty()); // the gate was closed
    EXPECT_TRUE(client().isConnected());
}

const QByteArray On1 = frame(1, 0);

INSTANTIATE_TEST_SUITE_P(
    Frames, TickFrame,
    ::testing::Values(FrameCase{"Good", On1, 0, Pulse, 0, 1, true, 0},
                      FrameCase{"BadStart", withByte(On1, 1, 'X'), 0, Falha, 2, 0, false, 0},
                      FrameCase{"BadEnd", withByte(On1, 25, '#'), 0, Falha, 2, 0, false, 0},
                      // Bytes out of step cost themselves only: the frame after them is read.
                      FrameCase{"TwentyFourBytesEndingWithDelimiterThenAFrame", On1.left(23) + '>' + frame(0, 0), 0,
                                Pulse, 0, 1, false, 0},
                      FrameCase{"TwoFramesGlued", On1 + frame(0, 0), 0, Pulse, 0, 1, true, 0},
                      FrameCase{"StartsInsideAFrameThenAFrame", On1.mid(5) + On1, 0, Pulse, 0, 1, true, 0},
                      FrameCase{"StrayByteInFront", '\0' + On1, 0, Pulse, 0, 1, true, 0},
                      FrameCase{"GarbageOfAFramesLength", QByteArray(25, 'x'), 0, Falha, 2, 0, false, 0},
                      FrameCase{"OtherModelCode", frame(1, 0, "00042", "045"), 0, Pulse, 0, 1, false, 0},
                      FrameCase{"ModelCodeWithBlank", frame(1, 0, "00042", " 44"), 0, Pulse, 0, 1, false, 0},
                      FrameCase{"ErrorId", frame(1, 0, "99999"), 0, ErroId, 0, 1, true, 0},
                      FrameCase{"ForeignId", frame(1, 0, "00043"), 0, ErroId, 0, 1, false, 0},
                      FrameCase{"BeginsAndWaits", On1.left(10), 199, Conectado, 2, 0, false, 10},
                      FrameCase{"BeginsAndNeverEnds", On1.left(10), 200, Conectado, 2, 0, false, 0}),
    [](const auto &testCase) { return std::string(testCase.param.name); });

// ---- frames that arrive in pieces --------------------------------------------

// The i-th of five pieces of a frame.
QByteArray piece(const QByteArray &bytes, int i)
{
    const qsizetype from = bytes.size() * i / 5;
    return bytes.mid(from, bytes.size() * (i + 1) / 5 - from);
}

// A tick that finds a frame begun is finished when its last piece comes:
// decoded, logged and answered as the tick would have, with nothing waiting.
TEST_F(Tick, FrameBegunAtTheTickIsFinishedWhenItsLastPieceComes)
{
    openGate();
    client().feed(piece(On1, 0));
    rig.tick(1);
    EXPECT_EQ(engine().tempo(1), 1);
    EXPECT_FALSE(s().EntON[1]);
    for (int i = 1; i < 4; ++i) {
        client().advance(25);
        client().feed(piece(On1, i));
        EXPECT_FALSE(s().EntON[1]);
    }
    const int gate = rig.model().Atualiza_grid();
    client().advance(25);
    client().feed(piece(On1, 4));

    EXPECT_TRUE(s().EntON[1]);
    EXPECT_EQ(engine().RetornoBuffer(1).bytes(), On1);
    EXPECT_EQ(s().status, Conectado);
    EXPECT_EQ(engine().tempo(1), 0);
    EXPECT_EQ(rig.model().Atualiza_grid(), gate + 1);
    EXPECT_EQ(newRows(), QStringList{QStringLiteral("Entrada|CASA: E01: PORTA - ON")});
    EXPECT_EQ(client().written(), QList<QByteArray>{pollFrame()});
    EXPECT_TRUE(client().inputBufferIsEmpty());

    // The next tick starts afresh and the frame is not taken twice.
    client().clearWritten();
    rig.tick(1);
    EXPECT_EQ(engine().tempo(1), 1);
    EXPECT_TRUE(client().written().isEmpty());
    EXPECT_TRUE(newRows().isEmpty());
}

// A device whose frames come in five pieces over 100 ms, every tick falling
// inside those 100 ms (or after them): every frame is decoded in step, none is
// read out of step, the link is never dropped.
TEST_F(Tick, TimedPiecesKeepEveryTickInStep)
{
    for (const int tickAt : {10, 40, 90, 150}) {
        SCOPED_TRACE(tickAt);
        int decoded = 0;
        for (int n = 0; n < 40; ++n) {
            const QByteArray bytes = frame(n % 2 ? 0 : 1, 0);
            int t = 0;
            bool ticked = false;
            for (int i = 0; i < 5; ++i) {
                const int pieceAt = i * 25;
                if (!ticked && tickAt < pieceAt) {
                    client().advance(tickAt - t);
                    t = tickAt;
                    rig.tick(1);
                    ticked = true;
                }
                client().advance(pieceAt - t);
                t = pieceAt;
                client().feed(piece(bytes, i));
            }
            if (!ticked) {
                client().advance(tickAt - t);
                t = tickAt;
                rig.tick(1);
            }
            client().advance(500 - t);
            ASSERT_NE(s().status, Falha) << "frame " << n;
            ASSERT_EQ(engine().tempo(1), 0) << "frame " << n;
            ASSERT_EQ(s().EntON[1], n % 2 == 0) << "frame " << n;
            ++decoded;
        }
        EXPECT_EQ(decoded, 40);
        EXPECT_TRUE(client().isLinkOpen());
        EXPECT_EQ(newRows().size(), 40); // one edge per frame
    }
}

// A frame that never completes is given up at the limit as a failed read:
// status and silence count as after any failed read; the next whole frame
// is read by the next tick, unmixed with the lost piece.
TEST_F(Tick, PieceThatNeverCompletesIsGivenUpAtTheLimit)
{
    rig.receive(1, frame(0, 0));
    const QString status = s().status;
    client().feed(On1.left(10));
    rig.tick(1);
    client().advance(199);
    EXPECT_EQ(client().bytesBuffered(), 10);
    client().advance(1);
    EXPECT_TRUE(client().inputBufferIsEmpty());
    EXPECT_EQ(s().status, status);
    EXPECT_EQ(engine().tempo(1), 1);
    EXPECT_FALSE(s().EntON[1]);

    client().feed(On1);
    rig.tick(1);
    EXPECT_TRUE(s().EntON[1]);
    EXPECT_EQ(engine().tempo(1), 0);
}

// The tail of the awaited frame and the head of the next arrive together:
// the first is finished at once, the head waits for its own tail.
TEST_F(Tick, TailAndNextHeadInOneArrivalStayApart)
{
    const QByteArray off = frame(0, 0);
    client().feed(On1.left(10));
    rig.tick(1);
    client().advance(50);
    client().feed(On1.mid(10) + off.left(8));
    EXPECT_TRUE(s().EntON[1]);
    EXPECT_EQ(client().bytesBuffered(), 8);

    rig.tick(1);
    EXPECT_TRUE(s().EntON[1]);
    client().advance(50);
    client().feed(off.mid(8));
    EXPECT_FALSE(s().EntON[1]);
    EXPECT_NE(s().status, Falha);
    EXPECT_EQ(engine().tempo(1), 0);
}

// A frame given up while no tick waited never hides the frame that came
// whole after it, nor is the late tail of the lost frame read with it.
TEST_F(Tick, WholeFrameAfterAGiveUpIsReadByTheNextTick)
{
    for (const QByteArray &tail : {QByteArray(), On1.mid(10)}) {
        SCOPED_TRACE(tail.size());
        rig.receive(1, frame(0, 0));
        client().feed(On1.left(10));
        client().advance(200);
        client().feed(tail);
        client().advance(50);
        client().feed(On1);
        rig.tick(1);
        EXPECT_TRUE(s().EntON[1]);
        EXPECT_NE(s().status, Falha);
        EXPECT_EQ(engine().tempo(1), 0);
    }
}

// A device sending whole frames every 50 ms with one stray byte in front of
// one of them: one tick may read the frame it lands in as out of step, the
// next tick reads a good frame again, and the link is never dropped.
TEST_F(Tick, StrayByteInAFastStreamCostsOneTick)
{
    for (const int strayAt : {0, 150}) { // in front of a tick's frame, or of one discarded behind it
        SCOPED_TRACE(strayAt);
        QStringList statuses;
        int worstTempo = 0;
        for (int t = 0; t < 20 * 500; t += 50) {
            const QByteArray bytes = frame(t / 500 % 2, 0);
            client().feed(t == 2000 + strayAt ? '\0' + bytes : bytes);
            client().advance(50);
            if (t % 500 == 450) {
                rig.tick(1);
                statuses << s().status;
                worstTempo = std::max(worstTempo, engine().tempo(1));
            }
        }
        EXPECT_LE(statuses.count(Falha), 1) << statuses.join(u',').toStdString();
        EXPECT_LE(worstTempo, 1);
        EXPECT_TRUE(client().isLinkOpen());
        EXPECT_EQ(newRows().filter(QStringLiteral("Conex")).size(), 0);
    }
}

// A frame that ends while no tick waits for it is read by the next tick.
TEST_F(Tick, FrameBegunBetweenTicksWaitsForTheNextTick)
{
    client().feed(On1.left(10));
    client().advance(50);
    client().feed(On1.mid(10));
    EXPECT_FALSE(s().EntON[1]);
    rig.tick(1);
    EXPECT_TRUE(s().EntON[1]);
}

// A link lost while a tick waits: the awaited frame is not decoded on the
// next link.
TEST_F(Tick, WaitEndsWithTheLink)
{
    client().feed(On1.left(10));
    rig.tick(1);
    engine().disconnectSlot(1);
    rig.connectSlot(1);
    ASSERT_EQ(s().status, Conectado);
    client().feed(On1);
    EXPECT_FALSE(s().EntON[1]);
}

// A rejected frame never replaces the last accepted one.
TEST_F(Tick, OnlyCheckedFramesReachTheBuffer)
{
    rig.receive(1, On1);
    rig.receive(1, withByte(frame(2, 0), 25, 0));
    EXPECT_EQ(engine().RetornoBuffer(1).bytes(), On1);
}

TEST_F(Tick, HeartbeatAlternatesAndRecovers)
{
    QStringList seen;
    for (const QByteArray &bytes : {On1, On1, withByte(On1, 1, 0), On1, On1, frame(1, 0, "99999"), On1}) {
        rig.receive(1, bytes);
        seen << s().status;
    }
    EXPECT_EQ(seen, (QStringList{Pulse, Conectado, Falha, Conectado, Pulse, ErroId, Conectado}));
}

// ---- link supervision ---------------------------------------------------------

TEST_F(Tick, TwentyOneSilentTicksDropTheLinkAndItComesBack)
{
    for (int i = 1; i <= 20; ++i)
        rig.tick(1);
    EXPECT_EQ(engine().tempo(1), 20);
    EXPECT_EQ(s().status, Conectado);
    EXPECT_TRUE(client().isConnected());
    EXPECT_EQ(engine().TimerLeitura(1).interval(), 500);

    rig.tick(1);
    EXPECT_FALSE(client().isConnected());
    EXPECT_EQ(s().status, QStringLiteral("RECONECTANDO..."));
    EXPECT_EQ(engine().tempo(1), 0);
    EXPECT_TRUE(engine().TimerLeitura(1).enabled());
    EXPECT_EQ(engine().TimerLeitura(1).interval(), 2000);
    EXPECT_FALSE(s().listEnabled);
    EXPECT_EQ(newRows(), QStringList{QStringLiteral("Desconexao|Desconectado de CASA")});

    rig.tick(1); // reconnects
    Rig::settle();
    EXPECT_TRUE(client().isConnected());
    EXPECT_EQ(s().status, Conectado);
    EXPECT_TRUE(s().listEnabled);
    EXPECT_EQ(newRows(), QStringList{QStringLiteral("Conexao|Conectado a CASA")});
    EXPECT_EQ(engine().TimerLeitura(1).interval(), 2000);
    rig.tick(1);
    EXPECT_EQ(engine().TimerLeitura(1).interval(), 500);
    EXPECT_TRUE(rig.dialogs.messages().isEmpty());
}

TEST_F(Tick, GoodFramesKeepTheLink)
{
    for (int i = 1; i <= 60; ++i) {
        if (i % 20 == 0)
            client().feed(frame(0, 0));
        rig.tick(1);
    }
    EXPECT_TRUE(client().isConnected());
    EXPECT_EQ(newRows().size(), 0);
}

TEST_F(Tick, RejectedFramesDoNotKeepTheLink)
{
    for (int i = 1; i <= 21; ++i)
        rig.receive(1, withByte(On1, 25, 0));
    EXPECT_FALSE(client().isConnected());
    EXPECT_EQ(s().status, QStringLiteral("RECONECTANDO..."));
}

// A device of another make (other bytes 2-8) whose model code or ID holds a
// letter, one frame a tick: its frames keep the link, told as any good frame
// with such fields is (no indicator for a model code not known, "Erro no valor
// ID" for an ID not the slot's), never "FALHA DE SINCRONISMO".
TEST(TickAnotherMake, ItsFramesKeepTheLinkWhateverItsModelCodeAndId)
{
    struct Case {
        const char *name;
        QByteArray modelo;
        QByteArray id;
        QStringList statuses; // what the slot shows after each of its frames
    };
    const Case cases[] = {
        {"model code with a letter", "04A", "00042", {Conectado, Pulse}},
        {"ID with a letter", "044", "0A042", {ErroId}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig{"TFcont_05", devices()};
        rig.connectSlot(1);
        StatusFields fields;
        fields.filler = "ABCDEFG";
        fields.modelo = c.modelo;
        fields.id = c.id;
        for (int i = 0; i < 60; ++i) {
            rig.receive(1, statusFrame(fields));
            if (i > 0) {
                EXPECT_TRUE(c.statuses.contains(rig.slot(1).status))
                    << "tick " << i << ": " << rig.slot(1).status.toStdString();
            }
        }
        EXPECT_TRUE(rig.client(1).isConnected());
        EXPECT_EQ(rig.events(7).size(), 1) << "only the connection's row";
    }
}

TEST_F(Tick, TickWhileAnAttemptRunsDoesNothing)
{
    for (int i = 1; i <= 21; ++i)
        rig.tick(1);
    client().setConnectOutcome(FakeTcpClient::ConnectOutcome::Hang);
    rig.tick(1);
    ASSERT_TRUE(client().isConnecting());
    const int attempts = client().connectAttempts();
    for (int i = 0; i < 5; ++i)
        rig.tick(1);
    EXPECT_EQ(client().connectAttempts(), attempts);
    EXPECT_EQ(s().status, QStringLiteral("RECONECTANDO..."));
    EXPECT_EQ(engine().TimerLeitura(1).interval(), 2000);

    client().completeConnect(true);
    EXPECT_EQ(s().status, Conectado);
    EXPECT_EQ(newRows().last(), QStringLiteral("Conexao|Conectado a CASA"));
}

TEST_F(Tick, FailedReconnectionRetriesEvery3000ms)
{
    for (int i = 1; i <= 21; ++i)
        rig.tick(1);
    client().setConnectOutcome(FakeTcpClient::ConnectOutcome::Fail);
    for (int attempt = 1; attempt <= 2; ++attempt) {
        rig.tick(1);
        Rig::settle();
        EXPECT_EQ(engine().TimerLeitura(1).interval(), 3000);
        EXPECT_TRUE(engine().TimerLeitura(1).enabled());
    }
    EXPECT_EQ(client().connectAttempts(), 3);
    EXPECT_EQ(s().status, QStringLiteral("RECONECTANDO..."));
    EXPECT_TRUE(rig.dialogs.messages().isEmpty());
    EXPECT_EQ(newRows(), QStringList{QStringLiteral("Desconexao|Desconectado de CASA")});
}

// The device closes the link: the next tick records it once and reconnects,
// polling on.
TEST_F(Tick, PeerCloseIsRecordedOnceThenReconnects)
{
    rig.receive(1, frame(1, 1));
    ASSERT_TRUE(engine().Timer_som(1, 1).enabled());
    newRows();
    client().setConnectOutcome(FakeTcpClient::ConnectOutcome::Hang);
    client().peerClose();

    rig.tick(1);
    EXPECT_EQ(newRows(), QStringList{QStringLiteral("Desconexao|Desconectado de CASA")});
    EXPECT_EQ(s().status, QStringLiteral("DESCONECTADO"));
    EXPECT_FALSE(s().listEnabled);
    EXPECT_FALSE(engine().Timer_som(1, 1).enabled());
    for (const CellState &cell : s().cells)
        EXPECT_EQ(cell.lamp, Lamp::Grey);
    EXPECT_TRUE(engine().TimerLeitura(1).enabled());
    EXPECT_TRUE(client().isConnecting());

    rig.tick(1);
    client().completeConnect(true);
    EXPECT_EQ(newRows(), QStringList{QStringLiteral("Conexao|Conectado a CASA")});

    // Whatever is still on after the reconnection is reported afresh.
    rig.receive(1, frame(1, 1));
    EXPECT_EQ(newRows(), (QStringList{QStringLiteral("Entrada|CASA: E01: PORTA - ON"),
                                      QStringLiteral("Saida|CASA: S01: SIRENE - ON")}));
}

TEST_F(Tick, PeerCloseWhileShowingTheHeartbeat)
{
    rig.receive(1, On1);
    ASSERT_EQ(s().status, Pulse);
    client().setConnectOutcome(FakeTcpClient::ConnectOutcome::Fail);
    client().peerClose();
    rig.tick(1);
    Rig::settle();
    EXPECT_EQ(s().status, QStringLiteral("DESCONECTADO"));
    EXPECT_EQ(engine().TimerLeitura(1).interval(), 3000);
}

// A frame left unread on a link the device closed (with the head of the next
// one behind it) counts for the link at the next tick, but is neither decoded
// nor answered: the tick checks the link itself, not what is left to read.
TEST_F(Tick, FrameLeftOnAClosedLinkIsNotAnswered)
{
    openGate();
    const int gate = rig.model().Atualiza_grid();
    client().setConnectOutcome(FakeTcpClient::ConnectOutcome::Hang);
    client().peerClose(On1 + On1.left(10));
    rig.tick(1);

    EXPECT_EQ(s().status, Conectado);
    EXPECT_EQ(engine().tempo(1), 0);
    EXPECT_FALSE(s().EntON[1]);
    EXPECT_EQ(rig.model().Atualiza_grid(), gate);
    EXPECT_TRUE(client().written().isEmpty());
    EXPECT_TRUE(newRows().isEmpty());
}

// The last piece of an awaited frame comes with the device's close: the
// frame counts for the link (status, silence count) but is neither decoded
// nor answered on a closed link, and the next tick records the loss.
TEST_F(Tick, AwaitedFrameEndingWithTheCloseIsNotAnswered)
{
    openGate();
    client().feed(On1.left(10));
    rig.tick(1);
    client().setConnectOutcome(FakeTcpClient::ConnectOutcome::Hang);
    client().peerClose(On1.mid(10));

    EXPECT_EQ(engine().tempo(1), 0);
    EXPECT_EQ(s().status, Conectado);
    EXPECT_FALSE(s().EntON[1]);
    EXPECT_TRUE(client().written().isEmpty());
    EXPECT_TRUE(newRows().isEmpty());

    rig.tick(1);
    EXPECT_EQ(newRows(), QStringList{QStringLiteral("Desconexao|Desconectado de CASA")});
    EXPECT_TRUE(client().isConnecting());
}

// ---- inputs --------------------------------------------------------------------

TEST_F(Tick, EachEdgeWritesOneRow)
{
    struct Step {
        quint32 in, out;
        QStringList rows;
    };
    const QList<Step> steps{
        {0b0101,
         0b0101,
         {"Entrada|CASA: E01: PORTA - ON", "Entrada|CASA: E03 - ON", "Saida|CASA: S01: SIRENE - ON",
          "Saida|CASA: S03 - ON"}},
        {0b0101, 0b0101, {}},
        {0b0100, 0b0100, {"Entrada|CASA: E01: PORTA - OFF", "Saida|CASA: S01: SIRENE - OFF"}},
        {0b0100, 0b0100, {}},
        {0xF0, 0xF0, {"Entrada|CASA: E03 - OFF", "Saida|CASA: S03 - OFF"}},
        {0xF0, 0xF0, {}},
    };
    for (qsizetype i = 0; i < steps.size(); ++i) {
        rig.receive(1, frame(steps[i].in, steps[i].out));
        EXPECT_EQ(newRows(), steps[i].rows) << "step " << i;
        for (int k = 1; k <= 4; ++k) {
            const bool in = steps[i].in & (1u << (k - 1)) & 0x0F;
            const bool out = steps[i].out & (1u << (k - 1)) & 0x0F;
            EXPECT_EQ(s().EntON[k], in) << i << k;
            EXPECT_EQ(s().cells[size_t(k - 1)].lamp, in ? Lamp::Yellow : Lamp::Grey) << i << k;
            EXPECT_EQ(s().SaiON[k], out) << i << k;
            EXPECT_EQ(s().Saida[k], out ? '1' : '0') << i << k;
            EXPECT_EQ(s().cells[size_t(k + 3)].lamp, out ? Lamp::Blue : Lamp::Grey) << i << k;
        }
        EXPECT_EQ(s().Saida_BIN, steps[i].out & 0x0F) << i;
    }
}

TEST_F(Tick, NormallyClosedInputIsActiveWhileItsBitIsClear)
{
    s().NaNF[3] = true;
    rig.receive(1, frame(0, 0));
    EXPECT_TRUE(s().EntON[3]);
    EXPECT_EQ(s().cells[2].lamp, Lamp::Yellow);
    EXPECT_EQ(newRows(), QStringList{QStringLiteral("Entrada|CASA: E03 - ON")});
    rig.receive(1, frame(0b0100, 0));
    EXPECT_FALSE(s().EntON[3]);
    EXPECT_EQ(newRows(), QStringList{QStringLiteral("Entrada|CASA: E03 - OFF")});
}

// Long names give way before the ON/OFF ending does.
TEST(TickTexts, LongNamesKeepTheEnding)
{
    DeviceRow row = device(QStringLiteral("04"), QStringLiteral("DEPOSITO CENTRAL SUL"));
    row.ent[0] = {QStringLiteral("SENSOR DE PRESENCA DO CORREDOR 12"), false, false, false};
    Rig rig("TFcont_05", {row});
    rig.connectSlot(1);
    rig.receive(1, frame(1, 0));
    rig.receive(1, frame(0, 0));
    const QStringList rows = rig.events(4).mid(1);
    ASSERT_EQ(rows.size(), 2);
    EXPECT_EQ(rows[0], QStringLiteral("Entrada|DEPOSITO CENTRAL SUL: E01: SENSOR DE PRESENCA - ON"));
    EXPECT_EQ(rows[1], QStringLiteral("Entrada|DEPOSITO CENTRAL SUL: E01: SENSOR DE PRESENC - OFF"));
}

// A device number other than "01" ... "20" exactly has no event table:
// everything but the rows works, no row reaches another device's table (" 1"
// and "+1" are not "01"), its "Impressão" opens no log and says why, and the
// log names the device once however often a dashboard is built with it.
TEST(TickTexts, DeviceWithoutEventTable)
{
    for (const char *numero : {"21", "100", "1", "ab", " 1", "+1", "1 ", "00"}) {
        SCOPED_TRACE(numero);
        const QString nickname = QStringLiteral("SEM TABELA %1").arg(QLatin1String(numero));
        const DeviceRow row = device(QString::fromLatin1(numero), nickname);
        LogCapture log;
        Rig rig("TFcont_05", {row});
        int opened = 0;
        rig.dashboard().setLogOpener([&opened](int) { ++opened; });
        rig.connectSlot(1);
        EXPECT_EQ(rig.slot(1).status, QStringLiteral("CONECTADO"));
        rig.receive(1, frame(1, 1));
        EXPECT_EQ(rig.slot(1).cells[0].lamp, Lamp::Yellow);
        rig.dialogs.clearMessages();
        rig.dashboard().BitEqN_impClick(1);
        EXPECT_EQ(rig.dialogs.texts(Dialogs::Kind::Information),
                  QStringList{QStringLiteral("Os eventos de \"%1\" (número \"%2\") não são gravados: só os números "
                                             "01 a 20 têm registro de eventos. Não há registro de eventos deste "
                                             "dispositivo para mostrar ou imprimir.")
                                  .arg(nickname, QLatin1String(numero))});
        rig.dialogs.clearMessages();
        rig.dashboard().BitEqN_impClick(2); // no device: nothing to say
        EXPECT_TRUE(rig.dialogs.messages().isEmpty());
        rig.dashboard().BitEqNClick(1);
        EXPECT_EQ(rig.slot(1).status, QStringLiteral("DESCONECTADO"));
        for (int k = 1; k <= 20; ++k)
            EXPECT_EQ(rig.rows(k).size(), 0) << k;
        EXPECT_EQ(opened, 0);
        ASSERT_EQ(rig.dashboard().rowsWithoutEventTable().size(), 1);
        EXPECT_EQ(rig.dashboard().rowsWithoutEventTable().first().Numero, QString::fromLatin1(numero));
        rig.rebuild({row});
        EXPECT_TRUE(log.logged(QStringLiteral("Os eventos do dispositivo \"%1\" (número \"%2\") do cadastro não "
                                              "são gravados: só os números 01 a 20 têm registro de eventos.")
                                   .arg(nickname, QLatin1String(numero))));
    }
}

// The words for the devices watched whose events cannot be stored: one named
// with its number, several counted in the summary and each named in the
// detail.
TEST(TickTexts, DevicesWithoutEventTableAreTold)
{
    EXPECT_TRUE(eventsNotStoredWords({}).empty());
    const StoreWords one = eventsNotStoredWords({device(QStringLiteral("100"), QStringLiteral("CEM"))});
    EXPECT_EQ(one.summary, QStringLiteral("Os eventos de \"CEM\" (número \"100\") não são gravados: só os números 01 "
                                          "a 20 têm registro de eventos."));
    EXPECT_EQ(one.detailSentences, QStringList{QStringLiteral("O dispositivo é monitorado no painel como os outros.")});
    EXPECT_FALSE(one.coloured) << "nothing to do from the band: told plain";
    const StoreWords three = eventsNotStoredWords({device(QStringLiteral("100"), QStringLiteral("CEM")),
                                                   device(QStringLiteral(" 1"), QStringLiteral("UM")),
                                                   device(QStringLiteral("ab"), QStringLiteral("AB"))});
    EXPECT_EQ(three.summary,
              QStringLiteral("Os eventos de 3 dispositivos não são gravados: só os números 01 a 20 têm registro de "
                             "eventos."));
    EXPECT_EQ(three.detailSentences,
              QStringList{QStringLiteral("\"CEM\" (número \"100\"), \"UM\" (número \" 1\") e \"AB\" (número "
                                         "\"ab\") são monitorados no painel como os outros.")});
    EXPECT_FALSE(three.coloured);
}

TEST(TickSmallDevice, OneInputSlotDecodesInputOneAndAllFourOutputs)
{
    DeviceRow row = device(QStringLiteral("05"), QStringLiteral("MINI"), QStringLiteral("00042"),
                           QStringLiteral("ZELTO11"));
    row.ent[0].pu = false;
    Rig rig("TFcont_05", {row});
    rig.connectSlot(1);
    rig.receive(1, frame(0x0F, 0x0F, "00042", "011"));
    EXPECT_EQ(rig.events(5).mid(1),
              (QStringList{"Entrada|MINI: E01: PORTA - ON", "Saida|MINI: S01: SIRENE - ON", "Saida|MINI: S02 - ON",
                           "Saida|MINI: S03 - ON", "Saida|MINI: S04 - ON"}));
    const SlotState &s = rig.slot(1);
    EXPECT_FALSE(s.EntON[2]);
    EXPECT_EQ(s.cells[0].lamp, Lamp::Yellow);
    EXPECT_EQ(s.cells[1].lamp, Lamp::Blue);
    for (size_t c = 2; c < 8; ++c)
        EXPECT_EQ(s.cells[c].lamp, Lamp::Grey) << c;
    EXPECT_EQ(s.Saida_BIN, 15);
}

// ---- beeps ------------------------------------------------------------------------

TEST_F(Tick, BeepStartsAfter500msThenEvery10s)
{
    Timer &beep = engine().Timer_som(1, 1);
    rig.receive(1, frame(1, 0));
    EXPECT_TRUE(beep.enabled());
    EXPECT_EQ(beep.interval(), 500);
    EXPECT_EQ(rig.beeper.count(), 0);

    engine().Timer_somTimer(1, 1);
    EXPECT_EQ(rig.beeper.count(), 1);
    EXPECT_EQ(beep.interval(), 10000);
    engine().Timer_somTimer(1, 1);
    EXPECT_EQ(rig.beeper.count(), 2);
    EXPECT_EQ(beep.interval(), 10000);

    // Muted while active: silent at the next tick; restored: on again with
    // the interval it had.
    rig.dashboard().ListEqClick(1, 1);
    rig.receive(1, frame(1, 0));
    EXPECT_FALSE(beep.enabled());
    rig.dashboard().ListEqClick(1, 1);
    rig.receive(1, frame(1, 0));
    EXPECT_TRUE(beep.enabled());
    EXPECT_EQ(beep.interval(), 10000);

    rig.receive(1, frame(0, 0));
    EXPECT_FALSE(beep.enabled());
    rig.receive(1, frame(1, 0));
    EXPECT_TRUE(beep.enabled());
    EXPECT_EQ(beep.interval(), 500);

    // An input without a beep never starts one.
    rig.receive(1, frame(0b1101, 0));
    for (int k = 2; k <= MaxChannels; ++k)
        EXPECT_FALSE(engine().Timer_som(1, k).enabled()) << k;
}

// ---- popups -----------------------------------------------------------------------

TEST_F(Tick, PopupRowIsWrittenWhenThePopupCloses)
{
    openGate();
    rig.receive(1, frame(0b0010, 0b0001));
    ASSERT_EQ(rig.dialogs.alarms.count(), 1);
    EXPECT_EQ(rig.dialogs.alarms.text(0), QStringLiteral("Dispositivo: CASA\nIP: 127.0.0.1\nE2: JANELA - Ativado"));
    EXPECT_TRUE(s().pu_ativo[2]);
    // The tick went on: the output and the poll answer did not wait.
    EXPECT_EQ(newRows(), QStringList{QStringLiteral("Saida|CASA: S01: SIRENE - ON")});
    EXPECT_EQ(client().written().size(), 1);

    // Still active: no second popup, no row.
    rig.receive(1, frame(0b0010, 0b0001));
    EXPECT_EQ(rig.dialogs.alarms.count(), 1);
    EXPECT_TRUE(newRows().isEmpty());

    rig.now = rig.now.addSecs(95);
    rig.dialogs.alarms.close(0);
    EXPECT_FALSE(s().pu_ativo[2]);
    const QList<EventRow> rows = rig.rows(7);
    EXPECT_EQ(rows.last().Evento, QStringLiteral("Entrada"));
    EXPECT_EQ(rows.last().Status, QStringLiteral("CASA: E02: JANELA - ON"));
    EXPECT_EQ(rows.last().Hora, QTime(10, 1, 35));
    newRows();

    // The next activation pops up again.
    rig.receive(1, frame(0, 0b0001));
    rig.receive(1, frame(0b0010, 0b0001));
    EXPECT_EQ(rig.dialogs.alarms.count(), 2);
    EXPECT_EQ(newRows(), QStringList{QStringLiteral("Entrada|CASA: E02: JANELA - OFF")});
}

TEST_F(Tick, InputTogglingWhileItsPopupIsOpen)
{
    rig.receive(1, frame(0b0010, 0));
    rig.receive(1, frame(0, 0));
    rig.receive(1, frame(0b0010, 0));
    EXPECT_EQ(rig.dialogs.alarms.count(), 1);
    EXPECT_EQ(newRows(), (QStringList{QStringLiteral("Entrada|CASA: E02: JANELA - OFF"),
                                      QStringLiteral("Entrada|CASA: E02: JANELA - ON")}));
    rig.dialogs.alarms.close(0);
    EXPECT_EQ(newRows(), QStringList{QStringLiteral("Entrada|CASA: E02: JANELA - ON")});
}

TEST_F(Tick, MutedInputNeverPopsUp)
{
    rig.dashboard().ListEqClick(1, 2);
    ASSERT_TRUE(s().cells[1].muted);
    rig.receive(1, frame(0b0010, 0));
    EXPECT_EQ(rig.dialogs.alarms.count(), 0);
    EXPECT_EQ(newRows(), QStringList{QStringLiteral("Entrada|CASA: E02: JANELA - ON")});
}

TEST_F(Tick, MutingWhileThePopupIsOpenStopsFurtherPopups)
{
    rig.receive(1, frame(0b0010, 0));
    rig.dashboard().ListEqClick(1, 2);
    rig.receive(1, frame(0, 0));
    rig.receive(1, frame(0b0010, 0));
    EXPECT_EQ(rig.dialogs.alarms.count(), 1);
}

// ---- poll answer and gate ------------------------------------------------------

TEST_F(Tick, GateOpensOnTheFirstAcceptedFrameAndCommandsCloseIt)
{
    rig.connectSlot(2);
    EXPECT_EQ(rig.model().Atualiza_grid(), 0);
    rig.receive(2, frame(0, 0, "00043"));
    EXPECT_TRUE(rig.client(2).written().isEmpty());
    rig.receive(1, frame(0, 0));
    EXPECT_EQ(client().written(), QList<QByteArray>{pollFrame()});
    rig.receive(2, frame(0, 0, "00043"));
    EXPECT_EQ(rig.client(2).written(), QList<QByteArray>{pollFrame("00043")});

    // An output command of slot 2 closes the gate for every slot.
    rig.client(2).clearWritten();
    client().clearWritten();
    rig.dashboard().ListEqClick(2, 5);
    EXPECT_EQ(rig.model().Atualiza_grid(), 0);
    rig.receive(1, frame(0, 0));
    EXPECT_TRUE(client().written().isEmpty());
    rig.receive(1, frame(0, 0));
    EXPECT_EQ(client().written().size(), 1);
}

TEST_F(Tick, FramesThatAreNeverAnswered)
{
    openGate();
    for (const QByteArray &bytes :
         {frame(0, 0, "99999"), frame(0, 0, "00043"), frame(0, 0, "00042", "045"), withByte(frame(0, 0), 1, 0)})
        rig.receive(1, bytes);
    EXPECT_TRUE(client().written().isEmpty());
    rig.receive(1, frame(0, 0));
    EXPECT_EQ(client().written().size(), 1);
}

TEST_F(Tick, PollFrameBytesBeforeAndAfterACommand)
{
    openGate();
    rig.receive(1, frame(0, 0));
    const QByteArray before("<MTZELTO944"
                            "10"
                            "0\0"
                            "001"
                            "\0\0"
                            "00042>",
                            26);
    EXPECT_EQ(client().written(), QList<QByteArray>{before});

    client().clearWritten();
    rig.dashboard().ListEqClick(1, 5); // output 1, 1.5 s, reported off
    const QByteArray command("<MTZELTO044"
                             "11"
                             "01"
                             "015"
                             "\0\0"
                             "00042>",
                             26);
    EXPECT_EQ(client().written(), QList<QByteArray>{command});
    EXPECT_EQ(s().Comando, command);
    EXPECT_EQ(s().command.modeloTx, QByteArray("044"));

    client().clearWritten();
    rig.receive(1, frame(0, 0)); // reopens the gate
    rig.receive(1, frame(0, 0));
    const QByteArray after("<MTZELTO944"
                           "11"
                           "01"
                           "015"
                           "\0\0"
                           "00042>",
                           26);
    EXPECT_EQ(client().written(), QList<QByteArray>{after});
    EXPECT_EQ(s().command.modeloTx, QByteArray("044"));
}

struct CommandCase {
    const char *name;
    int cell;
    quint32 reported; // outputs reported on before the click
    QByteArray bytes; // function, output number, time
};

class TickCommand : public Tick, public ::testing::WithParamInterface<CommandCase>
{
};

TEST_P(TickCommand, OutputCellSendsOneCommand)
{
    const CommandCase &c = GetParam();
    openGate();
    rig.receive(1, frame(0, c.reported));
    client().clearWritten();
    rig.dashboard().ListEqClick(1, c.cell);
    EXPECT_EQ(client().written(),
              QList<QByteArray>{QByteArray("<MTZELTO044") + c.bytes + QByteArray(2, '\0') + "00042>"});
    EXPECT_EQ(rig.model().Atualiza_grid(), 0);
    // The state shows only when the device reports it.
    EXPECT_EQ(s().SaiON[c.cell - 4], bool((c.reported >> (c.cell - 5)) & 1u));
}

INSTANTIATE_TEST_SUITE_P(Outputs, TickCommand,
                         ::testing::Values(CommandCase{"SwitchOn", 5, 0, "1101015"},
                                           CommandCase{"SwitchOff", 5, 0b0001, "1201015"},
                                           CommandCase{"PulseWhileOff", 6, 0, "1402005"},
                                           CommandCase{"PulseWhileOn", 6, 0b0010, "1402005"},
                                           CommandCase{"UnnamedOutput", 7, 0b0011, "1103000"},
                                           CommandCase{"FourthOutput", 8, 0b1000, "1204000"}),
                         [](const auto &testCase) { return std::string(testCase.param.name); });

// Input cells mute and restore alerts and send nothing.
TEST_F(Tick, InputCellsMuteAndSendNothing)
{
    openGate();
    for (int cell = 1; cell <= 4; ++cell)
        rig.dashboard().ListEqClick(1, cell);
    EXPECT_TRUE(client().written().isEmpty());
    EXPECT_GT(rig.model().Atualiza_grid(), 0);
    // Inputs 1 (beep) and 2 (popup) are muted; 3 and 4 have nothing to mute.
    EXPECT_EQ((std::array<bool, 4>{s().cells[0].muted, s().cells[1].muted, s().cells[2].muted, s().cells[3].muted}),
              (std::array<bool, 4>{true, true, false, false}));
    EXPECT_FALSE(s().som[1] || s().pu[1] || s().som[2] || s().pu[2]);
    rig.dashboard().ListEqClick(1, 2);
    EXPECT_FALSE(s().cells[1].muted);
    EXPECT_TRUE(s().pu[2]);
    EXPECT_FALSE(s().som[2]);
}

TEST_F(Tick, CellsOfADisconnectedSlotTakeNoClicks)
{
    openGate();
    rig.dashboard().ListEqClick(2, 1);
    rig.dashboard().ListEqClick(2, 5);
    EXPECT_FALSE(rig.slot(2).cells[0].muted);
    EXPECT_EQ(rig.slot(2).command.funcao, QByteArray("10"));
    EXPECT_TRUE(rig.slot(2).Comando.isEmpty());
    EXPECT_GT(rig.model().Atualiza_grid(), 0);
}

TEST_F(Tick, CommandOnALostLinkShowsDisconnected)
{
    openGate();
    client().peerClose();
    rig.dashboard().ListEqClick(1, 5);
    EXPECT_EQ(s().status, QStringLiteral("DESCONECTADO"));
    EXPECT_TRUE(client().written().isEmpty());
    EXPECT_EQ(s().Comando, QByteArray("<MTZELTO044"
                                      "11"
                                      "01"
                                      "015"
                                      "\0\0"
                                      "00042>",
                                      26));
    EXPECT_EQ(rig.model().Atualiza_grid(), 0);
}

TEST_F(Tick, FailedCommandWriteClosesTheLink)
{
    client().failNextWrite();
    rig.dashboard().ListEqClick(1, 5);
    EXPECT_FALSE(client().isConnected());
    EXPECT_EQ(s().status, QStringLiteral("DESCONECTADO"));
    EXPECT_FALSE(s().listEnabled);
    EXPECT_FALSE(engine().TimerLeitura(1).enabled());
    EXPECT_EQ(newRows(), QStringList{QStringLiteral("Desconexao|Desconectado de CASA")});
    EXPECT_TRUE(rig.dialogs.messages().isEmpty());
}

TEST_F(Tick, FailedPollWriteClosesTheLinkAndStillCountsTheFrame)
{
    openGate();
    const int gate = rig.model().Atualiza_grid();
    client().failNextWrite();
    rig.receive(1, frame(0, 0));
    EXPECT_FALSE(client().isConnected());
    EXPECT_FALSE(engine().TimerLeitura(1).enabled());
    EXPECT_EQ(s().status, QStringLiteral("DESCONECTADO"));
    EXPECT_EQ(newRows(), QStringList{QStringLiteral("Desconexao|Desconectado de CASA")});
    EXPECT_EQ(rig.model().Atualiza_grid(), gate + 1);
    EXPECT_EQ(s().command.modeloTx, QByteArray("044"));
}

// ---- errors inside a tick --------------------------------------------------------

TEST_F(Tick, UnwritableRowEndsTheTickAndTheNextTickRuns)
{
    openGate();
    rig.breakTable(7);
    EXPECT_NO_THROW(rig.receive(1, frame(1, 0)));
    EXPECT_EQ(s().status, Conectado);
    EXPECT_NO_THROW(rig.receive(1, frame(1, 0)));
    EXPECT_EQ(s().status, Pulse); // the next tick ran
    EXPECT_EQ(client().written().size(), 1);
    EXPECT_TRUE(client().isConnected());
}

// An error that repeats on every tick is reported once.
TEST_F(Tick, RepeatedErrorIsReportedOnce)
{
    rig.receive(1, frame(1, 0));
    rig.breakTable(7);
    {
        const zelto::test::LogCapture log;
        for (int i = 0; i < 4; ++i)
            rig.receive(1, frame(0, 0)); // the OFF row fails every time
        EXPECT_EQ(log.warnings().size(), 1) << log.warnings().join(u'\n').toStdString();
    }
    EXPECT_TRUE(s().EntON[1]); // the edge is still to be written
    EXPECT_TRUE(rig.dialogs.messages().isEmpty());
}

TEST_F(Tick, DropRearmsEvenWhenTheDisconnectionCannotBeLogged)
{
    rig.breakTable(7);
    for (int i = 1; i <= 21; ++i)
        rig.tick(1);
    EXPECT_FALSE(client().isConnected());
    EXPECT_EQ(s().status, QStringLiteral("RECONECTANDO..."));
    EXPECT_EQ(engine().tempo(1), 0);
    EXPECT_TRUE(engine().TimerLeitura(1).enabled());
    EXPECT_EQ(engine().TimerLeitura(1).interval(), 2000);
}

// A poll whose write fails while the link-down row cannot be written either
// leaves the model code as it was.
TEST_F(Tick, ModelCodeSurvivesAFailingPollAnswer)
{
    openGate();
    rig.breakTable(7);
    client().failNextWrite();
    EXPECT_NO_THROW(rig.receive(1, frame(0, 0)));
    EXPECT_EQ(s().command.modeloTx, QByteArray("044"));
    EXPECT_FALSE(client().isConnected());
}

} // namespace

namespace {

TEST(Gate, StaysOpenAtItsMaximum)
{
    DashboardModel model(1, 8);
    for (long long i = 0; i < static_cast<long long>(INT_MAX) + 3; ++i)
        model.advanceGate();
    EXPECT_EQ(model.Atualiza_grid(), INT_MAX);
    model.closeGate();
    EXPECT_EQ(model.Atualiza_grid(), 0);
}

} // namespace

namespace {

// Polling timers that run out together (devices connected together) tick
// one per turn of the event loop, in the order the timers ran out, so that
// what the loop has waiting (a repaint, an X event, a queued call) comes
// between two ticks. A waiting tick whose timer was stopped or started
// afresh in between is dropped, as a timer stopped before it ran out.
TEST(TickTurns, TimersRunningOutTogetherTickOnePerTurn)
{
    struct Case {
        const char *name;
        std::function<void(Engine &)> meanwhile; // after the timers ran out
        QStringList expected;
    };
    const QStringList all{"tick 1", "loop 1", "tick 2", "loop 2", "tick 3", "loop 3"};
    const Case cases[] = {
        {"nothing", [](Engine &) {}, all},
        {"slot 2's timer stopped",
         [](Engine &e) { e.TimerLeitura(2).setEnabled(false); },
         {"tick 1", "loop 1", "tick 3", "loop 3"}},
        {"slot 2's timer stopped and started again",
         [](Engine &e) {
             e.TimerLeitura(2).setEnabled(false);
             e.TimerLeitura(2).setEnabled(true);
         },
         {"tick 1", "loop 1", "tick 3", "loop 3"}},
        {"slot 3's timer given a new interval",
         [](Engine &e) { e.TimerLeitura(3).setInterval(2000); },
         {"tick 1", "loop 1", "tick 2", "loop 2"}},
        {"slot 3's timer given the interval it has",
         [](Engine &e) { e.TimerLeitura(3).setInterval(e.TimerLeitura(3).interval()); }, all},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig("TFcont_05",
                {device(QStringLiteral("01"), QStringLiteral("A")), device(QStringLiteral("02"), QStringLiteral("B")),
                 device(QStringLiteral("03"), QStringLiteral("C"))});
        for (int n = 1; n <= 3; ++n) {
            rig.connectSlot(n);
            ASSERT_TRUE(rig.engine().TimerLeitura(n).enabled());
            rig.client(n).feed(frame(0, 0));
        }
        // A tick shows the frame read in its status; the event loop's turn
        // after it is a call queued then.
        QStringList seen;
        QObject::connect(&rig.model(), &DashboardModel::slotChanged, [&seen](int slot, const SlotChanges &changes) {
            if (!changes.status)
                return;
            seen << QStringLiteral("tick %1").arg(slot);
            QMetaObject::invokeMethod(
                qApp, [&seen, slot] { seen << QStringLiteral("loop %1").arg(slot); }, Qt::QueuedConnection);
        });
        for (int n = 1; n <= 3; ++n)
            emit rig.engine().TimerLeitura(n).timeout();
        EXPECT_EQ(seen, QStringList{"tick 1"});
        c.meanwhile(rig.engine());
        // Turns of the event loop, its timers left out.
        for (int turn = 0; turn < 10; ++turn)
            QCoreApplication::sendPostedEvents();
        EXPECT_EQ(seen, c.expected);
    }
}

} // namespace

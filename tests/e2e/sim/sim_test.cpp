// The device simulator, driven as the other end-to-end tests use it: a
// process on local ports, its standard input and output, real sockets.

#include "core/frames.h"
#include "processsignal.h"
#include "wait.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryFile>
#include <QTest>

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <memory>

using namespace zelto;

namespace {

// The test's waits in milliseconds, for the calls that take them so.
constexpr int Timeout = int(zelto::test::timeout::Process.count());
// The period in milliseconds at which the SimTest devices send status frames. Waits in the tests
// are multiples of it, so 3 * Period is 120 ms, about three frames' time, and they follow along
// when this value changes.
constexpr int Period = 40;

// The simulator process and its output lines.
class Sim
{
public:
    // The process has to end while m_lines still exists: members are destroyed in reverse order,
    // so m_lines goes before m_process, whose read handler appends to it.
    ~Sim()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(Timeout);
        }
    }

    // Starts it and waits for one LISTEN line per device.
    bool start(const QStringList &args)
    {
        const QString program = qEnvironmentVariable("ZELTO_SIM");
        if (program.isEmpty()) {
            ADD_FAILURE() << "ZELTO_SIM is not set";
            return false;
        }
        // Connected before the process starts, so that no output goes unseen. canReadLine() leaves
        // an unfinished line in the process's buffer until its rest arrives, and trimmed() takes
        // off the line end, so that lines compare equal to plain text.
        QObject::connect(&m_process, &QProcess::readyReadStandardOutput, [this] {
            while (m_process.canReadLine())
                m_lines.append(m_process.readLine().trimmed());
        });
        m_process.start(program, args);
        // The number of LISTEN lines to expect comes from the arguments themselves: two "--device"
        // entries mean two lines.
        const int devices = int(args.count(QStringLiteral("--device")));
        if (!zelto::test::waitUntil([&] { return countStarting("LISTEN ") == devices; },
                                    zelto::test::timeout::Process)) {
            ADD_FAILURE() << "no LISTEN lines; stderr: " << m_process.readAllStandardError().toStdString();
            return false;
        }
        // Devices are mostly given port=0, so the real port is known only from the simulator's
        // answer: "LISTEN 40123 model=044 ..." split at spaces has 40123 at index 1. The ports
        // stand in the order of the lines.
        for (const QByteArray &line : std::as_const(m_lines)) {
            if (line.startsWith("LISTEN "))
                ports.append(quint16(line.split(' ').at(1).toUInt()));
        }
        return true;
    }

    // Does not wait for an answer. The tests use it for lines that are refused, which get an ERROR
    // instead of an OK, and for quit.
    void control(const QByteArray &line) { m_process.write(line + '\n'); }

    // Sends a control line and waits for its OK.
    bool command(const QByteArray &line)
    {
        control(line);
        return waitLine("OK " + line);
    }

    // Compares whole lines and looks through everything printed since the start, so a line that
    // came before the call counts as well. A missing line is recorded here as a non-fatal failure,
    // which is why many callers ignore the result.
    bool waitLine(const QByteArray &line)
    {
        const bool found = zelto::test::waitUntil([&] { return m_lines.contains(line); },
                                                  zelto::test::timeout::Process);
        EXPECT_TRUE(found) << "no line \"" << line.toStdString() << "\" in:\n" << lines().toStdString();
        return found;
    }

    // The prefix must stand at the very beginning, so "CONNECTED " does not count the
    // "DISCONNECTED " lines. A trailing space in the prefix keeps the match to the whole first
    // word.
    int countStarting(const QByteArray &prefix) const
    {
        int n = 0;
        for (const QByteArray &line : m_lines)
            n += line.startsWith(prefix);
        return n;
    }

    QByteArray lines() const { return m_lines.join('\n'); }
    QProcess &process() { return m_process; }

    QList<quint16> ports;

private:
    QProcess m_process;
    QList<QByteArray> m_lines;
};

// A client of one simulated device, reading status frames as the polling
// tick takes them.
class Client
{
public:
    // Makes a new socket on each call, so one Client can try again after a refusal, as
    // RefuseModeRefusesUntilNormal does. The buffer is not cleared: bytes of an earlier link would
    // stay in front.
    bool connectTo(quint16 port)
    {
        m_socket = std::make_unique<QTcpSocket>();
        QObject::connect(m_socket.get(), &QTcpSocket::readyRead, [this] { m_buffer += m_socket->readAll(); });
        m_socket->connectToHost(QStringLiteral("127.0.0.1"), port);
        // Waiting for either outcome lets a refused connection return at once instead of using up
        // the whole timeout. connectToHost() has already left the unconnected state, so failed()
        // does not hold merely because the socket is new.
        return zelto::test::waitUntil([&] { return connected() || failed(); }, zelto::test::timeout::Process)
               && connected();
    }

    bool connected() const { return m_socket && m_socket->state() == QAbstractSocket::ConnectedState; }
    // True after a refused attempt and also once an established link has been closed, so tests use
    // it to see that the simulator dropped them. Before the first connectTo() both this and
    // connected() are false.
    bool failed() const { return m_socket && m_socket->state() == QAbstractSocket::UnconnectedState; }
    void send(const QByteArray &bytes) { m_socket->write(bytes); }
    QByteArray &buffer() { return m_buffer; }

    // The next status frame; every one must pass the '<' / '>' check.
    std::optional<Retorno> nextFrame()
    {
        // The predicate only looks at the buffer, and the bytes are removed below once a frame is
        // complete. When none arrives in time the result is empty, which callers check before
        // using it.
        if (!zelto::test::waitUntil([&] { return takeFrame(m_buffer).complete; }, zelto::test::timeout::Process))
            return std::nullopt;
        const FrameTake t = takeFrame(m_buffer);
        m_buffer.remove(0, t.length);
        // The bytes taken must be exactly one frame long. A test that puts extra bytes before a
        // frame therefore removes them from buffer() first, as FrameOnDemandAndStrayByte does.
        EXPECT_EQ(t.length, Retorno::Size);
        EXPECT_TRUE(t.frame.synchronised()) << t.frame.bytes().toHex().toStdString();
        return t.frame;
    }

    // Reads frames until one satisfies the condition.
    bool waitFrame(const std::function<bool(const Retorno &)> &condition)
    {
        // Frames are consumed oldest first, including those already buffered, so two calls in a
        // row check an order: the second sees only frames after the one that satisfied the first.
        // The deadline is looked at between frames, and nextFrame() has its own timeout, so the
        // total wait can be longer than Timeout.
        QDeadlineTimer deadline(Timeout);
        while (!deadline.hasExpired()) {
            const auto r = nextFrame();
            if (!r)
                return false;
            if (condition(*r))
                return true;
        }
        return false;
    }

    // Drops what has arrived so far and whatever is on its way.
    void drain()
    {
        // qWait() runs the event loop, so the socket keeps reading during these 120 ms, and frames
        // sent before a command took effect are in the buffer when it is cleared.
        QTest::qWait(3 * Period);
        m_buffer.clear();
    }

private:
    std::unique_ptr<QTcpSocket> m_socket;
    QByteArray m_buffer;
};

// The defaults fit the first device of SimTest, model 044 with ID 12345. A command for another
// device needs its own ID and modeloTx, as ExpansionDeviceFlagsAndChannels sets them.
CommandFields fields(const char *funcao, int output, const char *tempo, const char *id = "12345")
{
    CommandFields f;
    f.modeloTx = "044";
    f.funcao = funcao;
    f.numSaida = numSaida(output);
    f.tempoOn = tempo;
    f.numSerie = id;
    return f;
}

// The line the simulator prints for a received command, for example "RX 40123 <frame in hex> on
// 3". Since waitLine() compares it whole, a match shows that the frame arrived byte for byte and
// was understood as the hint says.
QByteArray rxLine(quint16 port, const QByteArray &frame, const QByteArray &hint)
{
    return "RX " + QByteArray::number(port) + ' ' + frame.toHex() + ' ' + hint;
}

// Runs a simulator with two devices and connects a client to the first. The second is left
// unconnected for the test that needs it. Control lines can name a device by its port or by its
// position, @1 being the first.
class SimTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(
            sim.start({"--device", QStringLiteral("port=0,model=044,id=12345,period=%1").arg(Period), "--device",
                       QStringLiteral("port=0,model=022,id=42,period=%1,inputs=20,outputs=20").arg(Period)}));
        ASSERT_EQ(sim.ports.size(), 2);
        port = sim.ports[0];
        big = sim.ports[1];
        ASSERT_TRUE(client.connectTo(port));
        // The simulator must have noticed the connection before the test body sends commands. A
        // fatal failure anywhere in SetUp() keeps the body from running.
        ASSERT_TRUE(sim.waitLine("CONNECTED " + QByteArray::number(port)));
    }

    QByteArray p() const { return QByteArray::number(port); }

    Sim sim;
    Client client;
    quint16 port = 0;
    quint16 big = 0;
};

TEST_F(SimTest, SendsWellFormedStatusFrames)
{
    EXPECT_TRUE(sim.lines().contains("LISTEN " + p() + " model=044 id=12345"));
    for (int i = 0; i < 3; ++i) {
        const auto r = client.nextFrame();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->modeloRx(), "044");
        EXPECT_EQ(r->retornoRx(), "12345");
        EXPECT_TRUE(r->knownModel());
        EXPECT_FALSE(r->idError());
        EXPECT_FALSE(r->expE());
        EXPECT_FALSE(r->expS());
        // Bytes 2 to 8 of the frame, just after the opening '<'. The model's digits follow them.
        EXPECT_EQ(r->bytes().mid(1, 7), "MTZELTO");
        // All 20 channels must read as off, even though this device reports no expansion for
        // either inputs or outputs.
        for (int k = 1; k <= 20; ++k) {
            EXPECT_FALSE(r->input(k));
            EXPECT_FALSE(r->output(k));
        }
    }
}

TEST_F(SimTest, ObeysSwitchCommands)
{
    const QByteArray on = Comando(fields(Funcao_Liga, 3, "015"));
    client.send(on);
    sim.waitLine(rxLine(port, on, "on 3"));
    // Outputs 2 and 4 are checked along with 3, so that a channel number off by one is caught too.
    EXPECT_TRUE(client.waitFrame([](const Retorno &r) { return r.output(3) && !r.output(2) && !r.output(4); }));

    const QByteArray off = Comando(fields(Funcao_Desliga, 3, "015"));
    client.send(off);
    sim.waitLine(rxLine(port, off, "off 3"));
    EXPECT_TRUE(client.waitFrame([](const Retorno &r) { return !r.output(3); }));
}

// The time "003" is three tenths of a second. At one frame every 40 ms, about seven frames show
// the output on, so the first wait can see it before the second one waits for it to go off.
TEST_F(SimTest, PulseSwitchesOnForItsTenths)
{
    const QByteArray pulse = Comando(fields(Funcao_Pulso, 2, "003"));
    client.send(pulse);
    sim.waitLine(rxLine(port, pulse, "pulse 2 3"));
    EXPECT_TRUE(client.waitFrame([](const Retorno &r) { return r.output(2); }));
    EXPECT_TRUE(client.waitFrame([](const Retorno &r) { return !r.output(2); }));
}

TEST_F(SimTest, PollAndForeignFramesAreRecordedWithoutEffect)
{
    // Both frames carry a switch-on of output 3 that must not take effect: one because it is a
    // poll, the other because it names ID 54321 while the device has 12345.
    const struct {
        const char *name;
        QByteArray frame;
        QByteArray hint;
    } cases[] = {
        // A poll frame carrying a switch-on of output 3.
        {"poll", ComandoLeitura(fields(Funcao_Liga, 3, "015")), "poll"},
        {"other id", Comando(fields(Funcao_Liga, 3, "015", "54321")), "on 3 wrong-id 54321"},
    };
    for (const auto &c : cases) {
        client.send(c.frame);
        sim.waitLine(rxLine(port, c.frame, c.hint));
        // Frames sent before the command was handled would show output 3 off in any case and prove
        // nothing. Once they are dropped, the next three have to show it still off.
        client.drain();
        for (int i = 0; i < 3; ++i) {
            const auto r = client.nextFrame();
            ASSERT_TRUE(r) << c.name;
            EXPECT_FALSE(r->output(3)) << c.name;
        }
    }
}

TEST_F(SimTest, CommandsSplitAcrossWritesAndJoinedTogether)
{
    const QByteArray on1 = Comando(fields(Funcao_Liga, 1, "001"));
    const QByteArray on4 = Comando(fields(Funcao_Liga, 4, "001"));
    // The first 7 bytes get a write and a pause of their own, then the rest goes out together with
    // a complete second command. TCP keeps no message boundaries, so the simulator has to find the
    // frames in the stream by itself.
    client.send(on1.left(7));
    QTest::qWait(Period);
    client.send(on1.mid(7) + on4);
    sim.waitLine(rxLine(port, on1, "on 1"));
    sim.waitLine(rxLine(port, on4, "on 4"));
    EXPECT_TRUE(client.waitFrame([](const Retorno &r) { return r.output(1) && r.output(4); }));
}

TEST_F(SimTest, InputsFollowStandardInput)
{
    ASSERT_TRUE(sim.command("input " + p() + " 2 on"));
    EXPECT_TRUE(client.waitFrame([](const Retorno &r) { return r.input(2) && !r.input(1) && !r.input(3); }));
    ASSERT_TRUE(sim.command("input @1 2 off"));
    EXPECT_TRUE(client.waitFrame([](const Retorno &r) { return !r.input(2); }));
    // Channel 21 is the first one past the limit. It goes through control() because the answer is
    // an ERROR line that ends with the refused command, not an OK.
    sim.control("input " + p() + " 21 on");
    sim.waitLine("ERROR channel must be 1 to 20: input " + p() + " 21 on");
}

TEST_F(SimTest, ExpansionDeviceFlagsAndChannels)
{
    Client second;
    ASSERT_TRUE(second.connectTo(big));
    const auto first = second.nextFrame();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->modeloRx(), "022");
    // The ID given as 42 is filled up to five digits in the frames, and the command below has to
    // carry it in that form.
    EXPECT_EQ(first->retornoRx(), "00042");
    EXPECT_TRUE(first->expE());
    EXPECT_TRUE(first->expS());

    // Input 20 and output 17 are set in different ways, one through standard input and one by a
    // command frame, and a single status frame must show both.
    ASSERT_TRUE(sim.command("input " + QByteArray::number(big) + " 20 on"));
    CommandFields f = fields(Funcao_Liga, 17, "010", "00042");
    f.modeloTx = "022";
    second.send(Comando(f));
    EXPECT_TRUE(second.waitFrame([](const Retorno &r) { return r.input(20) && r.output(17); }));
}

TEST_F(SimTest, SilentModeKeepsTheLinkAndSendsNothing)
{
    ASSERT_TRUE(sim.command("mode " + p() + " silent"));
    client.drain();
    // These 240 ms would hold about six frames in normal mode, so an empty buffer shows that
    // sending has stopped, while connected() shows that the link was kept.
    QTest::qWait(6 * Period);
    EXPECT_TRUE(client.buffer().isEmpty());
    EXPECT_TRUE(client.connected());

    ASSERT_TRUE(sim.command("mode " + p() + " normal"));
    EXPECT_TRUE(client.nextFrame());
}

TEST_F(SimTest, CloseModeDropsTheLinkAndAcceptsTheNext)
{
    ASSERT_TRUE(sim.command("mode " + p() + " close"));
    EXPECT_TRUE(zelto::test::waitUntil([&] { return client.failed(); }, zelto::test::timeout::Process));
    sim.waitLine("DISCONNECTED " + p());

    Client again;
    ASSERT_TRUE(again.connectTo(port));
    EXPECT_TRUE(again.nextFrame());
    // One connection from SetUp() and one from `again`.
    EXPECT_EQ(sim.countStarting("CONNECTED " + p()), 2);
}

TEST_F(SimTest, GarbageHasNoFraming)
{
    ASSERT_TRUE(sim.command("mode " + p() + " garbage"));
    client.drain();
    // 100 bytes are as much as four status frames, which would have brought four of each mark. The
    // drain above is needed because frames sent before the mode changed do contain them.
    ASSERT_TRUE(zelto::test::waitUntil([&] { return client.buffer().size() >= 100; }, zelto::test::timeout::Process));
    EXPECT_FALSE(client.buffer().contains('<'));
    EXPECT_FALSE(client.buffer().contains('>'));
}

TEST_F(SimTest, PartialSendsTenBytesOfAFrameThenNothing)
{
    // The link is dropped first, so that the new client's very first frame is already a partial
    // one and no whole frame comes before it.
    ASSERT_TRUE(sim.command("mode " + p() + " close"));
    ASSERT_TRUE(sim.command("mode " + p() + " partial"));
    Client fresh;
    ASSERT_TRUE(fresh.connectTo(port));
    ASSERT_TRUE(zelto::test::waitUntil([&] { return fresh.buffer().size() >= 10; }, zelto::test::timeout::Process));
    QTest::qWait(6 * Period);
    // The ten bytes are '<', the seven characters MTZELTO and the first two digits of model 044.
    // The 240 ms before this check give any further bytes time to show up.
    EXPECT_EQ(fresh.buffer(), QByteArray("<MTZELTO04"));
    EXPECT_TRUE(fresh.connected());
}

TEST_F(SimTest, RefuseModeRefusesUntilNormal)
{
    ASSERT_TRUE(sim.command("mode " + p() + " refuse"));
    EXPECT_TRUE(zelto::test::waitUntil([&] { return client.failed(); }, zelto::test::timeout::Process));
    Client refused;
    EXPECT_FALSE(refused.connectTo(port));
    // The port stays the device's while it refuses: another program cannot
    // listen on it and answer in its place.
    QTcpServer intruder;
    EXPECT_FALSE(intruder.listen(QHostAddress::LocalHost, port));
    // Asked again after the other server's attempt, which must not have opened the port to
    // clients.
    EXPECT_FALSE(refused.connectTo(port));

    ASSERT_TRUE(sim.command("mode " + p() + " normal"));
    Client accepted;
    ASSERT_TRUE(accepted.connectTo(port));
    EXPECT_TRUE(accepted.nextFrame());
}

TEST_F(SimTest, NewClientReplacesTheCurrentOne)
{
    Client second;
    ASSERT_TRUE(second.connectTo(port));
    EXPECT_TRUE(zelto::test::waitUntil([&] { return client.failed(); }, zelto::test::timeout::Process));
    EXPECT_TRUE(second.nextFrame());
    sim.waitLine("DISCONNECTED " + p());
}

TEST_F(SimTest, PeriodChangesTheRate)
{
    ASSERT_TRUE(sim.command("period " + p() + " 1000"));
    client.drain();
    QTest::qWait(300);
    // At one frame per 1000 ms, at most one can fall into the 300 ms, so the buffer stays below
    // two frames' size. At the 40 ms of before there would be about seven.
    EXPECT_LT(client.buffer().size(), 2 * Retorno::Size);
}

// Each frame goes out in pieces spread over the split time: a fresh client
// gets its first frame (sent at once on connection) no sooner than that, and
// every frame still passes the '<' / '>' check.
TEST_F(SimTest, SplitSendsEachFrameInTimedPieces)
{
    // The period has to be longer than the 200 ms split time, so that the last piece of one frame
    // is out before the next frame begins.
    ASSERT_TRUE(sim.command("period " + p() + " 400"));
    ASSERT_TRUE(sim.command("split " + p() + " 5 200"));
    // Started before the connection, because the first frame's pieces begin to go out as soon as
    // the client is accepted. The limit of 190 below leaves 10 ms for the timers' inaccuracy.
    QElapsedTimer clock;
    clock.start();
    Client fresh;
    ASSERT_TRUE(fresh.connectTo(port));
    ASSERT_TRUE(fresh.nextFrame());
    EXPECT_GE(clock.elapsed(), 190);
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(fresh.nextFrame());

    ASSERT_TRUE(sim.command("split " + p() + " 1 0"));
    EXPECT_TRUE(fresh.nextFrame());
    // Zero pieces and 26 are just outside the allowed 1 to 25 (a frame has 25 bytes, so no more
    // pieces are possible). The others are a negative time and a missing one.
    for (const QByteArray bad : {"0 100", "26 100", "5 -1", "5"}) {
        const QByteArray line = "split " + p() + ' ' + bad;
        sim.control(line);
        EXPECT_TRUE(zelto::test::waitUntil(
            [&] {
                // The reasons differ between the cases, so only the ERROR at the start and the
                // refused command at the end are compared.
                for (const QByteArray &l : sim.lines().split('\n'))
                    if (l.startsWith("ERROR") && l.endsWith(line))
                        return true;
                return false;
            },
            zelto::test::timeout::Process))
            << line.toStdString();
    }
}

// One frame on demand, in pieces at the given times, whatever the mode; a
// stray byte goes out in front of the next frame, in the same write.
TEST_F(SimTest, FrameOnDemandAndStrayByte)
{
    // In silent mode no periodic frames go out, so the bytes that arrive after the drain are those
    // this test asks for.
    ASSERT_TRUE(sim.command("mode " + p() + " silent"));
    client.drain();
    QElapsedTimer clock;
    clock.start();
    ASSERT_TRUE(sim.command("frame " + p() + " 0,100,150"));
    const auto r = client.nextFrame();
    ASSERT_TRUE(r);
    // The last piece is due 150 ms after the command. The limit is 10 ms lower to allow for the
    // timers' inaccuracy.
    EXPECT_GE(clock.elapsed(), 140);
    EXPECT_EQ(r->retornoRx(), "12345");

    ASSERT_TRUE(sim.command("stray " + p()));
    ASSERT_TRUE(sim.command("frame " + p() + " 0"));
    ASSERT_TRUE(zelto::test::waitUntil([&] { return client.buffer().size() >= Retorno::Size + 1; },
                                       zelto::test::timeout::Process));
    EXPECT_EQ(client.buffer().front(), '\0');
    // nextFrame() expects the bytes it takes to be exactly one frame long, so the stray byte has
    // to go first.
    client.buffer().remove(0, 1);
    EXPECT_TRUE(client.nextFrame());
    QTest::qWait(3 * Period);
    EXPECT_TRUE(client.buffer().isEmpty()); // silent again

    // In the periodic frames too, once.
    ASSERT_TRUE(sim.command("mode " + p() + " normal"));
    ASSERT_TRUE(sim.command("stray " + p()));
    // The zero byte is made with its own constructor, since a C string that began with '\0' would
    // be taken as empty.
    const QByteArray strayThenFrame = QByteArray(1, '\0') + "<MTZELTO";
    ASSERT_TRUE(zelto::test::waitUntil([&] { return client.buffer().contains(strayThenFrame); },
                                       zelto::test::timeout::Process));
    // About five more frames arrive in these 200 ms. The count must still be 1, which shows that
    // the byte went out before one frame and not before those that followed.
    QTest::qWait(5 * Period);
    EXPECT_EQ(client.buffer().count(strayThenFrame), 1);
}

TEST_F(SimTest, QuitEndsTheProcess)
{
    // Sent without waiting for an OK; the end of the process is what is checked. The destructor
    // then finds it not running and has nothing to kill.
    sim.control("quit");
    EXPECT_TRUE(zelto::test::waitUntil([&] { return sim.process().state() == QProcess::NotRunning; },
                                       zelto::test::timeout::Process));
    EXPECT_EQ(sim.process().exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(sim.process().exitCode(), 0);
    EXPECT_TRUE(zelto::test::waitUntil([&] { return client.failed(); }, zelto::test::timeout::Process));
}

// Bytes around every frame, in the same writes as its first and last
// pieces, until they are ended.
TEST_F(SimTest, BytesAroundEveryFrame)
{
    ASSERT_TRUE(sim.command("mode " + p() + " silent"));
    client.drain();
    ASSERT_TRUE(sim.command("around " + p() + " 02 03"));
    ASSERT_TRUE(sim.command("frame " + p() + " 0,50"));
    // One byte before and one after a frame of 25 make 27, so the trailing byte stands at index
    // 26.
    constexpr int Framed = Retorno::Size + 2;
    ASSERT_TRUE(
        zelto::test::waitUntil([&] { return client.buffer().size() >= Framed; }, zelto::test::timeout::Process));
    EXPECT_EQ(client.buffer().front(), '\x02');
    EXPECT_EQ(client.buffer().at(Framed - 1), '\x03');
    EXPECT_TRUE(Retorno::fromBytes(client.buffer().mid(1, Retorno::Size))->synchronised());
    client.buffer().clear();

    ASSERT_TRUE(sim.command("around " + p() + " - -"));
    ASSERT_TRUE(sim.command("frame " + p() + " 0"));
    ASSERT_TRUE(
        zelto::test::waitUntil([&] { return client.buffer().size() >= Retorno::Size; }, zelto::test::timeout::Process));
    EXPECT_EQ(client.buffer().front(), '<');
    // Gives a trailing byte time to arrive. The size must stay at exactly one frame, since "-" has
    // ended the bytes on both sides.
    QTest::qWait(3 * Period);
    EXPECT_EQ(client.buffer().size(), Retorno::Size);

    sim.control("around " + p() + " 2 03");
    EXPECT_TRUE(sim.waitLine("ERROR each byte is two hex digits (02) or - for none: around " + p() + " 2 03"));
}

// A flooding device sends valid frames, in step, as fast as its link takes
// them, besides its periodic ones.
TEST(SimFlood, ValidFramesAsFastAsTheLinkTakesThem)
{
    Sim sim;
    // With a period of 60 s, periodic frames are negligible after the one at connection, so nearly
    // everything received comes from the flood.
    ASSERT_TRUE(sim.start({"--device", "port=0,model=044,id=7,period=60000,flood=1"}));
    ASSERT_EQ(sim.ports.size(), 1);
    Client client;
    ASSERT_TRUE(client.connectTo(sim.ports[0]));
    constexpr int Frames = 20000; // half a megabyte
    ASSERT_TRUE(zelto::test::waitUntil([&] { return client.buffer().size() >= qsizetype(Frames) * Retorno::Size; },
                                       zelto::test::timeout::Process));
    // The buffer is read in place, at fixed offsets, instead of through nextFrame(), which would
    // remove 25 bytes from its front 20000 times. No events run during the loop, so it cannot
    // change meanwhile.
    const QByteArray &stream = client.buffer();
    for (int i = 0; i < Frames; ++i) {
        const auto frame = Retorno::fromBytes(
            QByteArrayView(stream).sliced(qsizetype(i) * Retorno::Size, Retorno::Size));
        // Frame i must lie exactly at i * 25, so a single lost or extra byte puts all later frames
        // out of step. ASSERT stops at the first such frame instead of reporting thousands.
        ASSERT_TRUE(frame && frame->synchronised()) << "frame " << i;
        ASSERT_EQ(frame->retornoRx(), "00007") << "frame " << i;
    }
}

// A device flooding at a rate sends valid frames, in step, a rate's worth
// every 100 ms besides its periodic ones.
TEST(SimFlood, ValidFramesAtTheRateGiven)
{
    Sim sim;
    ASSERT_TRUE(sim.start({"--device", "port=0,model=044,id=7,period=60000,floodrate=2500"}));
    ASSERT_EQ(sim.ports.size(), 1);
    Client client;
    ASSERT_TRUE(client.connectTo(sim.ports[0]));
    // 2500 bytes per 100 ms are 100 frames of 25 bytes in each burst, so 301 frames, or 7525
    // bytes, need three bursts after the frame sent at connection.
    constexpr int Frames = 1 + 3 * 100; // the periodic one and three bursts
    ASSERT_TRUE(zelto::test::waitUntil([&] { return client.buffer().size() >= qsizetype(Frames) * Retorno::Size; },
                                       zelto::test::timeout::Process));
    const QByteArray &stream = client.buffer();
    for (int i = 0; i < Frames; ++i) {
        const auto frame = Retorno::fromBytes(
            QByteArrayView(stream).sliced(qsizetype(i) * Retorno::Size, Retorno::Size));
        ASSERT_TRUE(frame && frame->synchronised()) << "frame " << i;
        ASSERT_EQ(frame->retornoRx(), "00007") << "frame " << i;
    }
}

// A device of another make: its bytes 2-8 in every status frame, named on
// its LISTEN line; or a count there, different in every frame.
TEST(SimMake, BytesTwoToEightOfAnotherMake)
{
    Sim sim;
    ASSERT_TRUE(sim.start({"--device", "port=0,model=044,id=7,period=50,make=MTZELT2", "--device",
                           "port=0,model=022,id=8,period=50,make=changing"}));
    ASSERT_EQ(sim.ports.size(), 2);
    EXPECT_TRUE(
        sim.lines().contains("LISTEN " + QByteArray::number(sim.ports[0]) + " model=044 id=00007 make=MTZELT2"));
    EXPECT_TRUE(
        sim.lines().contains("LISTEN " + QByteArray::number(sim.ports[1]) + " model=022 id=00008 make=changing"));
    for (int d = 0; d < 2; ++d) {
        SCOPED_TRACE(d);
        Client client;
        ASSERT_TRUE(client.connectTo(sim.ports[d]));
        QList<QByteArray> headers;
        for (int i = 0; i < 3; ++i) {
            const auto r = client.nextFrame();
            ASSERT_TRUE(r && r->synchronised());
            EXPECT_EQ(r->retornoRx(), d == 0 ? "00007" : "00008");
            headers << r->bytes().mid(1, 7);
        }
        if (d == 0) {
            EXPECT_EQ(headers, QList<QByteArray>(3, "MTZELT2"));
        } else {
            // Neighbouring frames are compared, not particular values: the test requires that the
            // bytes change, not how they count.
            EXPECT_NE(headers[0], headers[1]);
            EXPECT_NE(headers[1], headers[2]);
        }
    }
}

TEST(SimSchedule, RunsTimedLines)
{
    QTemporaryFile schedule;
    ASSERT_TRUE(schedule.open());
    // A comment, an empty line and two timed commands. The number in front is the time in
    // milliseconds, and the first two kinds of line must be passed over without an error.
    schedule.write("# inputs of the first device\n"
                   "0 input @1 4 on\n"
                   "\n"
                   "200 input @1 1 on\n");
    // Closing writes the buffered text out, so that the simulator can read it. The file itself
    // stays until `schedule` is destroyed at the end of the test.
    schedule.close();

    Sim sim;
    ASSERT_TRUE(sim.start({"--device", QStringLiteral("port=0,model=011,id=7,period=%1").arg(Period), "--schedule",
                           schedule.fileName()}));
    Client client;
    ASSERT_TRUE(client.connectTo(sim.ports[0]));
    const auto r = client.nextFrame();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->modeloRx(), "011");
    EXPECT_EQ(r->retornoRx(), "00007");
    // Input 4 is due at 0 ms and input 1 at 200 ms, so a frame showing both can come only after
    // the second line has run.
    EXPECT_TRUE(client.waitFrame([](const Retorno &f) { return f.input(4) && f.input(1); }));
    EXPECT_TRUE(sim.lines().contains("OK input @1 4 on"));
}

// True while `pid` runs: a process that has ended but was not reaped yet (a
// zombie) has ended too.
bool running(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray text = stat.readAll();
    // The file reads like "4242 (zelto-sim) S 1 ...", with the state after the name. The name may
    // itself contain ')', so the last one is searched for, and end + 2 steps over it and the space
    // to the state letter.
    const qsizetype end = text.lastIndexOf(')');
    return end >= 0 && text.mid(end + 2, 1) != "Z";
}

TEST(SimParent, EndsWhenTheProcessThatStartedItIsKilled)
{
    // A shell starts the simulator, reports its process ID and waits for it;
    // the shell is then killed outright, as a crashing test program would be.
    QProcess shell;
    QList<QByteArray> lines;
    QObject::connect(&shell, &QProcess::readyReadStandardOutput, [&] {
        while (shell.canReadLine())
            lines.append(shell.readLine().trimmed());
    });
    // "&" runs the simulator in the background, "$!" is its process ID, and "wait" keeps the shell
    // alive as its parent. Its input is /dev/null, at its end from the start, so the closing of an
    // input pipe cannot be what ends it later.
    shell.start(QStringLiteral("/bin/sh"), {"-c", "\"$ZELTO_SIM\" --device port=0 </dev/null & echo \"PID $!\"; wait"});
    const auto lineStarting = [&](const QByteArray &prefix) -> QByteArray {
        for (const QByteArray &line : std::as_const(lines))
            if (line.startsWith(prefix))
                return line;
        return {};
    };
    ASSERT_TRUE(
        zelto::test::waitUntil([&] { return !lineStarting("LISTEN ").isEmpty(); }, zelto::test::timeout::Process))
        << shell.readAllStandardError().toStdString();
    // Without a PID line this gives 0, which the next check refuses before the number is used as a
    // process ID.
    const qint64 sim = lineStarting("PID ").mid(4).toLongLong();
    ASSERT_GT(sim, 0);
    ASSERT_TRUE(running(sim));

    // SIGKILL cannot be caught, so the shell has no chance to end its child or pass a signal on.
    // The simulator has to notice by itself that its parent is gone.
    ASSERT_TRUE(zelto::test::sendSignal(shell, SIGKILL));
    EXPECT_TRUE(shell.waitForFinished(Timeout));
    EXPECT_TRUE(zelto::test::waitUntil([&] { return !running(sim); }, zelto::test::timeout::Process));
    // Cleans up after a failed test: the simulator is not a child of this program, so no QProcess
    // would end it.
    if (running(sim))
        (void)zelto::test::sendSignal(sim, SIGKILL);
}

// Control lines that cannot be done are answered with the reason, and the
// simulator goes on.
TEST_F(SimTest, BadControlLinesSayWhy)
{
    struct Case {
        QByteArray line;
        QByteArray reason;
    };
    const QByteArray commands =
        "the commands are input, output, mode, period, split, frame, stray, around, id, model, quit";
    const Case cases[] = {
        {"foo bar", "unknown command foo; " + commands},
        {"foo", "unknown command foo; " + commands},
        {"input @1 1", "expected input <dev> <k> on|off"},
        {"mode @1", "expected mode <dev> normal|silent|garbage|partial|close|refuse"},
        {"quit now", "expected quit"},
        {"split @1 5", "expected split <dev> <pieces> <ms>"},
        {"frame @1", "expected frame <dev> <ms>[,<ms>...]"},
        {"frame @1 100,50", "piece times must be 0 to 60000 ms, in order, at most 25"},
        {"frame @1 0,x", "piece times must be 0 to 60000 ms, in order, at most 25"},
        {"stray", "expected stray <dev>"},
        {"input @3 1 on", "no device @3"},
        {"output " + p() + " 21 on", "channel must be 1 to 20"},
        {"mode @1 loud", "unknown mode"},
        {"period @1 0", "period must be 1 to 3600000 ms"},
    };
    for (const Case &c : cases) {
        sim.control(c.line);
        // The answer repeats the refused line after the reason, so each case is matched by its own
        // answer even where two share the same reason.
        sim.waitLine("ERROR " + c.reason + ": " + c.line);
    }
    // "quit now" was among the refused lines, so this also shows that it did not end the process.
    EXPECT_TRUE(sim.command("input @1 1 on"));
    EXPECT_EQ(sim.process().state(), QProcess::Running);
}

// Mistakes in the command line or the schedule: a message that names what is
// allowed, and status 2. A device that cannot listen ends it with 1.
TEST(SimOptions, UsageErrorsEndWithStatusTwo)
{
    QTemporaryFile schedule;
    ASSERT_TRUE(schedule.open());
    schedule.write("100 input @1 1 on\nsoon input @1 1 off\n");
    schedule.close();

    struct Case {
        QStringList args;
        QByteArray message;
    };
    // Many values lie just past a limit, such as 25 inputs where 20 are allowed, a floodrate of 24
    // where 25 is the least, or a make of six characters instead of seven.
    const QList<Case> cases = {
        {{"--device", "port=70000"},
         "--device: bad device setting \"port=70000\" in \"port=70000\": port must be 0 to 65535"},
        {{"--device", "port=0,inputs=25"}, "inputs must be 0 to 20"},
        {{"--device", "port=0,outputs=-1"}, "outputs must be 0 to 20"},
        {{"--device", "port=0,period=0"}, "period must be 1 to 3600000 ms"},
        {{"--device", "port=0,id="}, "id needs a value"},
        {{"--device", "port=0,flood=2"}, "flood must be 0 or 1"},
        {{"--device", "port=0,floodrate=24"}, "floodrate must be 25 to 10000000 bytes per 100 ms"},
        {{"--device", "port=0,make=MTZELT"}, "make must be 7 characters (bytes 2-8 of the status frames) or changing"},
        {{"--device", "port=0,colour=red"},
         "unknown setting; the settings are port, model, id, period, inputs, outputs"},
        {{"--device", "model=044"}, "has no port="},
        {{}, "give at least one --device"},
        {{"--devices", "port=0"}, "Unknown option 'devices'"},
        {{"--device"}, "Missing value after '--device'"},
        {{"port=0"}, "unexpected argument \"port=0\""},
        {{"--device", "port=0", "--bind", "nowhere"}, "--bind: bad address nowhere"},
        {{"--device", "port=0", "--schedule", "/nonexistent/schedule"}, "cannot read schedule"},
        {{"--device", "port=0", "--schedule", schedule.fileName()}, ":2: expected \"<ms> <command>\""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args.join(u' ').toStdString());
        // A plain QProcess, because Sim::start() waits for LISTEN lines and these runs end before
        // they listen.
        QProcess process;
        process.start(qEnvironmentVariable("ZELTO_SIM"), c.args);
        ASSERT_TRUE(process.waitForFinished(Timeout));
        EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(process.exitCode(), 2);
        const QByteArray error = process.readAllStandardError();
        EXPECT_TRUE(error.contains(c.message)) << error.toStdString();
    }

    // Holds a port chosen by the system for as long as the simulator tries to listen on it. The
    // command line itself is correct here, so the status is 1 and not the 2 of a usage error.
    QTcpServer taken;
    ASSERT_TRUE(taken.listen(QHostAddress::LocalHost));
    QProcess process;
    process.start(qEnvironmentVariable("ZELTO_SIM"), {"--device", QStringLiteral("port=%1").arg(taken.serverPort())});
    ASSERT_TRUE(process.waitForFinished(Timeout));
    EXPECT_EQ(process.exitCode(), 1) << process.readAllStandardError().toStdString();
}

} // namespace

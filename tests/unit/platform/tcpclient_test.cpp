#include "platform/tcpclient.h"

#include "core/frames.h"
#include "wait.h"

#include <QPointer>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QThread>

#include "faketcpclient.h"
#include "fulllistener.h"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <stdexcept>
#include <variant>

namespace zelto {
namespace {

using ReadStatus = TcpClient::ReadStatus;
using test::waitUntil;

// One client and the device at the other end of its link. The same cases run
// against the fake client and against the real one on 127.0.0.1.
class Rig
{
public:
    virtual ~Rig() = default;
    virtual TcpClient &client() = 0;
    // Lets a started attempt finish as the device accepts it.
    virtual bool accept() = 0;
    // The device sends; returns once the client has buffered the bytes.
    virtual bool send(const QByteArray &bytes) = 0;
    // Time passes, in percent of the frame completion limit.
    virtual void elapse(int percentOfLimit) = 0;
    // The same, with the event loop held up: no timer runs meanwhile.
    virtual void stall(int percentOfLimit) = 0;
    // The device closes the link; returns once the client noticed.
    virtual bool closeFromPeer() = 0;
    // What the device has received, once at least `count` bytes are there.
    virtual QByteArray received(int count) = 0;
    // Connections the device has seen.
    virtual int deviceConnections() = 0;

    bool connectLink()
    {
        client().connectToDevice();
        return accept();
    }
};

class FakeRig : public Rig
{
public:
    TcpClient &client() override { return fake; }
    bool accept() override
    {
        return waitUntil([&] { return fake.isLinkOpen(); }, test::timeout::EventLoop);
    }
    bool send(const QByteArray &bytes) override { return fake.feed(bytes); }
    void elapse(int percent) override { fake.advance(qint64(fake.frameCompletionLimit()) * percent / 100); }
    void stall(int percent) override { fake.stall(qint64(fake.frameCompletionLimit()) * percent / 100); }
    bool closeFromPeer() override
    {
        fake.peerClose();
        return !fake.isLinkOpen();
    }
    QByteArray received(int) override { return fake.written().join(); }
    int deviceConnections() override { return fake.connectAttempts(); }

    FakeTcpClient fake;
};

class QtRig : public Rig
{
public:
    static constexpr int Limit = 500;

    QtRig()
    {
        server.listen(QHostAddress::LocalHost);
        QObject::connect(&server, &QTcpServer::newConnection, [this] { ++connections; });
        real.setHost(QStringLiteral("127.0.0.1"));
        real.setPort(server.serverPort());
        real.setFrameCompletionLimit(Limit);
    }
    ~QtRig() override
    {
        if (peer)
            peer->abort();
    }

    TcpClient &client() override { return real; }
    bool accept() override
    {
        if (!waitUntil([&] { return real.isLinkOpen() && server.hasPendingConnections(); }))
            return false;
        peer = server.nextPendingConnection();
        return peer != nullptr;
    }
    bool send(const QByteArray &bytes) override
    {
        const qint64 target = real.bytesReceived() + bytes.size();
        peer->write(bytes);
        peer->flush();
        return waitUntil([&] { return real.bytesReceived() >= target; });
    }
    void elapse(int percent) override { QTest::qWait(Limit * percent / 100); }
    void stall(int percent) override { QThread::msleep(unsigned(Limit * percent / 100)); }
    bool closeFromPeer() override
    {
        peer->disconnectFromHost();
        return waitUntil([&] { return !real.isLinkOpen(); });
    }
    QByteArray received(int count) override
    {
        waitUntil([&] { return peer->bytesAvailable() >= count; });
        return peer->readAll();
    }
    int deviceConnections() override
    {
        QTest::qWait(50);
        return connections;
    }

    QTcpServer server;
    QtTcpClient real;
    QPointer<QTcpSocket> peer;
    int connections = 0;
};

enum class RigKind { Fake, Qt };

std::unique_ptr<Rig> makeRig(RigKind kind)
{
    if (kind == RigKind::Fake)
        return std::make_unique<FakeRig>();
    return std::make_unique<QtRig>();
}

std::string rigName(RigKind kind)
{
    return kind == RigKind::Fake ? "Fake" : "Qt";
}

QByteArray frame(const char *id, quint32 entradas = 0)
{
    StatusFields fields;
    fields.id = id;
    fields.entradas = entradas;
    return statusFrame(fields);
}

const QByteArray F1 = frame("12345", 0x5);
const QByteArray F2 = frame("54321", 0xA);
// 24 bytes whose last one is '>'.
const QByteArray Short24 = F1.left(23) + '>';

// ------------------------------------------------------------ frame intake

struct Feed {
    QByteArray bytes;
};
struct Elapse {
    int percent;
};
// Time passes while the event loop is held up elsewhere: no timer runs.
struct Stall {
    int percent;
};
struct Read {
    ReadStatus status;
    QByteArray frame = {};
    qsizetype kept = 0; // bytes still buffered after a read that is not Pending
};
// frameSettled() has been emitted this many times so far.
struct Settled {
    int count;
};
using Step = std::variant<Feed, Elapse, Stall, Read, Settled>;

struct FrameCase {
    const char *name;
    std::vector<Step> steps;
};

// The i-th of five pieces of a frame.
QByteArray piece(const QByteArray &frame, int i)
{
    return frame.mid(frame.size() * i / 5, frame.size() * (i + 1) / 5 - frame.size() * i / 5);
}

const FrameCase FrameCases[] = {
    {"NothingBuffered", {Read{ReadStatus::NoData}, Settled{0}}},
    {"OneFrame", {Feed{F1}, Settled{1}, Read{ReadStatus::Ok, F1}, Read{ReadStatus::NoData}}},
    {"SecondGluedFrameIsDiscarded", {Feed{F1 + F2}, Read{ReadStatus::Ok, F1}, Read{ReadStatus::NoData}}},
    {"FramesCompletedBehindAnUnreadOneAreDiscarded",
     {Feed{F1 + F2.left(10)}, Feed{F2.mid(10) + F1}, Settled{1}, Read{ReadStatus::Ok, F1}, Read{ReadStatus::NoData}}},
    {"SplitFrameWaitsThenCompletes",
     {Feed{F1.left(10)}, Read{ReadStatus::Pending}, Settled{0}, Feed{F1.mid(10)}, Settled{1},
      Read{ReadStatus::Ok, F1}}},
    {"FiveTimedPiecesWithinTheLimit",
     {Feed{piece(F1, 0)}, Read{ReadStatus::Pending}, Elapse{10}, Feed{piece(F1, 1)}, Elapse{10}, Feed{piece(F1, 2)},
      Read{ReadStatus::Pending}, Elapse{10}, Feed{piece(F1, 3)}, Elapse{10}, Settled{0}, Feed{piece(F1, 4)}, Settled{1},
      Read{ReadStatus::Ok, F1}, Elapse{120}, Read{ReadStatus::NoData}, Settled{1}}},
    {"SplitFrameWithinLimit",
     {Feed{F1.left(10)}, Elapse{60}, Read{ReadStatus::Pending}, Feed{F1.mid(10) + F2}, Read{ReadStatus::Ok, F1},
      Read{ReadStatus::NoData}}},
    // The head of the next frame is kept apart: it is never read together
    // with the frame before it, nor dropped so that its tail would be read
    // together with the frame after it.
    {"HeadOfTheNextFrameRightAfterAFrame",
     {Feed{F1 + F2.left(10)}, Read{ReadStatus::Ok, F1, 10}, Read{ReadStatus::Pending}, Feed{F2.mid(10)},
      Read{ReadStatus::Ok, F2}, Read{ReadStatus::NoData}}},
    {"TailAndNextHeadInOneArrival",
     {Feed{F1.left(10)}, Read{ReadStatus::Pending}, Feed{F1.mid(10) + F2.left(7)}, Settled{1},
      Read{ReadStatus::Ok, F1, 7}, Feed{F2.mid(7)}, Settled{2}, Read{ReadStatus::Ok, F2}}},
    {"HeadBehindAFrameHasItsOwnLimit",
     {Feed{F1 + F2.left(10)}, Elapse{60}, Read{ReadStatus::Ok, F1, 10}, Elapse{60}, Read{ReadStatus::Failed},
      Read{ReadStatus::NoData}}},
    // What is kept as the next frame starts at a '<'.
    {"BytesWithoutAStartAfterAFrameAreDropped",
     {Feed{F1 + "garbage"}, Read{ReadStatus::Ok, F1, 0}, Elapse{120}, Read{ReadStatus::NoData}}},
    {"BytesBeforeTheNextStartAreDropped",
     {Feed{F1 + "xy" + F2.left(10)}, Read{ReadStatus::Ok, F1, 10}, Feed{F2.mid(10)}, Read{ReadStatus::Ok, F2},
      Read{ReadStatus::NoData}}},
    // Garbage without any '<', however it comes, is still read as a frame
    // (which fails its check) once it makes a frame's length.
    {"GarbageInSmallPiecesIsReadOnceItMakesAFrame",
     {Feed{QByteArray(10, 'x')}, Read{ReadStatus::NoData}, Feed{QByteArray(10, 'y')}, Read{ReadStatus::NoData},
      Feed{QByteArray(10, 'z')}, Read{ReadStatus::Ok, QByteArray(10, 'x') + QByteArray(10, 'y') + QByteArray(5, 'z')},
      Read{ReadStatus::NoData}, Feed{F1}, Read{ReadStatus::Ok, F1}}},
    {"StrayByteAloneIsDropped",
     {Feed{QByteArray(1, '\0')}, Read{ReadStatus::NoData}, Settled{0}, Feed{F1}, Read{ReadStatus::Ok, F1}}},
    // A frame begins at a '<' whose 25th byte is '>': a stray byte in front
    // of a frame costs no frame.
    {"StrayByteInFrontCostsNothing",
     {Feed{QByteArray(1, '\0') + F1}, Read{ReadStatus::Ok, F1}, Feed{F2}, Read{ReadStatus::Ok, F2},
      Read{ReadStatus::NoData}}},
    // A frame begun behind a whole one and too old goes without a report:
    // the whole one is read, and nothing of the old frame after it.
    {"StaleFrameBehindAWholeOneIsDroppedQuietly",
     {Feed{F1 + F2.left(10)}, Settled{1}, Elapse{120}, Settled{1}, Read{ReadStatus::Ok, F1, 0},
      Read{ReadStatus::NoData}, Feed{F2.mid(10)}, Read{ReadStatus::NoData}, Feed{F2}, Read{ReadStatus::Ok, F2}}},
    {"BegunFrameTooOldFailsAndIsDiscarded",
     {Feed{F1.left(10)}, Elapse{120}, Settled{1}, Read{ReadStatus::Failed}, Read{ReadStatus::NoData}, Feed{F2},
      Read{ReadStatus::Ok, F2}}},
    // A give-up never hides what came after it: a whole frame is read, a
    // begun one waited for.
    {"PieceThatNeverCompletesThenAWholeFrame",
     {Feed{F1.left(10)}, Elapse{120}, Settled{1}, Feed{F2}, Settled{2}, Read{ReadStatus::Ok, F2},
      Read{ReadStatus::NoData}}},
    // Bytes after a frame given up may be its late tail: they begin nothing
    // until that is settled, and then the frame they begin is read.
    {"PieceThatNeverCompletesThenABegunFrame",
     {Feed{F1.left(10)}, Elapse{120}, Feed{F2.left(10)}, Read{ReadStatus::Failed}, Feed{F2.mid(10)},
      Read{ReadStatus::Ok, F2}, Read{ReadStatus::NoData}}},
    // The tail of a frame given up, late, begins nothing; with the next
    // frame in one arrival it costs no frame but its own.
    {"LateTailOfAFrameGivenUpIsDropped",
     {Feed{F1.left(10)}, Elapse{120}, Feed{F1.mid(10)}, Read{ReadStatus::Failed}, Read{ReadStatus::NoData}, Feed{F2},
      Read{ReadStatus::Ok, F2}}},
    // Late tails are not garbage: two of them, with no frame read between,
    // never add up to a frame of their own after the give-ups are reported.
    {"LateTailsOfTwoFramesGivenUpMakeNoFrame",
     {Feed{F1.left(10)}, Elapse{120}, Feed{F1.mid(10)}, Feed{F2.left(10)}, Elapse{120}, Feed{F2.mid(10)},
      Read{ReadStatus::Failed}, Read{ReadStatus::NoData}, Feed{F1}, Read{ReadStatus::Ok, F1}}},
    {"LateTailsOfTwoFramesGivenUpReadBetweenMakeNoFrame",
     {Feed{F1.left(10)}, Elapse{120}, Read{ReadStatus::Failed}, Feed{F1.mid(10)}, Feed{F2.left(10)}, Elapse{120},
      Read{ReadStatus::Failed}, Feed{F2.mid(10)}, Read{ReadStatus::NoData}, Feed{F1}, Read{ReadStatus::Ok, F1}}},
    {"LateTailAndTheNextFrameInOneArrival",
     {Feed{F1.left(10)}, Elapse{120}, Feed{F1.mid(10) + F2}, Read{ReadStatus::Ok, F2}, Read{ReadStatus::NoData},
      Feed{F1}, Read{ReadStatus::Ok, F1}}},
    // The limit holds even when its timer is late: the read, or the next
    // bytes, find the begun frame too old and give it up first.
    {"GiveUpSeenByTheReadBeforeItsTimer",
     {Feed{F1.left(10)}, Stall{120}, Read{ReadStatus::Failed}, Read{ReadStatus::NoData}}},
    {"GiveUpSeenByTheNextBytesBeforeItsTimer",
     {Feed{F1.left(10)}, Stall{120}, Feed{F2}, Read{ReadStatus::Ok, F2}, Read{ReadStatus::NoData}}},
    {"LimitCountsFromTheFirstByte",
     {Feed{F1.left(10)}, Elapse{60}, Feed{F1.mid(10, 10)}, Elapse{60}, Read{ReadStatus::Failed},
      Read{ReadStatus::NoData}}},
    // Never read: 24 bytes make no frame, even when the last is '>'.
    {"TwentyFourBytesEndingInGtCostThemselvesOnly",
     {Feed{Short24 + F2}, Read{ReadStatus::Ok, F2}, Read{ReadStatus::NoData}}},
    {"TwentyFourBytesWithoutGtWaitForTheLast",
     {Feed{F1.left(24)}, Read{ReadStatus::Pending}, Feed{"X"}, Read{ReadStatus::Ok, F1.left(24) + "X"}}},
    // A stream joined in the middle of a frame costs that piece only.
    {"StartInTheMiddleCostsThatPieceOnly",
     {Feed{F1.mid(5) + F2}, Read{ReadStatus::Ok, F2, 0}, Read{ReadStatus::NoData}, Feed{F1}, Read{ReadStatus::Ok, F1}}},
};

void PrintTo(const FrameCase &c, std::ostream *os)
{
    *os << c.name;
}

void PrintTo(RigKind kind, std::ostream *os)
{
    *os << rigName(kind);
}

class FrameIntake : public ::testing::TestWithParam<std::tuple<RigKind, FrameCase>>
{
};

TEST_P(FrameIntake, TakesOneFrameWithoutWaiting)
{
    const auto &[kind, c] = GetParam();
    auto rig = makeRig(kind);
    ASSERT_TRUE(rig->connectLink());
    TcpClient &client = rig->client();
    QSignalSpy settled(&client, &TcpClient::frameSettled);

    for (std::size_t i = 0; i < c.steps.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "step " << i);
        const Step &step = c.steps[i];
        if (auto *feed = std::get_if<Feed>(&step)) {
            ASSERT_TRUE(rig->send(feed->bytes));
        } else if (auto *elapse = std::get_if<Elapse>(&step)) {
            rig->elapse(elapse->percent);
        } else if (auto *stall = std::get_if<Stall>(&step)) {
            rig->stall(stall->percent);
        } else if (auto *expected = std::get_if<Settled>(&step)) {
            EXPECT_EQ(settled.count(), expected->count);
        } else {
            const Read &read = std::get<Read>(step);
            const qsizetype before = client.bytesBuffered();
            QByteArray got = "untouched";
            EXPECT_EQ(client.readFrame(got), read.status);
            EXPECT_EQ(got, read.status == ReadStatus::Ok ? read.frame : QByteArray("untouched"));
            EXPECT_EQ(client.bytesBuffered(), read.status == ReadStatus::Pending ? before : read.kept);
        }
    }
    EXPECT_TRUE(client.isLinkOpen());
}

INSTANTIATE_TEST_SUITE_P(Table, FrameIntake,
                         ::testing::Combine(::testing::Values(RigKind::Fake, RigKind::Qt),
                                            ::testing::ValuesIn(FrameCases)),
                         [](const auto &testCase) {
                             return rigName(std::get<0>(testCase.param)) + "_" + std::get<1>(testCase.param).name;
                         });

// ------------------------------------------------------------ link states

struct Spies {
    explicit Spies(TcpClient &c)
        : connected(&c, &TcpClient::connected), failed(&c, &TcpClient::connectFailed),
          disconnected(&c, &TcpClient::disconnected), lost(&c, &TcpClient::linkLost)
    {
    }
    QSignalSpy connected, failed, disconnected, lost;
};

class Link : public ::testing::TestWithParam<RigKind>
{
protected:
    void SetUp() override { rig = makeRig(GetParam()); }
    TcpClient &client() { return rig->client(); }
    std::unique_ptr<Rig> rig;
};

TEST_P(Link, ConnectIsAsynchronousAndReportsOnce)
{
    Spies spies(client());
    client().connectToDevice();
    EXPECT_TRUE(client().isConnecting());
    EXPECT_FALSE(client().isConnected());
    EXPECT_EQ(spies.connected.count(), 0);
    // Further calls while the attempt runs change nothing.
    client().connectToDevice();
    ASSERT_TRUE(rig->accept());
    client().connectToDevice();

    EXPECT_EQ(spies.connected.count(), 1);
    EXPECT_EQ(spies.failed.count(), 0);
    EXPECT_FALSE(client().isConnecting());
    EXPECT_TRUE(client().isConnected());
    EXPECT_EQ(rig->deviceConnections(), 1);
}

TEST_P(Link, DisconnectReportsInsideTheCallOnlyForAnOpenLink)
{
    Spies spies(client());
    client().disconnectFromDevice();
    EXPECT_EQ(spies.disconnected.count(), 0);

    ASSERT_TRUE(rig->connectLink());
    ASSERT_TRUE(rig->send(F1.left(10)));
    bool bufferClearedBeforeHandler = false;
    QObject::connect(&client(), &TcpClient::disconnected,
                     [&] { bufferClearedBeforeHandler = client().inputBufferIsEmpty() && !client().isLinkOpen(); });
    client().disconnectFromDevice();
    EXPECT_EQ(spies.disconnected.count(), 1);
    EXPECT_TRUE(bufferClearedBeforeHandler);
    EXPECT_FALSE(client().isConnected());

    client().disconnectFromDevice();
    EXPECT_EQ(spies.disconnected.count(), 1);
    EXPECT_EQ(spies.lost.count(), 0);
}

TEST_P(Link, DisconnectDuringAnAttemptReportsNothing)
{
    Spies spies(client());
    client().connectToDevice();
    client().disconnectFromDevice();
    EXPECT_FALSE(client().isConnecting());
    QTest::qWait(100);
    EXPECT_EQ(spies.connected.count(), 0);
    EXPECT_EQ(spies.failed.count(), 0);
    EXPECT_EQ(spies.disconnected.count(), 0);
    EXPECT_FALSE(client().isConnected());
}

TEST_P(Link, PeerCloseKeepsUnreadBytesWithoutDisconnected)
{
    Spies spies(client());
    ASSERT_TRUE(rig->connectLink());
    ASSERT_TRUE(rig->send(F1));
    ASSERT_TRUE(rig->closeFromPeer());

    EXPECT_EQ(spies.lost.count(), 1);
    EXPECT_EQ(spies.disconnected.count(), 0);
    EXPECT_TRUE(client().linkWasLost());
    EXPECT_FALSE(client().isLinkOpen());
    EXPECT_TRUE(client().isConnected()) << "unread bytes keep the client connected";
    // While bytes are unread the client counts as connected: no new attempt.
    client().connectToDevice();
    EXPECT_FALSE(client().isConnecting());

    QByteArray got;
    EXPECT_EQ(client().readFrame(got), ReadStatus::Ok);
    EXPECT_EQ(got, F1);
    EXPECT_FALSE(client().isConnected());
    EXPECT_TRUE(client().linkWasLost());

    client().disconnectFromDevice();
    EXPECT_EQ(spies.disconnected.count(), 0);
    EXPECT_FALSE(client().linkWasLost());
}

TEST_P(Link, ReconnectsAfterPeerClose)
{
    ASSERT_TRUE(rig->connectLink());
    ASSERT_TRUE(rig->closeFromPeer());
    EXPECT_FALSE(client().isConnected());
    Spies spies(client());
    ASSERT_TRUE(rig->connectLink());
    EXPECT_EQ(spies.connected.count(), 1);
    EXPECT_FALSE(client().linkWasLost());
    ASSERT_TRUE(rig->send(F2));
    QByteArray got;
    EXPECT_EQ(client().readFrame(got), ReadStatus::Ok);
    EXPECT_EQ(got, F2);
}

TEST_P(Link, WritesOnlyWhileTheLinkIsOpen)
{
    const QByteArray command = QByteArrayLiteral("<MTZELTO04411\x00\x03"
                                                 "01000012345>");
    EXPECT_FALSE(client().write(command));
    ASSERT_TRUE(rig->connectLink());
    EXPECT_TRUE(client().write(command));
    EXPECT_TRUE(client().write(F2));
    EXPECT_EQ(rig->received(int(command.size() + F2.size())), command + F2);
    client().disconnectFromDevice();
    EXPECT_FALSE(client().write(command));
}

TEST_P(Link, FailingConnectedHandlerTurnsIntoAFailedAttempt)
{
    Spies spies(client());
    QObject::connect(&client(), &TcpClient::connected, [] { throw std::runtime_error("row not written"); });
    client().connectToDevice();
    ASSERT_TRUE(waitUntil([&] { return spies.failed.count() == 1; }));
    EXPECT_EQ(spies.connected.count(), 1);
    EXPECT_EQ(spies.disconnected.count(), 0);
    EXPECT_FALSE(client().isConnected());
    EXPECT_FALSE(client().isConnecting());
}

INSTANTIATE_TEST_SUITE_P(Both, Link, ::testing::Values(RigKind::Fake, RigKind::Qt),
                         [](const auto &testCase) { return rigName(testCase.param); });

// ------------------------------------------------------------ real sockets only

TEST(QtTcpClient, RefusedConnectionFails)
{
    // A port bound without listening refuses connections and, unlike a port
    // just closed, cannot be taken meanwhile by another program's listener.
    QTcpSocket held;
    ASSERT_TRUE(held.bind(QHostAddress::LocalHost, 0));
    const quint16 port = held.localPort();
    QtTcpClient client;
    client.setHost(QStringLiteral("127.0.0.1"));
    client.setPort(port);
    Spies spies(client);
    client.connectToDevice();
    ASSERT_TRUE(waitUntil([&] { return spies.failed.count() == 1; }));
    EXPECT_EQ(spies.connected.count(), 0);
    EXPECT_FALSE(client.isConnecting());
    EXPECT_FALSE(client.isConnected());
}

TEST(QtTcpClient, UnusableAddressFailsFromTheEventLoop)
{
    struct Address {
        QString host;
        quint16 port;
    };
    for (const Address &a : {Address{QString(), 5000}, Address{QStringLiteral("127.0.0.1"), 0},
                             Address{QStringLiteral("no-such-host.invalid"), 5000}}) {
        SCOPED_TRACE(a.host.toStdString() + ":" + std::to_string(a.port));
        QtTcpClient client;
        client.setHost(a.host);
        client.setPort(a.port);
        Spies spies(client);
        client.connectToDevice();
        EXPECT_EQ(spies.failed.count(), 0) << "a failure is never reported inside the call";
        EXPECT_TRUE(client.isConnecting());
        ASSERT_TRUE(waitUntil([&] { return spies.failed.count() == 1; }, test::timeout::NetworkAttempt));
        EXPECT_FALSE(client.isConnecting());
    }
}

using zelto::test::FullListener;

TEST(QtTcpClient, AttemptThatGetsNoAnswerEndsAtTheLimit)
{
    FullListener listener;
    ASSERT_NE(listener.port, 0);
    QtTcpClient client;
    client.setHost(QStringLiteral("127.0.0.1"));
    client.setPort(listener.port);
    client.setConnectTimeout(300);
    Spies spies(client);
    client.connectToDevice();
    QTest::qWait(100);
    EXPECT_TRUE(client.isConnecting());
    ASSERT_TRUE(waitUntil([&] { return spies.failed.count() == 1; }, test::timeout::EventLoop));
    EXPECT_EQ(spies.connected.count(), 0);
    EXPECT_FALSE(client.isConnecting());
}

TEST(QtTcpClient, DeviceSeesTheOperatorsClose)
{
    QtRig rig;
    ASSERT_TRUE(rig.connectLink());
    rig.client().disconnectFromDevice();
    EXPECT_TRUE(waitUntil([&] { return rig.peer->state() == QAbstractSocket::UnconnectedState; }));
}

// ------------------------------------------------------------ fake controls

TEST(FakeTcpClient, HangingAttemptEndsAtTheConnectLimit)
{
    FakeTcpClient client;
    client.setConnectOutcome(FakeTcpClient::ConnectOutcome::Hang);
    Spies spies(client);
    client.connectToDevice();
    client.advance(TcpClient::DefaultConnectTimeout - 1);
    QTest::qWait(20);
    EXPECT_TRUE(client.isConnecting());
    client.advance(1);
    EXPECT_EQ(spies.failed.count(), 1);
    EXPECT_FALSE(client.isConnecting());
    client.completeConnect(true);
    EXPECT_EQ(spies.connected.count(), 0);
}

TEST(FakeTcpClient, OutcomesAndCounters)
{
    FakeTcpClient client;
    Spies spies(client);
    client.setConnectOutcome(FakeTcpClient::ConnectOutcome::Fail);
    client.connectToDevice();
    EXPECT_EQ(spies.failed.count(), 0);
    ASSERT_TRUE(waitUntil([&] { return spies.failed.count() == 1; }));

    client.setConnectOutcome(FakeTcpClient::ConnectOutcome::Hang);
    client.connectToDevice();
    client.abort();
    client.completeConnect(true);
    EXPECT_EQ(spies.connected.count(), 0);

    client.connectToDevice();
    client.completeConnect(true);
    EXPECT_EQ(spies.connected.count(), 1);
    EXPECT_EQ(client.connectAttempts(), 3);
}

TEST(FakeTcpClient, FailedWriteLeavesTheLinkOpen)
{
    FakeTcpClient client;
    EXPECT_FALSE(client.feed(F1)) << "nothing arrives on a closed link";
    client.connectToDevice();
    ASSERT_TRUE(waitUntil([&] { return client.isLinkOpen(); }));
    client.failNextWrite();
    EXPECT_FALSE(client.write("a"));
    EXPECT_TRUE(client.isLinkOpen());
    EXPECT_TRUE(client.write("b"));
    EXPECT_EQ(client.written(), QList<QByteArray>{"b"});
}

// Bytes that end a begun frame well-formed are taken even when the frame is
// past its limit by then: the event loop may have been held up while they
// waited. Bytes that would end it out of step are not.
TEST(FakeTcpClient, LateTurnOfTheLoopKeepsAFrameEndedWellFormed)
{
    for (const auto &[rest, expected] : {std::pair{F1.mid(10), F1}, std::pair{F2, F2}}) {
        FakeTcpClient client;
        client.connectToDevice();
        ASSERT_TRUE(waitUntil([&] { return client.isLinkOpen(); }));
        client.feed(F1.left(10));
        client.stall(client.frameCompletionLimit() + 50);
        client.feed(rest);
        QByteArray got;
        EXPECT_EQ(client.readFrame(got), ReadStatus::Ok);
        EXPECT_EQ(got, expected);
        EXPECT_EQ(client.readFrame(got), ReadStatus::NoData);
    }
}

TEST(TcpClient, InputIsBoundedWithoutChangingWhatIsRead)
{
    FakeTcpClient client;
    client.connectToDevice();
    ASSERT_TRUE(waitUntil([&] { return client.isLinkOpen(); }));
    QByteArray flood;
    for (int i = 0; i < 1000; ++i)
        flood += (i == 0 ? F1 : F2);
    client.feed(flood);
    client.feed(flood);
    EXPECT_LE(client.bytesBuffered(), TcpClient::InputLimit);
    QByteArray got;
    EXPECT_EQ(client.readFrame(got), ReadStatus::Ok);
    EXPECT_EQ(got, F1);
    EXPECT_LT(client.bytesBuffered(), TcpClient::FrameLength) << "at most a frame begun behind it";
}

} // namespace
} // namespace zelto

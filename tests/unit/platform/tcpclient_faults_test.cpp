// What faults in a device's stream cost, and what a flooding device costs,
// with the fake transport and its clock (and the real socket where the
// socket's own buffer takes part).

#include "platform/tcpclient.h"

#include "core/frames.h"
#include "faketcpclient.h"
#include "logcapture.h"
#include "wait.h"

#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace zelto {
namespace {

using ReadStatus = TcpClient::ReadStatus;
using test::waitUntil;

// Bytes 13-18 of a status frame: the channel bytes, any values.
struct Channels {
    const char *name;
    std::array<quint8, 6> bytes;
};

// Inputs 7-10 on make byte 14 '<' (0x3C).
const Channels ChannelCases[] = {
    {"Zero", {0, 0, 0, 0, 0, 0}},
    {"InputsSevenToTenOn", {0, 0x3C, 0, 0, 0, 0}},
    {"LtInEveryByte", {'<', '<', '<', '<', '<', '<'}},
    {"GtInEveryByte", {'>', '>', '>', '>', '>', '>'}},
    {"AllOnes", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
    // '<' in one channel byte and '>' in the byte 24 places on (the one
    // before it in the next frame): a second place where the bytes of two
    // frames pass the check.
    {"LtAndGtAlternating", {'<', '>', '<', '>', '<', '>'}},
    {"GtThenLtInputsAndOutputs", {0, '>', '<', 0, '>', '<'}},
};

QByteArray frameWith(const Channels &channels, int n)
{
    StatusFields fields;
    fields.id = QByteArray::number(10000 + n);
    QByteArray frame = statusFrame(fields);
    for (int i = 0; i < 6; ++i)
        frame[RetornoPos::Entrada - 1 + i] = char(channels.bytes[size_t(i)]);
    return frame;
}

class Device
{
public:
    explicit Device(const Channels &channels) : m_channels(channels)
    {
        client.connectToDevice();
        m_open = waitUntil([&] { return client.isLinkOpen(); });
    }
    bool open() const { return m_open; }
    QByteArray frame(int n) const { return frameWith(m_channels, n); }
    // Frame n arrives and is read at once.
    void expectRead(int n)
    {
        client.feed(frame(n));
        QByteArray got;
        EXPECT_EQ(client.readFrame(got), ReadStatus::Ok) << "frame " << n;
        EXPECT_EQ(got, frame(n)) << "frame " << n;
    }
    // What is read now is either nothing or frame n: no other frame that
    // passes the check is ever made of its bytes.
    void expectNothingBut(int n)
    {
        QByteArray got;
        if (client.readFrame(got) == ReadStatus::Ok && Retorno::fromPrefix(got).synchronised()) {
            EXPECT_EQ(got, frame(n));
        }
    }

    FakeTcpClient client;

private:
    Channels m_channels;
    bool m_open = false;
};

// ------------------------------------------------------------ late tails

enum class TailComes { Alone, InPieces, WithTheNextFrame };

struct TailCase {
    int cut; // bytes of the head
    TailComes comes;
    Channels channels;
};

std::vector<TailCase> tailCases()
{
    std::vector<TailCase> cases;
    for (const Channels &channels : ChannelCases)
        for (int cut = 1; cut < TcpClient::FrameLength; ++cut)
            for (TailComes comes : {TailComes::Alone, TailComes::InPieces, TailComes::WithTheNextFrame})
                cases.push_back({cut, comes, channels});
    return cases;
}

class LateTail : public ::testing::TestWithParam<TailCase>
{
};

// Frames every 100 ms; one of them cut, its tail 300 ms after its head (its
// head given up at 200 ms): that frame is lost, and no other.
TEST_P(LateTail, CostsTheFrameItBelongsToOnly)
{
    const TailCase &c = GetParam();
    Device device(c.channels);
    ASSERT_TRUE(device.open());
    FakeTcpClient &client = device.client;
    device.expectRead(0);

    client.advance(100);
    const QByteArray cut = device.frame(1);
    client.feed(cut.left(c.cut));
    client.advance(200);
    QByteArray got;
    EXPECT_EQ(client.readFrame(got), ReadStatus::Failed);
    client.advance(100);
    const QByteArray tail = cut.mid(c.cut);
    int next = 2;
    if (c.comes == TailComes::WithTheNextFrame) {
        client.feed(tail + device.frame(2));
        EXPECT_EQ(client.readFrame(got), ReadStatus::Ok);
        EXPECT_EQ(got, device.frame(2));
        next = 3;
    } else {
        if (c.comes == TailComes::InPieces) {
            client.feed(tail.left(tail.size() / 2));
            client.advance(50);
            client.feed(tail.mid(tail.size() / 2));
        } else {
            client.feed(tail);
        }
        EXPECT_EQ(client.readFrame(got), ReadStatus::NoData) << "the tail is no frame";
    }
    for (int n = next; n <= 5; ++n) {
        client.advance(100);
        device.expectRead(n);
    }
}

INSTANTIATE_TEST_SUITE_P(CutsAndChannels, LateTail, ::testing::ValuesIn(tailCases()), [](const auto &testCase) {
    const TailCase &c = testCase.param;
    const char *comes = c.comes == TailComes::Alone      ? "Alone"
                        : c.comes == TailComes::InPieces ? "InPieces"
                                                         : "WithNext";
    return std::string(c.channels.name) + "_Cut" + std::to_string(c.cut) + "_" + comes;
});

// A head given up whose tail never comes, then a fresh frame, whole: it is
// read, whatever its channel bytes hold where the head's tail would end.
TEST(HeadGivenUp, CostsNoFreshFrameWhenItsTailNeverComes)
{
    for (const Channels &channels : ChannelCases) {
        for (int cut = 1; cut < TcpClient::FrameLength; ++cut) {
            SCOPED_TRACE(testing::Message() << channels.name << " cut " << cut);
            Device device(channels);
            ASSERT_TRUE(device.open());
            device.expectRead(0);
            device.client.advance(100);
            device.client.feed(device.frame(1).left(cut));
            device.client.advance(300);
            QByteArray got;
            EXPECT_EQ(device.client.readFrame(got), ReadStatus::Failed);
            device.expectRead(2);
            device.client.advance(100);
            device.expectRead(3);
        }
    }
}

// ------------------------------------------------------------ stray bytes

struct StrayCase {
    int at; // bytes of the frame before the stray byte (0: between frames)
    char stray;
    Channels channels;
};

std::vector<StrayCase> strayCases()
{
    std::vector<StrayCase> cases;
    for (const Channels &channels : ChannelCases)
        for (int at = 0; at < TcpClient::FrameLength; ++at)
            for (char stray : {'\0', '<', '>'})
                cases.push_back({at, stray, channels});
    return cases;
}

class StrayByte : public ::testing::TestWithParam<StrayCase>
{
};

TEST_P(StrayByte, CostsAtMostTheFrameItLandsIn)
{
    const StrayCase &c = GetParam();
    Device device(c.channels);
    ASSERT_TRUE(device.open());
    device.expectRead(0);
    QByteArray hit = device.frame(1);
    hit.insert(c.at, c.stray);
    device.client.advance(100);
    device.client.feed(hit);
    device.expectNothingBut(1);
    for (int n = 2; n <= 4; ++n) {
        device.client.advance(100);
        device.expectRead(n);
    }
}

INSTANTIATE_TEST_SUITE_P(PlacesAndChannels, StrayByte, ::testing::ValuesIn(strayCases()), [](const auto &testCase) {
    const StrayCase &c = testCase.param;
    const char *stray = c.stray == '<' ? "Lt" : c.stray == '>' ? "Gt" : "Zero";
    return std::string(c.channels.name) + "_At" + std::to_string(c.at) + "_" + stray;
});

// ------------------------------------------------------------ the read budget

QByteArray frames(const QByteArray &frame, int count)
{
    return frame.repeated(count);
}

// A flood in one go: the socket is drained a DrainBudget per window, what
// does not fit the budget is let go oldest first, and what is read is read
// in step, down to the newest frame.
TEST(ReadBudget, AFloodIsLetGoOldestFirstAndReadInStep)
{
    test::LogCapture log;
    Device device(ChannelCases[1]);
    ASSERT_TRUE(device.open());
    FakeTcpClient &client = device.client;
    const QByteArray flood = frames(device.frame(7), 4000) + device.frame(8); // 100,025 bytes
    client.feed(flood);
    EXPECT_EQ(client.bytesReceived(), TcpClient::DrainBudget);
    EXPECT_EQ(client.heldInNetwork(), flood.size() - TcpClient::DrainBudget);
    EXPECT_EQ(client.bytesHeld(), TcpClient::HoldLimit);
    EXPECT_EQ(client.bytesLetGo(), TcpClient::DrainBudget - TcpClient::ReadBudget - TcpClient::HoldLimit);

    QByteArray got;
    for (int window = 0; window < 3; ++window) {
        EXPECT_LE(client.bytesBuffered(), TcpClient::InputLimit);
        EXPECT_LE(client.bytesHeld(), TcpClient::HoldLimit);
        ASSERT_EQ(client.readFrame(got), ReadStatus::Ok) << "window " << window;
        ASSERT_TRUE(got == device.frame(7) || got == device.frame(8))
            << "cut by the budget and let go anywhere, frames are still read in step";
        client.advance(TcpClient::ReadWindowMs);
    }
    EXPECT_EQ(client.bytesReceived(), flood.size()) << "the flood is gone within two windows";
    EXPECT_EQ(client.heldInNetwork(), 0);
    EXPECT_EQ(client.bytesHeld(), 0);
    EXPECT_TRUE(log.logged(QStringLiteral("os bytes mais antigos são descartados"))) << "once for the spell";
    device.expectRead(9);
}

// A flood whose bytes let go are whole frames: the frame begun where the
// budget ends and the bytes after the gap end where a frame would, and
// would pass the check as one. They are never joined: every frame read is
// one the device sent.
TEST(ReadBudget, BytesAcrossAGapAreNeverJoined)
{
    Device device(ChannelCases[0]);
    ASSERT_TRUE(device.open());
    FakeTcpClient &client = device.client;
    constexpr qsizetype LetGo = 100 * TcpClient::FrameLength;
    constexpr qsizetype Flood = TcpClient::ReadBudget + LetGo + TcpClient::HoldLimit;
    static_assert(TcpClient::ReadBudget % TcpClient::FrameLength != 0, "a frame is begun where the budget ends");
    // Frame n's inputs 1-4 and ID tell it from the others.
    QList<QByteArray> sent;
    QByteArray flood;
    while (flood.size() < Flood) {
        StatusFields fields;
        fields.entradas = quint32(sent.size()) & 0xFu;
        fields.id = QByteArray::number(10000 + sent.size());
        sent << statusFrame(fields);
        flood += sent.back();
    }
    flood.truncate(Flood);
    client.feed(flood);
    ASSERT_EQ(client.bytesLetGo(), LetGo);
    int read = 0;
    for (int window = 0; window < 3; ++window) {
        QByteArray got;
        if (client.readFrame(got) == ReadStatus::Ok) {
            EXPECT_TRUE(sent.contains(got)) << "window " << window << ": " << got.toHex(' ').constData();
            ++read;
        }
        client.advance(TcpClient::ReadWindowMs);
    }
    EXPECT_GE(read, 2) << "the frames before and after the gap";
}

// A device flooding its link for a minute at a steady rate over the
// budget, read by a polling tick every 500 ms: the frame each tick reads
// was sent within the last second, the socket's queue stays empty and what
// is held stays bounded. A second spell after a quiet one is named again.
struct FloodCase {
    const char *name;
    int framesPerWindow;
    bool letsGo; // within the minute
};

class SteadyFlood : public ::testing::TestWithParam<FloodCase>
{
};

TEST_P(SteadyFlood, WhatIsShownIsNeverMoreThanASecondOld)
{
    const QString named = QStringLiteral("os bytes mais antigos são descartados");
    test::LogCapture log;
    Device device(ChannelCases[0]);
    ASSERT_TRUE(device.open());
    FakeTcpClient &client = device.client;
    // Frame n carries n % Ids in its ID; sentAt[n] is when it was sent.
    constexpr qsizetype Ids = 80000;
    std::vector<qint64> sentAt;
    const auto burst = [&] {
        QByteArray bytes;
        for (int i = 0; i < GetParam().framesPerWindow; ++i) {
            bytes += device.frame(int(qsizetype(sentAt.size()) % Ids));
            sentAt.push_back(client.now());
        }
        client.feed(bytes);
    };
    // The latest frame sent with the ID the frame read carries.
    const auto sentNumber = [&](const QByteArray &frame) {
        const qsizetype id = Retorno::fromPrefix(frame).retornoRx().toInt() - 10000;
        qsizetype n = id;
        while (n + Ids < qsizetype(sentAt.size()))
            n += Ids;
        return n;
    };
    const auto run = [&](int seconds, bool flooding) {
        for (int window = 0; window < seconds * 1000 / TcpClient::ReadWindowMs; ++window) {
            if (flooding)
                burst();
            if (window % 5 == 4) {
                QByteArray got;
                const ReadStatus read = client.readFrame(got);
                if (flooding) {
                    ASSERT_EQ(read, ReadStatus::Ok) << "window " << window;
                    const qsizetype n = sentNumber(got);
                    ASSERT_TRUE(n >= 0 && n < qsizetype(sentAt.size())) << "a frame sent";
                    ASSERT_LE(client.now() - sentAt[size_t(n)], 1000) << "window " << window;
                }
            }
            ASSERT_EQ(client.heldInNetwork(), 0) << "window " << window;
            ASSERT_LE(client.bytesHeld(), TcpClient::HoldLimit);
            ASSERT_LE(client.bytesBuffered(), TcpClient::InputLimit);
            client.advance(TcpClient::ReadWindowMs);
        }
    };
    run(60, true);
    EXPECT_EQ(client.bytesLetGo() > 0, GetParam().letsGo);
    EXPECT_TRUE(GetParam().letsGo ? log.logged(named, 1) : log.notLogged(named));
    if (!GetParam().letsGo)
        return;
    run(2, false);
    run(6, true);
    EXPECT_TRUE(log.logged(named, 2)) << "a second spell";
}

INSTANTIATE_TEST_SUITE_P(Rates, SteadyFlood,
                         ::testing::Values(FloodCase{"JustOverTheBudget4100BytesPer100Ms", 164, false},
                                           FloodCase{"Bytes4200Per100Ms", 168, true},
                                           FloodCase{"TwiceTheBudget", 328, true},
                                           FloodCase{"TwelveTimesTheBudget", 2000, true}),
                         [](const auto &testCase) { return std::string(testCase.param.name); });

TEST(ReadBudget, ADeviceSendingAFrameEveryMillisecondIsNeverHeldBack)
{
    Device device(ChannelCases[0]);
    ASSERT_TRUE(device.open());
    for (int n = 0; n < 1000; ++n) {
        device.expectRead(n % 3);
        ASSERT_EQ(device.client.heldInNetwork(), 0) << "frame " << n;
        ASSERT_EQ(device.client.bytesHeld(), 0) << "frame " << n;
        device.client.advance(1);
    }
    EXPECT_EQ(device.client.bytesLetGo(), 0);
}

TEST(ReadBudget, BytesHeldInTheNetworkComeWithTheClose)
{
    Device device(ChannelCases[0]);
    ASSERT_TRUE(device.open());
    device.client.feed(frames(device.frame(1), 400) + device.frame(2).left(10));
    device.client.peerClose();
    EXPECT_EQ(device.client.bytesReceived(), 400 * TcpClient::FrameLength + 10);
    QByteArray got;
    EXPECT_EQ(device.client.readFrame(got), ReadStatus::Ok);
    EXPECT_EQ(device.client.heldInNetwork(), 0);
}

// The socket's own buffer is bounded too; what it holds back is taken in
// the next windows, in step.
TEST(QtTcpClient, AFloodHeldBackIsTakenInTheNextWindows)
{
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost));
    QtTcpClient client;
    client.setHost(QStringLiteral("127.0.0.1"));
    client.setPort(server.serverPort());
    client.connectToDevice();
    ASSERT_TRUE(waitUntil([&] { return client.isLinkOpen() && server.hasPendingConnections(); }));
    QTcpSocket *peer = server.nextPendingConnection();

    const QByteArray flood = frames(frameWith(ChannelCases[1], 3), 800) + frameWith(ChannelCases[1], 4);
    peer->write(flood);
    peer->flush();
    QByteArray got;
    EXPECT_TRUE(waitUntil(
        [&] {
            if (client.readFrame(got) == ReadStatus::Ok) {
                EXPECT_TRUE(got == frameWith(ChannelCases[1], 3) || got == frameWith(ChannelCases[1], 4));
            }
            return client.bytesReceived() == flood.size() && client.inputBufferIsEmpty();
        },
        test::timeout::EventLoop * 4));
    peer->abort();
}

// A flood faster than a link drains its socket: the socket never holds more
// than the budget (the rest waits in the network), what the client holds
// and buffers stays bounded, what is read is the device's frame, and once
// the flood is over the device's next frame is read.
TEST(QtTcpClient, TheSocketHoldsNoMoreThanTheBudgetUnderAFlood)
{
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost));
    QtTcpClient client;
    client.setHost(QStringLiteral("127.0.0.1"));
    client.setPort(server.serverPort());
    client.connectToDevice();
    ASSERT_TRUE(waitUntil([&] { return client.isLinkOpen() && server.hasPendingConnections(); }));
    QTcpSocket *peer = server.nextPendingConnection();
    auto *socket = client.findChild<QTcpSocket *>();
    ASSERT_NE(socket, nullptr);

    const QByteArray flood = frames(frameWith(ChannelCases[0], 3), 40000); // 1,000,000 bytes
    peer->write(flood);
    qint64 most = 0;
    QByteArray got;
    EXPECT_TRUE(waitUntil(
        [&] {
            most = qMax(most, socket->bytesAvailable());
            EXPECT_LE(client.bytesHeld(), TcpClient::HoldLimit);
            EXPECT_LE(client.bytesBuffered(), TcpClient::InputLimit);
            if (client.readFrame(got) == ReadStatus::Ok) {
                EXPECT_EQ(got, frameWith(ChannelCases[0], 3));
            }
            return client.bytesReceived() == flood.size() && client.bytesHeld() == 0;
        },
        test::timeout::EventLoop * 4));
    EXPECT_LE(most, TcpClient::ReadBudget) << "what the socket held at most";
    EXPECT_GT(client.bytesLetGo(), 0);

    while (client.readFrame(got) != ReadStatus::NoData) {}
    peer->write(frameWith(ChannelCases[0], 4));
    EXPECT_TRUE(waitUntil([&] { return client.readFrame(got) == ReadStatus::Ok; }, test::timeout::EventLoop));
    EXPECT_EQ(got, frameWith(ChannelCases[0], 4));
    peer->abort();
}

} // namespace
} // namespace zelto

// What faults in a device's stream cost, and what a flooding device costs,
// with the fake transport and its clock (and the real socket where the
// socket's own buffer takes part).

#include "platform/tcpclient.h"

#include "core/frames.h"
#include "faketcpclient.h"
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
    // '<' in one channel byte and '>' in the byte 24 places on (the one
    // before it in the next frame): a second place where frames pass the
    // check.
    bool secondAlignment;
};

// Inputs 7-10 on make byte 14 '<' (0x3C).
const Channels ChannelCases[] = {
    {"Zero", {0, 0, 0, 0, 0, 0}, false},
    {"InputsSevenToTenOn", {0, 0x3C, 0, 0, 0, 0}, false},
    {"LtInEveryByte", {'<', '<', '<', '<', '<', '<'}, false},
    {"GtInEveryByte", {'>', '>', '>', '>', '>', '>'}, false},
    {"AllOnes", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, false},
    {"LtAndGtAlternating", {'<', '>', '<', '>', '<', '>'}, true},
    {"GtThenLtInputsAndOutputs", {0, '>', '<', 0, '>', '<'}, true},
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
// read, also where its byte at which the head's tail would end is a channel
// byte '>' (the byte after that, not a '<', tells it is no tail). Only a
// fresh frame with '>' and then '<' just there is lost with the head.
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
            const QByteArray fresh = device.frame(2);
            const int tailEnd = TcpClient::FrameLength - cut; // where the tail would end, from 1
            if (fresh[tailEnd - 1] == '>' && fresh[tailEnd] == '<')
                continue;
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
                // Where channel bytes make a second place for frames, only a
                // stray byte between frames is sure to cost nothing.
                if (!channels.secondAlignment || at == 0)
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

TEST(ReadBudget, AFloodIsTakenABudgetPerWindowAndReadInStep)
{
    Device device(ChannelCases[1]);
    ASSERT_TRUE(device.open());
    FakeTcpClient &client = device.client;
    const QByteArray flood = frames(device.frame(7), 4000); // 100,000 bytes
    client.feed(flood);
    EXPECT_EQ(client.bytesReceived(), TcpClient::ReadBudget);
    EXPECT_EQ(client.heldInNetwork(), flood.size() - TcpClient::ReadBudget);
    client.advance(TcpClient::ReadWindowMs / 2);
    EXPECT_EQ(client.bytesReceived(), TcpClient::ReadBudget) << "nothing more within the window";

    QByteArray got;
    while (client.heldInNetwork() > 0) {
        client.advance(TcpClient::ReadWindowMs);
        EXPECT_LE(client.bytesBuffered(), TcpClient::InputLimit);
        ASSERT_EQ(client.readFrame(got), ReadStatus::Ok);
        ASSERT_EQ(got, device.frame(7)) << "cut by the budget anywhere, frames are still read in step";
    }
    EXPECT_EQ(client.bytesReceived(), flood.size());
    device.expectRead(8);
}

TEST(ReadBudget, ADeviceSendingAFrameEveryMillisecondIsNeverHeldBack)
{
    Device device(ChannelCases[0]);
    ASSERT_TRUE(device.open());
    for (int n = 0; n < 1000; ++n) {
        device.expectRead(n % 3);
        ASSERT_EQ(device.client.heldInNetwork(), 0) << "frame " << n;
        device.client.advance(1);
    }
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

} // namespace
} // namespace zelto

// The link's input buffer alone: bytes and times in, frames out.

#include "platform/linkinput.h"

#include "core/frames.h"

#include <QRandomGenerator>

#include <gtest/gtest.h>

#include <utility>

namespace zelto {
namespace {

using Read = LinkInput::Read;
constexpr int Length = LinkInput::FrameLength;

// A byte of any value, or (plain) one that is neither '<' nor '>'.
char randomByte(QRandomGenerator &rng, bool plain)
{
    char c = 0;
    do {
        c = char(rng.bounded(256));
    } while (plain && (c == '<' || c == '>'));
    return c;
}

QByteArray randomFrame(QRandomGenerator &rng, bool plain = true)
{
    StatusFields fields;
    fields.id = QByteArray::number(rng.bounded(100000));
    QByteArray frame = statusFrame(fields);
    for (int pos = RetornoPos::Entrada; pos < RetornoPos::Id; ++pos)
        frame[pos - 1] = randomByte(rng, plain);
    return frame;
}

// One piece of a hostile stream: a frame, the head of one or (later, with
// anything between) the rest of it, junk, a lone '<'.
QByteArray randomPiece(QRandomGenerator &rng, QByteArray &cut, bool plain)
{
    switch (rng.bounded(6)) {
    case 0:
    case 1: {
        return randomFrame(rng, plain);
    }
    case 2: {
        const QByteArray frame = randomFrame(rng, plain);
        const int head = 1 + rng.bounded(Length - 1);
        cut = frame.mid(head);
        return frame.left(head);
    }
    case 3:
        return std::exchange(cut, {});
    case 4: {
        QByteArray junk(rng.bounded(1, 60), '\0');
        for (char &c : junk)
            c = randomByte(rng, plain);
        return junk;
    }
    default:
        return "<";
    }
}

// A hostile stream in random arrivals at random times, read now and then;
// `check` sees every frame read.
template <typename Check>
void playHostileStream(QRandomGenerator &rng, LinkInput &input, qint64 &now, bool plain, Check check)
{
    QByteArray cut;
    QByteArray frame;
    for (int n = 0; n < 60; ++n) {
        QByteArray bytes = randomPiece(rng, cut, plain);
        while (!bytes.isEmpty()) {
            const qsizetype arrival = 1 + rng.bounded(int(bytes.size()));
            input.append(QByteArrayView(bytes).first(arrival), now);
            bytes.remove(0, arrival);
            now += rng.bounded(3) == 0 ? rng.bounded(400'000) : 0;
        }
        ASSERT_LE(input.size(), 2 * Length - 1);
        if (rng.bounded(3) == 0 && input.read(frame, now) == Read::Ok) {
            if (!Retorno::fromPrefix(frame).synchronised()) {
                ASSERT_EQ(frame.size(), Length) << "garbage is read a frame's worth at a time";
            }
            check(frame);
        }
    }
}

// Whatever bytes come, in whatever arrivals and at whatever times, with no
// '<' or '>' but where frames begin and end: a frame handed out that passes
// the check never spans two frames sent, and a frame sent whole once the
// garbage stops is read.
TEST(LinkInput, WhateverComesNoFrameSpansTwo)
{
    QRandomGenerator rng(20261219);
    for (int round = 0; round < 400; ++round) {
        SCOPED_TRACE(round);
        LinkInput input;
        qint64 now = 0;
        // Only a frame's own end is a '>' in this stream: a frame that
        // passes the check ends where a frame sent ends and holds no other's
        // end. It is that frame, or that frame with bytes lost or come
        // between its own (which no check can see).
        playHostileStream(rng, input, now, true, [](const QByteArray &frame) {
            if (Retorno::fromPrefix(frame).synchronised()) {
                ASSERT_EQ(frame.indexOf('>'), Length - 1) << frame.toHex().constData();
            }
        });
        now += 1'000'000;
        QByteArray frame;
        while (input.read(frame, now) != Read::NoData) {}
        const QByteArray last = randomFrame(rng);
        input.append(last, now);
        ASSERT_EQ(input.read(frame, now), Read::Ok);
        EXPECT_EQ(frame, last);
    }
}

// Bytes of any value: the buffer stays bounded and garbage is read a frame's
// worth at a time.
TEST(LinkInput, AnyBytesKeepTheBufferBounded)
{
    QRandomGenerator rng(42);
    for (int round = 0; round < 400; ++round) {
        SCOPED_TRACE(round);
        LinkInput input;
        qint64 now = 0;
        playHostileStream(rng, input, now, false, [](const QByteArray &) {});
    }
}

// Garbage that holds a '<' in every piece, each piece within a frame's
// limit of the one before: no begun frame stays young for ever, and the
// garbage is read as such (a frame that fails the check), as a device that
// sends it must show.
TEST(LinkInput, GarbageFullOfStartBytesIsReadAsGarbage)
{
    LinkInput link;
    qint64 now = 0;
    bool garbageRead = false;
    for (int piece = 0; piece < 40 && !garbageRead; ++piece) {
        now += 50'000;
        link.append("<xxxxxxxxx", now);
        QByteArray frame;
        if (link.read(frame, now) == Read::Ok) {
            EXPECT_FALSE(frame.startsWith('<') && frame.endsWith('>'));
            garbageRead = true;
        }
    }
    EXPECT_TRUE(garbageRead) << "the garbage was never read";
}

// One stray byte before a frame, after it or both, all in one send or cut
// into two arrivals anywhere: every frame is read, whatever byte the stray
// one is.
struct AroundCase {
    const char *name;
    QByteArray before;
    QByteArray after;
};

const AroundCase AroundCases[] = {
    {"StxEtx", "\x02", "\x03"}, {"NewlineReturn", "\n", "\r"}, {"LtBeforeZeroAfter", "<", QByteArray(1, '\0')},
    {"GtAfterOnly", "", ">"},   {"LtAfterOnly", "", "<"},      {"LtBeforeOnly", "<", ""},
};

TEST(LinkInput, FrameBetweenStrayBytesIsRead)
{
    QRandomGenerator rng(7);
    for (const AroundCase &c : AroundCases) {
        const int sendLength = int(c.before.size()) + Length + int(c.after.size());
        for (int cut = 0; cut < sendLength; ++cut) {
            SCOPED_TRACE(testing::Message() << c.name << " cut " << cut);
            LinkInput input;
            qint64 now = 0;
            for (int n = 0; n < 24; ++n) {
                const QByteArray frame = randomFrame(rng);
                const QByteArray sent = c.before + frame + c.after;
                now += 500'000;
                if (cut == 0) {
                    input.append(sent, now);
                } else {
                    input.append(sent.left(cut), now);
                    input.append(sent.mid(cut), now + 50'000);
                }
                QByteArray got;
                ASSERT_EQ(input.read(got, now + 60'000), Read::Ok) << "frame " << n;
                ASSERT_EQ(got, frame) << "frame " << n;
            }
        }
    }
}

// A stray '<' shortly before a frame that comes in two pieces: the frame is
// timed from its own first byte, not the stray's, and is read, also when
// the stray's limit runs out between the pieces.
TEST(LinkInput, FrameBegunAfterAStrayStartKeepsItsOwnTime)
{
    QRandomGenerator rng(11);
    for (const qint64 strayAheadMs : {20, 120, 150, 199}) {
        for (int cut = 1; cut < Length; ++cut) {
            SCOPED_TRACE(testing::Message() << "stray " << strayAheadMs << " ms ahead, cut " << cut);
            LinkInput input;
            const QByteArray before = randomFrame(rng);
            input.append(before, 0);
            QByteArray got;
            ASSERT_EQ(input.read(got, 0), Read::Ok);
            const qint64 frameAt = 500'000;
            input.append("<", frameAt - strayAheadMs * 1000);
            const QByteArray frame = randomFrame(rng);
            input.append(frame.left(cut), frameAt);
            // The owner's timer for the stray's limit, then the rest 60 ms
            // after the first piece.
            const qint64 restAt = frameAt + 60'000;
            if (input.deadlineUs() < restAt)
                input.giveUpStale(input.deadlineUs());
            EXPECT_EQ(input.read(got, restAt - 1), Read::Pending);
            input.append(frame.mid(cut), restAt);
            ASSERT_EQ(input.read(got, restAt), Read::Ok);
            EXPECT_EQ(got, frame);
        }
    }
}

} // namespace
} // namespace zelto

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

} // namespace
} // namespace zelto

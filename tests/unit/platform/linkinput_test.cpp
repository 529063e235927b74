// The link's input buffer alone: bytes and times in, frames out.

#include "platform/linkinput.h"

#include "core/frames.h"

#include <QRandomGenerator>

#include <gtest/gtest.h>

#include <functional>
#include <utility>
#include <vector>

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

// ------------------------------------ device frames, any make, any channels

// The groups of channels a status frame holds in one byte each, as the
// encoder lays them out: inputs 1-4, 5-12, 13-20, then the outputs alike.
struct ChannelGroup {
    bool outputs;
    int shift; // of the group's first channel in the bit mask
    int width;
};
constexpr ChannelGroup Groups[] = {{false, 0, 4}, {false, 4, 8}, {false, 12, 8},
                                   {true, 0, 4},  {true, 4, 8},  {true, 12, 8}};

StatusFields withGroup(StatusFields fields, const ChannelGroup &g, quint32 value)
{
    quint32 &bits = g.outputs ? fields.saidas : fields.entradas;
    bits = (bits & ~(((1u << g.width) - 1) << g.shift)) | (value << g.shift);
    return fields;
}

bool holdsMark(const QByteArray &frame)
{
    for (int pos = RetornoPos::Entrada; pos < RetornoPos::ExpFlags; ++pos)
        if (frame[pos - 1] == '<' || frame[pos - 1] == '>')
            return true;
    return false;
}

// Every channel state that puts '<' or '>' in a channel byte, found from the
// encoder: each group's values that do (inputs 7-10 on give byte 14 '<',
// inputs 6-10 '>'; inputs 15-18 and 14-18 byte 15; the outputs alike in
// bytes 17 and 18; the groups of four never do), combined over the groups.
const std::vector<StatusFields> &markedStates()
{
    static const std::vector<StatusFields> states = [] {
        std::vector<std::vector<quint32>> values;
        for (const ChannelGroup &g : Groups) {
            std::vector<quint32> marked{0};
            for (quint32 v = 1; v < (1u << g.width); ++v)
                if (holdsMark(statusFrame(withGroup({}, g, v))))
                    marked.push_back(v);
            values.push_back(marked);
        }
        std::vector<StatusFields> all{StatusFields{}};
        for (size_t g = 0; g < values.size(); ++g) {
            std::vector<StatusFields> next;
            for (const StatusFields &f : all)
                for (quint32 v : values[g])
                    next.push_back(withGroup(f, Groups[g], v));
            all = next;
        }
        all.erase(all.begin()); // no channel on
        return all;
    }();
    return states;
}

// Bytes 2-8 of every frame of a device: ours, and other makes' (seven zero
// bytes, letters, digits), which the link learns from the device's first
// frame: each test below holds for every make.
const QByteArray Fillers[] = {"MTZELTO", QByteArray(7, '\0'), "ABCDEFG", "1234567"};

// Every marked channel state, of a device of each make.
const std::vector<StatusFields> &markedDevices()
{
    static const std::vector<StatusFields> devices = [] {
        std::vector<StatusFields> all;
        for (const QByteArray &filler : Fillers) {
            for (StatusFields f : markedStates()) {
                f.filler = filler;
                all.push_back(f);
            }
        }
        return all;
    }();
    return devices;
}

TEST(LinkInput, TheMarkedChannelStatesAreTheEncodersEightValues)
{
    ASSERT_EQ(markedStates().size(), 3u * 3 * 3 * 3 - 1);
    StatusFields f;
    f.entradas = 0x3Cu << 4; // inputs 7-10
    EXPECT_EQ(statusFrame(f)[13], '<');
    f.entradas = 0x3Eu << 12; // inputs 14-18
    EXPECT_EQ(statusFrame(f)[14], '>');
}

// Frame n of a device in the given state: its ID's every digit n's last.
QByteArray deviceFrame(StatusFields fields, int n)
{
    fields.id = QByteArray(5, char('0' + n % 10));
    return statusFrame(fields);
}

QString describe(const StatusFields &f)
{
    return QStringLiteral("bytes 2-8 %1, inputs %2 outputs %3")
        .arg(QString::fromLatin1(f.filler.toHex()))
        .arg(f.entradas, 5, 16, QLatin1Char('0'))
        .arg(f.saidas, 5, 16, QLatin1Char('0'));
}

constexpr qint64 Ms = 1000;
constexpr qint64 Poll = 300 * Ms; // between two frames of a device

// What the owner does: bytes arrive (with the owner's timer run at every
// deadline before them, unless it is held up), the stream breaks, or the
// owner reads. A lead-in is bytes whose frames read are not reported.
struct Step {
    enum Kind { Bytes, Gap, Lead } kind = Bytes;
    QByteArray bytes;
    qint64 atUs = 0;
};

// Plays the steps, reading after every arrival; the frames read that pass
// the check.
QList<QByteArray> play(const std::vector<Step> &steps, bool timerRuns)
{
    LinkInput link;
    QList<QByteArray> read;
    for (const Step &s : steps) {
        if (s.kind == Step::Gap) {
            link.breakStream();
            continue;
        }
        for (qint64 d = link.deadlineUs(); timerRuns && d >= 0 && d <= s.atUs; d = link.deadlineUs()) {
            link.giveUpStale(d);
            if (link.deadlineUs() == d)
                break;
        }
        link.append(s.bytes, s.atUs);
        QByteArray frame;
        if (link.read(frame, s.atUs) == Read::Ok && Retorno::fromPrefix(frame).synchronised() && s.kind != Step::Lead)
            read << frame;
    }
    return read;
}

bool ofOurMake(const StatusFields &device)
{
    return statusFrame(device).startsWith(FrameHeader);
}

// For a device of another make, two of its frames in step before the steps:
// the link has learnt its header when they begin. Ours is read from the first.
std::vector<Step> afterLeadIn(const StatusFields &device, std::vector<Step> steps)
{
    if (ofOurMake(device))
        return steps;
    steps.insert(steps.begin(), {Step::Lead, deviceFrame(device, 8) + deviceFrame(device, 9), -Poll});
    return steps;
}

// Every frame read is one sent, in the order sent, and every frame of
// `due` is read.
testing::AssertionResult readsOnly(const QList<QByteArray> &read, const QList<QByteArray> &sent, const QList<int> &due)
{
    qsizetype next = 0;
    QList<int> got;
    for (const QByteArray &r : read) {
        while (next < sent.size() && sent[next] != r)
            ++next;
        if (next == sent.size())
            return testing::AssertionFailure() << "read a frame never sent: " << r.toHex(' ').constData();
        got << int(next++);
    }
    for (int n : due) {
        if (!got.contains(n)) {
            QStringList numbers;
            for (int g : got)
                numbers << QString::number(g);
            return testing::AssertionFailure()
                   << "frame " << n << " not read (read: " << numbers.join(u' ').toStdString() << ")";
        }
    }
    return testing::AssertionSuccess();
}

// A link learns the header of the device it is connected to: after clear()
// (a new connection) it reads a device of any make, whatever make it read
// before: ours from its first frame, another from its second (the first
// one that follows another of its header in step).
TEST(LinkInput, EachConnectionLearnsItsDevicesHeader)
{
    LinkInput link;
    qint64 now = 0;
    for (const QByteArray &filler : Fillers) {
        SCOPED_TRACE(filler.toHex().constData());
        link.clear();
        StatusFields device;
        device.filler = filler;
        for (int n = 0; n < 3; ++n) {
            now += Poll;
            const QByteArray frame = deviceFrame(device, n);
            link.append(frame, now);
            QByteArray got;
            if (n == 0 && !ofOurMake(device)) {
                EXPECT_EQ(link.read(got, now), Read::NoData) << "a frame of an unknown header is held";
                continue;
            }
            ASSERT_EQ(link.read(got, now), Read::Ok) << "frame " << n;
            EXPECT_EQ(got, frame);
        }
    }
}

// What comes on a link before and among a device's frames, each piece of the
// stream at its own time, in one piece or, as a serial converter forwards a
// frame, in five. Bytes that look like frames (25 stray bytes that pass the
// check, frames of another header, one of ours) never lock the device out,
// its model code and ID may hold any bytes, and nothing but its own frames
// (or ours) is read as its state.
struct StreamCase {
    const char *name;
    StatusFields device;
    // The stream: a device frame n (its index among the device's), or bytes
    // that are not the device's (-1) with `others`, in this order.
    std::vector<int> order;
    QList<QByteArray> others;
    // What may be read, in the stream's order (device frames by index, other
    // bytes by their index among `others` plus 100), and what must be.
    QList<int> mayRead;
    QList<int> due;
};

StatusFields device(const QByteArray &filler, const QByteArray &modelo = "044", const QByteArray &id = "00000")
{
    StatusFields f;
    f.filler = filler;
    f.modelo = modelo;
    f.id = id;
    return f;
}

// 25 stray bytes that pass the check, with digits as model code and ID.
const QByteArray Stray = "<00000000440000000012345>";
// Frame n of another device, of bytes 2-8 `filler`: an ID of its own
// ("7777" and n's last digit), which no device of the test sends.
QByteArray otherDevicesFrame(const QByteArray &filler, int n)
{
    return statusFrame(device(filler, "044", "7777" + QByteArray::number(n % 10)));
}

// A frame of a header no device of the test sends.
QByteArray otherHeaderFrame(int n)
{
    return otherDevicesFrame("QQQQQQQ", n);
}

std::vector<StreamCase> streamCases()
{
    const StatusFields letterModel = device("ABCDEFG", "04A");
    const StatusFields letterId = device("ABCDEFG", "044", "0A123");
    const StatusFields other = device("ABCDEFG");
    const StatusFields ours = device("MTZELTO");
    // A device whose every frame holds a channel byte '<' (inputs 7-10 on),
    // and two frames of the header that stands there.
    StatusFields marked = letterId;
    marked.entradas = 0x3Cu << 4;
    const QByteArray held = deviceFrame(marked, 0).mid(RetornoPos::Entrada + 1, LinkInput::HeaderLength - 1);
    return {
        {"AnotherMakeWithALetterInItsModelCode", letterModel, {0, 1, 2, 3, 4}, {}, {1, 2, 3, 4}, {1, 2, 3, 4}},
        {"AnotherMakeWithALetterInItsId", letterId, {0, 1, 2, 3, 4}, {}, {1, 2, 3, 4}, {1, 2, 3, 4}},
        {"StrayBytesBeforeTheFirstFrameOfAnotherMake", letterModel, {-1, 0, 1, 2, 3}, {Stray}, {1, 2, 3}, {1, 2, 3}},
        {"TwoFramesOfAnotherHeaderFirst",
         other,
         {-1, -1, 0, 1, 2, 3},
         {otherHeaderFrame(1), otherHeaderFrame(2)},
         {101, 1, 2, 3},
         {1, 2, 3}},
        {"TwoFramesOfAnotherHeaderAmongItsFrames",
         letterId,
         {0, 1, -1, -1, 2, 3, 4, 5},
         {otherHeaderFrame(1), otherHeaderFrame(2)},
         {1, 101, 3, 4, 5},
         {1, 3, 4, 5}},
        {"AFrameOfOurHeaderInItsStream",
         other,
         {0, 1, -1, 2, 3, 4},
         {deviceFrame(ours, 7)},
         {1, 100, 2, 3, 4},
         {1, 2, 3, 4}},
        {"AFrameOfOurHeaderFirst", other, {-1, 0, 1, 2, 3}, {deviceFrame(ours, 7)}, {100, 1, 2, 3}, {1, 2, 3}},
        {"TwoFramesOfAHeaderItsOwnFramesHold",
         marked,
         {0, 1, -1, -1, 2, 3, 4, 5, 6, 7},
         {otherDevicesFrame(held, 1), otherDevicesFrame(held, 2)},
         {1, 101, 2, 3, 4, 5, 6, 7},
         {1, 3, 4, 5, 6, 7}},
        {"StrayBytesBeforeOurDevicesFirstFrame", ours, {-1, 0, 1, 2}, {Stray}, {0, 1, 2}, {0, 1, 2}},
        // Two candidates of one model code and ID that overlap ('<' at bytes
        // 1 and 2): never two frames in step.
        {"OverlappingCandidatesOfOneModelCodeAndIdFirst",
         other,
         {-1, 0, 1, 2, 3},
         {"<<ABCDEF0000QRSTUVW>>>>>>>"},
         {1, 2, 3},
         {1, 2, 3}},
        // Frames in step are all of one header, or all of one model code and
        // ID: the third of X-7771, Y-7771, Y-7772 follows none of them.
        {"ThreeFramesThatShareNoHeaderNorModelCodeAndIdThroughout",
         other,
         {0, 1, 2, -1, -1, -1, 3, 4},
         {statusFrame(device("XXXXXXX", "044", "77771")), statusFrame(device("YYYYYYY", "044", "77771")),
          statusFrame(device("YYYYYYY", "044", "77772"))},
         {1, 2, 3, 4},
         {1, 2, 3, 4}},
        // Two frames of another header that hold the start of one of the
        // device's, right after its make was learnt: it takes three such.
        {"TwoFramesHoldingTheStartOfTheDevicesOwn",
         other,
         {0, 1, -1, -1, 2, 3},
         {"<QRSTUVW<ABCDEFG00000001>", "<QRSTUVW<ABCDEFG00000002>"},
         {1, 2, 3},
         {1, 2, 3}},
    };
}

TEST(LinkInput, NoBytesButTheDevicesFramesLockItOutOrAreReadAsItsState)
{
    for (const StreamCase &c : streamCases()) {
        for (const int pieces : {1, 5}) {
            SCOPED_TRACE(testing::Message() << c.name << ", in " << pieces << " pieces");
            std::vector<Step> steps;
            QList<QByteArray> sent;
            QList<int> sentAs;
            qsizetype nextOther = 0;
            qint64 at = 0;
            for (const int n : c.order) {
                const int as = n >= 0 ? n : int(100 + nextOther);
                const QByteArray bytes = n >= 0 ? deviceFrame(c.device, n) : c.others[nextOther++];
                if (c.mayRead.contains(as)) {
                    sent << bytes;
                    sentAs << as;
                }
                // Each piece 10 ms after the one before.
                const qsizetype piece = (bytes.size() + pieces - 1) / pieces;
                for (qsizetype from = 0, p = 0; from < bytes.size(); from += piece, ++p)
                    steps.push_back({Step::Bytes, bytes.mid(from, piece), at + p * 10 * Ms});
                at += Poll;
            }
            QList<int> due;
            for (const int as : c.due)
                due << int(sentAs.indexOf(as));
            EXPECT_TRUE(readsOnly(play(steps, true), sent, due));
        }
    }
}

// ------------------------------- makes, converters, echoes and decoys

// A make: bytes 2-8 of its frames, the same in every one, or changing from
// frame to frame (any bytes, or a count in byte 8), with one model code and
// ID then.
struct Make {
    const char *name;
    QByteArray filler; // bytes 2-8 of every frame, when they stay
    enum { Same, AnyBytes, Counting } changes = Same;
};

const Make Makes[] = {
    {"Ours", "MTZELTO"},
    // Sharing four bytes in a row or more with ours: a maker's next model.
    {"MTZELT2", "MTZELT2"},
    {"MTZELTA", "MTZELTA"},
    {"MTZE123", "MTZE123"},
    {"XXZELTO", "XXZELTO"},
    {"ABCELTO", "ABCELTO"},
    {"9TZEL99", "9TZEL99"},
    {"ZELTO00", "ZELTO00"},
    {"ABCDEFG", "ABCDEFG"},
    {"QRSTUVW", "QRSTUVW"},
    {"1234567", "1234567"},
    {"ChangingBytes", {}, Make::AnyBytes},
    {"ACount", {}, Make::Counting},
};

// Frame n of a device of the make in the given state: its ID's every digit
// n's last, or, when its bytes 2-8 change, bytes 2-8 of frame n.
QByteArray makeFrame(const Make &make, StatusFields fields, int n)
{
    if (make.changes == Make::Same) {
        fields.filler = make.filler;
        return deviceFrame(fields, n);
    }
    fields.id = "00031";
    if (make.changes == Make::Counting) {
        fields.filler = "MTZELT" + QByteArray(1, char('0' + n % 40));
    } else {
        fields.filler = QByteArray(7, '\0');
        for (int k = 0; k < 7; ++k)
            fields.filler[k] = char(0x80 + (n * 37 + k * 11) % 0x7f);
    }
    return statusFrame(fields);
}

// The poll a converter may echo before the device's answer.
QByteArray echoOfThePoll()
{
    CommandFields poll;
    poll.modeloTx = "044";
    poll.funcao = Funcao_Inicial;
    poll.tempoOn = "001";
    poll.numSerie = "00031";
    return ComandoLeitura(poll);
}

// What a converter puts before every frame.
struct Lead {
    const char *name;
    QByteArray bytes;
};

const std::vector<Lead> &leads()
{
    static const std::vector<Lead> all = {
        {"nothing", {}},
        {"an STX", "\x02"},
        {"8 bytes", QByteArray("\x10\x02\x7e\x00\xff\x01\x20\x30", 8)},
        {"12 bytes with a '<'", "\r\n+IPD,0,<5:"},
        {"32 bytes", QByteArray(30, '\xaa') + "\r\n"},
        {"an echo of the poll", echoOfThePoll()},
        {"an STX and an echo of the poll", "\x02" + echoOfThePoll()},
    };
    return all;
}

// A device of each make behind each converter, polled, each frame with what
// the converter puts before it in one arrival or in three: every frame is
// read from the second on (ours from the first), whatever the channel
// bytes, and nothing else is.
TEST(LinkInput, EveryMakeIsReadFromItsSecondFrameBehindWhatAConverterPutsBeforeIt)
{
    StatusFields marked;
    marked.entradas = 0x3Cu << 4; // inputs 7-10: byte 14 '<'
    marked.saidas = 0x3Eu << 12;  // outputs 14-18: byte 18 '>'
    StatusFields lit;             // inputs 1-4 and outputs 1-4 on
    lit.entradas = 0xF;
    lit.saidas = 0xF;
    for (const Make &make : Makes) {
        for (const Lead &lead : leads()) {
            for (const StatusFields &state : {StatusFields{}, marked, lit}) {
                for (const int pieces : {1, 3}) {
                    SCOPED_TRACE(testing::Message()
                                 << make.name << " behind " << lead.name << ", inputs " << std::hex << state.entradas
                                 << " outputs " << state.saidas << std::dec << ", in " << pieces << " pieces");
                    std::vector<Step> steps;
                    QList<QByteArray> sent;
                    for (int n = 0; n < 8; ++n) {
                        sent << makeFrame(make, state, n);
                        const QByteArray bytes = lead.bytes + sent.back();
                        const qsizetype piece = (bytes.size() + pieces - 1) / pieces;
                        for (qsizetype from = 0, p = 0; from < bytes.size(); from += piece, ++p)
                            steps.push_back({Step::Bytes, bytes.mid(from, piece), n * Poll + p * 10 * Ms});
                    }
                    const QList<int> due = make.filler == "MTZELTO" ? QList<int>{0, 1, 2, 3, 4, 5, 6, 7}
                                                                    : QList<int>{1, 2, 3, 4, 5, 6, 7};
                    EXPECT_TRUE(readsOnly(play(steps, true), sent, due));
                }
            }
        }
    }
}

// A converter that puts a run of '>' or '<' before each frame of a device
// whose state holds '<' (bytes 14 and 15, or 14, 15, 17 and 18): each '<'
// of the state begins a candidate that ends in the run (another cut, up to
// four of them a frame), the stream beginning at a frame or at the run.
// Every frame is read from the second on, however long the run (within the
// step window) and however the frame and its run are cut into arrivals.
TEST(LinkInput, RunsOfMarksBeforeEachFrameLockNoDeviceOut)
{
    StatusFields twoMarks;
    twoMarks.entradas = (0x3Cu << 4) | (0x3Cu << 12); // bytes 14 and 15 '<'
    StatusFields fourMarks = twoMarks;
    fourMarks.saidas = (0x3Cu << 4) | (0x3Cu << 12); // bytes 17 and 18 '<'
    for (const Make &make : Makes) {
        for (const StatusFields &state : {twoMarks, fourMarks}) {
            for (const char mark : {'>', '<'}) {
                for (const int run : {1, 10, 13, 17, 18, 25, 32}) {
                    for (const bool runFirst : {true, false}) {
                        for (const int pieces : {1, 3}) {
                            SCOPED_TRACE(testing::Message() << make.name << ", state " << std::hex << state.entradas
                                                            << " " << state.saidas << std::dec << ", " << run << " '"
                                                            << mark << "' " << (runFirst ? "before" : "after")
                                                            << " each frame, in " << pieces << " pieces");
                            std::vector<Step> steps;
                            QList<QByteArray> sent;
                            for (int n = 0; n < 8; ++n) {
                                // One ID throughout, so that its other cuts
                                // are alike; byte 12 tells the frames apart.
                                StatusFields frame = state;
                                frame.byte12 = char('0' + n);
                                sent << makeFrame(make, frame, make.changes == Make::Same ? 0 : n);
                                const QByteArray lead(run, mark);
                                const QByteArray bytes = runFirst ? lead + sent.back() : sent.back() + lead;
                                const qsizetype piece = (bytes.size() + pieces - 1) / pieces;
                                for (qsizetype from = 0, p = 0; from < bytes.size(); from += piece, ++p)
                                    steps.push_back({Step::Bytes, bytes.mid(from, piece), n * Poll + p * 10 * Ms});
                            }
                            const QList<int> due = make.filler == "MTZELTO" ? QList<int>{0, 1, 2, 3, 4, 5, 6, 7}
                                                                            : QList<int>{1, 2, 3, 4, 5, 6, 7};
                            EXPECT_TRUE(readsOnly(play(steps, true), sent, due));
                        }
                    }
                }
            }
        }
    }
}

// What comes on a link before and among a device's frames that is not the
// device's: a lone frame of another header, two in step once the device's
// own frames have been read, behind a converter's bytes or not, alone or in
// one arrival with the device's next frame. Never read as its state, and no
// lock-out longer than a frame or two.
struct DecoyCase {
    const char *name;
    Make make;
    QByteArray lead; // before every piece of the stream
    // The stream: device frame n, or a frame of another device (-1), in
    // this order; those at `together` come in one arrival with the one
    // before.
    std::vector<int> order;
    QList<int> together;
    // What may be read (device frames by index, the others' by their index
    // among them plus 100), and what must be.
    QList<int> mayRead;
    QList<int> due;
    QByteArray others = "QRSTUVW"; // bytes 2-8 of the other device's frames
};

// Frame n of another device, of bytes 2-8 `filler`: inputs 1-4 and outputs
// 1-4 on.
QByteArray othersFrame(const QByteArray &filler, int n)
{
    StatusFields f = device(filler, "044", "7777" + QByteArray::number(n % 10));
    f.entradas = 0xF;
    f.saidas = 0xF;
    return statusFrame(f);
}

const DecoyCase DecoyCases[] = {
    {"TwoOfAnotherHeaderAfterOursAreNotRead",
     Makes[0],
     {},
     {0, 1, 2, -1, -1, 3, 4},
     {},
     {0, 1, 2, 3, 4},
     {0, 1, 2, 3, 4}},
    // Two before the first frame of ours cannot be told from a device of
    // that make; once ours have been read, its header is forgotten.
    {"ALoneOneOfAHeaderTwoTaughtIsNotReadOnceOursAre",
     Makes[0],
     {},
     {-1, -1, 0, 1, -1, 2, 3},
     {5},
     {101, 0, 1, 2, 3},
     {0, 1, 2, 3}},
    {"TwoOfAnotherHeaderAfterAnotherMakesOwnAreNotRead",
     Makes[8],
     {},
     {0, 1, 2, -1, -1, 3, 4},
     {},
     {1, 2, 3, 4},
     {1, 2, 3, 4}},
    {"TwoOfAnotherHeaderAfterAMakeSharingBytesWithOurs",
     Makes[1],
     "\x02",
     {0, 1, 2, -1, -1, 3, 4},
     {},
     {1, 2, 3, 4},
     {1, 2, 3, 4}},
    {"ALoneOneAmongTheFramesOfAChangingMake", Makes[11], {}, {0, 1, 2, -1, 3, 4}, {}, {1, 2, 3, 4}, {1, 2, 3, 4}},
    {"ALoneOneWithTheNextFrameOfAChangingMake", Makes[11], {}, {0, 1, 2, -1, 3, 4}, {4}, {1, 2, 3, 4}, {1, 2, 3, 4}},
    {"ALoneOneFirstBehindTwelveBytes", Makes[10], "\r\n+IPD,0,25:", {-1, 0, 1, 2, 3}, {}, {1, 2, 3}, {1, 2, 3}},
    {"TwoOfAnotherHeaderFirstBehindAnEcho",
     Makes[8],
     echoOfThePoll(),
     {-1, -1, 0, 1, 2, 3},
     {},
     {101, 1, 2, 3},
     {1, 2, 3}},
    // Bytes 2-8 with '>' at bytes 3 and 6 and '<' at byte 4, frames back to
    // back: a candidate begins at byte 4 of each and ends at byte 3 of the
    // next. Where it begins inside a frame of the header taught would make
    // it the device's cut, but it holds a '>' before its state itself: no
    // reader can tell which cut is a device's, and two of the other cut in
    // step, once that header's frames were read in a row, are not read.
    {"TheOtherCutOfFramesWithMarksBeforeTheirStateAfterOurs",
     Makes[0],
     {},
     {0, -1, -1, -1, -1, 1, 2},
     {3, 4},
     {0, 101, 102, 103, 1, 2},
     {0, 1, 2},
     "Q><T>VW"},
    // Bytes 2-4 '>', '<' and '>' after its byte 3, frames back to back: a
    // candidate begins at byte 3 of each and ends at byte 2 of the next. The
    // frames lose to it by where it begins, but it holds a '>' before its
    // state itself: no reader can tell which cut is a device's, and neither
    // is read.
    {"TheOtherCutOfFramesWithMarksRightAfterTheirStart",
     Makes[0],
     {},
     {0, -1, -1, -1, 1, 2},
     {2, 3},
     {0, 100, 101, 102, 1, 2},
     {0, 1, 2},
     "><Q>STU"},
};

TEST(LinkInput, DecoysAreNotReadAsTheDevicesState)
{
    for (const DecoyCase &c : DecoyCases) {
        for (const int pieces : {1, 5}) {
            SCOPED_TRACE(testing::Message() << c.name << ", in " << pieces << " pieces");
            std::vector<Step> steps;
            QList<QByteArray> sent;
            QList<int> sentAs;
            qsizetype nextOther = 0;
            qint64 at = 0;
            for (size_t i = 0; i < c.order.size(); ++i) {
                const int n = c.order[i];
                const int as = n >= 0 ? n : int(100 + nextOther);
                const QByteArray frame = n >= 0 ? makeFrame(c.make, {}, n) : othersFrame(c.others, int(nextOther++));
                if (c.mayRead.contains(as)) {
                    sent << frame;
                    sentAs << as;
                }
                const QByteArray bytes = c.lead + frame;
                if (c.together.contains(int(i))) {
                    steps.back().bytes += bytes;
                    continue;
                }
                if (i > 0)
                    at += Poll;
                const qsizetype piece = (bytes.size() + pieces - 1) / pieces;
                for (qsizetype from = 0, p = 0; from < bytes.size(); from += piece, ++p)
                    steps.push_back({Step::Bytes, bytes.mid(from, piece), at + p * 10 * Ms});
            }
            QList<int> due;
            for (const int as : c.due)
                due << int(sentAs.indexOf(as));
            EXPECT_TRUE(readsOnly(play(steps, true), sent, due));
        }
    }
}

// Another make after one whose frames were read in a row (a device put in
// the other's place on the same connection) is learnt from its third frame
// in step; ours is read from its first, whatever came before.
TEST(LinkInput, AnotherMakeAfterOneReadInARowIsReadFromItsThirdFrame)
{
    struct Case {
        const Make &before;
        const Make &after;
        int firstRead; // of the frames of `after`
    };
    const Case cases[] = {{Makes[0], Makes[8], 2}, {Makes[8], Makes[9], 2}, {Makes[8], Makes[0], 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.before.name << ", then " << c.after.name);
        std::vector<Step> steps;
        QList<QByteArray> sent;
        QList<int> due;
        for (int n = 0; n < 10; ++n) {
            sent << (n < 4 ? makeFrame(c.before, {}, n) : makeFrame(c.after, {}, n));
            steps.push_back({Step::Bytes, sent.back(), n * Poll});
            if ((n >= 1 && n < 4) || n >= 4 + c.firstRead)
                due << n;
        }
        EXPECT_TRUE(readsOnly(play(steps, true), sent, due));
    }
}

// Frames of another make are in step only StepWindow bytes apart at most:
// behind 32 bytes before each they are read from the second, behind 33
// never.
TEST(LinkInput, FramesInStepAreAtMostTheStepWindowApart)
{
    for (const int between : {LinkInput::StepWindow, LinkInput::StepWindow + 1}) {
        SCOPED_TRACE(between);
        std::vector<Step> steps;
        QList<QByteArray> sent;
        for (int n = 0; n < 5; ++n) {
            sent << makeFrame(Makes[8], {}, n);
            steps.push_back({Step::Bytes, QByteArray(between, 'x') + sent.back(), n * Poll});
        }
        const QList<QByteArray> read = play(steps, true);
        if (between == LinkInput::StepWindow) {
            EXPECT_TRUE(readsOnly(read, sent, {1, 2, 3, 4}));
        } else {
            EXPECT_TRUE(read.isEmpty()) << read.size() << " read";
        }
    }
}

// A frame cut short (its tail lost, as a converter that drops bytes leaves
// it) right before the device's next frame: the two are never read as one,
// whatever the head's length and the channels, and the next frame is read.
TEST(LinkInput, AFrameCutShortBeforeTheNextCostsThatFrameOnly)
{
    for (const Make &make : {Makes[0], Makes[8], Makes[11]}) {
        for (const StatusFields &state : markedStates()) {
            for (int head = 1; head < Length; ++head) {
                SCOPED_TRACE(testing::Message() << make.name << ", " << describe(state).toStdString() << ", " << head
                                                << " bytes of the frame cut short");
                QList<QByteArray> sent;
                for (int n = 0; n < 5; ++n)
                    sent << makeFrame(make, state, n);
                const std::vector<Step> steps{{Step::Bytes, sent[0], 0},
                                              {Step::Bytes, sent[1], Poll},
                                              {Step::Bytes, sent[2].left(head) + sent[3], 2 * Poll},
                                              {Step::Bytes, sent[4], 3 * Poll}};
                ASSERT_TRUE(readsOnly(play(steps, true), sent, {1, 3, 4}));
            }
        }
    }
}

// A device that reports an error in its ID (ID "99999") is read as it
// tells it, of every make: by ours, by its header, and, for a make whose
// bytes 2-8 change, by its model code with the ID error, whether they
// changed from the first frame or only lately; its frames after that are
// read by the ID learnt before it.
TEST(LinkInput, TheIdErrorOfADeviceOfEveryMakeIsRead)
{
    const auto lateChange = [](int n) {
        StatusFields f = device(n < 3 ? "HGFEDCB" : "HGFEDC" + QByteArray(1, char('a' + n)), "044", "00031");
        f.entradas = quint32(n) & 0xF; // (each frame its own)
        return statusFrame(f);
    };
    struct Case {
        const char *name;
        std::function<QByteArray(int)> frame;
        int error;     // the frame with the ID error
        int firstRead; // the first frame read
    };
    const Case cases[] = {
        {"ours", [](int n) { return makeFrame(Makes[0], {}, n); }, 3, 0},
        {"another header", [](int n) { return makeFrame(Makes[8], {}, n); }, 3, 1},
        {"bytes 2-8 changing, the error right after they were learnt",
         [](int n) { return makeFrame(Makes[11], {}, n); }, 2, 1},
        {"a count in byte 8", [](int n) { return makeFrame(Makes[12], {}, n); }, 4, 1},
        {"bytes 2-8 that begin to change once learnt", lateChange, 4, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Step> steps;
        QList<QByteArray> sent;
        QList<int> due;
        for (int n = 0; n < 8; ++n) {
            sent << c.frame(n);
            if (n == c.error)
                sent.back().replace(RetornoPos::Id - 1, 5, "99999");
            steps.push_back({Step::Bytes, sent.back(), n * Poll});
            if (n >= c.firstRead)
                due << n;
        }
        EXPECT_TRUE(readsOnly(play(steps, true), sent, due));
    }
}

// The first frame of another make, held, whose channel byte '<' begins no
// frame: that '<' is never reported as a frame that did not come in time.
TEST(LinkInput, AChannelStartInAHeldFrameIsNoFailedRead)
{
    StatusFields marked = device("ABCDEFG");
    marked.entradas = 0x3Cu << 4; // byte 14 '<'
    LinkInput link;
    link.append(deviceFrame(marked, 0), 0);
    QByteArray frame;
    EXPECT_EQ(link.read(frame, 0), Read::Pending);
    EXPECT_EQ(link.read(frame, LinkInput::DefaultLimitUs + 1), Read::NoData);
    const QByteArray next = deviceFrame(marked, 1);
    link.append(next, Poll);
    ASSERT_EQ(link.read(frame, Poll), Read::Ok);
    EXPECT_EQ(frame, next);
}

// A stream that can be cut into frames two ways: channel bytes '<' in every
// frame whose 25th byte is a channel '>' of the next (a frame's bytes 17 and
// 18 '>' and '<' when frames follow each other; bytes 15 '>' and 17 '<'
// behind a converter's byte). A late tail, or a stray byte in the first
// frame, never makes the link read the other cut, and costs only the
// frames it lands in.
TEST(LinkInput, TheOtherCutOfAStreamIsNeverRead)
{
    StatusFields together;
    together.saidas = (0x3Cu << 12) | (0x3Eu << 4); // byte 17 '>', byte 18 '<'
    StatusFields apart;
    apart.entradas = 0x3Eu << 12; // byte 15 '>'
    apart.saidas = 0x3Cu << 4;    // byte 17 '<'
    struct Stream {
        const char *name;
        Make make;
        StatusFields state;
        QByteArray lead;
    };
    const Stream streams[] = {
        {"EEEEEEE", {"EEEEEEE", "EEEEEEE"}, together, {}},
        {"EEEEEEE behind an STX", {"EEEEEEE", "EEEEEEE"}, apart, "\x02"},
        {"ABCDEFG behind an STX", Makes[8], apart, "\x02"},
        {"ours behind an STX", Makes[0], apart, "\x02"},
        {"a changing make", Makes[11], together, {}},
    };
    for (const Stream &st : streams) {
        const bool ours = st.make.filler == "MTZELTO";
        QList<QByteArray> sent;
        for (int n = 0; n < 12; ++n)
            sent << makeFrame(st.make, st.state, n);
        // The other cut is there.
        const QByteArray whole = st.lead + sent[1] + st.lead + sent[2];
        const qsizetype at = whole.indexOf('<', st.lead.size() + 1);
        ASSERT_GT(at, 0) << st.name;
        ASSERT_EQ(whole[at + Length - 1], '>') << st.name;
        for (const int late : {3, 6}) {
            for (int cut = 1; cut < Length; ++cut) {
                SCOPED_TRACE(testing::Message() << st.name << ", frame " << late << " cut after " << cut);
                std::vector<Step> steps;
                for (int n = 0; n < 12; ++n) {
                    const QByteArray bytes = st.lead + sent[n];
                    if (n != late) {
                        steps.push_back({Step::Bytes, bytes, n * Poll});
                        continue;
                    }
                    const qsizetype head = st.lead.size() + cut;
                    steps.push_back({Step::Bytes, bytes.left(head), n * Poll});
                    steps.push_back({Step::Bytes, bytes.mid(head), n * Poll + 250 * Ms});
                }
                QList<int> due;
                for (int n = ours ? 0 : 1; n < 12; ++n)
                    if (n != late)
                        due << n;
                EXPECT_TRUE(readsOnly(play(steps, true), sent, due));
            }
        }
        for (int stray = 1; stray < Length; ++stray) {
            SCOPED_TRACE(testing::Message() << st.name << ", a stray byte in the first frame at " << stray);
            std::vector<Step> steps;
            for (int n = 0; n < 12; ++n) {
                QByteArray bytes = st.lead + sent[n];
                if (n == 0)
                    bytes.insert(st.lead.size() + stray, '\x01');
                steps.push_back({Step::Bytes, bytes, n * Poll});
            }
            QList<int> due;
            for (int n = 2; n < 12; ++n)
                due << n;
            EXPECT_TRUE(readsOnly(play(steps, true), sent, due));
        }
    }
}

// A device of another make whose steady state puts a '>' and a '<' side by
// side (at bytes 14-15 or 18-19), its frames back to back: the stream can
// be cut two ways, the other cut beginning at the '<' (its header that '<'
// and the state bytes after it), and the other cut's frames follow each
// other in step as well. Wherever the stream begins inside a frame (as a
// link hands it on once a flood's oldest bytes were let go), in arrivals of
// 13 or 25 bytes, and also after two frames of the other cut's header
// taught the link that make: nothing but the device's frames is read (but
// frames of the header taught before the first of them), and each of them
// from its fourth whole one on. So too of marks at bytes 13-14, where each
// device frame begins at byte 13 of one of the other cut's frames (no
// reader can tell from that overlap alone) while the next of those begins
// at its byte 14: unless the other cut's make was learnt first, as of any
// device whose bytes 2-13 hold a mark. (The ID tells the frames apart.)
TEST(LinkInput, EveryCutOfAStreamOfAnotherMakeReadsTheDevicesOwnFrames)
{
    constexpr int Frames = 13;
    for (const int mark : {13, 14, 18}) {
        QList<QByteArray> frames;
        QByteArray stream;
        for (int n = 0; n < Frames; ++n) {
            StatusFields fields = device("ABCDEFG");
            fields.id = "555" + QByteArray::number(10 + n);
            QByteArray frame = statusFrame(fields);
            frame[mark - 1] = '>';
            frame[mark] = '<';
            frames << frame;
            stream += frame;
        }
        const QByteArray otherHeader = frames[0].mid(mark, LinkInput::HeaderLength);
        for (const bool taught : {false, true}) {
            if (taught && mark == 13)
                continue;
            for (int begin = 1; begin < Length; ++begin) {
                for (const int arrival : {13, 25}) {
                    SCOPED_TRACE(testing::Message()
                                 << "'<' at byte " << mark + 1 << ", "
                                 << (taught ? "after two of the other cut's header, " : "") << "beginning at byte "
                                 << begin + 1 << ", arrivals of " << arrival);
                    std::vector<Step> steps;
                    QList<QByteArray> sent;
                    if (taught) {
                        const QByteArray decoy = otherDevicesFrame(otherHeader.mid(1), 1);
                        steps.push_back({Step::Lead, decoy + decoy, -Poll});
                        steps.push_back({Step::Gap, {}, 0});
                    }
                    const QByteArray cut = stream.mid(begin);
                    for (qsizetype from = 0; from < cut.size(); from += arrival)
                        steps.push_back({Step::Bytes, cut.mid(from, arrival), from * 10});
                    QList<int> due;
                    for (int n = 1; n < Frames; ++n) {
                        sent << frames[n];
                        if (n >= 4)
                            due << int(sent.size() - 1);
                    }
                    // Frames of the header taught, before one of the device's
                    // is read: no reader can tell them from that make's.
                    QList<QByteArray> read = play(steps, true);
                    while (taught && !read.isEmpty() && read.front().startsWith(otherHeader))
                        read.removeFirst();
                    EXPECT_TRUE(readsOnly(read, sent, due));
                }
            }
        }
    }
}

// A converter that echoes each poll before the device's answer, whole or
// its tail lost (a converter's bytes that begin as a frame of ours; cut to
// 25 bytes it is a frame of ours cut short to any reader): at the
// first arrival of a connection (the echo and the frame together, or the
// echo alone and the frame after), and at every poll after it in three
// pieces, nothing is read of the echo; every make is read from its second
// frame (ours from its first).
TEST(LinkInput, TheEchoOfThePollIsNeverReadAsAFrame)
{
    ASSERT_EQ(echoOfThePoll().size(), Length + 1);
    LinkInput link;
    for (const qsizetype kept : {Length + 1, 8, 16}) {
        const QByteArray echo = echoOfThePoll().left(kept);
        for (const Make &make : Makes) {
            for (const bool apart : {false, true}) {
                SCOPED_TRACE(testing::Message() << make.name << ", " << kept << " bytes of the echo"
                                                << (apart ? ", the echo alone first" : ""));
                link.clear();
                const bool ours = make.filler == "MTZELTO";
                qint64 now = 0;
                for (int n = 0; n < 4; ++n) {
                    now += Poll;
                    const QByteArray frame = makeFrame(make, {}, n);
                    const QByteArray bytes = echo + frame;
                    const qsizetype piece = n == 0 ? (apart ? echo.size() : bytes.size()) : (bytes.size() + 2) / 3;
                    for (qsizetype from = 0, p = 0; from < bytes.size(); from += piece, ++p) {
                        link.append(QByteArrayView(bytes).sliced(from, qMin(piece, bytes.size() - from)), now + p * Ms);
                        QByteArray got;
                        const Read read = link.read(got, now + p * Ms);
                        const bool whole = from + piece >= bytes.size();
                        if (whole && (ours || n > 0)) {
                            ASSERT_EQ(read, Read::Ok) << "frame " << n;
                            EXPECT_EQ(got, frame) << "frame " << n;
                        } else {
                            EXPECT_NE(read, Read::Ok) << "frame " << n << ": read " << got.toHex(' ').constData();
                        }
                    }
                }
            }
        }
    }
}

// A frame in three pieces, its last one late (its head given up at its
// limit), whatever the cuts and whether the owner's timer ran meanwhile:
// that frame is lost at most, the frames after it are read, and nothing
// read is made of two frames' bytes.
TEST(LinkInput, ALateTailCostsItsFrameOnlyWhateverTheChannels)
{
    for (const StatusFields &state : markedDevices()) {
        SCOPED_TRACE(describe(state).toStdString());
        QList<QByteArray> sent;
        for (int n = 0; n < 5; ++n)
            sent << deviceFrame(state, n);
        for (int a = 1; a < Length; ++a) {
            for (int b = a; b < Length; ++b) {
                for (const qint64 second : {100 * Ms, 250 * Ms}) {
                    for (const bool withNext : {false, true}) {
                        for (const bool timerRuns : {true, false}) {
                            std::vector<Step> steps{{Step::Bytes, sent[0], 0}};
                            const qint64 t = Poll;
                            steps.push_back({Step::Bytes, sent[1].left(a), t});
                            if (b > a)
                                steps.push_back({Step::Bytes, sent[1].mid(a, b - a), t + second});
                            if (withNext) {
                                steps.push_back({Step::Bytes, sent[1].mid(b) + sent[2], t + 300 * Ms});
                            } else {
                                steps.push_back({Step::Bytes, sent[1].mid(b), t + 300 * Ms});
                                steps.push_back({Step::Bytes, sent[2], 2 * Poll});
                            }
                            steps.push_back({Step::Bytes, sent[3], 3 * Poll});
                            steps.push_back({Step::Bytes, sent[4], 4 * Poll});
                            // An owner held up cannot tell a late tail from
                            // one that came in time: it may take the frame the
                            // tail ends, and then the one behind it in the same
                            // arrival is discarded.
                            const QList<int> due = timerRuns || !withNext ? QList<int>{0, 2, 3, 4}
                                                                          : QList<int>{0, 3, 4};
                            ASSERT_TRUE(readsOnly(play(afterLeadIn(state, steps), timerRuns), sent, due))
                                << "cuts " << a << ", " << b << ", second piece at " << second / Ms << " ms"
                                << (withNext ? ", tail with the next frame" : "")
                                << (timerRuns ? "" : ", the owner held up");
                        }
                    }
                }
            }
        }
    }
}

// Stray bytes around every frame (a converter's STX and ETX, a line's end,
// a stray '<' or '>'), the stream cut into arrivals anywhere, each arrival
// within the limit of the one before: every frame is read, whatever the
// channels, and nothing else.
TEST(LinkInput, FramesBetweenStrayBytesAreReadWhateverTheChannelsAndCuts)
{
    const std::pair<QByteArray, QByteArray> arounds[] = {
        {"", ""},  {"\x02", "\x03"}, {"\n", "\r"}, {QByteArray(1, '\0'), QByteArray(1, '\0')},
        {"<", ""}, {"", ">"},        {"<", ">"},
    };
    for (const StatusFields &state : markedDevices()) {
        SCOPED_TRACE(describe(state).toStdString());
        QList<QByteArray> sent;
        QByteArray stream;
        for (const auto &[before, after] : arounds) {
            sent.clear();
            stream.clear();
            for (int n = 0; n < 6; ++n) {
                sent << deviceFrame(state, n);
                stream += before + sent.back() + after;
            }
            const qsizetype unit = stream.size() / sent.size();
            for (qsizetype shift = 0; shift < unit; ++shift) {
                // Arrivals a frame's bytes long, the first `shift` bytes
                // alone before them.
                std::vector<Step> steps;
                for (qsizetype at = 0, n = 0; at < stream.size(); ++n) {
                    const qsizetype end = qMin(stream.size(), n * unit + shift);
                    if (end > at)
                        steps.push_back({Step::Bytes, stream.mid(at, end - at), n * 50 * Ms});
                    at = qMax(at, end);
                }
                ASSERT_TRUE(readsOnly(play(afterLeadIn(state, steps), true), sent, {0, 1, 2, 3, 4, 5}))
                    << "around " << before.toHex().constData() << "/" << after.toHex().constData() << ", shift "
                    << shift;
            }
        }
    }
}

// A stray byte of any kind inside a frame, anywhere: that frame is lost at
// most, the link is in step again with the next one, and no frame read is
// made of two.
TEST(LinkInput, AStrayByteInsideAFrameCostsThatFrameOnly)
{
    for (const StatusFields &state : markedDevices()) {
        SCOPED_TRACE(describe(state).toStdString());
        QList<QByteArray> sent;
        for (int n = 0; n < 5; ++n)
            sent << deviceFrame(state, n);
        for (int at = 1; at < Length; ++at) {
            for (const char stray : {'\0', '\x02', '<', '>'}) {
                QByteArray hit = sent[1];
                hit.insert(at, stray);
                std::vector<Step> steps{{Step::Bytes, sent[0], 0}, {Step::Bytes, hit, Poll}};
                for (int n = 2; n < 5; ++n)
                    steps.push_back({Step::Bytes, sent[n], n * Poll});
                ASSERT_TRUE(readsOnly(play(afterLeadIn(state, steps), true), sent, {0, 2, 3, 4}))
                    << "stray " << int(stray) << " at " << at;
                // The same with the frames coming together, as a network that
                // held them does.
                steps = {{Step::Bytes, sent[0] + hit + sent[2], 0}, {Step::Bytes, sent[3] + sent[4], Poll}};
                ASSERT_TRUE(readsOnly(play(afterLeadIn(state, steps), true), sent, {0, 3}))
                    << "together, stray " << int(stray) << " at " << at;
            }
        }
    }
}

// A device of another make whose steady state puts '>' at bytes 14-15 and
// '<' at 16-18, or '>' at 14-16 and one '<' at 17, its make learnt from its
// first two frames: its stream can be cut two ways, the other cut beginning
// at byte 16 (17) of each frame. A stray
// byte inside each of one, two or three frames in a row (the device's own
// frames then no frames to a reader) leaves the other cut's frames alone,
// in step, of one model code and ID: they teach no make, and the device's
// next clean frame is read, coming alone, with the rest in one arrival, or
// so after arrivals that end before the 26th byte of each frame hit.
TEST(LinkInput, FramesAStrayByteHitLeaveNoOtherCutToLearn)
{
    std::vector<std::pair<Make, QByteArray>> variants; // a make, the marks at bytes 14-18
    for (const QByteArray &marks : {QByteArray(">><<<"), QByteArray(">>><0")})
        for (const Make &make : {Makes[8], Makes[11], Makes[12]})
            variants.emplace_back(make, marks);
    for (const auto &[make, marks] : variants) {
        QList<QByteArray> sent;
        for (int n = 0; n < 8; ++n) {
            QByteArray frame = makeFrame(make, device({}), n);
            frame.replace(13, 5, marks);
            sent << frame;
        }
        ASSERT_EQ(sent[2].indexOf('<', 1), 13 + marks.indexOf('<')) << make.name;
        for (int hits = 1; hits <= 3; ++hits) {
            for (int at = 1; at < Length; ++at) {
                for (const char stray : {'\x01', '<', '>'}) {
                    // (A '<' before the second byte, or a '>' before the
                    // last, leaves the frame whole with a stray byte beside.)
                    if ((at == 1 && stray == '<') || (at == Length - 1 && stray == '>'))
                        continue;
                    SCOPED_TRACE(testing::Message() << make.name << ", marks " << marks.constData() << ", " << hits
                                                    << " frames hit, stray " << int(stray) << " at " << at);
                    QByteArray stream;
                    for (int n = 2; n < 8; ++n) {
                        QByteArray bytes = sent[n];
                        if (n < 2 + hits)
                            bytes.insert(at, stray);
                        stream += bytes;
                    }
                    const int clean = 2 + hits;
                    std::vector<Step> steps{{Step::Bytes, sent[0] + sent[1], 0}};
                    for (qsizetype from = 0, n = 0; from < stream.size(); ++n) {
                        const qsizetype size = n < hits ? Length + 1 : Length;
                        steps.push_back({Step::Bytes, stream.mid(from, size), (n + 1) * Poll});
                        from += size;
                    }
                    QList<int> due;
                    for (int n = clean; n < 8; ++n)
                        due << n;
                    EXPECT_TRUE(readsOnly(play(steps, true), sent, QList<int>{1} + due)) << "each alone";
                    // Each arrival up to the 25th byte of a frame hit, the
                    // rest in the last.
                    steps.resize(1);
                    for (qsizetype from = 0, n = 0; n <= hits; ++n) {
                        const qsizetype end = n < hits ? n * (Length + 1) + Length : stream.size();
                        steps.push_back({Step::Bytes, stream.mid(from, end - from), Poll + n * Ms});
                        from = end;
                    }
                    EXPECT_TRUE(readsOnly(play(steps, true), sent, {1, clean})) << "the 26th byte of each hit later";
                    steps.resize(1);
                    steps.push_back({Step::Bytes, stream, Poll});
                    EXPECT_TRUE(readsOnly(play(steps, true), sent, {1, clean})) << "together";
                }
            }
        }
    }
}

// A device of another make whose state puts a '<' at byte 13 or 14, behind
// a converter whose bytes after each frame hold a '>' 24 bytes on from that
// '<': the frame's tail and those bytes are a frame's worth of the other
// cut, of one header at every frame. Its second frame hit by a stray byte
// (to a reader a frame of its make, inside which that worth begins at its
// byte 13 or later: another cut against it) and its third by two (no frame
// to a reader, nor one a stray byte hit), the stray bytes before the '<' or
// after it: the other cut's two frames' worth in those follow each other in
// step, and teach no make; the device's next frames are read.
TEST(LinkInput, TheOtherCutOfAFrameHitAndOfTheNextTeachesNoMake)
{
    struct Case {
        int mark;          // the '<': byte 13 or 14
        QByteArray after;  // the converter's bytes after each frame
        QList<int> strays; // where the stray bytes land, in either frame
    };
    const Case cases[] = {
        {14, QByteArray(12, '\xaa') + ">\r\n", {1, 5, 8, 12}},
        {13, QByteArray(11, '\xaa') + ">\r\n", {1, 5, 8, 11}},
        // Stray bytes after the '<' move the '>' that ends the worth one byte
        // back in the frame hit, two in the next.
        {13, QByteArray(9, '\xaa') + ">>\r\n", {20, 22, 24}},
    };
    for (const Make &make : {Makes[8], Makes[11], Makes[12]}) {
        for (const Case &c : cases) {
            QList<QByteArray> sent;
            for (int n = 0; n < 8; ++n) {
                // One ID throughout; byte 12 tells the frames apart.
                StatusFields fields;
                fields.byte12 = char('0' + n);
                QByteArray frame = makeFrame(make, fields, make.changes == Make::Same ? 0 : n);
                frame[c.mark - 1] = '<';
                sent << frame;
            }
            for (const int once : c.strays) {
                for (const int twice : c.strays) {
                    SCOPED_TRACE(testing::Message() << make.name << ", '<' at byte " << c.mark << ", a stray byte at "
                                                    << once << ", then two at " << twice);
                    std::vector<Step> steps;
                    for (int n = 0; n < 8; ++n) {
                        QByteArray bytes = sent[n];
                        if (n == 2)
                            bytes.insert(once, '\x01');
                        if (n == 3)
                            bytes.insert(twice, "\x01\x01");
                        steps.push_back({Step::Bytes, bytes + c.after, n * Poll});
                    }
                    EXPECT_TRUE(readsOnly(play(steps, true), sent, {1, 4, 5, 6, 7}));
                }
            }
        }
    }
}

// A frame held, of a make the link does not know, and one of its make 26
// bytes after it, those bytes beginning as a frame of the make the link
// learnt from two of its frames: the two follow each other in step and the
// second is read, whole or in pieces, unless those bytes are a frame of the
// make learnt that a stray byte hit (no '<' nor '>' among its bytes 2-12 but
// the stray byte, and a '>' 26th). Such a frame is, as a frame taken, the
// device's: it drops the frame held before it, another device's (the first
// case). Otherwise they are the bytes of another device around the frames of
// this one, whose second is read.
TEST(LinkInput, AFrameAStrayByteHitDropsTheFrameHeldBeforeIt)
{
    const StatusFields abc = device("ABCDEFG");
    const auto of = [](const QByteArray &filler, int n) { return otherDevicesFrame(filler, n); };
    const auto hit = [](QByteArray frame, int at, char stray) { return frame.insert(at, stray); };
    const auto with = [](QByteArray frame, int at, char c) {
        frame[at - 1] = c;
        return frame;
    };
    struct Case {
        const char *name;
        QList<QByteArray> learnt; // two frames in step: the make learnt
        QList<QByteArray> held;   // the frames around `between`
        QByteArray between;
        bool read; // the second of `held`
    };
    const Case cases[] = {
        {"a frame hit by a stray byte",
         {deviceFrame(abc, 7), deviceFrame(abc, 8)},
         {of("QQQQQQQ", 1), of("QQQQQQQ", 2)},
         hit(deviceFrame(abc, 3), 5, '\x01'),
         false},
        {"a frame hit by a stray byte, its '>' another byte",
         {of("QQQQQQQ", 1), of("QQQQQQQ", 2)},
         {deviceFrame(abc, 1), deviceFrame(abc, 2)},
         with(hit(of("QQQQQQQ", 3), 5, '\x01'), Length + 1, '?'),
         true},
        {"a frame with a '>' at byte 11 hit by another '>' after it",
         {of("QQQQQQQ", 1), of("QQQQQQQ", 2)},
         {deviceFrame(abc, 1), deviceFrame(abc, 2)},
         hit(with(of("QQQQQQQ", 3), 11, '>'), 11, '>'),
         true},
        {"a frame with a '<' at byte 12 hit by a stray byte among bytes 2-8",
         {of("QQQQQQQ", 1), of("QQQQQQQ", 2)},
         {deviceFrame(abc, 1), deviceFrame(abc, 2)},
         hit(with(of("QQQQQQQ", 3), 12, '<'), 3, '\x01'),
         true},
        // A make learnt from frames that hold a '<' before their state (the
        // other cut of a stream may teach such a make): none of its frames is
        // taken for one a stray byte hit.
        {"a frame of a make with a '<' at byte 10 hit by a stray byte after byte 20",
         {with(of("QQQQQQQ", 1), 10, '<'), with(of("QQQQQQQ", 2), 10, '<')},
         {deviceFrame(abc, 1), deviceFrame(abc, 2)},
         hit(with(of("QQQQQQQ", 3), 10, '<'), 20, '\x01'),
         true},
        // Bytes 2-8 that change: a frame of that make by its model code and ID.
        {"a frame with a '>' at byte 4 hit by a stray byte after byte 13",
         {of("QQQQQQQ", 1), of("RRRRRRR", 1)},
         {deviceFrame(abc, 1), deviceFrame(abc, 2)},
         hit(of("SS>SSSS", 1), 20, '\x01'),
         true},
    };
    for (const Case &c : cases) {
        ASSERT_EQ(c.between.size(), Length + 1) << c.name;
        const QList<QByteArray> sent = c.read ? c.held : QList<QByteArray>{};
        const QList<int> due = c.read ? QList<int>{1} : QList<int>{};
        const Step lead{Step::Lead, c.learnt[0] + c.learnt[1], -Poll};
        const std::pair<const char *, std::vector<Step>> arrivals[] = {
            {"each alone",
             {lead, {Step::Bytes, c.held[0], 0}, {Step::Bytes, c.between, Poll}, {Step::Bytes, c.held[1], 2 * Poll}}},
            {"the 26th byte with the second",
             {lead,
              {Step::Bytes, c.held[0], 0},
              {Step::Bytes, c.between.left(Length), Poll},
              {Step::Bytes, c.between.mid(Length) + c.held[1], 2 * Poll}}},
            {"the 26th byte alone, then a '>' and the second",
             {lead,
              {Step::Bytes, c.held[0], 0},
              {Step::Bytes, c.between.left(Length), Poll},
              {Step::Bytes, c.between.mid(Length), Poll + 10 * Ms},
              {Step::Bytes, ">" + c.held[1], 2 * Poll}}},
            {"together", {lead, {Step::Bytes, c.held[0] + c.between + c.held[1], 0}}},
        };
        for (const auto &[how, steps] : arrivals)
            EXPECT_TRUE(readsOnly(play(steps, true), sent, due)) << c.name << ", " << how;
    }
}

// A device whose frames hold, after their first byte, the header that two
// frames of another device taught the link, a few bytes between its frames:
// from that header on, the tail of one frame, the bytes between and the head
// of the next are a frame of the make taught but for one byte, with a '>'
// 26th. They begin inside a frame held (one of the device's, holding the
// start of one of the make taught, no frame taken nor hit crossing it):
// its other cut, no frame a stray byte hit, whether the device's bytes 2-12
// are plain or not. The device is read from its third frame (its frames
// hold the start of one of the make taught), each frame alone, 10 ms apart,
// or all together.
TEST(LinkInput, TheOtherCutOfAFrameHeldIsNoFrameHit)
{
    struct Case {
        const char *name;
        QByteArray filler; // bytes 2-8
        QByteArray state;  // bytes 13-18
        QByteArray between;
        int taught; // the byte that begins the header taught
    };
    const Case cases[] = {
        // The frame's '>' taken for the stray byte, the next one's byte 13 26th.
        {"a '<' at byte 16", "ABCDEFG", ">>><QQ", "\xff\xff\xff", 16},
        {"a '<' at byte 16, a '>' at byte 8", "ABCDEF>", ">>><QQ", "\xff\xff\xff", 16},
        // The next frame's byte 7 26th.
        {"a '<' at byte 8 after a '>'", "ABCDE><", "\xff\xff\xff\xff\xff\xff", "\xd5", 8},
    };
    for (const Case &c : cases) {
        QList<QByteArray> sent;
        for (int n = 0; n < 6; ++n) {
            StatusFields fields = device(c.filler);
            fields.id = "0123" + QByteArray::number(n);
            QByteArray frame = statusFrame(fields);
            frame.replace(RetornoPos::Entrada - 1, 6, c.state);
            sent << frame;
        }
        const QByteArray taught = sent[0].mid(c.taught - 1, LinkInput::HeaderLength);
        const Step lead{Step::Lead, otherDevicesFrame(taught.mid(1), 1) + otherDevicesFrame(taught.mid(1), 2), -Poll};
        std::vector<Step> apart{lead};
        QByteArray together;
        for (int n = 0; n < 6; ++n) {
            apart.push_back({Step::Bytes, sent[n] + c.between, n * 10 * Ms});
            together += sent[n] + c.between;
        }
        EXPECT_TRUE(readsOnly(play(apart, true), sent, {2, 3, 4, 5})) << c.name << ", each alone";
        // (Whole frames behind the first unread one are discarded.)
        EXPECT_TRUE(readsOnly(play({lead, {Step::Bytes, together, 0}}, true), sent, {2})) << c.name << ", together";
    }
}

// A frame of the make learnt that a stray byte hit is the device's, as a
// frame taken is: none of its bytes is garbage, alone, with stray bytes after
// it, or after the head of a frame cut short (whose bytes, with those of the
// frame hit up to a '>' of its state, are a frame of that make hit to a
// reader as well, its '<' the stray byte); nor does the last connection's
// frame hit, or one whose 26th byte had not come, hide the garbage of the
// next ('>' first). A frame's worth of stray bytes is read as garbage, as it
// came.
TEST(LinkInput, NoByteOfAFrameAStrayByteHitIsGarbage)
{
    StatusFields marked = device("ABCDEFG");
    marked.entradas = 0x3Eu << 12; // byte 15 '>'
    QList<QByteArray> sent;
    for (int n = 0; n < 4; ++n)
        sent << deviceFrame(marked, n);
    QByteArray hit = sent[2];
    hit.insert(5, '\x01');
    const QByteArray strays = "\x10\x02\x7e\r\n\x10\x02\x7e\r\n\x10\x02\x7e\r\n\x10\x02\x7e\r\n\x10\x02\x7e\r\n";
    ASSERT_EQ(strays.size(), Length);
    struct Case {
        const char *name;
        QByteArray bytes;
        bool newConnection; // clear() before `bytes`, after a frame hit and one undecided
        QByteArray garbage; // read after them, or nothing
    };
    const Case cases[] = {
        {"a frame hit", hit, false, {}},
        {"a frame hit and a frame's worth but one of stray bytes", hit + strays.left(Length - 1), false, {}},
        {"a frame hit and a frame's worth of stray bytes", hit + strays, false, strays},
        {"a frame cut short after 10 bytes, then a frame hit and 15 stray bytes",
         sent[3].left(10) + hit + strays.left(15),
         false,
         {}},
        {"a frame's worth of stray bytes on the next connection", ">" + strays.left(Length - 1), true,
         ">" + strays.left(Length - 1)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LinkInput link;
        QByteArray frame;
        link.append(sent[0] + sent[1], 0);
        ASSERT_EQ(link.read(frame, 0), Read::Ok);
        ASSERT_EQ(frame, sent[1]);
        if (c.newConnection) {
            link.append(hit + hit.left(Length), Poll);
            link.clear();
        }
        link.append(c.bytes, 2 * Poll);
        const Read read = link.read(frame, 2 * Poll);
        if (c.garbage.isEmpty()) {
            EXPECT_EQ(read, Read::NoData) << "read: " << frame.toHex(' ').constData();
        } else {
            ASSERT_EQ(read, Read::Ok);
            EXPECT_EQ(frame, c.garbage);
        }
    }
}

// A head whose tail never comes, then the device's next frames: they are
// read, whatever the channels make of the bytes where the tail would end.
TEST(LinkInput, AHeadGivenUpCostsNoFreshFrame)
{
    for (const StatusFields &state : markedDevices()) {
        SCOPED_TRACE(describe(state).toStdString());
        QList<QByteArray> sent;
        for (int n = 0; n < 4; ++n)
            sent << deviceFrame(state, n);
        for (int cut = 1; cut < Length; ++cut) {
            const std::vector<Step> steps{{Step::Bytes, sent[0], 0},
                                          {Step::Bytes, sent[1].left(cut), Poll},
                                          {Step::Bytes, sent[2], 2 * Poll},
                                          {Step::Bytes, sent[3], 3 * Poll}};
            ASSERT_TRUE(readsOnly(play(afterLeadIn(state, steps), true), sent, {0, 2, 3})) << "cut " << cut;
        }
    }
}

// Our device behind a converter whose 31 bytes before each frame hold '>'
// 16th and 17th, its outputs putting a '<' at byte 18: there a frame's worth
// begins that passes the check (the frame's last bytes and the converter's
// first), of one model code and ID at every frame and in step with the one
// before. A fault in each of four frames (a stray byte inside it, anywhere,
// or its tail late, alone or with the next frame): none of those is read, as
// none begins inside a frame of ours, and the frames that come whole after
// them are.
TEST(LinkInput, NoFrameBeginsInsideAFrameOfOursAFaultHit)
{
    StatusFields state;
    state.saidas = 0x3Cu << 12;
    const QByteArray lead = QByteArray(15, '\xaa') + ">>" + QByteArray(12, '\xaa') + "\r\n";
    QList<QByteArray> sent;
    for (int n = 0; n < 6; ++n)
        sent << deviceFrame(state, n);
    const QByteArray inside = sent[0].mid(17) + lead.left(17);
    ASSERT_EQ(inside.front(), '<');
    ASSERT_EQ(inside.back(), '>');
    enum Fault { StrayByte, LateTail, LateTailWithTheNextFrame };
    for (const Fault fault : {StrayByte, LateTail, LateTailWithTheNextFrame}) {
        for (int at = 1; at < Length; ++at) {
            SCOPED_TRACE(testing::Message()
                         << (fault == StrayByte ? "a stray byte at " : "a head of ") << at
                         << (fault == LateTailWithTheNextFrame ? ", the tail with the next frame" : ""));
            std::vector<Step> steps;
            QByteArray tail;
            for (int n = 0; n < 6; ++n) {
                QByteArray bytes = lead + sent[n];
                // Frames a stray byte hits 100 ms apart: the frame's worth
                // inside each comes whole within its limit.
                const qint64 t = n * (fault == StrayByte ? 100 * Ms : Poll);
                if (n < 4 && fault == StrayByte)
                    bytes.insert(lead.size() + at, '\x01');
                if (n >= 4 || fault == StrayByte) {
                    steps.push_back({Step::Bytes, std::exchange(tail, {}) + bytes, t});
                    continue;
                }
                const qsizetype head = lead.size() + at;
                steps.push_back({Step::Bytes, std::exchange(tail, {}) + bytes.left(head), t});
                tail = bytes.mid(head);
                if (fault == LateTail)
                    steps.push_back({Step::Bytes, std::exchange(tail, {}), t + 250 * Ms});
            }
            EXPECT_TRUE(readsOnly(play(steps, true), sent, {4, 5}));
        }
    }
}

// Bytes let go between a begun frame and the bytes after them: the two are
// never joined into one frame, wherever the gap falls in either frame.
TEST(LinkInput, BytesAcrossAGapAreNeverJoined)
{
    const std::vector<StatusFields> &devices = markedDevices();
    for (size_t s = 0; s < devices.size(); ++s) {
        SCOPED_TRACE(describe(devices[s]).toStdString());
        // Another state of the same make.
        const size_t states = markedStates().size();
        const StatusFields &other = devices[s - s % states + (s + 1) % states];
        const QList<QByteArray> sent{deviceFrame(devices[s], 1), deviceFrame(other, 2), deviceFrame(other, 3),
                                     deviceFrame(devices[s], 4)};
        for (int head = 1; head < Length; ++head) {
            for (int from = 1; from < Length; ++from) {
                const std::vector<Step> steps{{Step::Bytes, sent[0].left(head), 0},
                                              {Step::Gap, {}, 0},
                                              {Step::Bytes, sent[1].mid(from), 10 * Ms},
                                              {Step::Bytes, sent[2], 20 * Ms},
                                              {Step::Bytes, sent[3], 30 * Ms}};
                ASSERT_TRUE(readsOnly(play(afterLeadIn(devices[s], steps), true), sent, {2, 3}))
                    << "head " << head << ", from " << from;
            }
        }
    }
}

// A frame held when bytes were let go (the first of another make) goes
// with them: never read as garbage once stray bytes follow, and never in
// step with the frames after the gap (the second of these is read).
TEST(LinkInput, AFrameHeldAcrossAGapGoesWithoutARead)
{
    const StatusFields other = device("ABCDEFG");
    LinkInput link;
    QByteArray frame;
    link.append(deviceFrame(other, 0), 0);
    EXPECT_EQ(link.read(frame, 0), Read::NoData);
    link.breakStream();
    link.append("\r\n" + deviceFrame(other, 1), Poll);
    EXPECT_EQ(link.read(frame, Poll), Read::NoData) << "read: " << frame.toHex(' ').constData();
    const QByteArray next = deviceFrame(other, 2);
    link.append(next, 2 * Poll);
    ASSERT_EQ(link.read(frame, 2 * Poll), Read::Ok);
    EXPECT_EQ(frame, next);
}

} // namespace
} // namespace zelto

// The link's input buffer (LinkInput) as any device or network may feed it:
// bytes of any value cut into arrivals of any size at any pace, with reads,
// looks at the clock and breaks in the stream between them. Whatever comes,
// the buffer stays bounded and a frame handed out is 25 bytes.
//
// Fed the frames of a device, ours or of another make (other bytes 2-8, the
// same in every frame), whatever their channel bytes ('<' and '>' among
// them), with stray bytes of any value around and inside them, cut
// anywhere, some pieces late, bytes let go between arrivals, the owner now
// and then held up past a deadline, and read after every arrival:
//  - every frame read that passes the check is one the device sent, in the
//    order sent: none is made of the bytes of two, nor of bytes on both
//    sides of a gap;
//  - every frame no stray byte landed in, whose bytes all came within its
//    limit and none was let go, is read, whatever came before it (a late
//    tail costs its own frame only; the link is never out of step longer
//    than a frame), unless a frame before it became whole in the same
//    arrival (whole frames behind an unread one are discarded).
// For our devices from the first byte on; for another make once the link
// has read two of its frames one after the other (it has learnt their
// header), and before that every frame read passes the check. A frame of
// another make whose header stands after its first byte is no frame the
// link promises to read.

#include "core/frames.h"
#include "fuzzcheck.h"
#include "platform/linkinput.h"

#include <QList>

#include <vector>

using namespace zelto;

namespace {

constexpr qint64 Ms = 1000;

// One step of the owner: bytes come, the clock is looked at, or a read.
void step(LinkInput &link, fuzz::Input &in, const QByteArray &bytes, qint64 &now)
{
    now += qint64(in.byte()) * 2 * Ms; // up to about half a second between steps
    switch (in.byte() % 5) {
    case 0:
        (void)link.giveUpStale(now);
        break;
    case 4:
        link.breakStream(); // bytes between were let go
        break;
    case 1: {
        QByteArray frame;
        if (link.read(frame, now) == LinkInput::Read::Ok)
            ZELTO_FUZZ_CHECK(frame.size() == LinkInput::FrameLength);
        break;
    }
    default:
        (void)link.append(bytes, now);
        break;
    }
    ZELTO_FUZZ_CHECK(link.size() < 2 * LinkInput::FrameLength);
    ZELTO_FUZZ_CHECK(link.deadlineUs() == -1 || link.deadlineUs() >= 0);
}

void anyBytes(fuzz::Input &in)
{
    LinkInput link;
    qint64 now = 0;
    while (!in.empty())
        step(link, in, in.bytes(), now);
}

// A device's frame: bytes 2-8 its make's, channel bytes (13-18) of any
// value, '<' and '>' often; the expansion flags and a five-digit ID as a
// device sends them.
QByteArray deviceFrame(fuzz::Input &in, const QByteArray &filler)
{
    StatusFields fields;
    fields.filler = filler;
    fields.expFlags = in.byte() & 0x30;
    fields.id = QByteArray::number(in.raw<quint16>() % 100000);
    QByteArray frame = statusFrame(fields);
    for (int pos = RetornoPos::Entrada; pos < RetornoPos::ExpFlags; ++pos) {
        const std::uint8_t v = in.byte();
        frame[pos - 1] = v % 4 == 0 ? '<' : v % 4 == 1 ? '>' : char(v);
    }
    return frame;
}

// What the device sent and how it came.
struct Stream {
    struct Sent {
        QByteArray bytes;
        qsizetype begin = 0; // in `bytes` of the stream
        qsizetype end = 0;
        bool touched = false; // a stray byte landed inside it
    };
    struct Arrival {
        qsizetype end = 0;   // in the stream; it begins where the one before ended
        qint64 atUs = 0;     // never before the one before
        qsizetype letGo = 0; // bytes of the stream let go before it
        bool heldUp = false; // the owner's timer did not run before it
    };
    QByteArray filler = QByteArray(FrameHeader).mid(1); // bytes 2-8 of every frame
    QByteArray bytes;
    std::vector<Sent> sent;
    std::vector<Arrival> arrivals;

    void addStrays(fuzz::Input &in, int most)
    {
        const int n = in.byte() % (2 * most + 2);
        for (int s = 0; s < (n <= most ? 0 : n - most - 1); ++s)
            bytes += char(in.byte());
    }
    void addFrame(fuzz::Input &in)
    {
        Sent s;
        s.bytes = deviceFrame(in, filler);
        QByteArray sentBytes = s.bytes;
        // A header of another make that stands after the frame's first byte
        // makes it one no reader can tell from the bytes of two.
        s.touched = s.bytes.indexOf(s.bytes.first(8), 1) >= 0;
        if (in.byte() % 8 == 0) {
            sentBytes.insert(1 + in.byte() % (LinkInput::FrameLength - 1), char(in.byte()));
            s.touched = true;
        }
        s.begin = bytes.size();
        bytes += sentBytes;
        s.end = bytes.size();
        sent.push_back(s);
    }
    void arrive(qsizetype end, qint64 atUs, fuzz::Input &in)
    {
        Arrival a;
        const qsizetype from = arrivals.empty() ? 0 : arrivals.back().end;
        a.end = qMin(bytes.size(), qMax(end, from + 1));
        a.atUs = arrivals.empty() ? atUs : qMax(atUs, arrivals.back().atUs);
        const std::uint8_t owner = in.byte();
        a.heldUp = owner % 16 == 1;
        if (owner % 16 == 0 && !arrivals.empty())
            a.letGo = qMin<qsizetype>(1 + in.byte() % 60, a.end - from - 1);
        arrivals.push_back(a);
    }
};

// Plays the stream into a link, reading after every arrival, and checks
// the properties above.
void playAndCheck(const Stream &stream)
{
    const auto &arrivals = stream.arrivals;
    const auto arrivalOf = [&](qsizetype offset) {
        size_t a = 0;
        while (arrivals[a].end <= offset)
            ++a;
        return a;
    };
    // A frame is cut when bytes of it were let go, or its bytes are on both
    // sides of a gap.
    std::vector<bool> cut(stream.sent.size(), false);
    for (size_t a = 0; a < arrivals.size(); ++a) {
        if (arrivals[a].letGo == 0)
            continue;
        const qsizetype gapBegin = a == 0 ? 0 : arrivals[a - 1].end;
        for (size_t f = 0; f < stream.sent.size(); ++f)
            if (stream.sent[f].begin < gapBegin + arrivals[a].letGo && stream.sent[f].end > gapBegin)
                cut[f] = true;
    }

    LinkInput link;
    qsizetype lastRead = -1;
    const QByteArray ours = QByteArray(FrameHeader).mid(1);
    // The link has read two frames of another make one after the other: it
    // expects their header.
    bool knows = false;
    qsizetype from = 0;
    for (size_t a = 0; a < arrivals.size(); ++a) {
        const Stream::Arrival &arrival = arrivals[a];
        if (arrival.letGo > 0) {
            link.breakStream();
            from += arrival.letGo;
        }
        for (qint64 d = link.deadlineUs(); !arrival.heldUp && d >= 0 && d <= arrival.atUs; d = link.deadlineUs()) {
            (void)link.giveUpStale(d);
            if (link.deadlineUs() == d)
                break;
        }
        (void)link.append(QByteArrayView(stream.bytes).sliced(from, arrival.end - from), arrival.atUs);
        from = arrival.end;
        ZELTO_FUZZ_CHECK(link.size() < 2 * LinkInput::FrameLength);

        // The first frame that must be read now: untouched, not cut, whole
        // in this arrival, all its bytes within its limit.
        qsizetype due = -1;
        for (size_t f = 0; f < stream.sent.size() && due < 0; ++f) {
            const Stream::Sent &s = stream.sent[f];
            if (!s.touched && !cut[f] && arrivalOf(s.end - 1) == a
                && arrival.atUs - arrivals[arrivalOf(s.begin)].atUs < link.limitUs())
                due = qsizetype(f);
        }
        QByteArray frame;
        const LinkInput::Read read = link.read(frame, arrival.atUs);
        if (read == LinkInput::Read::Ok)
            ZELTO_FUZZ_CHECK(frame.size() == LinkInput::FrameLength);
        const bool checked = read == LinkInput::Read::Ok && Retorno::fromPrefix(frame).synchronised();
        if (due >= 0 && (stream.filler == ours || knows))
            ZELTO_FUZZ_CHECK(checked); // a frame untouched and in time is read
        if (!checked)
            continue;
        if (stream.filler != ours && !knows) {
            // Learning another make's header: the frames read pass the check.
            qsizetype k = 0;
            while (k < qsizetype(stream.sent.size()) && stream.sent[size_t(k)].bytes != frame)
                ++k;
            knows = k < qsizetype(stream.sent.size()) && k == lastRead + 1 && lastRead >= 0;
            lastRead = k < qsizetype(stream.sent.size()) ? k : -1;
            continue;
        }
        qsizetype k = lastRead + 1;
        while (k < qsizetype(stream.sent.size()) && stream.sent[size_t(k)].bytes != frame)
            ++k;
        ZELTO_FUZZ_CHECK(k < qsizetype(stream.sent.size())); // a frame the device sent, in order
        if (due >= 0)
            ZELTO_FUZZ_CHECK(k <= due); // that frame, or one whole before it
        lastRead = k;
    }
}

// Bytes 2-8 of a device of another make: seven zero bytes, letters, digits
// or any seven bytes, the same in every frame.
QByteArray otherMake(fuzz::Input &in)
{
    switch (in.byte() % 4) {
    case 0:
        return QByteArray(7, '\0');
    case 1:
        return "ABCDEFG";
    case 2:
        return "1234567";
    default: {
        QByteArray filler(7, '\0');
        for (char &c : filler)
            c = char(in.byte());
        return filler;
    }
    }
}

// A device's frames with up to three stray bytes before, between and after
// them, the stream cut into arrivals anywhere and at any pace.
void anyCuts(fuzz::Input &in, Stream stream)
{
    const int frames = 1 + in.byte() % 16;
    for (int f = 0; f < frames; ++f) {
        stream.addStrays(in, 3);
        stream.addFrame(in);
    }
    stream.addStrays(in, 3);
    qint64 now = 0;
    while (stream.arrivals.empty() || stream.arrivals.back().end < stream.bytes.size()) {
        const qsizetype from = stream.arrivals.empty() ? 0 : stream.arrivals.back().end;
        const std::uint8_t pace = in.byte();
        now += (pace % 4 == 0 ? qint64(in.byte()) : qint64(pace % 60)) * Ms;
        stream.arrive(from + 1 + in.byte() % 40, now, in);
    }
    playAndCheck(stream);
}

// A polled device: each frame at its own time, framed alike by stray bytes
// (a converter's, or none), in up to four pieces, any of them late.
void polled(fuzz::Input &in, Stream stream)
{
    const QByteArray before = in.byte() % 2 == 0 ? QByteArray() : QByteArray(1, char(in.byte()));
    const QByteArray after = in.byte() % 2 == 0 ? QByteArray() : QByteArray(1, char(in.byte()));
    const int frames = 1 + in.byte() % 12;
    qint64 sentAt = 0;
    for (int f = 0; f < frames; ++f) {
        const qsizetype begin = stream.bytes.size();
        stream.bytes += before;
        stream.addFrame(in);
        stream.bytes += after;
        stream.addStrays(in, 2);
        const qsizetype length = stream.bytes.size() - begin;
        const int pieces = 1 + in.byte() % 4;
        qint64 at = sentAt;
        for (int p = 0; p < pieces; ++p) {
            const qsizetype end = p == pieces - 1 ? stream.bytes.size() : begin + 1 + in.byte() % length;
            stream.arrive(end, at, in);
            const std::uint8_t delay = in.byte();
            at += (delay % 8 == 0 ? 200 + qint64(in.byte()) : qint64(delay % 100)) * Ms;
            if (stream.arrivals.back().end == stream.bytes.size())
                break;
        }
        sentAt += (50 + qint64(in.byte()) * 2) * Ms;
    }
    if (!stream.arrivals.empty() && stream.arrivals.back().end < stream.bytes.size())
        stream.arrive(stream.bytes.size(), stream.arrivals.back().atUs, in);
    playAndCheck(stream);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    fuzz::Input in(data, size);
    const std::uint8_t mode = in.byte() % 5;
    Stream stream;
    if (mode >= 3)
        stream.filler = otherMake(in);
    switch (mode) {
    case 0:
        anyBytes(in);
        break;
    case 1:
    case 3:
        anyCuts(in, stream);
        break;
    default:
        polled(in, stream);
        break;
    }
    return 0;
}

// The link's input buffer (LinkInput) as any device or network may feed it:
// bytes of any value cut into arrivals of any size at any pace, with reads,
// looks at the clock and breaks in the stream between them. Whatever comes,
// the buffer stays bounded and a frame handed out is 25 bytes.
//
// Fed the frames of a device, ours or of another make (other bytes 2-8, the
// same in every frame, sharing bytes with ours or not, with letters in its
// model code and ID or digits; or bytes 2-8 that change from frame to frame,
// with one model code and ID in every frame), whatever their channel bytes
// ('<' and '>' among them, or neither; the same in every frame, or not),
// with stray bytes of any value around and inside them (up to 32 bytes of a
// converter before each, or an echo of the poll), bytes that look like
// frames before some of them (decoys: 25 stray bytes that pass the check,
// two frames of one other header, one of a header its own last frame holds,
// one of ours; no frame's worth that passes the check begins in the stray
// bytes before a decoy and ends inside it), cut anywhere, some pieces late,
// bytes let go between arrivals, the owner now and then held up past a
// deadline, and read after every arrival:
//  - every frame read that passes the check is one the device sent, or a
//    decoy no reader can tell from one (of our header or of the device's,
//    or of a header two decoys in step may have taught, or the other cut of
//    two such: two frames' worth in step that begin at their bytes 2-12),
//    in the order sent: none is made of the bytes of two, nor of bytes on
//    both sides of a gap (but for one of a header so taught, or of the
//    model code and ID of such a frame or of a decoy come: such a frame is
//    one of that make to any reader);
//    a lone decoy before a frame is never read. For our devices always; for
//    another make while the link knows its make, or while the stream can be
//    cut into frames one way only;
//  - every frame no stray byte landed in, whose bytes all came within its
//    limit and none was let go, is read, whatever came before it (a late
//    tail costs its own frame only; the link is never out of step longer
//    than a frame), unless a frame before it became whole in the same
//    arrival (whole frames behind an unread one are discarded): for our
//    devices always; for another make while the link knows its make, and
//    from its second frame on when the stream begins with two such frames
//    in step;
//  - no bytes lock a device out: of four frames of another make in a row
//    that come so, in step, the last is read, the stream cut into frames
//    one way only around them (nor into frames of a make the link may have
//    learnt from decoys or another cut, the first whole, or hit where no
//    candidate came before it or once a make whose bytes 2-8 change may be
//    known, the rest each hit by a stray byte), or any way when their bytes
//    2-13 hold no '<' nor '>' (a device of another make is locked out no
//    longer than four clean frames, wherever the stream begins, also inside
//    a frame).
// A frame whose header stands after its first byte, or which holds the
// start of a frame of ours after its first byte ('<' and our header as far
// as the bytes go, or with one stray byte inside), is no frame the link
// promises to read.

#include "core/frames.h"
#include "fuzzcheck.h"
#include "platform/linkinput.h"

#include <QList>

#include <algorithm>
#include <iterator>

#include <vector>

using namespace zelto;

namespace {

constexpr qint64 Ms = 1000;
// What a converter may put before each frame of a device, and the poll
// frame it may echo there: a device's frame behind them still follows the
// one before in step.
constexpr qsizetype ConverterBytes = 32;
constexpr qsizetype EchoBytes = 26;
constexpr qsizetype InStep = ConverterBytes;
static_assert(EchoBytes < InStep, "an echo of the poll with a byte before it is a converter's bytes");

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

// How a device's frames are made: channel bytes (13-18) of any value with
// '<' and '>' often, or never '<' nor '>' (plain); model code and ID digits,
// or letters; bytes 2-8 the same in every frame, or changing.
struct Make {
    QByteArray filler = QByteArray(FrameHeader).mid(1); // bytes 2-8 of every frame
    bool plainChannels = false;
    bool letters = false;
    bool steady = false;         // every frame with the first one's channel bytes
    mutable QByteArray channels; // the first frame's, when steady
    // Bytes 2-8 change from frame to frame: any seven bytes in each, or a
    // count in byte 8; the model code and ID are `modelo` and `id` in every
    // frame.
    enum { Same, AnyBytes, Counting } changes = Same;
    QByteArray modelo;
    QByteArray id;
    mutable int count = 0;
};

QByteArray letters(fuzz::Input &in, int n)
{
    QByteArray text(n, 'A');
    for (char &c : text)
        c = char('A' + in.byte() % 26);
    return text;
}

// A device's frame: bytes 2-8 its make's, channel bytes as its make has
// them, the expansion flags, and a model code and an ID as its make has them.
QByteArray deviceFrame(fuzz::Input &in, const Make &make)
{
    StatusFields fields;
    fields.filler = make.filler;
    fields.expFlags = in.byte() & 0x30;
    fields.id = QByteArray::number(in.raw<quint16>() % 100000);
    if (make.letters) {
        fields.modelo = in.byte() % 2 == 0 ? "044" : letters(in, 3);
        fields.id = letters(in, 5);
    }
    if (make.changes != Make::Same) {
        fields.modelo = make.modelo;
        fields.id = make.id;
        if (make.changes == Make::Counting) {
            fields.filler = make.filler;
            fields.filler[6] = char(make.count++);
        } else {
            fields.filler = QByteArray(7, '\0');
            for (char &c : fields.filler)
                c = char(in.byte());
        }
    }
    QByteArray frame = statusFrame(fields);
    for (int pos = RetornoPos::Entrada; pos < RetornoPos::ExpFlags; ++pos) {
        const std::uint8_t v = in.byte();
        char c = v % 4 == 0 ? '<' : v % 4 == 1 ? '>' : char(v);
        if (make.plainChannels && (c == '<' || c == '>'))
            c = '0';
        frame[pos - 1] = c;
    }
    constexpr int First = RetornoPos::Entrada - 1;
    constexpr int Width = RetornoPos::ExpFlags - RetornoPos::Entrada;
    if (make.steady && make.channels.isEmpty())
        make.channels = frame.mid(First, Width);
    if (make.steady)
        frame.replace(First, Width, make.channels);
    return frame;
}

// A frame by `filler` whatever its other bytes: model code and ID digits,
// the rest any.
QByteArray frameOf(fuzz::Input &in, const QByteArray &filler)
{
    StatusFields fields;
    fields.filler = filler;
    fields.id = QByteArray::number(in.raw<quint16>() % 100000);
    QByteArray frame = statusFrame(fields);
    for (int pos = RetornoPos::Entrada; pos < RetornoPos::Id; ++pos)
        frame[pos - 1] = char(in.byte());
    return frame;
}

QByteArray anyFiller(fuzz::Input &in)
{
    QByteArray filler(7, '\0');
    for (char &c : filler)
        c = char(in.byte());
    return filler;
}

// A frame's worth the link's check passes: '<' first and '>' 25th.
bool passesCheck(const QByteArray &worth)
{
    return worth.size() == LinkInput::FrameLength && worth.front() == '<' && worth.back() == '>';
}

// After its first byte, `bytes` hold a '<' followed by our header as far as
// the bytes go, or by our header with one stray byte inside it (at least
// half of it there).
bool holdsStartOfOurs(const QByteArray &bytes)
{
    const QByteArray ours(FrameHeader);
    for (qsizetype at = 1; at < bytes.size(); ++at) {
        if (bytes[at] != '<')
            continue;
        const QByteArray rest = bytes.mid(at);
        if (ours.startsWith(rest.left(ours.size())))
            return true;
        for (qsizetype stray = 1; stray < ours.size() && stray + 1 < rest.size(); ++stray) {
            QByteArray without = rest;
            without.remove(stray, 1);
            without.truncate(ours.size());
            if (without.size() >= ours.size() / 2 && ours.startsWith(without))
                return true;
        }
    }
    return false;
}

// What came on the link and how: the device's frames, and bytes that look
// like frames but are not the device's (decoys).
struct Stream {
    // One frame's worth of the stream: a frame the device sent, or a decoy.
    struct Unit {
        QByteArray bytes;
        qsizetype begin = 0; // in `bytes` of the stream
        qsizetype end = 0;
        bool decoy = false;
        bool touched = false;  // a stray byte landed inside it, or it holds a header after its first byte
        bool readable = false; // a decoy the link may read: it cannot be told from a device's frame
    };
    struct Arrival {
        qsizetype end = 0;   // in the stream; it begins where the one before ended
        qint64 atUs = 0;     // never before the one before
        qsizetype letGo = 0; // bytes of the stream let go before it
        bool heldUp = false; // the owner's timer did not run before it
    };
    Make make;
    bool decoys = false; // decoys come now and then before a frame
    QByteArray bytes;
    std::vector<Unit> units;
    std::vector<Arrival> arrivals;

    QByteArray header() const { return "<" + make.filler; }
    bool ours() const { return make.changes == Make::Same && make.filler == QByteArray(FrameHeader).mid(1); }
    // The link knows the device's make: its header, or, for bytes 2-8 that
    // change, its model code and ID.
    bool knownBy(const LinkInput &link) const
    {
        if (ours())
            return true;
        if (make.changes == Make::Same)
            return link.learntHeader() == QByteArrayView(header());
        return link.learntModelAndId() == QByteArrayView(make.modelo + make.id);
    }

    void addStrays(fuzz::Input &in, int most)
    {
        const int n = in.byte() % (2 * most + 2);
        for (int s = 0; s < (n <= most ? 0 : n - most - 1); ++s)
            bytes += char(in.byte());
    }
    void addUnit(Unit u, QByteArray sentBytes)
    {
        u.begin = bytes.size();
        bytes += sentBytes;
        u.end = bytes.size();
        units.push_back(u);
    }
    void addDecoy(const QByteArray &frame, bool readable)
    {
        // The stray bytes before a decoy (a converter's) make no frame's
        // worth that passes the check with the decoy's bytes: such bytes
        // would be a decoy that is no unit of the stream. Of a header a
        // decoy before taught, or may teach with it in step, no reader can
        // tell it from a device's frame behind a converter, and the link
        // reads it (two frames of one header in step), while the property
        // knows no such frame. A '<' there is made a '?', as the converter's
        // own bytes are.
        const qsizetype strays = units.empty() ? 0 : units.back().end;
        for (qsizetype at = qMax(strays, bytes.size() - LinkInput::FrameLength + 1); at < bytes.size(); ++at)
            if (bytes[at] == '<' && frame[at + LinkInput::FrameLength - 1 - bytes.size()] == '>')
                bytes[at] = '?';
        Unit u;
        u.bytes = frame;
        u.decoy = true;
        const QByteArrayView header = QByteArrayView(frame).first(8);
        u.readable = readable || header == QByteArrayView(FrameHeader)
                     || (make.changes == Make::Same && header == QByteArrayView(this->header()));
        // One of a header, or of a model code and ID, that the link may have
        // learnt from it and a frame before it (a device sends its frames
        // so; a make whose bytes 2-8 change may send any header).
        const auto modelAndId = [](const QByteArray &f) { return f.mid(8, 3) + f.mid(19, 5); };
        for (const Unit &before : units)
            u.readable = u.readable || before.bytes.startsWith(header) || modelAndId(before.bytes) == modelAndId(frame);
        // So is one that a frame's worth passing the check in the bytes just
        // before it (the tail of a device's frame and a converter's bytes)
        // puts in step with its header or its model code and ID.
        for (qsizetype at = qMax<qsizetype>(0, bytes.size() - LinkInput::FrameLength - LinkInput::StepWindow);
             at + LinkInput::FrameLength <= bytes.size(); ++at) {
            const QByteArray worth = bytes.mid(at, LinkInput::FrameLength);
            if (passesCheck(worth) && (worth.startsWith(header) || modelAndId(worth) == modelAndId(frame)))
                u.readable = true;
        }
        addUnit(u, frame);
    }
    // What a converter puts before a frame. A '<' among the stray bytes
    // just before them that begins a frame of ours with them (a
    // converter's bytes may begin as one after its '<') is made a '?': with
    // a '>' 25th, to any reader that is a frame of ours.
    void addConverterBytes(const QByteArray &converter)
    {
        const qsizetype from = bytes.size();
        bytes += converter;
        const qsizetype strays = units.empty() ? 0 : units.back().end;
        for (qsizetype at = qMax(strays, from - LinkInput::HeaderLength); at < from; ++at)
            if (bytes[at] == '<' && holdsStartOfOurs("?" + bytes.mid(at, LinkInput::HeaderLength + 1)))
                bytes[at] = '?';
    }
    // Now and then, bytes a device of another make or a line may put before
    // a frame: 25 stray bytes that pass the check, two frames of one other
    // header (or of one the device's last frame holds after its first byte,
    // as its next frames may too), one of ours, one of another header.
    void maybeAddDecoys(fuzz::Input &in)
    {
        if (!decoys || in.byte() % 4 != 0)
            return;
        switch (in.byte() % 5) {
        case 0:
            addDecoy(frameOf(in, QByteArray(7, char('0' + in.byte() % 10))), false);
            break;
        case 1: {
            const QByteArray filler = anyFiller(in);
            addDecoy(frameOf(in, filler), false);
            addDecoy(frameOf(in, filler), true);
            break;
        }
        case 2:
            addDecoy(frameOf(in, QByteArray(FrameHeader).mid(1)), true);
            break;
        case 3: {
            const Unit *last = nullptr;
            for (const Unit &u : units)
                if (!u.decoy)
                    last = &u;
            const qsizetype at = last == nullptr ? -1 : last->bytes.indexOf('<', 1 + in.byte() % 17);
            if (at < 0 || at > LinkInput::FrameLength - LinkInput::HeaderLength)
                break;
            const QByteArray filler = last->bytes.mid(at + 1, LinkInput::HeaderLength - 1);
            addDecoy(frameOf(in, filler), false);
            addDecoy(frameOf(in, filler), true);
            break;
        }
        default:
            addDecoy(frameOf(in, anyFiller(in)), false);
            break;
        }
    }
    void addFrame(fuzz::Input &in)
    {
        maybeAddDecoys(in);
        Unit u;
        u.bytes = deviceFrame(in, make);
        QByteArray sentBytes = u.bytes;
        // A header that stands after the frame's first byte makes it one no
        // reader can tell from the bytes of two; so does the start of a
        // frame of ours after its first byte.
        u.touched = u.bytes.indexOf(u.bytes.first(8), 1) >= 0 || holdsStartOfOurs(u.bytes);
        if (in.byte() % 8 == 0) {
            // (The place first, then the byte: an input means one stream
            // whatever order a compiler gives a call's arguments.)
            const qsizetype at = 1 + in.byte() % (LinkInput::FrameLength - 1);
            sentBytes.insert(at, char(in.byte()));
            u.touched = true;
        }
        addUnit(u, sentBytes);
    }
    // The stream begins `inside` bytes into its first unit (as a link hands
    // it on once a flood's oldest bytes were let go): that unit is gone.
    void beginInside(qsizetype inside)
    {
        if (inside == 0 || units.empty())
            return;
        const qsizetype cut = units.front().begin + inside;
        bytes.remove(0, cut);
        units.erase(units.begin());
        for (Unit &u : units) {
            u.begin -= cut;
            u.end -= cut;
        }
        std::vector<Arrival> kept;
        for (Arrival a : arrivals) {
            if (a.end <= cut)
                continue;
            a.end -= cut;
            a.letGo = kept.empty() ? 0 : a.letGo;
            kept.push_back(a);
        }
        arrivals = kept;
        // What is left of that unit may hold a frame's worth that passes the
        // check of our header or the device's (the unit held it after its
        // first byte): a frame of that make to any reader.
        const qsizetype head = units.empty() ? bytes.size() : units.front().begin;
        for (qsizetype at = 0; at + LinkInput::FrameLength <= head; ++at) {
            const QByteArray worth = bytes.mid(at, LinkInput::FrameLength);
            const bool ofAMakeRead = worth.startsWith(FrameHeader)
                                     || (make.changes == Make::Same && worth.startsWith(header()));
            if (!passesCheck(worth) || !ofAMakeRead)
                continue;
            Unit u;
            u.bytes = worth;
            u.begin = at;
            u.end = at + LinkInput::FrameLength;
            u.decoy = true;
            u.readable = true;
            units.insert(units.begin(), u);
            break;
        }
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
    const auto &units = stream.units;
    const qsizetype count = qsizetype(units.size());
    const auto arrivalOf = [&](qsizetype offset) {
        size_t a = 0;
        while (arrivals[a].end <= offset)
            ++a;
        return a;
    };
    // A unit is cut when bytes of it were let go, or its bytes are on both
    // sides of a gap.
    std::vector<bool> cut(units.size(), false);
    for (size_t a = 0; a < arrivals.size(); ++a) {
        if (arrivals[a].letGo == 0)
            continue;
        const qsizetype gapBegin = a == 0 ? 0 : arrivals[a - 1].end;
        for (size_t f = 0; f < units.size(); ++f)
            if (units[f].begin < gapBegin + arrivals[a].letGo && units[f].end > gapBegin)
                cut[f] = true;
    }
    // Where a '<' that begins no unit is followed, 24 bytes on, by a '>':
    // bytes that pass the check as well as the frames around them (a
    // device's channel bytes, stray bytes). secondCuts[p]: how many such
    // places come before p.
    const qsizetype length = stream.bytes.size();
    std::vector<qsizetype> secondCuts(size_t(length) + 1, 0);
    {
        std::vector<bool> begins(size_t(length), false);
        for (const Stream::Unit &u : units)
            begins[size_t(u.begin)] = true;
        for (qsizetype p = 0; p < length; ++p) {
            const bool second = !begins[size_t(p)] && stream.bytes[p] == '<' && p + LinkInput::FrameLength <= length
                                && stream.bytes[p + LinkInput::FrameLength - 1] == '>';
            secondCuts[size_t(p) + 1] = secondCuts[size_t(p)] + (second ? 1 : 0);
        }
    }
    const auto cutOneWay = [&](qsizetype begin, qsizetype end) {
        return secondCuts[size_t(end)] == secondCuts[size_t(qMax<qsizetype>(begin, 0))];
    };
    // A device frame that comes clean: untouched, not cut, all its bytes
    // within its limit of its first; in step: right behind a device frame
    // (at most a converter's bytes and an echo of the poll between).
    LinkInput link;
    std::vector<bool> clean(units.size(), false);
    std::vector<bool> inStep(units.size(), false);
    std::vector<size_t> wholeIn(units.size(), 0); // the arrival its last byte came in
    for (qsizetype f = 0; f < count; ++f) {
        const Stream::Unit &u = units[size_t(f)];
        wholeIn[size_t(f)] = arrivalOf(u.end - 1);
        clean[size_t(f)] = !u.decoy && !u.touched && !cut[size_t(f)]
                           && arrivals[wholeIn[size_t(f)]].atUs - arrivals[arrivalOf(u.begin)].atUs < link.limitUs();
        inStep[size_t(f)] = f > 0 && !units[size_t(f - 1)].decoy && u.begin - units[size_t(f - 1)].end <= InStep;
    }
    // Nor is a frame in step with the one before when bytes were let go
    // after that one.
    for (size_t a = 1; a < arrivals.size(); ++a) {
        const qsizetype gapBegin = arrivals[a - 1].end;
        for (qsizetype f = 1; arrivals[a].letGo > 0 && f < count; ++f)
            if (gapBegin >= units[size_t(f - 1)].end && gapBegin <= units[size_t(f)].begin)
                inStep[size_t(f)] = false;
    }
    // The makes the link may have learnt: of the decoys, and of the frames'
    // worth that pass the check where no device frame begins (another cut
    // of the stream), but for the device's own header.
    struct Taught {
        QByteArray bytes;
        qsizetype begin = 0;
    };
    std::vector<const Stream::Unit *> unitAt(size_t(length), nullptr);
    for (const Stream::Unit &u : units)
        unitAt[size_t(u.begin)] = &u;
    std::vector<Taught> mayTeach;
    for (qsizetype p = 0; p + LinkInput::FrameLength <= length; ++p) {
        if (stream.bytes[p] != '<' || stream.bytes[p + LinkInput::FrameLength - 1] != '>'
            || (unitAt[size_t(p)] != nullptr && !unitAt[size_t(p)]->decoy))
            continue;
        const QByteArray worth = stream.bytes.mid(p, LinkInput::FrameLength);
        if (stream.make.changes != Make::Same || !worth.startsWith(stream.header()))
            mayTeach.push_back({worth, p});
    }
    // Where a '<' that begins no unit is followed, 24 or 25 bytes on, by a
    // '>', and those 25 bytes, or 26 less one after the first, are a frame of
    // the header, or of the model code and ID, of one of those before it: a
    // frame of a make the link may have learnt, whole or hit by a stray
    // byte. A chain of them: a whole one (read as that make's, wherever it
    // begins), or one hit that begins inside no device frame that came
    // clean (no candidate came before it) or after two frames of one model
    // code and ID under other headers; and each that begins within two
    // frames' worth of one in the chain (a device frame begins inside the
    // one, and the next inside that frame). taughtChain[p]: how many frames
    // of chains begin before p.
    std::vector<qsizetype> taughtChain(size_t(length) + 1, 0);
    {
        const auto sameModelAndId = [](QByteArrayView a, QByteArrayView b) {
            return a.sliced(8, 3) == b.sliced(8, 3) && a.sliced(19, 5) == b.sliced(19, 5);
        };
        const auto ofATaughtMake = [&](qsizetype p, const QByteArray &frame) {
            return std::any_of(mayTeach.begin(), mayTeach.end(), [&](const Taught &t) {
                return t.begin < p
                       && (QByteArrayView(frame).first(LinkInput::HeaderLength)
                               == QByteArrayView(t.bytes).first(LinkInput::HeaderLength)
                           || sameModelAndId(frame, t.bytes));
            });
        };
        enum class Found { None, Whole, Hit };
        const auto frameOfATaughtMake = [&](qsizetype p) {
            constexpr qsizetype Hit = LinkInput::FrameLength + 1;
            if (mayTeach.empty() || stream.bytes[p] != '<' || unitAt[size_t(p)] != nullptr)
                return Found::None;
            const QByteArray whole = stream.bytes.mid(p, LinkInput::FrameLength);
            if (passesCheck(whole) && ofATaughtMake(p, whole))
                return Found::Whole;
            if (p + Hit > length || stream.bytes[p + Hit - 1] != '>')
                return Found::None;
            QByteArray frame = whole;
            for (qsizetype stray = LinkInput::FrameLength - 1; stray >= 1; --stray) {
                // (The bytes less the one at `stray`.)
                frame[stray] = stream.bytes[p + stray + 1];
                if (ofATaughtMake(p, frame))
                    return Found::Hit;
            }
            return Found::None;
        };
        // Where two frames of one model code and ID under other headers
        // have come: from there the link may know a make whose bytes 2-8
        // change, of which no frame holds the start to a reader.
        qsizetype mayChangeFrom = length + LinkInput::FrameLength + 1;
        for (const Stream::Unit &a : units)
            for (const Stream::Unit &b : units)
                if (a.end <= b.begin && sameModelAndId(a.bytes, b.bytes)
                    && a.bytes.first(LinkInput::HeaderLength) != b.bytes.first(LinkInput::HeaderLength))
                    mayChangeFrom = qMin(mayChangeFrom, b.end);
        qsizetype lastInChain = -1;
        for (qsizetype p = 0; p < length; ++p) {
            bool inChain = false;
            if (const Found found = frameOfATaughtMake(p); found != Found::None) {
                const bool insideClean = std::any_of(units.begin(), units.end(), [&](const Stream::Unit &u) {
                    return !u.decoy && u.begin < p && p < u.end && clean[size_t(&u - units.data())];
                });
                inChain = found == Found::Whole || !insideClean || p + LinkInput::FrameLength + 1 >= mayChangeFrom
                          || (lastInChain >= 0 && p - lastInChain <= 2 * LinkInput::FrameLength);
                lastInChain = inChain ? p : lastInChain;
            }
            taughtChain[size_t(p) + 1] = taughtChain[size_t(p)] + (inChain ? 1 : 0);
        }
    }
    // Frames of another make come clean and in step this many in a row, the
    // stream cut into frames one way only from a frame before them, before
    // the link must read the last; and from the second when the stream
    // begins with them (unless the first holds our header: it is read as
    // ours and teaches nothing).
    // However the stream can be cut around four such frames, when their
    // bytes 2-13 hold neither '<' nor '>' (a device puts those among the
    // bytes of its state only; a make that does otherwise cannot be told
    // from the other cut of its own stream). Nor, of such a make, when a
    // chain of frames of a make the link may have learnt (taughtChain)
    // reaches among them: from its first frame on, the bytes are byte for
    // byte the frames of that make, the rest each hit by a stray byte, whose
    // other cut the device's frames are, and no reader reads the other cut
    // of frames hit one after another (it holds the start of the next).
    constexpr qsizetype Run = 4;
    const auto plainUpToItsState = [&](qsizetype r) {
        const QByteArray head = units[size_t(r)].bytes.mid(1, RetornoPos::Entrada - 1);
        return !head.contains('<') && !head.contains('>');
    };
    const auto endsARun = [&](qsizetype f) {
        const qsizetype run = f == 1 && !units[0].decoy && !units[0].bytes.startsWith(FrameHeader) ? 2 : Run;
        if (f + 1 < run)
            return false;
        bool anyCut = run == Run;
        for (qsizetype r = f + 1 - run; r <= f && anyCut; ++r)
            anyCut = plainUpToItsState(r);
        const qsizetype around = qMax<qsizetype>(units[size_t(f + 1 - run)].begin - LinkInput::FrameLength, 0);
        if (!anyCut
            && (!cutOneWay(around, units[size_t(f)].end)
                || taughtChain[size_t(units[size_t(f)].end)] != taughtChain[size_t(around)]))
            return false;
        // (A frame of another make holding our header is read as ours.)
        for (qsizetype r = f + 1 - run; r <= f; ++r)
            if (!clean[size_t(r)] || (r > f + 1 - run && !inStep[size_t(r)])
                || (!stream.ours() && units[size_t(r)].bytes.startsWith(FrameHeader)))
                return false;
        return true;
    };

    qsizetype lastRead = -1;
    // Frames read of the header two decoys in step taught: they teach the
    // link that make's model code and ID.
    std::vector<QByteArray> teachers;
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
        const bool knewBefore = stream.knownBy(link);
        (void)link.append(QByteArrayView(stream.bytes).sliced(from, arrival.end - from), arrival.atUs);
        from = arrival.end;
        ZELTO_FUZZ_CHECK(link.size() < 2 * LinkInput::FrameLength);
        const bool knows = knewBefore && stream.knownBy(link);

        // The first frame that must be read now: whole in this arrival and
        // clean, when the link expects its header; or the last of a run of
        // clean frames.
        qsizetype due = -1;
        for (qsizetype f = 0; f < count && due < 0; ++f) {
            if (clean[size_t(f)] && wholeIn[size_t(f)] == a && (knows || endsARun(f)))
                due = f;
        }
        QByteArray frame;
        const LinkInput::Read read = link.read(frame, arrival.atUs);
        if (read == LinkInput::Read::Ok)
            ZELTO_FUZZ_CHECK(frame.size() == LinkInput::FrameLength);
        const bool checked = read == LinkInput::Read::Ok && Retorno::fromPrefix(frame).synchronised();
        if (due >= 0)
            ZELTO_FUZZ_CHECK(checked); // a frame clean and in time is read
        if (!checked)
            continue;
        // Every frame read is one the device sent, or a decoy no reader can
        // tell from one, in the order sent: for our devices always, for
        // another make while the link expects its header or the stream has
        // been cut into frames one way only so far.
        const bool strict = knows || stream.knownBy(link) || cutOneWay(0, arrival.end);
        // Of a make whose bytes 2-8 change, a frame is its bytes 9-25 (what
        // the system reads of it): a '<' among bytes 2-8 and a stray byte
        // after it make the same.
        const auto sameFrame = [&](const QByteArray &sent) {
            return stream.make.changes == Make::Same ? sent == frame : sent.mid(8) == frame.mid(8);
        };
        // (Only a unit whose first frame's worth has come can be the frame
        // read: of a make whose bytes 2-8 change, a later one may hold the
        // same bytes 9-25.)
        qsizetype k = lastRead + 1;
        while (k < count
               && (!sameFrame(units[size_t(k)].bytes) || (units[size_t(k)].decoy && !units[size_t(k)].readable)))
            ++k;
        if (k < count && units[size_t(k)].begin + LinkInput::FrameLength > arrival.end)
            k = count;
        // Once two decoys in step may have taught the link their header
        // (both come), a frame of that header made of other bytes (a frame of
        // the device a stray byte cut short, and a converter's bytes after it)
        // is one no reader can tell from a frame of that make; and so is one
        // with the model code and ID of such a frame or of a decoy come (a
        // make whose bytes 2-8 change is known by those).
        const auto modelAndId = [](const QByteArray &f) { return f.mid(8, 3) + f.mid(19, 5); };
        const auto come = [&](qsizetype u) { return units[size_t(u)].begin + LinkInput::FrameLength <= arrival.end; };
        // Two frames' worth of `header` in step, both come, each beginning at
        // byte 2-12 of a decoy (a '<' there, a '>' 24 bytes on): to any
        // reader, frames of a make that puts neither before its state, of
        // which the decoys are the other cut.
        const auto otherCutOfDecoys = [&](QByteArrayView header) {
            std::vector<qsizetype> starts;
            for (qsizetype d = 0; d < count && come(d); ++d) {
                const Stream::Unit &u = units[size_t(d)];
                for (qsizetype at = u.begin + 1; u.decoy && at < u.begin + RetornoPos::Entrada - 1; ++at)
                    if (at + LinkInput::FrameLength <= arrival.end
                        && QByteArrayView(stream.bytes).sliced(at).startsWith(header)
                        && stream.bytes[at + LinkInput::FrameLength - 1] == '>')
                        starts.push_back(at);
            }
            for (size_t later = 1; later < starts.size(); ++later)
                for (size_t earlier = 0; earlier < later; ++earlier) {
                    const qsizetype apart = starts[later] - starts[earlier] - LinkInput::FrameLength;
                    if (apart >= 0 && apart <= InStep)
                        return true;
                }
            return false;
        };
        const auto ofTaughtMake = [&] {
            const QByteArrayView header = QByteArrayView(frame).first(LinkInput::HeaderLength);
            if (header == QByteArrayView(FrameHeader))
                return false;
            for (qsizetype d = 1; d < count && come(d); ++d) {
                if (units[size_t(d)].decoy && units[size_t(d - 1)].decoy && units[size_t(d)].bytes.startsWith(header)
                    && units[size_t(d - 1)].bytes.startsWith(header))
                    return true;
                if (units[size_t(d)].decoy && modelAndId(units[size_t(d)].bytes) == modelAndId(frame))
                    return true;
            }
            if (otherCutOfDecoys(header))
                return true;
            return std::any_of(teachers.begin(), teachers.end(),
                               [&](const QByteArray &t) { return modelAndId(t) == modelAndId(frame); });
        };
        // A frame's worth that passes the check from the device's header as
        // one of its frames holds it after its first byte (that frame then
        // no frame to any reader): a frame of that make to any reader, as
        // where the stream begins inside such a frame.
        const auto fromAHeaderInside = [&] {
            const QByteArrayView header = QByteArrayView(frame).first(LinkInput::HeaderLength);
            for (qsizetype u = 0; u < count && come(u); ++u) {
                const Stream::Unit &unit = units[size_t(u)];
                if (unit.decoy || !unit.bytes.startsWith(header))
                    continue;
                for (qsizetype at = unit.begin + 1; at < unit.end && at + LinkInput::FrameLength <= arrival.end; ++at)
                    if (QByteArrayView(stream.bytes).sliced(at, LinkInput::FrameLength) == QByteArrayView(frame))
                        return true;
            }
            return false;
        };
        const bool taught = k == count && (ofTaughtMake() || fromAHeaderInside());
        if (strict)
            ZELTO_FUZZ_CHECK(k < count || taught); // a frame the device sent, in order
        if (taught)
            teachers.push_back(frame);
        if (k == count)
            continue;
        if (due >= 0)
            ZELTO_FUZZ_CHECK(k <= due); // that frame, or one whole before it
        lastRead = k;
    }
}

// Bytes 2-8 of a device of another make: seven zero bytes, letters, digits,
// ours but for a byte or sharing some with ours, or any seven bytes, the
// same in every frame; or bytes that change, with one model code and ID.
// `kinds` 0 or 3: the first four; 1: sharing bytes with ours; 2: changing.
void otherMake(fuzz::Input &in, Make &make, int kinds)
{
    static const QByteArray alike[] = {"MTZELT2", "MTZELTA", "MTZE123", "XXZELTO", "ABCELTO", "9TZEL99", "ZELTO00"};
    const std::uint8_t v = in.byte();
    if (kinds == 1 && v % 2 == 0) {
        make.filler = alike[(v / 2) % std::size(alike)];
    } else if (kinds == 1) {
        make.filler = QByteArray(FrameHeader).mid(1);
        char &c = make.filler[(v / 2) % 7];
        const char other = char(in.byte());
        c = other == c ? char(c + 1) : other;
    } else if (kinds == 2) {
        make.changes = v % 2 == 0 ? Make::AnyBytes : Make::Counting;
        make.filler = "MTZELTO";
        make.modelo = make.letters ? letters(in, 3) : QByteArray("044");
        make.id = make.letters ? letters(in, 5) : QByteArray::number(in.raw<quint16>() % 100000).rightJustified(5, '0');
    } else if (v % 4 == 0) {
        make.filler = QByteArray(7, '\0');
    } else if (v % 4 == 1) {
        make.filler = "ABCDEFG";
    } else if (v % 4 == 2) {
        make.filler = "1234567";
    } else {
        make.filler = QByteArray(7, '\0');
        for (char &c : make.filler)
            c = char(in.byte());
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
    stream.beginInside(in.byte() % LinkInput::FrameLength);
    playAndCheck(stream);
}

// What a converter puts before every frame: nothing or a byte; with `more`,
// up to 32 bytes, or an echo of the poll (with a byte before it, or not).
QByteArray converterBytes(fuzz::Input &in, bool more)
{
    QByteArray bytes;
    if (!more)
        return in.byte() % 2 == 0 ? QByteArray() : QByteArray(1, char(in.byte()));
    switch (in.byte() % 5) {
    case 0:
        break;
    case 1:
        bytes = QByteArray(1, char(in.byte()));
        break;
    case 2:
        bytes = QByteArray(1 + in.byte() % ConverterBytes, '\0');
        for (char &c : bytes)
            c = char(in.byte());
        // Any bytes but a frame's worth that passes the check (a decoy) or
        // the start of a frame of ours.
        for (qsizetype i = 0; i < bytes.size(); ++i)
            if (bytes[i] == '<'
                && ((i + LinkInput::FrameLength <= bytes.size() && bytes[i + LinkInput::FrameLength - 1] == '>')
                    || holdsStartOfOurs("?" + bytes.mid(i, LinkInput::HeaderLength + 1))))
                bytes[i] = '?';
        break;
    default: {
        CommandFields poll;
        poll.modeloTx = "044";
        poll.funcao = "10";
        poll.tempoOn = "001";
        poll.numSerie = QByteArray::number(in.raw<quint16>() % 100000).rightJustified(5, '0');
        bytes = ComandoLeitura(poll);
        if (in.byte() % 2 == 0)
            bytes.prepend(char(in.byte()));
        break;
    }
    }
    return bytes;
}

// A polled device: each frame at its own time, framed alike by stray bytes
// (a converter's, or none), in up to four pieces, any of them late.
void polled(fuzz::Input &in, Stream stream, bool converters)
{
    const QByteArray before = converterBytes(in, converters);
    const QByteArray after = in.byte() % 2 == 0 ? QByteArray() : QByteArray(1, char(in.byte()));
    const int frames = 1 + in.byte() % 12;
    qint64 sentAt = 0;
    for (int f = 0; f < frames; ++f) {
        const qsizetype begin = stream.bytes.size();
        stream.addConverterBytes(before);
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
    const std::uint8_t first = in.byte();
    const std::uint8_t mode = first % 5;
    Stream stream;
    stream.decoys = (first / 5) % 2 == 1;
    stream.make.plainChannels = (first / 10) % 2 == 1;
    stream.make.letters = (first / 20) % 2 == 1;
    stream.make.steady = (first / 40) % 2 == 1;
    // 0: the makes and converters of before; 1: makes sharing bytes with
    // ours, 2: makes whose bytes 2-8 change, 3: the makes of before; with a
    // converter's many bytes or an echo of the poll.
    const int more = first / 80;
    if (mode >= 3)
        otherMake(in, stream.make, more);
    switch (mode) {
    case 0:
        anyBytes(in);
        break;
    case 1:
    case 3:
        anyCuts(in, stream);
        break;
    default:
        polled(in, stream, more > 0);
        break;
    }
    return 0;
}

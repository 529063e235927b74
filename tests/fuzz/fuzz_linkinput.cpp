// The link's input buffer (LinkInput) as any device or network may feed it:
// bytes of any value cut into arrivals of any size at any pace, with reads,
// looks at the clock and breaks in the stream between them. Whatever comes, the buffer stays
// bounded and a frame handed out is 25 bytes. Fed frames of a device whose
// channel bytes hold no '<' or '>', with stray bytes between them, every
// frame handed out that passes the check is one the device sent, in the
// order it sent them: none is made of the bytes of two. And every frame
// that no stray byte landed in, whose bytes all came within its limit, is
// read, however the stream is cut and timed (unless a frame before it
// became whole in the same arrival: whole frames behind an unread one are
// discarded).

#include "core/frames.h"
#include "fuzzcheck.h"
#include "platform/linkinput.h"

#include <QList>

#include <vector>

using namespace zelto;

namespace {

// One step of the owner: bytes come, the clock is looked at, or a read.
void step(LinkInput &link, fuzz::Input &in, const QByteArray &bytes, qint64 &now, QList<QByteArray> &read)
{
    now += qint64(in.byte()) * 2'000; // up to about half a second between steps
    switch (in.byte() % 5) {
    case 0:
        (void)link.giveUpStale(now);
        break;
    case 4:
        link.breakStream(); // bytes between were let go
        break;
    case 1: {
        QByteArray frame;
        if (link.read(frame, now) == LinkInput::Read::Ok) {
            ZELTO_FUZZ_CHECK(frame.size() == LinkInput::FrameLength);
            read << frame;
        }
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
    QList<QByteArray> read;
    while (!in.empty())
        step(link, in, in.bytes(), now, read);
}

// A device's frames, stray bytes between some of them, cut into arrivals
// that each come within the frame's limit.
void framesInStep(fuzz::Input &in)
{
    QList<QByteArray> sent;
    QByteArray stream;
    const int frames = 1 + in.byte() % 12;
    for (int f = 0; f < frames; ++f) {
        StatusFields fields;
        fields.entradas = in.raw<quint32>() & 0xFFFFFu;
        fields.saidas = in.raw<quint32>() & 0xFFFFFu;
        fields.expFlags = in.byte() & 0x30;
        QByteArray frame = statusFrame(fields);
        for (int i = 1; i < frame.size() - 1; ++i)
            if (frame[i] == '<' || frame[i] == '>')
                frame[i] = '0';
        sent << frame;
        const int stray = in.byte() % 4 == 0 ? 1 + in.byte() % 3 : 0;
        for (int s = 0; s < stray; ++s) {
            const char b = char(in.byte());
            stream += b == '<' ? 'x' : b;
        }
        stream += frame;
    }
    LinkInput link;
    qint64 now = 0;
    QList<QByteArray> read;
    for (qsizetype at = 0; at < stream.size();) {
        const qsizetype n = 1 + in.byte() % 30;
        const QByteArray bytes = stream.mid(at, n);
        at += bytes.size();
        now += qint64(in.byte() % 50) * 1'000; // within the 200 ms limit of a frame's bytes
        (void)link.append(bytes, now);
        QByteArray frame;
        if (in.byte() % 2 == 0 && link.read(frame, now) == LinkInput::Read::Ok)
            read << frame;
    }
    QByteArray frame;
    if (link.read(frame, now) == LinkInput::Read::Ok)
        read << frame;
    qsizetype next = 0;
    for (const QByteArray &r : read) {
        if (!(r.startsWith('<') && r.endsWith('>')))
            continue;
        while (next < sent.size() && sent[next] != r)
            ++next;
        ZELTO_FUZZ_CHECK(next < sent.size()); // a frame the device sent, in order
        ++next;
    }
}

// A device frame whose channel bytes hold no '<' or '>'.
QByteArray plainFrame(fuzz::Input &in)
{
    StatusFields fields;
    fields.entradas = in.raw<quint32>() & 0xFFFFFu;
    fields.saidas = in.raw<quint32>() & 0xFFFFFu;
    fields.expFlags = in.byte() & 0x30;
    fields.id = QByteArray::number(in.raw<quint16>());
    QByteArray frame = statusFrame(fields);
    for (int i = 1; i < frame.size() - 1; ++i)
        if (frame[i] == '<' || frame[i] == '>')
            frame[i] = '0';
    return frame;
}

// Frames with up to three stray bytes of any value before, between and
// after them, now and then a byte (neither '<' nor '>') inside one, cut
// into arrivals at chosen points and times, read after every arrival, the
// owner's timer run at every deadline.
void framesAroundStrays(fuzz::Input &in)
{
    struct Sent {
        QByteArray bytes;
        qsizetype begin = 0; // in the stream
        qsizetype end = 0;
        bool touched = false; // a stray byte landed inside it
    };
    std::vector<Sent> sent;
    QByteArray stream;
    const auto strays = [&] {
        const int n = in.byte() % 8;
        for (int s = 0; s < (n < 4 ? 0 : n - 4); ++s)
            stream += char(in.byte());
    };
    const int frames = 1 + in.byte() % 16;
    for (int f = 0; f < frames; ++f) {
        strays();
        Sent s;
        s.bytes = plainFrame(in);
        QByteArray bytes = s.bytes;
        if (in.byte() % 8 == 0) {
            char b = char(in.byte());
            if (b == '<' || b == '>')
                b = 'x';
            bytes.insert(1 + in.byte() % (LinkInput::FrameLength - 1), b);
            s.touched = true;
        }
        s.begin = stream.size();
        stream += bytes;
        s.end = stream.size();
        sent.push_back(s);
    }
    strays();

    // The arrivals: where each ends and when it comes.
    std::vector<qsizetype> arrivalEnd;
    std::vector<qint64> arrivalAt;
    qint64 now = 0;
    for (qsizetype at = 0; at < stream.size();) {
        at = qMin(stream.size(), at + 1 + in.byte() % 40);
        const std::uint8_t pace = in.byte();
        now += (pace % 4 == 0 ? qint64(in.byte()) : qint64(pace % 60)) * 1'000;
        arrivalEnd.push_back(at);
        arrivalAt.push_back(now);
    }
    const auto arrivalOf = [&](qsizetype offset) {
        size_t a = 0;
        while (arrivalEnd[a] <= offset)
            ++a;
        return a;
    };

    LinkInput link;
    qsizetype lastRead = -1;
    qsizetype from = 0;
    for (size_t a = 0; a < arrivalEnd.size(); ++a) {
        const qint64 at = arrivalAt[a];
        for (qint64 deadline = link.deadlineUs(); deadline >= 0 && deadline <= at; deadline = link.deadlineUs()) {
            (void)link.giveUpStale(deadline);
            if (link.deadlineUs() == deadline)
                break;
        }
        (void)link.append(QByteArrayView(stream).sliced(from, arrivalEnd[a] - from), at);
        from = arrivalEnd[a];
        ZELTO_FUZZ_CHECK(link.size() < 2 * LinkInput::FrameLength);

        // The first frame that must be read now: untouched, whole in this
        // arrival, all its bytes within its limit.
        qsizetype due = -1;
        for (size_t f = 0; f < sent.size() && due < 0; ++f) {
            const Sent &s = sent[f];
            if (!s.touched && arrivalOf(s.end - 1) == a
                && arrivalAt[a] - arrivalAt[arrivalOf(s.begin)] < link.limitUs())
                due = qsizetype(f);
        }
        QByteArray frame;
        const LinkInput::Read read = link.read(frame, at);
        const bool checked = read == LinkInput::Read::Ok && frame.startsWith('<') && frame.endsWith('>');
        if (due >= 0)
            ZELTO_FUZZ_CHECK(checked); // a frame untouched and in time is read
        if (!checked)
            continue;
        qsizetype k = lastRead + 1;
        while (k < qsizetype(sent.size()) && sent[size_t(k)].bytes != frame)
            ++k;
        ZELTO_FUZZ_CHECK(k < qsizetype(sent.size())); // a frame the device sent, in order
        if (due >= 0)
            ZELTO_FUZZ_CHECK(k <= due); // that frame, or one whole before it
        lastRead = k;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    fuzz::Input in(data, size);
    switch (in.byte() % 3) {
    case 0:
        anyBytes(in);
        break;
    case 1:
        framesInStep(in);
        break;
    default:
        framesAroundStrays(in);
        break;
    }
    return 0;
}

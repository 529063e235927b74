// The link's input buffer (LinkInput) as any device or network may feed it:
// bytes of any value cut into arrivals of any size at any pace, with reads
// and looks at the clock between them. Whatever comes, the buffer stays
// bounded and a frame handed out is 25 bytes. Fed frames of a device whose
// channel bytes hold no '<' or '>', with stray bytes between them, every
// frame handed out that passes the check is one the device sent, in the
// order it sent them: none is made of the bytes of two.

#include "core/frames.h"
#include "fuzzcheck.h"
#include "platform/linkinput.h"

#include <QList>

using namespace zelto;

namespace {

// One step of the owner: bytes come, the clock is looked at, or a read.
void step(LinkInput &link, fuzz::Input &in, const QByteArray &bytes, qint64 &now, QList<QByteArray> &read)
{
    now += qint64(in.byte()) * 2'000; // up to about half a second between steps
    switch (in.byte() % 4) {
    case 0:
        (void)link.giveUpStale(now);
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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    fuzz::Input in(data, size);
    if (in.byte() % 2 == 0)
        anyBytes(in);
    else
        framesInStep(in);
    return 0;
}

#include "platform/linkinput.h"

#include "core/frames.h"

#include <utility>

namespace zelto {

namespace {

constexpr char Start = '<';
constexpr char End = '>';
// Bytes 1-8 of every frame our devices send.
constexpr QByteArrayView OurHeader(FrameHeader, sizeof FrameHeader - 1);
static_assert(sizeof FrameHeader - 1 == LinkInput::HeaderLength, "a header is bytes 1-8 of a frame");

// A frame by `header`: it first, '>' last, and it nowhere after the first byte.
bool isFrameBy(QByteArrayView bytes, QByteArrayView header)
{
    return bytes.size() == LinkInput::FrameLength && bytes.startsWith(header) && bytes.back() == End
           && bytes.indexOf(header, 1) < 0;
}

// '<' first and '>' last: the check every frame read passes.
bool passesCheck(QByteArrayView bytes)
{
    return bytes.size() == LinkInput::FrameLength && bytes.front() == Start && bytes.back() == End;
}

// Bytes of a frame by `header` stand in `bytes` after their first byte: a
// '<' from which the bytes agree with `header` as far as they go (the header
// whole, or its beginning where the bytes end), or half of the header in a
// row (the header with a stray byte inside it).
bool holdsPartOf(QByteArrayView bytes, QByteArrayView header)
{
    for (qsizetype at = bytes.indexOf(Start, 1); at > 0; at = bytes.indexOf(Start, at + 1)) {
        const QByteArrayView rest = bytes.sliced(at);
        if (header.startsWith(rest.first(qMin(rest.size(), header.size()))))
            return true;
    }
    const qsizetype half = header.size() / 2;
    for (qsizetype from = 0; from + half <= header.size(); ++from)
        if (bytes.indexOf(header.sliced(from, half), 1) >= 0)
            return true;
    return false;
}

} // namespace

bool LinkInput::isExpectedFrame(QByteArrayView bytes) const
{
    if (isFrameBy(bytes, OurHeader))
        return true;
    return !m_header.isEmpty() && isFrameBy(bytes, m_header) && !holdsPartOf(bytes, OurHeader);
}

bool LinkInput::isUnknownFrame(QByteArrayView bytes) const
{
    if (!passesCheck(bytes))
        return false;
    const QByteArrayView header = bytes.first(HeaderLength);
    return header != OurHeader && header != QByteArrayView(m_header) && bytes.indexOf(header, 1) < 0
           && !holdsPartOf(bytes, OurHeader) && (m_header.isEmpty() || !holdsPartOf(bytes, m_header));
}

bool LinkInput::isAFrame(QByteArrayView bytes) const
{
    return isExpectedFrame(bytes) || isUnknownFrame(bytes);
}

bool LinkInput::beginsAsAFrame(QByteArrayView bytes)
{
    return bytes.size() < FrameLength && bytes.startsWith(Start);
}

LinkInput::Settled LinkInput::append(QByteArrayView bytes, qint64 nowUs)
{
    Settled settled;
    if (bytes.isEmpty())
        return settled;
    // Bytes that end a stale begun frame as a frame may have come in time,
    // while the owner was held up: they are taken.
    const qsizetype need = FrameLength - m_bytes.size();
    const bool endBegun = m_givenUpHead == 0 && !m_bytes.isEmpty() && bytes.size() >= need
                          && isAFrame(m_bytes + bytes.first(need).toByteArray());
    if (!endBegun)
        settled = giveUpStale(nowUs);
    m_bytes += bytes;
    m_times.resize(size_t(m_bytes.size()), nowUs);
    if (settle())
        settled.completed = true;
    return settled;
}

bool LinkInput::settle()
{
    bool completed = false;
    qsizetype i = 0;
    while (i < m_bytes.size()) {
        const qsizetype left = m_bytes.size() - i;
        if (m_givenUpHead > 0) {
            // A head given up: the bytes after it are its tail when the two
            // make a frame, followed by a '<' or by nothing yet.
            if (left < FrameLength)
                break;
            const bool tail = isAFrame(QByteArrayView(m_bytes).sliced(i, FrameLength))
                              && (left == FrameLength || m_bytes[i + FrameLength] == Start);
            const qsizetype settled = tail ? FrameLength : m_givenUpHead;
            m_givenUpHead = 0;
            skip(settled);
            i += settled;
            continue;
        }
        if (m_bytes[i] != Start) {
            qsizetype next = m_bytes.indexOf(Start, i);
            if (next < 0)
                next = m_bytes.size();
            drop(QByteArrayView(m_bytes).sliced(i, next - i));
            i = next;
            continue;
        }
        const QByteArrayView rest = QByteArrayView(m_bytes).sliced(i);
        if (beginsAsAFrame(rest))
            break; // a begun frame: it waits for the rest
        const QByteArrayView frame = rest.first(FrameLength);
        if (isExpectedFrame(frame)) {
            completed |= takeFrame(frame);
            i += FrameLength;
        } else if (isUnknownFrame(frame)) {
            completed |= holdOrLearn(frame);
            i += FrameLength;
        } else {
            // Its '<' begins no frame: the search goes on from the byte after
            // it (each later byte keeps its own time).
            drop(frame.first(1));
            ++i;
        }
    }
    consume(i);
    return completed;
}

bool LinkInput::holdOrLearn(QByteArrayView frame)
{
    const QByteArrayView header = frame.first(HeaderLength);
    if (!m_held.isEmpty() && m_held.startsWith(header)) {
        // Two frames of one header in step: the device's.
        m_held.clear();
        m_header = header.toByteArray();
        return takeFrame(frame);
    }
    dropHeld();
    m_held = frame.toByteArray();
    m_sinceHeld = 0;
    return false;
}

bool LinkInput::takeFrame(QByteArrayView frame)
{
    if (!m_header.isEmpty() && frame.startsWith(m_header))
        m_unmatched = 0;
    // A frame held is not followed by one of its header.
    dropHeld();
    if (!m_whole.isEmpty())
        return false; // behind an unread frame: discarded
    m_whole = frame.toByteArray();
    m_dropped.clear();
    return true;
}

void LinkInput::drop(QByteArrayView bytes)
{
    skip(bytes.size());
    keepAsGarbage(bytes);
}

void LinkInput::keepAsGarbage(QByteArrayView bytes)
{
    if (!m_whole.isEmpty() || m_dropped.size() >= FrameLength)
        return;
    m_dropped += bytes.first(qMin(bytes.size(), FrameLength - m_dropped.size()));
    // Garbage never passes the check: it would be read as a frame never sent.
    if (m_dropped.size() == FrameLength && m_dropped.front() == Start && m_dropped.back() == End)
        m_dropped.remove(0, 1);
}

void LinkInput::skip(qsizetype n)
{
    if (!m_held.isEmpty()) {
        m_sinceHeld += n;
        if (m_sinceHeld >= HeaderLength)
            dropHeld();
    }
    if (!m_header.isEmpty()) {
        m_unmatched += n;
        if (m_unmatched >= ForgetAfter) {
            m_header.clear();
            m_unmatched = 0;
        }
    }
}

void LinkInput::dropHeld()
{
    if (m_held.isEmpty())
        return;
    const QByteArray held = std::exchange(m_held, {});
    m_sinceHeld = 0;
    keepAsGarbage(held);
}

void LinkInput::consume(qsizetype n)
{
    if (n <= 0)
        return;
    m_bytes.remove(0, n);
    m_times.erase(m_times.begin(), m_times.begin() + n);
}

void LinkInput::breakStream()
{
    m_bytes.clear();
    m_times.clear();
    m_givenUpHead = 0;
    m_held.clear();
    m_sinceHeld = 0;
}

LinkInput::Settled LinkInput::giveUpStale(qint64 nowUs)
{
    Settled settled;
    if (m_givenUpHead > 0 || m_bytes.isEmpty() || nowUs - m_times.front() < m_limitUs)
        return settled;
    // A later '<' that came within the limit begins the frame now: what came
    // before it is given up without a report.
    for (qsizetype k = 1; k < m_bytes.size(); ++k) {
        if (nowUs - m_times[size_t(k)] < m_limitUs && beginsAsAFrame(QByteArrayView(m_bytes).sliced(k))) {
            skip(k);
            consume(k);
            return settled;
        }
    }
    // A frame begun behind a whole one goes without a report: the whole one
    // is still read.
    settled.gaveUp = m_whole.isEmpty();
    m_failedRead = m_failedRead || settled.gaveUp;
    m_givenUpHead = m_bytes.size();
    return settled;
}

qint64 LinkInput::deadlineUs() const
{
    return m_givenUpHead > 0 || m_bytes.isEmpty() ? -1 : m_times.front() + m_limitUs;
}

LinkInput::Read LinkInput::read(QByteArray &frame, qint64 nowUs)
{
    giveUpStale(nowUs);
    // A frame given up earlier never hides a frame that is whole now, nor one
    // that has begun since: the failed read is only reported when nothing
    // came after it.
    if (!m_whole.isEmpty()) {
        frame = std::exchange(m_whole, {});
        m_dropped.clear();
        m_failedRead = false;
        return Read::Ok;
    }
    // A begun frame waits for its rest, unless a frame's worth of bytes was
    // dropped out of step before it: garbage is read as such first.
    if (m_givenUpHead == 0 && !m_bytes.isEmpty() && m_dropped.size() < FrameLength) {
        m_failedRead = false;
        return Read::Pending;
    }
    if (m_failedRead) {
        // The bytes dropped so far were most likely pieces of the frames
        // given up: the failed read reports them too.
        m_failedRead = false;
        m_dropped.clear();
        return Read::Failed;
    }
    if (m_dropped.size() >= FrameLength) {
        // A frame's worth of bytes out of step and nothing after them: read
        // as the frame they make, which fails its check.
        frame = std::exchange(m_dropped, {});
        return Read::Ok;
    }
    return Read::NoData;
}

void LinkInput::clear()
{
    m_whole.clear();
    m_bytes.clear();
    m_times.clear();
    m_givenUpHead = 0;
    m_failedRead = false;
    m_dropped.clear();
    m_header.clear();
    m_unmatched = 0;
    m_held.clear();
    m_sinceHeld = 0;
}

} // namespace zelto

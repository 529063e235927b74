#include "platform/linkinput.h"

#include <utility>

namespace zelto {

namespace {

constexpr char Start = '<';
constexpr char End = '>';

// `bytes`, following a begun frame of `begun` bytes, end it well-formed.
bool endsFrame(qsizetype begun, QByteArrayView bytes)
{
    const qsizetype need = LinkInput::FrameLength - begun;
    return need > 0 && bytes.size() >= need && bytes[need - 1] == End;
}

} // namespace

LinkInput::Settled LinkInput::append(QByteArrayView bytes, qint64 nowUs)
{
    Settled settled;
    if (bytes.isEmpty())
        return settled;
    // Bytes that end a stale begun frame well-formed may have come in time,
    // while the owner was held up: they are taken. Anything else would only
    // make a frame out of step with the rest.
    if (!endsFrame(m_begun.size(), bytes))
        settled = giveUpStale(nowUs);
    if (!m_givenUp.isEmpty()) {
        const qsizetype need = FrameLength - m_givenUp.size();
        if (bytes.size() < need) {
            m_givenUp += bytes;
            return settled;
        }
        const bool tail = bytes[need - 1] == End && (bytes.size() == need || bytes[need] == Start);
        const QByteArray after = m_givenUp.mid(m_givenUpHead);
        m_givenUp.clear();
        m_givenUpHead = 0;
        if (tail) {
            // The late tail of the frame given up: dropped with it.
            bytes = bytes.sliced(need);
        } else {
            // Not its tail: what came after the head is read as any bytes.
            m_inStep = false;
            settled.completed = scan(after, nowUs);
        }
    }
    if (scan(bytes, nowUs))
        settled.completed = true;
    return settled;
}

bool LinkInput::scan(QByteArrayView bytes, qint64 at)
{
    bool completed = false;
    qsizetype i = 0;
    const qsizetype n = bytes.size();
    while (i < n) {
        if (!m_begun.isEmpty()) {
            const qsizetype need = FrameLength - m_begun.size();
            if (n - i < need) {
                m_begun += bytes.sliced(i);
                return completed;
            }
            if (bytes[i + need - 1] == End && followedInStep(bytes.sliced(i + need))) {
                m_begun += bytes.sliced(i, need);
                completed |= takeFrame(m_begun);
                m_begun.clear();
                i += need;
                continue;
            }
            // Its '<' begins nothing: the search goes on from the byte after
            // it, over the rest of the begun bytes first.
            // (Those bytes came when the begun frame did: a frame begun
            // among them keeps that time, so that garbage full of '<' never
            // keeps a begun frame young.)
            const QByteArray rest = m_begun.mid(1);
            const qint64 begunAt = m_begunAt;
            drop(QByteArrayView(m_begun).first(1));
            m_begun.clear();
            completed |= scan(rest, begunAt);
            continue;
        }
        if (bytes[i] != Start) {
            qsizetype next = bytes.sliced(i).indexOf(Start);
            next = next < 0 ? n : i + next;
            drop(bytes.sliced(i, next - i));
            i = next;
            continue;
        }
        if (n - i < FrameLength) {
            m_begun = bytes.sliced(i).toByteArray();
            m_begunAt = at;
            return completed;
        }
        if (bytes[i + FrameLength - 1] == End && followedInStep(bytes.sliced(i + FrameLength))) {
            completed |= takeFrame(bytes.sliced(i, FrameLength));
            i += FrameLength;
        } else {
            drop(bytes.sliced(i, 1));
            ++i;
        }
    }
    return completed;
}

bool LinkInput::followedInStep(QByteArrayView after) const
{
    return m_inStep || after.isEmpty() || after.front() == Start;
}

bool LinkInput::takeFrame(QByteArrayView frame)
{
    m_inStep = true;
    if (!m_whole.isEmpty())
        return false; // behind an unread frame: discarded
    m_whole = frame.toByteArray();
    m_dropped.clear();
    return true;
}

void LinkInput::drop(QByteArrayView bytes)
{
    m_inStep = false;
    if (!m_whole.isEmpty() || m_dropped.size() >= FrameLength)
        return;
    m_dropped += bytes.first(qMin(bytes.size(), FrameLength - m_dropped.size()));
}

LinkInput::Settled LinkInput::giveUpStale(qint64 nowUs)
{
    Settled settled;
    if (m_begun.isEmpty() || nowUs - m_begunAt < m_limitUs)
        return settled;
    // A frame begun behind a whole one goes without a report: the whole one
    // is still read.
    settled.gaveUp = m_whole.isEmpty();
    m_failedRead = m_failedRead || settled.gaveUp;
    m_givenUp = std::move(m_begun);
    m_givenUpHead = m_givenUp.size();
    m_begun.clear();
    return settled;
}

qint64 LinkInput::deadlineUs() const
{
    return m_begun.isEmpty() ? -1 : m_begunAt + m_limitUs;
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
    if (!m_begun.isEmpty() && m_dropped.size() < FrameLength) {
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
    m_begun.clear();
    m_givenUp.clear();
    m_givenUpHead = 0;
    m_failedRead = false;
    m_dropped.clear();
    m_inStep = true;
}

} // namespace zelto

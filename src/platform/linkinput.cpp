#include "platform/linkinput.h"

#include "core/frames.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

namespace zelto {

namespace {

constexpr char Start = '<';
constexpr char End = '>';
// Bytes 1-8 of every frame our devices send.
constexpr QByteArrayView OurHeader(FrameHeader, sizeof FrameHeader - 1);
static_assert(sizeof FrameHeader - 1 == LinkInput::HeaderLength, "a header is bytes 1-8 of a frame");
// The device's ID error: it goes with any ID learnt.
constexpr QByteArrayView IdError("99999");
// A poll of ours: our header, 17 bytes, '>'.
constexpr qint64 PollLength = 26;
// A frame with a stray byte inside.
constexpr qint64 HitLength = LinkInput::FrameLength + 1;
constexpr qsizetype ModelAt = RetornoPos::Modelo - 1;
constexpr qsizetype ModelLength = RetornoPos::Entrada - 1 - RetornoPos::Modelo; // bytes 9-11
constexpr qsizetype IdAt = RetornoPos::Id - 1;
constexpr qsizetype IdLength = RetornoPos::End - RetornoPos::Id; // bytes 20-24
static_assert(ModelLength == 3 && IdLength == 5, "a model code of three bytes and an ID of five");

// '<' first and '>' last: the check every frame read passes.
bool passesCheck(QByteArrayView bytes)
{
    return bytes.size() == LinkInput::FrameLength && bytes.front() == Start && bytes.back() == End;
}

// `rest` agrees with `header` as far as both go.
bool agrees(QByteArrayView rest, QByteArrayView header)
{
    const qsizetype n = qMin(rest.size(), header.size());
    return rest.first(n) == header.first(n);
}

// A frame by `header` begins at the '<' that `rest` begins with: the bytes
// agree with `header` as far as they go, or agree with it but for one stray
// byte inside it (at least half of the header's bytes matched).
bool startsFrameBy(QByteArrayView rest, QByteArrayView header)
{
    // The header's second byte follows the '<' at once, or after one stray
    // byte, or the bytes end first.
    if (rest.size() > 2 && rest[1] != header[1] && rest[2] != header[1])
        return false;
    if (agrees(rest, header))
        return true;
    for (qsizetype stray = 1; stray < header.size() && stray + 1 < rest.size(); ++stray) {
        const qsizetype after = qMin(rest.size() - stray - 1, header.size() - stray);
        if (stray + after < header.size() / 2)
            break;
        if (rest.first(stray) == header.first(stray) && rest.sliced(stray + 1, after) == header.sliced(stray, after))
            return true;
    }
    return false;
}

bool holdsStartOf(QByteArrayView bytes, QByteArrayView header)
{
    for (qsizetype at = bytes.indexOf(Start, 1); at > 0; at = bytes.indexOf(Start, at + 1))
        if (startsFrameBy(bytes.sliced(at), header))
            return true;
    return false;
}

// No '<' nor '>' among `bytes`.
bool plain(QByteArrayView bytes)
{
    return !bytes.contains(Start) && !bytes.contains(End);
}

// No '<' nor '>' among bytes 2-12: a device puts them inside its frames only
// among the bytes of its state (13-24).
bool plainBeforeItsState(QByteArrayView frame)
{
    return plain(frame.sliced(1, RetornoPos::Entrada - 2));
}

// Bytes 9-11 and 20-24 of a frame into `to`, in place.
void keepModelAndId(QByteArray &to, QByteArrayView frame)
{
    to.resize(ModelLength + IdLength);
    std::memcpy(to.data(), frame.data() + ModelAt, ModelLength);
    std::memcpy(to.data() + ModelLength, frame.data() + IdAt, IdLength);
}

bool sameModelAndId(QByteArrayView a, QByteArrayView b)
{
    return a.sliced(ModelAt, ModelLength) == b.sliced(ModelAt, ModelLength)
           && a.sliced(IdAt, IdLength) == b.sliced(IdAt, IdLength);
}

// The frame's model code and ID are `kept` (as keepModelAndId keeps them);
// with `idError`, its model code and the ID error.
bool keeps(QByteArrayView frame, QByteArrayView kept, bool idError)
{
    return frame.sliced(ModelAt, ModelLength) == kept.first(ModelLength)
           && frame.sliced(IdAt, IdLength) == (idError ? IdError : kept.sliced(ModelLength));
}

// `view` into `to`, in place.
void keep(QByteArray &to, QByteArrayView view)
{
    to.resize(view.size());
    std::memcpy(to.data(), view.data(), size_t(view.size()));
}

} // namespace

LinkInput::Kind LinkInput::classify(QByteArrayView bytes) const
{
    if (!passesCheck(bytes))
        return Kind::NoFrame;
    const QByteArrayView header = bytes.first(HeaderLength);
    // No frame holds its own header after its first byte (whatever a
    // changing make's bytes 2-8, they do not stand twice in one frame), nor
    // the start of one of ours (its header with a stray byte inside, or the
    // beginning of it at the end): such bytes are the bytes of two.
    for (qsizetype at = bytes.indexOf(Start, 1); at > 0; at = bytes.indexOf(Start, at + 1)) {
        const QByteArrayView rest = bytes.sliced(at);
        if (rest.startsWith(header) || startsFrameBy(rest, OurHeader))
            return Kind::NoFrame;
    }
    if (header == OurHeader)
        return Kind::Ours;
    // The make learnt: a frame with the header, or the model code and ID,
    // of its last frame (whichever of the two its frames keep), or, when its
    // bytes 2-8 change, its model code and the ID error.
    if (!m_header.isEmpty()) {
        if (header == QByteArrayView(m_header) || keeps(bytes, m_modelAndId, false))
            return Kind::Learnt;
        if (m_changing && keeps(bytes, m_modelAndId, true))
            return Kind::Learnt;
    }
    return !m_header.isEmpty() && !m_changing && holdsStartOf(bytes, m_header) ? Kind::Suspect : Kind::Unknown;
}

LinkInput::Hit LinkInput::hitByAStrayByte(QByteArrayView rest) const
{
    // Its bytes 2-12 plain, as those of the make's last frame: the other
    // cut of a device's stream holds there the '>' that ends one of its
    // frames, and the '<' of the next or a converter's bytes before it. One
    // byte out, it may be plain; a make learnt from it never is.
    const bool come = rest.size() > FrameLength;
    if (m_header.isEmpty() || (come && rest[FrameLength] != End)
        || !plain(QByteArrayView(m_learntHead.data(), qsizetype(m_learntHead.size()))))
        return Hit::No;
    // The frame's bytes 2-12 are bytes 2-13 here less the stray byte, or
    // bytes 2-12 when it stands later: plain with at most one '<' or '>'
    // among bytes 2-13, and that one the stray byte or the 13th.
    constexpr qsizetype StateAt = RetornoPos::Entrada - 1;
    int marks = 0;
    qsizetype markAt = 0;
    for (qsizetype i = 1; i <= StateAt; ++i) {
        if (rest[i] == Start || rest[i] == End) {
            ++marks;
            markAt = i;
        }
    }
    if (marks > 1)
        return Hit::No;
    std::array<char, FrameLength> frame{};
    frame.back() = End;
    for (qsizetype stray = 1; stray < FrameLength; ++stray) {
        const bool plain = marks == 0 || (stray < StateAt ? stray == markAt : markAt == StateAt);
        if (!plain)
            continue;
        std::memcpy(frame.data(), rest.data(), size_t(stray));
        std::memcpy(frame.data() + stray, rest.data() + stray + 1, size_t(FrameLength - 1 - stray));
        if (classify(QByteArrayView(frame.data(), FrameLength)) == Kind::Learnt)
            return come ? Hit::Yes : Hit::IfEndedNext;
    }
    return Hit::No;
}

void LinkInput::markHit(qint64 at)
{
    m_hitEnd = at + HitLength;
    crossHeld(at);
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
    // A frame of the make learnt that a stray byte may have hit, its 26th
    // byte the first of these.
    if (const qint64 hit = std::exchange(m_hitUndecided, -1); hit >= 0 && bytes.front() == End)
        markHit(hit);
    // Bytes that end a stale begun frame as a frame may have come in time,
    // while the owner was held up: they are taken.
    const qsizetype need = FrameLength - m_bytes.size();
    const bool endBegun = m_givenUpHead == 0 && !m_bytes.isEmpty() && bytes.size() >= need
                          && isAFrame(classify(m_bytes + bytes.first(need).toByteArray()));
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
        const QByteArrayView rest = QByteArrayView(m_bytes).sliced(i);
        const qsizetype passed = m_givenUpHead > 0       ? settleGivenUpHead(rest, m_at + i)
                                 : rest.front() != Start ? settleOutOfFrame(rest, m_at + i)
                                                         : settleAtStart(rest, m_at + i, completed);
        if (passed == 0)
            break; // the rest waits for more bytes
        i += passed;
    }
    consume(i);
    return completed;
}

qsizetype LinkInput::settleGivenUpHead(QByteArrayView rest, qint64 at)
{
    // A head given up: the bytes after it are its tail when the two make a
    // frame of ours (none begins inside one), or another frame followed by a
    // '<' or by nothing yet, unless a whole frame begins among those that
    // would be its tail (known once a frame's worth has come after each '<'
    // there).
    const qsizetype left = rest.size();
    if (left < FrameLength)
        return 0;
    const QByteArrayView after = rest.sliced(m_givenUpHead);
    const Kind kind = classify(rest.first(FrameLength));
    const bool makesAFrame = isAFrame(kind);
    const bool ours = kind == Kind::Ours;
    bool fresh = false;
    for (qsizetype j = after.indexOf(Start);
         makesAFrame && !ours && j >= 0 && j < FrameLength - m_givenUpHead && !fresh; j = after.indexOf(Start, j + 1)) {
        if (after.size() - j < FrameLength)
            return 0;
        fresh = isAFrame(classify(after.sliced(j, FrameLength)));
    }
    const bool tail = ours || (!fresh && makesAFrame && (left == FrameLength || rest[FrameLength] == Start));
    const qsizetype settled = tail ? FrameLength : m_givenUpHead;
    m_givenUpHead = 0;
    dropHeld(at + settled);
    return settled;
}

qsizetype LinkInput::settleOutOfFrame(QByteArrayView rest, qint64 at)
{
    qsizetype next = rest.indexOf(Start);
    if (next < 0)
        next = rest.size();
    // The frames held whose step has passed by the end of these bytes go
    // before them.
    dropHeld(at + next);
    drop(rest.first(next), at);
    return next;
}

qsizetype LinkInput::settleAtStart(QByteArrayView rest, qint64 at, bool &completed)
{
    if (at < m_oursEnd) {
        // No frame begins inside the echo of a poll of ours, nor inside a
        // frame of ours a stray byte hit.
        dropHeld(at);
        drop(rest.first(1), at);
        return 1;
    }
    if (beginsAsAFrame(rest))
        return 0; // a begun frame: it waits for the rest
    const QByteArrayView frame = rest.first(FrameLength);
    dropHeld(at);
    const Kind kind = classify(frame);
    // A candidate begun among the bytes of a frame of the make learnt is
    // another cut of the stream: held, whatever its make.
    const bool inTaken = at < m_takenEnd;
    if (isKnown(kind) && !inTaken) {
        const By by = kind == Kind::Ours ? By::Ours : By::Learnt;
        completed |= takeFrame(frame, at, by);
        // Inside a frame of the make learnt, the search goes on for another
        // cut of the stream; no frame of ours holds one.
        return by == By::Ours ? FrameLength : 1;
    }
    if (kind != Kind::NoFrame) {
        // Begun inside the frame taken at `m_takenEnd - FrameLength`, or
        // inside one a stray byte hit: it stands against it as the second
        // of two.
        const Standing vsTaken = inTaken         ? opposite(standing(at - (m_takenEnd - FrameLength)))
                                 : at < m_hitEnd ? opposite(standing(at - (m_hitEnd - HitLength)))
                                                 : Standing::Alone;
        completed |= holdOrLearn(frame, at, kind == Kind::Suspect, vsTaken);
        // A frame held or of the make learnt: the next may begin among its
        // bytes.
        return 1;
    }
    // A frame of the make learnt that a stray byte hit is read no more than
    // any frame cut, but it is the device's: a candidate that shares its
    // bytes is another cut of the stream, as against a frame taken.
    // When its 26th byte has not come yet, that byte decides (append()):
    // no candidate that begins among them can be whole before it. One that
    // begins among the bytes of another is one too: those before it may be
    // the head of a frame cut short, which with its bytes looks like one.
    // None begins inside a frame held that holds the start of one of the make
    // learnt, no frame taken or hit having crossed it: that may be a device's
    // frame, of whose bytes and the next the other cut begins there, one byte
    // of them taken for a stray one.
    if (!inTaken && !insideASuspectFrameHeldAlone(at)) {
        const Hit hit = hitByAStrayByte(rest);
        if (hit == Hit::Yes)
            markHit(at);
        else if (hit == Hit::IfEndedNext)
            m_hitUndecided = at;
    }
    // Its '<' begins no frame: the search goes on from the byte after it
    // (each later byte keeps its own time). The start of a frame of ours and
    // a '>' 26th, with no other start of one between, are the echo of a poll
    // of ours or a frame of ours a stray byte hit: never the device's
    // garbage.
    if (rest.size() >= PollLength && rest[PollLength - 1] == End && startsFrameBy(rest, OurHeader)
        && !holdsStartOf(rest.first(PollLength), OurHeader))
        m_oursEnd = at + PollLength;
    drop(frame.first(1), at);
    return 1;
}

bool LinkInput::holdOrLearn(QByteArrayView frame, qint64 at, bool suspect, Standing vsTaken)
{
    Held next{frame.toByteArray(), at + FrameLength, 1, true, true, suspect, vsTaken, vsTaken != Standing::Alone};
    // The frames held that it begins inside share bytes with it.
    for (Held &h : m_held) {
        if (h.end > at) {
            h.crossed = true;
            next.crossed = true;
        }
    }
    const Held *before = followInStep(next);
    // Of two cuts of the stream, only the device's teaches its make; it
    // wins against the make learnt from its second frame in step.
    Standing cut = Standing::Alone;
    if (before != nullptr) {
        const bool losesToHeld = losesAmongHeld(before->end - FrameLength) || losesAmongHeld(at);
        cut = losesToHeld ? Standing::Loses : qMax(before->vsTaken, vsTaken);
        // Where cuts begin tells the device's only of frames a device sends:
        // when either of the two holds a '<' or '>' before its state and
        // another cut shares bytes with either, no reader can tell.
        if (cut != Standing::Loses && (before->crossed || next.crossed)
            && !(plainBeforeItsState(before->bytes) && plainBeforeItsState(frame)))
            cut = Standing::Even;
    }
    const int needed = cut == Standing::Wins ? 2 : m_established || next.suspect ? 3 : 2;
    if (cut != Standing::Loses && cut != Standing::Even && next.inStep >= needed) {
        // Frames of one make in step: the device's. A frame taken that they
        // cross, when still unread, is of the other cut: never sent.
        const qint64 first = before->end - FrameLength;
        const auto overlaps = [](qint64 a, qint64 b) { return qAbs(a - b) < FrameLength; };
        if (m_wholeAt >= 0 && (overlaps(m_wholeAt, first) || overlaps(m_wholeAt, at)))
            m_whole.clear();
        m_held.clear();
        m_header.clear();
        m_modelAndId.clear();
        m_changing = !next.sameHeader;
        m_lastBy = By::Nothing;
        return takeFrame(frame, at, By::Learnt);
    }
    if (m_held.size() >= size_t(MostHeld)) {
        // The other cut of a frame held goes first, the oldest of them: it
        // teaches no make, while the frame it begins inside may, with the
        // device's next (a frame with '<' at each of its bytes 14, 15, 17
        // and 18 begins four of them, a converter's '>' after it).
        const auto otherCut = std::find_if(m_held.begin(), m_held.end(),
                                           [this](const Held &h) { return losesAmongHeld(h.end - FrameLength); });
        m_held.erase(otherCut == m_held.end() ? m_held.begin() : otherCut);
    }
    m_held.push_back(std::move(next));
    return false;
}

const LinkInput::Held *LinkInput::followInStep(Held &next) const
{
    // The newest first: the frames in step so far all of one header, or all
    // of one model code and ID.
    const QByteArrayView frame(next.bytes);
    const qint64 at = next.end - FrameLength;
    for (auto h = m_held.rbegin(); h != m_held.rend(); ++h) {
        if (h->end > at)
            continue; // the two overlap
        const bool sameHeader = h->sameHeader
                                && QByteArrayView(h->bytes).first(HeaderLength) == frame.first(HeaderLength);
        const bool modelAndIdToo = h->sameModelAndId && sameModelAndId(h->bytes, frame);
        if (!sameHeader && !modelAndIdToo)
            continue;
        next.inStep = h->inStep + 1;
        next.sameHeader = sameHeader;
        next.sameModelAndId = modelAndIdToo;
        next.suspect = next.suspect || h->suspect;
        return &*h;
    }
    return nullptr;
}

LinkInput::Standing LinkInput::standing(qint64 inside)
{
    // A device puts a '<' or '>' inside its frames only among the bytes of
    // its state (13-24): a candidate that begins there is another cut of its
    // stream, which holds the device's '>' among its own bytes 2-12.
    if (inside >= 13)
        return Standing::Wins;
    return inside <= 11 ? Standing::Loses : Standing::Even;
}

bool LinkInput::losesAmongHeld(qint64 begin) const
{
    for (const Held &h : m_held) {
        const qint64 other = h.end - FrameLength;
        if (other > begin && other < begin + FrameLength && standing(other - begin) == Standing::Loses)
            return true;
        if (other < begin && begin < h.end && standing(begin - other) == Standing::Wins)
            return true;
    }
    return false;
}

bool LinkInput::insideASuspectFrameHeldAlone(qint64 begin) const
{
    return std::any_of(m_held.begin(), m_held.end(),
                       [&](const Held &h) { return begin < h.end && h.suspect && h.vsTaken == Standing::Alone; });
}

bool LinkInput::takeFrame(QByteArrayView frame, qint64 at, By by)
{
    const QByteArrayView header = frame.first(HeaderLength);
    if (m_lastBy == by) {
        m_established = true;
        // Our devices' frames in a row: no make learnt from other bytes
        // stays.
        if (by == By::Ours && !m_header.isEmpty()) {
            m_header.clear();
            m_modelAndId.clear();
        }
    }
    if (by == By::Learnt) {
        // Whether its bytes 2-8 change: from the frame before, when that was
        // the make's too.
        if (m_lastBy == By::Learnt)
            m_changing = header != QByteArrayView(m_header);
        keep(m_header, header);
        std::memcpy(m_learntHead.data(), frame.data() + 1, m_learntHead.size());
        if (frame.sliced(IdAt, IdLength) != IdError || m_modelAndId.isEmpty())
            keepModelAndId(m_modelAndId, frame);
    }
    m_lastBy = by;
    if (by == By::Ours) {
        // The frames held are not followed by one of their make.
        dropHeld(-1);
    } else {
        m_takenEnd = at + FrameLength;
        crossHeld(at);
    }
    if (!m_whole.isEmpty())
        return false; // behind an unread frame: discarded
    m_whole = frame.toByteArray();
    m_wholeAt = at;
    m_dropped.clear();
    return true;
}

void LinkInput::crossHeld(qint64 at)
{
    // Those that end before it are not followed by one of their make; those
    // it begins inside are another cut of the stream with it.
    std::erase_if(m_held, [&](const Held &h) { return h.end <= at; });
    for (Held &h : m_held) {
        h.vsTaken = qMax(h.vsTaken, standing(at - (h.end - FrameLength)));
        h.crossed = true;
    }
}

void LinkInput::drop(QByteArrayView bytes, qint64 at)
{
    // Bytes of a frame held are garbage only once it is dropped.
    // So are those of a frame taken, of a poll of ours echoed, and of a
    // frame a stray byte hit.
    qsizetype own = qBound(qint64(0), std::max({m_takenEnd, m_oursEnd, m_hitEnd}) - at, qint64(bytes.size()));
    for (const Held &h : m_held)
        own = qMax(own, qsizetype(qBound(qint64(0), h.end - at, qint64(bytes.size()))));
    keepAsGarbage(bytes.sliced(own));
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

void LinkInput::dropHeld(qint64 at)
{
    while (!m_held.empty() && (at < 0 || m_held.front().end + StepWindow < at)) {
        const QByteArray held = std::move(m_held.front().bytes);
        const bool crossesTaken = m_held.front().vsTaken != Standing::Alone;
        m_held.erase(m_held.begin());
        // Its bytes after the first were searched (and not kept) already;
        // those of a frame taken are no garbage.
        if (at >= 0 && !crossesTaken)
            keepAsGarbage(held);
    }
}

void LinkInput::consume(qsizetype n)
{
    if (n <= 0)
        return;
    m_bytes.remove(0, n);
    m_times.erase(m_times.begin(), m_times.begin() + n);
    m_at += n;
}

void LinkInput::breakStream()
{
    m_hitUndecided = -1;
    m_at += m_bytes.size() + StepWindow + 1;
    m_bytes.clear();
    m_times.clear();
    m_givenUpHead = 0;
    m_held.clear();
}

LinkInput::Settled LinkInput::giveUpStale(qint64 nowUs)
{
    Settled settled;
    while (m_givenUpHead == 0 && !m_bytes.isEmpty() && nowUs - m_times.front() >= m_limitUs) {
        // A '<' among the bytes of a frame held or taken, or one before a later '<'
        // that came within the limit, is given up without a report: the
        // search goes on after it.
        bool inHeld = m_takenEnd > m_at;
        for (const Held &h : m_held)
            inHeld = inHeld || h.end > m_at;
        qsizetype k = inHeld ? 1 : 0;
        for (qsizetype j = 1; k == 0 && j < m_bytes.size(); ++j)
            if (nowUs - m_times[size_t(j)] < m_limitUs && beginsAsAFrame(QByteArrayView(m_bytes).sliced(j)))
                k = j;
        if (k > 0) {
            consume(k);
            if (settle())
                settled.completed = true;
            continue;
        }
        // A frame begun behind a whole one goes without a report: the whole
        // one is still read.
        settled.gaveUp = m_whole.isEmpty();
        m_failedRead = m_failedRead || settled.gaveUp;
        m_givenUpHead = m_bytes.size();
    }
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
        m_wholeAt = -1;
        m_dropped.clear();
        m_failedRead = false;
        return Read::Ok;
    }
    // A begun frame waits for its rest, unless a frame's worth of bytes was
    // dropped out of step before it: garbage is read as such first.
    if (m_givenUpHead == 0 && !m_bytes.isEmpty() && (m_dropped.size() < FrameLength || !m_held.empty())) {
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
    if (m_dropped.size() >= FrameLength && m_held.empty()) {
        // A frame's worth of bytes out of step and nothing after them, no
        // frame held that they may have come before (a converter's bytes,
        // an echo of the poll): read as the frame they make, which fails
        // its check.
        frame = std::exchange(m_dropped, {});
        return Read::Ok;
    }
    return Read::NoData;
}

void LinkInput::clear()
{
    m_whole.clear();
    m_wholeAt = -1;
    m_bytes.clear();
    m_times.clear();
    m_at = 0;
    m_takenEnd = 0;
    m_oursEnd = 0;
    m_hitEnd = 0;
    m_hitUndecided = -1;
    m_givenUpHead = 0;
    m_failedRead = false;
    m_dropped.clear();
    m_header.clear();
    m_modelAndId.clear();
    m_lastBy = By::Nothing;
    m_changing = false;
    m_established = false;
    m_held.clear();
}

} // namespace zelto

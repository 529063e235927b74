#pragma once

#include "core/frames.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QtGlobal>

#include <array>
#include <vector>

namespace zelto {

// The input buffer of one link: the bytes a device sends, each arrival with
// the time it came, in; status frames out. No socket and no timer: the
// owner tells the time and asks when a begun frame runs out of it.
//
// A frame is 25 bytes, '<' first and '>' last (the check every frame read
// passes): a candidate. Bytes 1-8 are its header: "<MTZELTO" in every frame
// our devices send (FrameHeader); a device of another make may put anything
// in bytes 2-8, the same in every frame or changing from frame to frame, and
// anything in its model code (bytes 9-11) and ID (bytes 20-24).
//
// No candidate is a frame that holds its own header after its first byte,
// nor one that holds the start of a frame of ours after its first byte (a
// '<' and our header as far as the bytes go, or our header with one stray
// byte inside): such bytes are the bytes of two.
//
// What the link knows of its device (its make): ours, always; and the one it
// learns from its frames (none since clear(), so afresh on every
// connection): the header and the model code and ID of the make's last
// frame, and whether its bytes 2-8 change. A candidate by ours, or with the
// header or the model code and ID of the make's last frame (or, when its
// bytes 2-8 change, its model code and the ID error "99999"), is a frame of
// a make known and is read at once.
//
// Any other candidate is of a make not known: it is held, never read by
// itself, and the search goes on inside it (the next frame may begin among
// its bytes). When a candidate of a make not known follows a held one in
// step (at most StepWindow bytes from the held one's end to its '<': what a
// converter puts before each frame, or an echo of the poll; none let go)
// with the same header, or with other bytes 2-8 but the same model code and
// ID, the two are a device's frames: that make is learnt and the second is
// taken and read, unless another cut of the stream beats them (below).
// Once two frames of one make have been read in a row (it
// is established), or when the candidate holds the start of a frame by the
// header learnt, it takes three in step to learn another make; reading two
// frames of ours in a row forgets the make learnt. A frame held is dropped
// once StepWindow bytes have passed its end, and by a frame taken that
// begins after it.
//
// Two cuts of one stream: candidates whose bytes overlap (a channel '<' of one
// frame whose 25th byte is a channel '>' of the next). A device puts '<' and
// '>' inside its frames only among the bytes of its state (13-24), so a
// candidate that begins at byte 14 or later of another is that one's other cut
// (it holds the other's '>' among its bytes 2-12), and one that begins at byte
// 12 or earlier makes the other its own other cut; at byte 13 no reader can
// tell. Nor can one tell it of a candidate that holds a '<' or '>' among its
// own bytes 2-12 (no device's frame either way): two in step of which one is
// such, when another candidate shares bytes with either, never teach a make,
// wherever they begin. A candidate of the other cut never teaches a make,
// however many come in step; the device's frames teach theirs from the second
// in step, also while the other cut's make is learnt. Frames that teach a make
// are the device's: a frame taken of another cut whose bytes they share, not
// read yet, goes unread (it was never sent). The search goes on inside every
// frame of the make learnt taken, for a candidate of another cut (held, never
// taken by itself); none is inside a frame of ours, nor inside the echo of a
// poll of ours (the start of a frame of ours, no other one after it, and a '>'
// 26th: a frame of ours a stray byte hit is the same to a reader). A frame
// of the make learnt that a stray byte hit (a '>' 26th, and a frame of that
// make without one of its bytes, with no '<' nor '>' among its bytes 2-12 as
// the make's last frame had none: never a make learnt from another cut; and
// not begun inside a frame held that holds the start of one of that make,
// no frame taken nor hit crossing it: a device's frame, maybe, of whose
// bytes and the next's it is the other cut) is read no more than any frame a
// fault hit, but its bytes are the device's as a frame taken's are: a
// candidate that shares them is another cut (a frame of a make known that
// begins among them is still taken, and one hit so is still one: the bytes
// before it may be the head of a frame cut short), so the other cut of
// frames hit one after another teaches no make. So:
//  - ours is read from its first frame; another make from its second in step,
//    whatever its bytes 2-8, behind up to StepWindow bytes of a converter (an
//    echo of the poll with a few bytes more fits);
//  - a lone candidate of another make is never read; nor is the other cut of
//    a device's stream (a channel '<' whose 25th byte is a '>' of the next
//    frame), which holds the start of the device's next frame; once the
//    device's frames have been read in a row, two frames of another header
//    are not read either;
//  - bytes that taught the link another make lock the device out for at
//    most the frames they hold and two of its own (three once that make was
//    read in a row), wherever the stream begins and however it can be cut;
//    but a device whose frames hold a '<' or '>' among their bytes 2-12
//    loses to frames of that make that stray bytes hit one after another,
//    whose other cut its frames are, behind one of that make read or from
//    one found before any frame whose bytes it shares (from any, when that
//    make's bytes 2-8 change).
// What no reader can tell from a device's frames, and is read: a frame of
// ours; two frames of one header, or of one model code and ID, in step
// before a device's frames have been read in a row (a device of that make
// sends just that), and three at any time; a frame with the model code and
// ID, or the header, of the device's last frame.
//
// The input is a state machine over the bytes not settled yet:
//  - searching: a frame begins at the first '<' whose 25 bytes are a frame
//    (of a make known, or not), whatever byte follows them; bytes before it,
//    and a '<' whose bytes are no frame, are dropped and the search goes on
//    from the byte after. After a frame it finds the next one right behind
//    it, and one with stray bytes before, after or inside it as well.
//  - begun: a '<' and fewer than 25 bytes in all wait for the rest. When its
//    first byte has waited limitUs(), it is given up: when a later '<' came
//    within the limit, what came before it goes without a report and that
//    '<' is the begun frame (a frame begun after a stray byte is timed from
//    its own first byte); a '<' among the bytes of a frame held goes without
//    a report too; otherwise read() reports Failed, once, and the bytes keep
//    their place as a head given up.
//  - a head given up: the bytes that come next, however late, are first
//    taken as its tail. When the head and they make a frame of ours, they
//    are dropped with it, whatever follows (no frame begins inside one).
//    When they make another frame, followed by a '<' or by nothing yet, they
//    are dropped with it, unless a whole frame begins among them (while a
//    '<' there has fewer than 25 bytes after it, they wait); otherwise the
//    head alone is dropped and they are searched as any others.
//  - breakStream() (bytes between were let go) drops a begun frame, a head
//    given up and the frames held: bytes before and after a gap never make
//    one frame, nor two frames in step.
//
// What is promised, whatever the channel bytes of the frames, however the
// bytes are cut into arrivals and whenever they come (the properties the
// suite and a fuzzer check), to our devices from their first byte on, and
// to a device of another make while the link knows its make:
//  - read() hands out as Ok only frames a device sent, in the order sent: a
//    header comes only where a device began a frame, and the 25th byte
//    from there is that frame's '>' or, when stray bytes came inside it,
//    one of its ID's digits (for a make whose bytes 2-8 change, a '<' among
//    them with a stray byte after it reads as the same frame: bytes 9-25
//    are the frame's). No frame read is made of the bytes of two, nor of
//    bytes on both sides of a gap. The one exception is garbage: a
//    frame's worth of bytes dropped in which no frame was found is handed
//    out as it came (never a '<' first and a '>' last: it fails the check),
//    once, when nothing else is buffered or held, so that a device sending
//    garbage is still seen as such (the echo of a poll of ours, 26 bytes,
//    is none, nor a frame of ours or of the make learnt a stray byte hit).
//  - A fault costs at most the frames it lands in: a stray byte between
//    frames costs none, a stray byte inside a frame or a tail that comes
//    late costs that frame, and a frame that comes whole within its limit
//    after them is read. The link is never out of step for longer than a
//    frame.
//
// The buffer stays bounded, however many bytes come: whole frames behind
// the first unread one are discarded; at most one whole frame and one begun
// frame (size() < 50), the head of one frame given up with what came after
// it (< 50 bytes), MostHeld frames held and a frame's worth of dropped bytes
// are held.
class LinkInput
{
public:
    static constexpr int FrameLength = 25;
    static constexpr int HeaderLength = 8; // bytes 1-8 of a frame
    // Bytes between a device's frame and the next that follows it in step:
    // what a converter puts before each frame, up to 32 bytes, or an echo of
    // the poll it answers (26 bytes) with a few more.
    static constexpr int StepWindow = 32;
    // Frames of a make not known held at once: past it, the oldest that is
    // the other cut of another frame held goes (it teaches no make), else
    // the oldest.
    static constexpr int MostHeld = 4;
    static constexpr qint64 DefaultLimitUs = 200'000;

    enum class Read {
        NoData,  // nothing buffered
        Pending, // a frame has begun; its remaining bytes may still come
        Failed,  // a begun frame did not complete in time; its bytes are gone
        Ok       // a frame was taken; whole frames behind it were discarded
    };

    // What an arrival, or a look at the clock, changed for the reader.
    struct Settled {
        bool gaveUp = false;    // the first frame was given up: read() is Failed
        bool completed = false; // the first frame is whole: read() is Ok
    };

    qint64 limitUs() const { return m_limitUs; }
    void setLimitUs(qint64 us) { m_limitUs = us < 0 ? 0 : us; }

    // Takes the bytes that came at nowUs (a monotonic clock). A begun frame
    // past its limit is given up before they join it, unless they end it
    // as a frame: they may have come in time while the owner was held up.
    Settled append(QByteArrayView bytes, qint64 nowUs);
    // The bytes that come next do not follow those that came so far (bytes
    // between them were let go): a begun frame, a head given up and the
    // frames held are dropped, without a failed read, and the next bytes are
    // searched afresh.
    void breakStream();
    // Gives up a begun frame past its limit at nowUs.
    Settled giveUpStale(qint64 nowUs);
    // When the begun frame's limit runs out; -1 when no frame has begun.
    qint64 deadlineUs() const;

    // Takes the first frame without waiting (a begun frame past its limit is
    // given up first). On Ok, `frame` holds its bytes; otherwise it is not
    // touched.
    Read read(QByteArray &frame, qint64 nowUs);

    // Drops every byte, a failed read not yet reported, the frames held and
    // the make learnt: the link starts as on a new connection.
    void clear();
    // The header learnt from a device whose bytes 2-8 are the same in every
    // frame (bytes 1-8 of its frames), or empty.
    QByteArrayView learntHeader() const { return m_changing ? QByteArrayView() : QByteArrayView(m_header); }
    // The model code and ID (bytes 9-11 and 20-24, eight bytes) learnt from a
    // device whose bytes 2-8 change, or empty.
    QByteArrayView learntModelAndId() const { return m_changing ? QByteArrayView(m_modelAndId) : QByteArrayView(); }
    // Bytes of the whole and the begun frame (not of a head given up).
    qsizetype size() const { return m_whole.size() + (m_givenUpHead == 0 ? m_bytes.size() : 0); }
    bool isEmpty() const { return size() == 0; }

private:
    // Which make a frame taken is by.
    enum class By { Nothing, Ours, Learnt };
    // What 25 bytes are to the link.
    enum class Kind {
        NoFrame, // they fail the check, or they are the bytes of two
        Ours,    // a frame by our header
        Learnt,  // a frame by the make learnt
        Unknown, // a frame of a make not known
        Suspect, // the same, holding the start of a frame of a make known
    };
    // How a candidate stands against another cut of the stream, a
    // candidate whose bytes overlap its own: it is the device's (Wins) or
    // the other cut (Loses), or no reader can tell (Even); Alone when no
    // other overlaps it. Ordered so that the worst of several is the most.
    enum class Standing { Alone, Wins, Even, Loses };
    // How the first of two overlapping candidates stands against the
    // second, which begins `inside` bytes after it.
    static Standing standing(qint64 inside);
    static Standing opposite(Standing s)
    {
        return s == Standing::Wins ? Standing::Loses : s == Standing::Loses ? Standing::Wins : s;
    }
    struct Held {
        QByteArray bytes;
        qint64 end = 0; // in the stream, after its last byte
        int inStep = 1; // frames of its make in step, it the last
        // Those frames are all of its header, or all of its model code and ID.
        bool sameHeader = true;
        bool sameModelAndId = true;
        bool suspect = false;
        // How it stands against the frames of the make learnt whose bytes
        // overlap its own.
        Standing vsTaken = Standing::Alone;
        // Another candidate, held or taken, shares bytes with it.
        bool crossed = false;
    };

    Kind classify(QByteArrayView bytes) const;
    static bool isKnown(Kind k) { return k == Kind::Ours || k == Kind::Learnt; }
    // A frame that may end bytes begun (not one holding the start of a
    // frame of a make known: such bytes are rather the bytes of two).
    static bool isAFrame(Kind k) { return k != Kind::NoFrame && k != Kind::Suspect; }
    // Whether the bytes from a '<' (25 that are no frame, and the 26th if
    // it came) are a frame of the make learnt with one stray byte inside,
    // its bytes 2-12 plain and its '>' 26th: they are, or they are if the
    // 26th, not come yet, is a '>'.
    enum class Hit { No, Yes, IfEndedNext };
    Hit hitByAStrayByte(QByteArrayView rest) const;
    // The frame a stray byte hit at `at` in the stream: the frames held
    // that it begins inside cross it, and candidates that begin among its
    // bytes stand against it.
    void markHit(qint64 at);
    // Fewer bytes than a frame that may be the first of one: a '<' first.
    static bool beginsAsAFrame(QByteArrayView bytes);
    // Finds and takes the frames in m_bytes; true when the first frame
    // became whole.
    bool settle();
    // The steps of settle(), each on the bytes from `at` in the stream
    // (`rest`): how many it passed, 0 when they wait for more. After a head
    // given up; from a byte that is no '<'; from a '<' (`completed` set when
    // the first frame became whole).
    qsizetype settleGivenUpHead(QByteArrayView rest, qint64 at);
    qsizetype settleOutOfFrame(QByteArrayView rest, qint64 at);
    qsizetype settleAtStart(QByteArrayView rest, qint64 at, bool &completed);
    // A frame of a make not known found at `at` in the stream (or one begun
    // inside a frame of the make learnt, standing `vsTaken` against it):
    // held, or, when it follows a held one in step as a device's frames do
    // and neither loses against another cut, its make learnt and it taken.
    // True when it became the first whole frame.
    bool holdOrLearn(QByteArrayView frame, qint64 at, bool suspect, Standing vsTaken);
    // The held frame `next` (a candidate not yet held) follows in step, its
    // count in step and what it shares with those before set in `next`;
    // none when it follows none.
    const Held *followInStep(Held &next) const;
    // A candidate at `begin` in the stream loses against a frame held.
    bool losesAmongHeld(qint64 begin) const;
    // Bytes at `begin` in the stream begin inside a frame held of a make
    // whose frames hold the start of one of the make learnt, that no frame
    // taken or hit crossed.
    bool insideASuspectFrameHeldAlone(qint64 begin) const;
    // Takes the frame at `at` of a make known; true when it is the first.
    bool takeFrame(QByteArrayView frame, qint64 at, By by);
    // A frame of the make learnt taken at `at`: the frames held that end
    // before it are dropped, those it begins inside cross it.
    void crossHeld(qint64 at);
    // Bytes dropped out of step at `at` in the stream: kept as garbage unless
    // they are a held frame's.
    void drop(QByteArrayView bytes, qint64 at);
    // Bytes dropped while no frame was whole, up to a frame's worth: read as
    // garbage when nothing else comes (see read()).
    void keepAsGarbage(QByteArrayView bytes);
    // The frames held that can no longer be followed in step by a frame
    // beginning at `at` in the stream are dropped (all of them at -1).
    void dropHeld(qint64 at);
    // Removes the first n bytes of m_bytes and their times.
    void consume(qsizetype n);
    // Where m_bytes[0] stands in the stream.
    qint64 m_at = 0;

    qint64 m_limitUs = DefaultLimitUs;
    // The first whole frame, unread (passed the check), or empty, and where
    // it begins in the stream (-1 when empty).
    QByteArray m_whole;
    qint64 m_wholeAt = -1;
    // In the stream, after the last byte of the last frame of the make
    // learnt that was taken (its bytes are searched for another cut).
    qint64 m_takenEnd = 0;
    // In the stream, after the last byte of the last echo of a poll of ours
    // (or frame of ours a stray byte hit).
    qint64 m_oursEnd = 0;
    // In the stream, after the last byte of the last frame of the make
    // learnt that a stray byte hit (26 bytes, searched as a frame taken is;
    // a frame of a make known that begins among them is still taken, one
    // hit is still one).
    qint64 m_hitEnd = 0;
    // Where such a frame may begin, its 26th byte the next to come; -1.
    qint64 m_hitUndecided = -1;
    // The bytes not settled yet, each with the time it came: either a begun
    // frame (a '<' first, fewer than 25 bytes), or, when m_givenUpHead > 0,
    // the head of a frame given up (its first m_givenUpHead bytes) and the
    // bytes after it so far (together fewer than 50): its tail, if it comes
    // late.
    QByteArray m_bytes;
    std::vector<qint64> m_times;
    qsizetype m_givenUpHead = 0;
    // A begun frame was given up and no read has reported anything since.
    bool m_failedRead = false;
    // Bytes dropped out of step while no frame was whole, since the last
    // frame read or failed read (at most a frame's worth).
    QByteArray m_dropped;
    // The make learnt (both empty while none): the header and the model code
    // and ID (bytes 9-11 and 20-24) of its last frame, and whether its bytes
    // 2-8 change from frame to frame.
    QByteArray m_header;
    QByteArray m_modelAndId;
    bool m_changing = false;
    // Bytes 2-12 of that last frame.
    std::array<char, RetornoPos::Entrada - 2> m_learntHead{};
    // The make of the frame taken last, and whether two frames in a row
    // were by one make (it is established).
    By m_lastBy = By::Nothing;
    bool m_established = false;
    // Frames of a make not known found lately, oldest first.
    std::vector<Held> m_held;
};

} // namespace zelto

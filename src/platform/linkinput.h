#pragma once

#include "core/frames.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QtGlobal>

#include <vector>

namespace zelto {

// The input buffer of one link: the bytes a device sends, each arrival with
// the time it came, in; status frames out. No socket and no timer: the
// owner tells the time and asks when a begun frame runs out of it.
//
// A frame is 25 bytes, '<' first and '>' last (the check every frame read
// passes); bytes 1-8 are its header: "<MTZELTO" in every frame our devices
// send (FrameHeader). A device of another make may send other bytes 2-8,
// the same in every frame; its model code and ID may hold any bytes. No
// frame of ours holds its header after its first byte (the channel bytes,
// the only ones of a frame that can be '<', are six in a row and followed
// by digits; the header is eight, letters): 25 bytes that do are the bytes
// of two.
//
// The headers a link expects: ours always, and the one it learns from its
// device (none since clear(), so afresh on every connection). A frame by a
// header expected is taken and read at once (one by the header learnt only
// when it holds no part of ours, below). Any other 25 bytes that pass the
// check, holding after their first byte neither the beginning of a frame
// by a header expected, nor half of a header expected in a row (one with a
// stray byte inside), nor their own header, are a frame of an unknown
// header: it is held, never read by itself. When the next frame found
// follows it in step (fewer than HeaderLength bytes between them, none let
// go) with the same header, the two are a device's: their header is
// learnt, and the second is taken and read. Anything else found next drops
// the one held. So no bytes but a device's own frames teach the link a
// header, and stray bytes before a device's first frame (a frame's worth
// that pass the check) are never read as a frame: the next frame, of ours
// or of another header, drops them. The header learnt is forgotten when it
// stops matching: when two frames of another header follow each other in
// step (they are learnt instead), or when two frames' worth of bytes have
// been dropped since the last frame by it (ForgetAfter). A device of
// another make is therefore read from its second frame in step on, and
// bytes that taught the link another header
// cost it at most the frames they hold and four of its frames.
//
// The input is a state machine over the bytes not settled yet:
//  - searching: a frame begins at the first '<' whose 25 bytes are a frame
//    (by a header expected, or of an unknown header), whatever byte follows
//    them; bytes before it, and a '<' whose bytes are no frame, are dropped
//    and the search goes on from the byte after. After a frame it finds the
//    next one right behind it, and one with stray bytes before, after or
//    inside it as well.
//  - begun: a '<' and fewer than 25 bytes in all wait for the rest. When its
//    first byte has waited limitUs(), it is given up: when a later '<' came
//    within the limit, what came before it goes without a report and that
//    '<' is the begun frame (a frame begun after a stray byte is timed from
//    its own first byte); otherwise read() reports Failed, once, and the
//    bytes keep their place as a head given up.
//  - a head given up: the bytes that come next, however late, are first
//    taken as its tail. When the head and they make a frame, followed by a
//    '<' or by nothing yet, they are dropped with it; otherwise the head
//    alone is dropped and they are searched as any others.
//  - breakStream() (bytes between were let go) drops a begun frame, a head
//    given up and a frame held: bytes before and after a gap never make one
//    frame, nor two frames in step.
//
// What is promised, whatever the channel bytes of the frames, however the
// bytes are cut into arrivals and whenever they come (the properties the
// suite and a fuzzer check), to our devices from their first byte on, and
// to a device of another make while the link expects its header:
//  - read() hands out as Ok only frames a device sent, in the order sent: a
//    header comes only where a device began a frame, and the 25th byte
//    from there is that frame's '>' or, when stray bytes came inside it,
//    one of its ID's digits. No frame read is made of the bytes of two, nor
//    of bytes on both sides of a gap. (A device that cuts a frame short
//    itself cannot join it to the next one either, as long as that one's
//    header is whole.) The one exception is garbage: a frame's worth of
//    bytes dropped in which no frame was found is handed out as it came
//    (never a '<' first and a '>' last: it fails the check), once, when
//    nothing else is buffered, so that a device sending garbage is still
//    seen as such.
//  - A fault costs at most the frames it lands in: a stray byte between
//    frames costs none, a stray byte inside a frame or a tail that comes
//    late costs that frame, and a frame that comes whole within its limit
//    after them is read. The link is never out of step for longer than a
//    frame.
// A device of another make whose frames are lost two in a row (two frames'
// worth of bytes dropped) has its header forgotten: the next frame is held,
// and the one after it read. Before the link has learnt a device's header,
// every frame read passes the check; a device of another make whose header
// stands after a frame's first byte (a channel byte '<' followed by bytes
// equal to the header's) loses
// the frames that hold it so; and one whose frames hold a channel byte '<'
// whose 25th byte is a '>' of the next frame (two ways to cut the same
// stream into frames) can, after a fault, have the link learn the header of
// the other way; it forgets it once the channels change.
//
// The buffer stays bounded, however many bytes come: whole frames behind
// the first unread one are discarded; at most one whole frame and one begun
// frame (size() < 50), the head of one frame given up with what came after
// it (< 25 bytes), a frame held and a frame's worth of dropped bytes are
// held.
class LinkInput
{
public:
    static constexpr int FrameLength = 25;
    static constexpr int HeaderLength = 8; // bytes 1-8 of a frame
    // Bytes dropped since the last frame by the header learnt after which
    // the link forgets it.
    static constexpr int ForgetAfter = 2 * FrameLength;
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
    // between them were let go): a begun frame and a head given up are
    // dropped, without a failed read, and the next bytes are searched afresh.
    void breakStream();
    // Gives up a begun frame past its limit at nowUs.
    Settled giveUpStale(qint64 nowUs);
    // When the begun frame's limit runs out; -1 when no frame has begun.
    qint64 deadlineUs() const;

    // Takes the first frame without waiting (a begun frame past its limit is
    // given up first). On Ok, `frame` holds its bytes; otherwise it is not
    // touched.
    Read read(QByteArray &frame, qint64 nowUs);

    // Drops every byte, a failed read not yet reported, a frame held and
    // the header learnt: the link starts as on a new connection.
    void clear();
    // The header learnt from the device (bytes 1-8 of its frames), or empty
    // while it expects ours alone.
    QByteArrayView learntHeader() const { return m_header; }
    // Bytes of the whole and the begun frame (not of a head given up).
    qsizetype size() const { return m_whole.size() + (m_givenUpHead == 0 ? m_bytes.size() : 0); }
    bool isEmpty() const { return size() == 0; }

private:
    // 25 bytes that are a frame by a header expected: ours, or the one
    // learnt when they hold no frame of ours beginning after their first byte.
    bool isExpectedFrame(QByteArrayView bytes) const;
    // 25 bytes that are a frame of a header not expected (see above).
    bool isUnknownFrame(QByteArrayView bytes) const;
    // Either of the two.
    bool isAFrame(QByteArrayView bytes) const;
    // Fewer bytes than a frame that may be the first of one: a '<' first.
    static bool beginsAsAFrame(QByteArrayView bytes);
    // Finds and takes the frames in m_bytes; true when the first frame
    // became whole.
    bool settle();
    // A frame of an unknown header found: held, or, when it follows the one
    // held in step with its header, learnt and taken. True when it became
    // the first whole frame.
    bool holdOrLearn(QByteArrayView frame);
    // Takes a frame by a header expected; true when it is the first.
    bool takeFrame(QByteArrayView frame);
    // Bytes dropped out of step: kept as garbage, and counted against the
    // frame held and the header learnt (skip()).
    void drop(QByteArrayView bytes);
    // Bytes dropped while no frame was whole, up to a frame's worth: read as
    // garbage when nothing else comes (see read()).
    void keepAsGarbage(QByteArrayView bytes);
    // Bytes settled without a frame: counted against the frame held (they
    // put it out of step) and the header learnt (it stops matching).
    void skip(qsizetype n);
    // The frame held is not followed in step by one of its header.
    void dropHeld();
    // Removes the first n bytes of m_bytes and their times.
    void consume(qsizetype n);

    qint64 m_limitUs = DefaultLimitUs;
    // The first whole frame, unread (passed the check), or empty.
    QByteArray m_whole;
    // The bytes not settled yet, each with the time it came: either a begun
    // frame (a '<' first, fewer than 25 bytes), or, when m_givenUpHead > 0,
    // the head of a frame given up (its first m_givenUpHead bytes) and the
    // bytes after it so far (together fewer than 25): its tail, if it comes
    // late.
    QByteArray m_bytes;
    std::vector<qint64> m_times;
    qsizetype m_givenUpHead = 0;
    // A begun frame was given up and no read has reported anything since.
    bool m_failedRead = false;
    // Bytes dropped out of step while no frame was whole, since the last
    // frame read or failed read (at most a frame's worth).
    QByteArray m_dropped;
    // The header learnt (empty while none): expected besides ours.
    QByteArray m_header;
    // Bytes settled without a frame by m_header since its last frame.
    qsizetype m_unmatched = 0;
    // A frame of an unknown header found last (or empty), and the bytes
    // settled since without a frame.
    QByteArray m_held;
    qsizetype m_sinceHeld = 0;
};

} // namespace zelto

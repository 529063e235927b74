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
// the same in every frame. No frame of ours holds its header after its
// first byte (the channel bytes, the only ones of a frame that can be '<',
// are six in a row and followed by digits; the header is eight, letters):
// 25 bytes that do are the bytes of two.
//
// The headers a link expects: ours always, and the one it learns from its
// device. Until a frame has been taken by a header it expects (since
// clear(), so afresh on every connection), no header is known and the link
// also takes a frame by the plain check: 25 bytes from a '<' ending in '>',
// with digits as model code (bytes 9-11) and ID (20-24), and no header it
// expects after their first byte. Every frame taken teaches its bytes 1-8
// as the header expected; a frame taken by it, or by ours, makes it known,
// and from then on only frames by ours or by it are taken. A frame of ours
// is always taken and makes ours the header expected.
//
// The input is a state machine over the bytes not settled yet:
//  - searching: a frame begins at the first '<' whose 25 bytes are a frame,
//    whatever byte follows them; bytes before it, and a '<' whose bytes are
//    no frame and cannot begin one, are dropped and the search goes on from
//    the byte after. After a frame it finds the next one right behind it,
//    and one with stray bytes before, after or inside it as well.
//  - begun: a '<' and fewer than 25 bytes in all, which agree with a header
//    expected as far as they go (any '<', before the first frame), wait for
//    the rest. When its first byte has waited limitUs(), it is given up:
//    when a later '<' that came within the limit agrees with a header
//    expected so too, what came before it goes without a report and that
//    '<' is the begun frame (a frame begun after a stray byte is timed from
//    its own first byte); otherwise read() reports Failed, once, and the
//    bytes keep their place as a head given up.
//  - a head given up: the bytes that come next, however late, are first
//    taken as its tail. When the head and they make a frame, followed by a
//    '<' or by nothing yet, they are dropped with it; otherwise the head
//    alone is dropped and they are searched as any others.
//  - breakStream() (bytes between were let go) drops a begun frame and a
//    head given up: bytes before and after a gap never make one frame.
//
// What is promised, whatever the channel bytes of the frames, however the
// bytes are cut into arrivals and whenever they come (the properties the
// suite and a fuzzer check), to our devices from their first byte on (but
// for what the plain check takes, below), and to a device of another make
// once the link knows its header (it has read two of its frames one right
// after the other: its first two, when no fault lands in them):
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
// Until the link knows a header, the plain check is in force: stray bytes
// that pass it themselves are read as a frame (our frames' bytes, with a
// stray byte here and there, cannot: their header's letters stand where it
// asks digits). A device of another make whose header can stand after a frame's
// first byte (a channel byte '<' followed by bytes equal to the header's)
// loses the frames that hold it so; before the link knows its header, every
// frame read passes the check, and a fault in its first frames can make the
// link read a frame never sent or lose the frame after it.
//
// The buffer stays bounded, however many bytes come: whole frames behind
// the first unread one are discarded; at most one whole frame and one begun
// frame (size() < 50), the head of one frame given up with what came after
// it (< 25 bytes) and a frame's worth of dropped bytes are held.
class LinkInput
{
public:
    static constexpr int FrameLength = 25;
    static constexpr int HeaderLength = 8; // bytes 1-8 of a frame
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

    // Drops every byte, a failed read not yet reported and the header
    // learnt: the link starts as on a new connection.
    void clear();
    // Bytes of the whole and the begun frame (not of a head given up).
    qsizetype size() const { return m_whole.size() + (m_givenUpHead == 0 ? m_bytes.size() : 0); }
    bool isEmpty() const { return size() == 0; }

private:
    // 25 bytes that are a frame by a header expected.
    bool isFrameByAHeader(QByteArrayView bytes) const;
    // 25 bytes that are a frame by the plain check, while no header is known.
    bool teaches(QByteArrayView bytes) const;
    // Either of the two.
    bool isFrame(QByteArrayView bytes) const;
    // Fewer bytes than a frame that agree with a header expected as far as
    // they go.
    bool agreesWithAHeader(QByteArrayView bytes) const;
    // Fewer bytes than a frame that may be the first of one: any '<' first
    // while no frame has been taken, else as agreesWithAHeader().
    bool beginsAsAFrame(QByteArrayView bytes) const;
    // A frame was taken: its bytes 1-8 are the header expected.
    void learnHeader(QByteArrayView frame);
    // Finds and takes the frames in m_bytes; true when the first frame
    // became whole.
    bool settle();
    // Takes a frame that passed the check; true when it is the first.
    bool takeFrame(QByteArrayView frame);
    void drop(QByteArrayView bytes);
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
    // Bytes 1-8 of the last frame taken since clear() (empty before the
    // first): the header expected besides ours.
    QByteArray m_header;
    // A frame has been taken by m_header or ours since clear().
    bool m_headerKnown = false;
};

} // namespace zelto

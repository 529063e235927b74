#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QtGlobal>

#include <vector>

namespace zelto {

// The input buffer of one link: the bytes a device sends, each arrival with
// the time it came, in; status frames out. No socket and no timer: the
// owner tells the time and asks when a begun frame runs out of it.
//
// A status frame is 25 bytes, '<' first and '>' last.
//
// Contract, whatever bytes come and however they are cut into arrivals
// (the properties a fuzzer checks):
//  - read() hands out as Ok only frames that pass the '<' / '>' check,
//    except a frame's worth of bytes in which no such frame could be found:
//    those are handed out as they came (they fail the check), once, when
//    nothing else is buffered, so that a stream of garbage is still seen as
//    such.
//  - Frames are found wherever they stand. In step (after a frame), the next
//    begins right behind it. Out of step (a stray byte, garbage, a stream
//    joined in its middle), a frame begins at a '<' whose 25th byte is '>',
//    whatever byte follows it, unless that byte is not a '<' and a '<'
//    inside it begins a frame that has come whole and passes the check too
//    (then the later one is the frame); any other '<' begins nothing, and
//    the search goes on from the byte after it. So a channel byte equal to
//    '<' in a frame's middle never shifts the frames after that frame, and a
//    frame with a stray byte before it, after it or both is read.
//  - Every byte keeps the time it came: a frame begun after a stray byte
//    (or a '<' that began nothing) is timed from its own first byte.
//  - A begun frame whose first byte has waited limitUs() without the rest
//    is given up: read() reports it as Failed, once. When a later '<' among
//    its bytes came less than limitUs() ago, only the bytes before that '<'
//    are given up (silently: a frame has begun since), and that '<' is the
//    begun frame. Otherwise the bytes given up still hold their place: the
//    bytes that come next, however late, are first taken as their tail, and
//    when they end them as a well-formed frame (its 25th byte '>', followed
//    by a '<' or by nothing yet) they are dropped with them and the frames
//    after them are read in step. Otherwise they are read as any others,
//    and the head alone is dropped. A late tail therefore costs the frame it
//    belongs to and nothing more, whatever values its channel bytes have.
//  - A fault costs at most the frame it lands in: a stray byte between two
//    frames costs none, bytes inside a frame or a tail that comes late cost
//    that frame, and no frame that passes the check is made of the bytes of
//    two frames, as long as no channel byte is '<' or '>'. With such channel
//    bytes a check of two bytes cannot always tell: channel bytes '<' in
//    byte 15 or 18 with '>' in byte 14 or 17 of every frame make a second
//    place where frames pass it, where a stray byte inside a frame can lead
//    the search; out of step, a '<' among the channel bytes whose 25th byte
//    is a '>' of the next frame, with the byte after it not a '<', makes the
//    frame it stands in give way to it; a stray '<' whose 25th byte is a
//    channel byte '>' of the next frame passes when that frame's arrival
//    ends right there; and a head given up for good, followed by a fresh
//    frame whose channel bytes hold '>' and '<' just where the head's tail
//    would end, costs that fresh frame too. A late tail that comes after
//    its head was given up is exact whatever the channel bytes.
//  - The buffer stays bounded, however many bytes come: whole frames behind
//    the first unread one are discarded; at most one whole frame and one
//    begun frame (size() < 50), the head of one frame given up with what came
//    after it (< 25 bytes) and a frame's worth of dropped bytes are held.
class LinkInput
{
public:
    static constexpr int FrameLength = 25;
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
    // as a well-formed frame: they may have come in time while the owner was
    // held up.
    Settled append(QByteArrayView bytes, qint64 nowUs);
    // The bytes that come next do not follow those that came so far (bytes
    // between them were let go): a begun frame and a head given up are
    // dropped, without a failed read, and the next bytes are out of step.
    void breakStream();
    // Gives up a begun frame past its limit at nowUs.
    Settled giveUpStale(qint64 nowUs);
    // When the begun frame's limit runs out; -1 when no frame has begun.
    qint64 deadlineUs() const;

    // Takes the first frame without waiting (a begun frame past its limit is
    // given up first). On Ok, `frame` holds its bytes; otherwise it is not
    // touched.
    Read read(QByteArray &frame, qint64 nowUs);

    // Drops every byte and a failed read not yet reported.
    void clear();
    // Bytes of the whole and the begun frame (not of a head given up).
    qsizetype size() const { return m_whole.size() + (m_givenUpHead == 0 ? m_bytes.size() : 0); }
    bool isEmpty() const { return size() == 0; }

private:
    // Finds and takes the frames in m_bytes; true when the first frame
    // became whole.
    bool settle();
    // Out of step, whether the frame of FrameLength bytes at m_bytes[at]
    // stands (see the contract).
    bool standsOutOfStep(qsizetype at) const;
    bool passesAt(qsizetype at) const;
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
    // The next byte is where a frame begins: nothing has been dropped since
    // the link began or since the last frame that passed the check.
    bool m_inStep = true;
    // Bytes dropped out of step while no frame was whole, since the last
    // frame read or failed read (at most a frame's worth).
    QByteArray m_dropped;
};

} // namespace zelto

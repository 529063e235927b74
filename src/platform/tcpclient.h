#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QTimer>

#include "platform/linkinput.h"

class QTcpSocket;

namespace zelto {

// The TCP link to one device, as the engines and dashboards use it.
//
// Everything is asynchronous and runs on the owner's thread; no call waits for
// the network.
//
// Link states and signals
//  - connectToDevice() starts an attempt to host():port(). isConnecting() is
//    true until it ends: connected() when the link is up (the handler runs
//    then, from the event loop), connectFailed() when it is refused, cannot be
//    resolved, or does not succeed within connectTimeout() ms. An empty host
//    or port 0 fails the same way. A failure is never reported from inside
//    connectToDevice() itself: it comes from the event loop afterwards.
//    While an attempt runs or the client counts as connected, the call does
//    nothing.
//  - If the connected() handler throws, the new link is closed again without
//    disconnected() and the attempt is reported with connectFailed().
//  - disconnectFromDevice() is the operator's (or the engine's) close: it
//    stops an attempt silently, clears the input buffer and, only when the
//    link was open, emits disconnected() before it returns.
//  - When the device closes the link or the socket breaks, the client closes
//    its side WITHOUT disconnected(): it emits linkLost() instead and
//    linkWasLost() stays true until the next connectToDevice(),
//    disconnectFromDevice() or abort(). Bytes received before the loss stay in
//    the input buffer, and isConnected() stays true until they are read.
//  - abort() closes the link or stops an attempt without any signal.
//
// Input
//  - Received bytes are kept in an input buffer (LinkInput, which states
//    what is read out of any bytes) until readFrame() or clearInput() takes
//    them. A frame handed out is one the device sent (it passes the '<' /
//    '>' check), unless it is a frame's worth of bytes in which none could
//    be found (it fails it); a fault costs at most the frame it lands in,
//    and the late tail of a frame given up is dropped with it, whatever its
//    channel bytes are. A frame of a header the link does not expect yet is
//    held until the next one shows it is its device's (a device of another
//    make is read from its second frame on); bytes that only look like a
//    frame are never handed out.
//  - readFrame() never waits: it returns the first frame once all its bytes
//    are buffered. Further whole frames buffered behind it are discarded with
//    it; a frame that has only begun behind it stays, as the next frame.
//  - A frame whose first byte has been waiting for frameCompletionLimit() ms
//    without the rest arriving is given up (when the limit's timer runs, or
//    when the next read or the next bytes find it that old, whichever comes
//    first; bytes that end it as a frame are taken instead, as
//    they may have come in time while the event loop was held up). The next
//    readFrame() reports the failed read, unless bytes came since: a frame
//    whole or begun after it is reported instead (Ok or Pending), so a
//    give-up never hides it.
//  - frameSettled() tells when a read would no longer be Pending: the first
//    frame has completed or has just been given up. A reader that found a
//    frame begun can finish its read then instead of waiting.
//  - The buffer never holds more than one whole frame, one begun frame, the
//    head of one frame given up and one frame held.
//  - A link hands at most ReadBudget bytes per ReadWindowMs to its input
//    buffer (a device sends one frame per polling tick or a few; the tick
//    reads one). What a device sends beyond that is still taken from the
//    socket, up to DrainBudget bytes per window, and let go oldest first:
//    the newest HoldLimit bytes taken wait for the next window, the older
//    ones are dropped (and the bytes after such a gap never complete a
//    frame begun before it). So what is read of a flooding device is never
//    more than about a window old, and it costs the program that much work
//    and memory and no more. The first bytes let go of a spell (a spell
//    ends after SpellEndMs with nothing let go) are named in the log, once.
//    Only a device sending more than DrainBudget per window (a peer that
//    is no device) is held back beyond that: the rest waits in the network,
//    whose flow control slows it down. The socket itself never holds more
//    than ReadBudget bytes.
//
// Signal handlers that throw from event-loop callbacks (connected, linkLost,
// connectFailed) are caught here and reported once per client and cause.
class TcpClient : public QObject
{
    Q_OBJECT
public:
    enum class ReadStatus {
        NoData,  // nothing buffered
        Pending, // a frame has begun; its remaining bytes may still come
        Failed,  // a begun frame did not complete in time; its bytes are gone
        Ok       // a frame was taken; whole frames behind it were discarded
    };

    static constexpr int DefaultConnectTimeout = 3000;
    static constexpr int DefaultFrameCompletionLimit = 200;
    static constexpr int FrameLength = LinkInput::FrameLength;
    // The most bytesBuffered() counts: one whole frame and a begun one (the
    // head of a frame given up is held apart, fewer than 25 bytes).
    static constexpr int InputLimit = 2 * FrameLength - 1;
    // What a link hands to its input buffer per window: far above what a
    // device sending a frame every millisecond needs (25 bytes).
    static constexpr qsizetype ReadBudget = 4096;
    static constexpr int ReadWindowMs = 100;
    // The newest bytes kept beyond the budget for the next window.
    static constexpr qsizetype HoldLimit = ReadBudget;
    // What a link takes from its socket per window, letting go of what does
    // not fit the budget.
    static constexpr qsizetype DrainBudget = 16 * ReadBudget;
    // A spell of letting go ends after this long with nothing let go.
    static constexpr int SpellEndMs = 1000;

    ~TcpClient() override;

    QString host() const { return m_host; }
    void setHost(const QString &host) { m_host = host; }
    quint16 port() const { return m_port; }
    void setPort(quint16 port) { m_port = port; }
    int connectTimeout() const { return m_connectTimeout; }
    void setConnectTimeout(int ms) { m_connectTimeout = ms < 0 ? 0 : ms; }
    int frameCompletionLimit() const { return m_frameLimit; }
    void setFrameCompletionLimit(int ms)
    {
        m_frameLimit = ms < 0 ? 0 : ms;
        m_input.setLimitUs(qint64(m_frameLimit) * 1000);
    }

    void connectToDevice();
    void disconnectFromDevice();
    void abort();

    bool isConnecting() const { return m_state == State::Connecting; }
    // The link is open, or bytes received on it are still unread.
    bool isConnected() const { return m_state == State::Open || !m_input.isEmpty(); }
    // The link itself is open.
    bool isLinkOpen() const { return m_state == State::Open; }
    // The last open link ended without disconnectFromDevice()/abort().
    bool linkWasLost() const { return m_lost; }

    bool inputBufferIsEmpty() const { return m_input.isEmpty(); }
    qsizetype bytesBuffered() const { return m_input.size(); }
    // Discards every buffered byte and a failed read not yet reported.
    void clearInput();
    // Bytes received on any link since the client was made.
    qint64 bytesReceived() const { return m_received; }
    // Bytes taken beyond the window's budget, waiting for the next window.
    qsizetype bytesHeld() const { return m_held.size(); }
    // Bytes received and let go unread since the client was made.
    qint64 bytesLetGo() const { return m_letGo; }

    // Takes one status frame from the input buffer without waiting. On Ok,
    // `frame` holds the frame's bytes (24 or 25); otherwise it is not touched.
    ReadStatus readFrame(QByteArray &frame);

    // Writes all bytes at once. False when the link is not open or the socket
    // refuses them; the link is left as it is either way.
    bool write(const QByteArray &bytes);

signals:
    void connected();
    void connectFailed();
    void disconnected();
    void linkLost();
    // The first buffered frame has completed, or a begun frame has been given
    // up: readFrame() now gives Ok or Failed.
    void frameSettled();

protected:
    explicit TcpClient(QObject *parent = nullptr);

    // Transport hooks.
    // Start connecting to host():port(); report through attemptSucceeded(),
    // attemptFailed() or transportClosed().
    virtual void openTransport() = 0;
    // Close the link or stop the attempt now, without reporting anything.
    // Called at most once per openTransport().
    virtual void closeTransport() = 0;
    virtual bool writeTransport(const QByteArray &bytes) = 0;
    // A monotonic clock in microseconds: the frame completion limit is
    // measured finer than its timer.
    virtual qint64 nowUs() const = 0;
    // The connect time limit; connectTimedOut() when it runs out.
    virtual void armConnectTimeout(int ms);
    virtual void disarmConnectTimeout();
    // The frame completion limit; frameTimedOut() when it runs out.
    virtual void armFrameTimeout(int ms);
    virtual void disarmFrameTimeout();
    // The end of the read window; readWindowEnded() when it comes.
    virtual void armReadWindow(int ms);
    // Hand over what was held back while the window's budget was spent.
    virtual void resumeReading() = 0;

    // Reports from the transport.
    void attemptSucceeded();
    void attemptFailed();
    void connectTimedOut();
    // The link is gone; `lastBytes` came in with its close (they are
    // buffered, and a frame they complete is reported after the close).
    void transportClosed(QByteArrayView lastBytes = {});
    void bytesArrived(QByteArrayView bytes);
    void frameTimedOut();
    // How many bytes the transport may hand over now (what is left of the
    // window's DrainBudget); when it holds bytes back for lack of them, it
    // calls readingHeldBack() and is asked to resumeReading() once the
    // window has passed.
    qsizetype readAllowance();
    void readingHeldBack();
    void readWindowEnded();

private:
    enum class State { Idle, Connecting, Open };

    // Tells the reader with frameSettled() what an arrival or the clock
    // settled.
    void announce(LinkInput::Settled settled);
    // Hands bytes to the input buffer, from the window's budget.
    LinkInput::Settled feedInput(QByteArrayView bytes);
    // Keeps bytes beyond the budget for the next window, the newest
    // HoldLimit of them; the older ones are let go.
    void hold(QByteArrayView bytes);
    // The held bytes to the input buffer, after a break in the stream when
    // some were let go.
    LinkInput::Settled handOverHeld();
    void letGo(qsizetype bytes);
    void startWindow(qint64 nowUs);
    void armWindowEnd();
    void rearmFrameTimeout();
    void closeIfOpen();
    void finishFailure(quint64 serial);
    template <typename Emit>
    void guarded(const char *what, Emit emitter);

    QString m_host;
    quint16 m_port = 0;
    int m_connectTimeout = DefaultConnectTimeout;
    int m_frameLimit = DefaultFrameCompletionLimit;

    State m_state = State::Idle;
    bool m_lost = false;
    bool m_transportOpen = false;
    bool m_inConnectCall = false;
    quint64 m_serial = 0;

    LinkInput m_input;
    // The read window: when it began, what has been handed to the input
    // in it and what has been taken from the transport.
    qint64 m_windowStartUs = 0;
    qsizetype m_windowTaken = 0;
    qsizetype m_windowRead = 0;
    bool m_windowEndArmed = false;
    // Taken beyond the budget, for the next window; some before them were
    // let go.
    QByteArray m_held;
    bool m_heldAfterGap = false;
    qint64 m_received = 0;
    qint64 m_letGo = 0;
    // When bytes were last let go; -1 outside a spell.
    qint64 m_lastLetGoUs = -1;

    QTimer m_connectTimer;
    QTimer m_frameTimer;
    QTimer m_readWindowTimer;
    QSet<QString> m_reported;
};

// The client over QTcpSocket (IPv4, no proxy). Each attempt uses a fresh
// socket, so nothing of an old link can reach a new one.
class QtTcpClient : public TcpClient
{
    Q_OBJECT
public:
    explicit QtTcpClient(QObject *parent = nullptr);
    ~QtTcpClient() override;

protected:
    void openTransport() override;
    void closeTransport() override;
    bool writeTransport(const QByteArray &bytes) override;
    qint64 nowUs() const override { return m_clock.nsecsElapsed() / 1000; }
    void resumeReading() override { takeAvailable(); }

private:
    void onSocketConnected();
    void onSocketReadyRead();
    // Takes what the socket holds, as far as the read budget allows.
    void takeAvailable();
    void onSocketGone();

    QPointer<QTcpSocket> m_socket;
    QElapsedTimer m_clock;
};

} // namespace zelto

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
//  - Received bytes are kept in an input buffer until readFrame() or
//    clearInput() takes them. The buffer is cut into status frames as bytes
//    arrive, each ending where frameBytesReady() says, so the bytes of one
//    frame are never read together with those of another.
//  - A frame is cut from its first byte, whatever it is; but what is kept as
//    a begun frame always starts at a '<': bytes before it are dropped (and
//    bytes without any '<' that make no whole frame are dropped altogether).
//    So a stray byte or the late tail of a frame given up costs at most the
//    one frame it lands in, never the frames after it. Bytes dropped so
//    that add up to a frame's length, with no frame whole or begun after
//    them, are what the next read returns (Ok, a frame that fails its
//    check): a stream of garbage is still seen as such, however it comes.
//    A failed read reports the bytes dropped before it too: late tails of
//    frames given up never add up to a frame of their own.
//  - readFrame() never waits: it returns the first frame once all its bytes
//    are buffered. Further whole frames buffered behind it are discarded with
//    it; a frame that has only begun behind it stays, as the next frame.
//  - A frame whose first byte has been waiting for frameCompletionLimit() ms
//    without the rest arriving is given up: its bytes are discarded (when the
//    limit's timer runs, or when the next read or the next bytes find it that
//    old, whichever comes first; bytes that end it as a well-formed frame,
//    '<' to '>', are taken instead, as they may have come in time while the
//    event loop was held up). The next readFrame() reports the failed
//    read, unless bytes came since: a frame whole or begun after it is
//    reported instead (Ok or Pending), so a give-up never hides it.
//  - frameSettled() tells when a read would no longer be Pending: the first
//    frame has completed or has just been given up. A reader that found a
//    frame begun can finish its read then instead of waiting.
//  - The buffer never holds more than one whole frame and one begun frame.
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
    static constexpr int FrameLength = 25;
    // The most the input buffer holds: one whole frame and a begun one.
    static constexpr int InputLimit = 2 * FrameLength - 1;

    ~TcpClient() override;

    QString host() const { return m_host; }
    void setHost(const QString &host) { m_host = host; }
    quint16 port() const { return m_port; }
    void setPort(quint16 port) { m_port = port; }
    int connectTimeout() const { return m_connectTimeout; }
    void setConnectTimeout(int ms) { m_connectTimeout = ms < 0 ? 0 : ms; }
    int frameCompletionLimit() const { return m_frameLimit; }
    void setFrameCompletionLimit(int ms) { m_frameLimit = ms < 0 ? 0 : ms; }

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

    // Takes one status frame from the input buffer without waiting. On Ok,
    // `frame` holds the frame's bytes (24 or 25); otherwise it is not touched.
    ReadStatus readFrame(QByteArray &frame);

    // Writes all bytes at once. False when the link is not open or the socket
    // refuses them; the link is left as it is either way.
    bool write(const QByteArray &bytes);

    // How many bytes of `buffered` make the frame that starts at its first
    // byte, whatever that byte is: 24 when byte 24 is '>', otherwise 25; 0 while
    // too few bytes are there to tell.
    static int frameBytesReady(QByteArrayView buffered);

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

    // Reports from the transport.
    void attemptSucceeded();
    void attemptFailed();
    void connectTimedOut();
    // The link is gone; `lastBytes` came in with its close (they are
    // buffered, and a frame they complete is reported after the close).
    void transportClosed(QByteArrayView lastBytes = {});
    void bytesArrived(QByteArrayView bytes);
    void frameTimedOut();

private:
    enum class State { Idle, Connecting, Open };

    // Buffers bytes; true when they completed the first frame.
    bool receive(QByteArrayView bytes);
    // Drops a begun frame older than the limit; true when it was the first.
    bool dropStaleFrame();
    // dropStaleFrame(), telling the reader with frameSettled() when the
    // frame was the first.
    void giveUpStaleFrame();
    // The same as bytes arrive, unless they end the begun frame as a
    // well-formed frame.
    void giveUpStaleFrameBefore(QByteArrayView bytes);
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

    // The buffer: the first whole frame (m_wholeLength bytes, 0 when there is
    // none), then at most one begun frame, starting at a '<', whose first
    // byte came at m_begunAt.
    QByteArray m_input;
    int m_wholeLength = 0;
    qint64 m_begunAt = 0;
    // A begun frame was given up and no read has reported anything since.
    bool m_failedRead = false;
    // Bytes dropped as out of step while no frame was whole, since the last
    // frame read or failed read; read as a frame once they make one.
    QByteArray m_dropped;
    qint64 m_received = 0;

    QTimer m_connectTimer;
    QTimer m_frameTimer;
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

private:
    void onSocketConnected();
    void onSocketReadyRead();
    void onSocketGone();

    QPointer<QTcpSocket> m_socket;
    QElapsedTimer m_clock;
};

} // namespace zelto

#pragma once

#include "platform/tcpclient.h"

#include <QByteArray>
#include <QList>

namespace zelto {

// A client without a network. Attempts end as setConnectOutcome()
// says; time (frame completion, connect limit, read windows) moves only with
// advance().
class FakeTcpClient : public TcpClient
{
    Q_OBJECT
public:
    enum class ConnectOutcome {
        Succeed, // the attempt succeeds on the next pass of the event loop
        Fail,    // the attempt fails on the next pass of the event loop
        Hang     // the attempt waits for completeConnect() or the time limit
    };

    explicit FakeTcpClient(QObject *parent = nullptr);

    void setConnectOutcome(ConnectOutcome outcome) { m_outcome = outcome; }
    ConnectOutcome connectOutcome() const { return m_outcome; }
    // Ends a running attempt now (does nothing when none runs).
    void completeConnect(bool success);
    int connectAttempts() const { return m_attempts; }

    // Bytes arrive from the device; ignored (false) when the link is not open.
    // The client takes them as its read budget allows; the rest waits in the
    // network (heldInNetwork()) for the next read windows, as advance() or
    // stall() move the clock over them.
    bool feed(const QByteArray &bytes);
    qsizetype heldInNetwork() const { return m_network.size(); }
    // The device closes the link (does nothing when it is not open);
    // `lastBytes` arrive with the close, as a socket may deliver them.
    void peerClose(const QByteArray &lastBytes = {});

    // The next write() fails (and writes nothing).
    void failNextWrite() { m_failNextWrite = true; }
    const QList<QByteArray> &written() const { return m_written; }
    void clearWritten() { m_written.clear(); }

    // Moves the client's clock; a running attempt whose limit has passed
    // fails, and a begun frame whose limit has passed is given up.
    void advance(qint64 ms);
    // Moves the client's clock without letting the limits' timers run, as
    // when the event loop is held up elsewhere.
    void stall(qint64 ms) { m_now += ms; }

    qint64 now() const { return m_now; }

protected:
    void openTransport() override;
    void closeTransport() override;
    bool writeTransport(const QByteArray &bytes) override;
    qint64 nowUs() const override { return m_now * 1000; }
    void armConnectTimeout(int ms) override;
    void disarmConnectTimeout() override;
    void armFrameTimeout(int ms) override;
    void disarmFrameTimeout() override;
    void armReadWindow(int ms) override;
    void resumeReading() override;

private:
    ConnectOutcome m_outcome = ConnectOutcome::Succeed;
    int m_attempts = 0;
    quint64 m_transportSerial = 0;
    bool m_failNextWrite = false;
    QList<QByteArray> m_written;
    qint64 m_now = 0;
    qint64 m_deadline = -1;
    qint64 m_frameDeadline = -1;
    qint64 m_windowDeadline = -1;
    QByteArray m_network;
};

} // namespace zelto

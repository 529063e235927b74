/*
 * Plays the transport of a TcpClient in memory: attempts end through a queued call, incoming bytes
 * wait in m_network until the read allowance lets them through, and written bytes are kept in a
 * list. The time limits are deadlines on the clock m_now, -1 when not armed, and advance() checks
 * them in the order connect, frame, read window.
 */
#include "faketcpclient.h"

#include <QMetaObject>

#include <utility>

namespace zelto {

FakeTcpClient::FakeTcpClient(QObject *parent) : TcpClient(parent) {}

void FakeTcpClient::openTransport()
{
    ++m_attempts;
    // Ties the queued result to its attempt. If attempt 1 is closed (serial 2) and a new one
    // opened (serial 3) before the event loop runs, the result carrying 1 is dropped.
    const quint64 serial = ++m_transportSerial;
    if (m_outcome == ConnectOutcome::Hang)
        return;
    const bool success = m_outcome == ConnectOutcome::Succeed;
    QMetaObject::invokeMethod(
        this,
        [this, serial, success] {
            if (serial == m_transportSerial)
                completeConnect(success);
        },
        Qt::QueuedConnection);
}

void FakeTcpClient::closeTransport()
{
    ++m_transportSerial;
    m_network.clear();
    m_windowDeadline = -1;
}

void FakeTcpClient::completeConnect(bool success)
{
    if (!isConnecting())
        return;
    if (success)
        attemptSucceeded();
    else
        attemptFailed();
}

bool FakeTcpClient::writeTransport(const QByteArray &bytes)
{
    if (m_failNextWrite) {
        m_failNextWrite = false;
        return false;
    }
    m_written.append(bytes);
    return true;
}

bool FakeTcpClient::feed(const QByteArray &bytes)
{
    if (!isLinkOpen())
        return false;
    m_network += bytes;
    resumeReading();
    // True means the link took the bytes, even if some or all still wait in m_network.
    return true;
}

void FakeTcpClient::resumeReading()
{
    if (m_network.isEmpty() || !isLinkOpen())
        return;
    // With 10 bytes waiting and an allowance of 4, 4 are handed on, 6 stay and readingHeldBack()
    // is called.
    const qsizetype allowed = readAllowance();
    if (allowed > 0) {
        const QByteArray taken = m_network.left(allowed);
        // Removed before they are handed on, so a call back into this object finds only what still
        // waits.
        m_network.remove(0, taken.size());
        bytesArrived(taken);
    }
    if (!m_network.isEmpty())
        readingHeldBack();
}

void FakeTcpClient::armReadWindow(int ms)
{
    m_windowDeadline = m_now + ms;
}

void FakeTcpClient::peerClose(const QByteArray &lastBytes)
{
    // What waits in the network comes with the close, as a socket's last
    // read takes it.
    if (isLinkOpen())
        transportClosed(std::exchange(m_network, {}) + lastBytes);
}

void FakeTcpClient::advance(qint64 ms)
{
    m_now += ms;
    if (m_deadline >= 0 && m_now >= m_deadline) {
        // Cleared before the call, so that a limit armed during it is kept. Such a limit counts
        // from the clock already moved, and each limit fires at most once per advance(), however
        // large the step.
        m_deadline = -1;
        connectTimedOut();
    }
    if (m_frameDeadline >= 0 && m_now >= m_frameDeadline) {
        m_frameDeadline = -1;
        frameTimedOut();
    }
    if (m_windowDeadline >= 0 && m_now >= m_windowDeadline) {
        m_windowDeadline = -1;
        readWindowEnded();
    }
}

void FakeTcpClient::armFrameTimeout(int ms)
{
    m_frameDeadline = m_now + ms;
}

void FakeTcpClient::disarmFrameTimeout()
{
    m_frameDeadline = -1;
}

void FakeTcpClient::armConnectTimeout(int ms)
{
    m_deadline = m_now + ms;
}

void FakeTcpClient::disarmConnectTimeout()
{
    m_deadline = -1;
}

} // namespace zelto

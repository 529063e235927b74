#include "faketcpclient.h"

#include <QMetaObject>

namespace zelto {

FakeTcpClient::FakeTcpClient(QObject *parent) : TcpClient(parent) {}

void FakeTcpClient::openTransport()
{
    ++m_attempts;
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
    bytesArrived(bytes);
    return true;
}

void FakeTcpClient::peerClose(const QByteArray &lastBytes)
{
    if (isLinkOpen())
        transportClosed(lastBytes);
}

void FakeTcpClient::advance(qint64 ms)
{
    m_now += ms;
    if (m_deadline >= 0 && m_now >= m_deadline) {
        m_deadline = -1;
        connectTimedOut();
    }
    if (m_frameDeadline >= 0 && m_now >= m_frameDeadline) {
        m_frameDeadline = -1;
        frameTimedOut();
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

#include "platform/tcpclient.h"

#include "core/logging.h"
#include "core/frames.h"

#include <QMetaObject>
#include <QNetworkProxy>
#include <QTcpSocket>

#include <exception>

namespace zelto {

// ---------------------------------------------------------------- TcpClient

TcpClient::TcpClient(QObject *parent) : QObject(parent)
{
    m_connectTimer.setSingleShot(true);
    m_connectTimer.setTimerType(Qt::PreciseTimer);
    connect(&m_connectTimer, &QTimer::timeout, this, &TcpClient::connectTimedOut);
    m_frameTimer.setSingleShot(true);
    m_frameTimer.setTimerType(Qt::PreciseTimer);
    connect(&m_frameTimer, &QTimer::timeout, this, &TcpClient::frameTimedOut);
}

TcpClient::~TcpClient() = default;

int TcpClient::frameBytesReady(QByteArrayView buffered)
{
    const FrameTake take = takeFrame(buffered.first(qMin(buffered.size(), qsizetype(FrameLength))));
    return take.complete ? take.length : 0;
}

void TcpClient::connectToDevice()
{
    if (m_state != State::Idle || !m_input.isEmpty())
        return;
    ++m_serial;
    m_lost = false;
    m_state = State::Connecting;
    m_transportOpen = true;
    armConnectTimeout(m_connectTimeout);
    m_inConnectCall = true;
    openTransport();
    m_inConnectCall = false;
}

void TcpClient::disconnectFromDevice()
{
    const bool wasOpen = m_state == State::Open;
    abort();
    if (wasOpen)
        emit disconnected();
}

void TcpClient::abort()
{
    disarmConnectTimeout();
    closeIfOpen();
    m_state = State::Idle;
    ++m_serial;
    clearInput();
    m_lost = false;
}

void TcpClient::clearInput()
{
    m_input.clear();
    m_wholeLength = 0;
    m_failedRead = false;
    m_dropped.clear();
    disarmFrameTimeout();
}

TcpClient::ReadStatus TcpClient::readFrame(QByteArray &frame)
{
    // The clock is checked here too: the limit's timer may not have had its
    // turn yet.
    dropStaleFrame();
    // A frame given up earlier never hides a frame that is whole now, nor one
    // that has begun since: the failed read is only reported when nothing
    // came after it.
    if (m_wholeLength > 0) {
        m_dropped.clear();
        m_failedRead = false;
        frame = m_input.left(m_wholeLength);
        m_input.remove(0, m_wholeLength);
        m_wholeLength = 0;
        return ReadStatus::Ok;
    }
    if (!m_input.isEmpty()) {
        m_failedRead = false;
        return ReadStatus::Pending;
    }
    if (m_failedRead) {
        // The bytes dropped so far were most likely late tails of the frames
        // given up: the failed read reports them too.
        m_failedRead = false;
        m_dropped.clear();
        return ReadStatus::Failed;
    }
    if (m_dropped.size() >= FrameLength) {
        // A frame's worth of bytes out of step and nothing after them: read
        // as the frame they make, which fails its check.
        frame = m_dropped.left(FrameLength);
        m_dropped.clear();
        return ReadStatus::Ok;
    }
    return ReadStatus::NoData;
}

bool TcpClient::receive(QByteArrayView bytes)
{
    if (m_state != State::Open || bytes.isEmpty())
        return false;
    m_received += bytes.size();
    const bool hadWhole = m_wholeLength > 0;
    const qsizetype before = m_input.size();
    m_input.append(bytes);

    // Walk the frames that are now whole, from the begun one on; each is
    // cut from its first byte, whatever that is. Only the first whole frame
    // is kept (the others would be discarded with it by the next read).
    qsizetype begun = m_wholeLength;
    while (const int length = frameBytesReady(QByteArrayView(m_input).sliced(begun))) {
        if (m_wholeLength == 0)
            m_wholeLength = length;
        begun += length;
    }
    // What is kept as a begun frame starts at a '<': bytes before it (a stray
    // byte, the tail of a frame given up) are dropped, so they never shift
    // the frames that follow. A begun frame kept earlier already starts there.
    qsizetype start = begun == m_input.size() ? begun : m_input.indexOf('<', begun);
    if (start < 0)
        start = m_input.size();
    if (start > m_wholeLength) {
        if (m_wholeLength == 0)
            m_dropped = (m_dropped + m_input.first(start)).left(FrameLength);
        m_input.remove(m_wholeLength, start - m_wholeLength);
    }

    if (m_input.size() == m_wholeLength) {
        disarmFrameTimeout();
    } else if (start >= before) {
        // The begun frame's first byte came with these bytes.
        m_begunAt = nowUs();
        armFrameTimeout(m_frameLimit);
    }
    return !hadWhole && m_wholeLength > 0;
}

bool TcpClient::dropStaleFrame()
{
    if (m_input.size() == m_wholeLength || nowUs() - m_begunAt < qint64(m_frameLimit) * 1000)
        return false;
    disarmFrameTimeout();
    m_input.truncate(m_wholeLength);
    if (m_wholeLength > 0)
        return false; // the whole frame before it is still read
    m_failedRead = true;
    return true;
}

void TcpClient::giveUpStaleFrameBefore(QByteArrayView bytes)
{
    if (m_input.size() > m_wholeLength && nowUs() - m_begunAt >= qint64(m_frameLimit) * 1000) {
        // Bytes that end the begun frame as a well-formed frame may well have
        // come in time, while the event loop was held up: they are kept.
        // Anything else would only make a frame out of step with the rest.
        QByteArray joined = m_input.mid(m_wholeLength);
        joined += bytes.first(qMin(bytes.size(), qsizetype(FrameLength)));
        const int length = frameBytesReady(joined);
        if (length == FrameLength && joined.at(FrameLength - 1) == '>')
            return;
    }
    giveUpStaleFrame();
}

void TcpClient::giveUpStaleFrame()
{
    if (dropStaleFrame())
        guarded("do quadro recebido", [this] { emit frameSettled(); });
}

void TcpClient::frameTimedOut()
{
    giveUpStaleFrame();
    if (m_input.size() > m_wholeLength) {
        // Woken early: wait for the rest of the limit.
        const qint64 leftUs = qint64(m_frameLimit) * 1000 - (nowUs() - m_begunAt);
        armFrameTimeout(int((leftUs + 999) / 1000));
    }
}

void TcpClient::armFrameTimeout(int ms)
{
    m_frameTimer.start(qMax(ms, 0));
}

void TcpClient::disarmFrameTimeout()
{
    m_frameTimer.stop();
}

bool TcpClient::write(const QByteArray &bytes)
{
    if (m_state != State::Open)
        return false;
    return writeTransport(bytes);
}

void TcpClient::armConnectTimeout(int ms)
{
    m_connectTimer.start(ms);
}

void TcpClient::disarmConnectTimeout()
{
    m_connectTimer.stop();
}

void TcpClient::closeIfOpen()
{
    if (!m_transportOpen)
        return;
    m_transportOpen = false;
    closeTransport();
}

void TcpClient::attemptSucceeded()
{
    if (m_state != State::Connecting)
        return;
    disarmConnectTimeout();
    m_state = State::Open;
    clearInput();
    const quint64 serial = m_serial;
    bool failed = false;
    guarded("da conexão estabelecida", [&] {
        try {
            emit connected();
        } catch (...) {
            failed = true;
            throw;
        }
    });
    // A connected handler that failed leaves the new link unusable: close it
    // without disconnected() and report the attempt as failed.
    if (failed && serial == m_serial && m_state == State::Open) {
        closeIfOpen();
        m_state = State::Idle;
        clearInput();
        guarded("da falha de conexão", [this] { emit connectFailed(); });
    }
}

void TcpClient::attemptFailed()
{
    if (m_state != State::Connecting)
        return;
    disarmConnectTimeout();
    closeIfOpen();
    const quint64 serial = m_serial;
    if (m_inConnectCall) {
        // Never report inside connectToDevice(): its caller finishes first.
        QMetaObject::invokeMethod(
            this, [this, serial] { finishFailure(serial); }, Qt::QueuedConnection);
    } else {
        finishFailure(serial);
    }
}

void TcpClient::finishFailure(quint64 serial)
{
    if (serial != m_serial || m_state != State::Connecting)
        return;
    m_state = State::Idle;
    guarded("da falha de conexão", [this] { emit connectFailed(); });
}

void TcpClient::connectTimedOut()
{
    attemptFailed();
}

void TcpClient::transportClosed(QByteArrayView lastBytes)
{
    if (m_state == State::Connecting) {
        attemptFailed();
        return;
    }
    if (m_state != State::Open)
        return;
    giveUpStaleFrameBefore(lastBytes);
    if (m_state != State::Open)
        return; // the frame handler closed the link itself
    const bool settled = receive(lastBytes);
    const quint64 serial = m_serial;
    closeIfOpen();
    m_state = State::Idle;
    m_lost = true;
    guarded("da conexão perdida", [this] { emit linkLost(); });
    if (settled && serial == m_serial && m_wholeLength > 0)
        guarded("do quadro recebido", [this] { emit frameSettled(); });
}

void TcpClient::bytesArrived(QByteArrayView bytes)
{
    // A begun frame past its limit is given up before these bytes join it,
    // even when the limit's timer has not had its turn yet.
    giveUpStaleFrameBefore(bytes);
    if (receive(bytes))
        guarded("do quadro recebido", [this] { emit frameSettled(); });
}

template <typename Emit>
void TcpClient::guarded(const char *what, Emit emitter)
{
    QString cause;
    try {
        emitter();
        return;
    } catch (const std::exception &e) {
        cause = QString::fromUtf8(e.what());
    } catch (...) {
        cause = QStringLiteral("erro desconhecido");
    }
    const QString key = QString::fromUtf8(what) + QLatin1Char('|') + cause;
    if (m_reported.contains(key))
        return;
    m_reported.insert(key);
    qCWarning(logLink, "Cliente TCP %s:%u: falha no tratamento %s: %s", qUtf8Printable(m_host), unsigned(m_port), what,
              qUtf8Printable(cause));
}

// -------------------------------------------------------------- QtTcpClient

namespace {
// How long a closed link may take to hand its last written bytes over.
constexpr int LingerMs = 2000;
} // namespace

QtTcpClient::QtTcpClient(QObject *parent) : TcpClient(parent)
{
    m_clock.start();
}

QtTcpClient::~QtTcpClient()
{
    if (m_socket) {
        disconnect(m_socket, nullptr, this, nullptr);
        m_socket->abort();
    }
}

void QtTcpClient::openTransport()
{
    if (host().isEmpty() || port() == 0) {
        attemptFailed();
        return;
    }
    auto *socket = new QTcpSocket(this);
    m_socket = socket;
    socket->setProxy(QNetworkProxy::NoProxy);
    connect(socket, &QTcpSocket::connected, this, &QtTcpClient::onSocketConnected);
    connect(socket, &QTcpSocket::readyRead, this, &QtTcpClient::onSocketReadyRead);
    connect(socket, &QTcpSocket::errorOccurred, this, &QtTcpClient::onSocketGone);
    connect(socket, &QTcpSocket::disconnected, this, &QtTcpClient::onSocketGone);
    socket->connectToHost(host(), port(), QIODevice::ReadWrite, QAbstractSocket::IPv4Protocol);
}

void QtTcpClient::closeTransport()
{
    QTcpSocket *socket = m_socket;
    m_socket = nullptr;
    if (!socket)
        return;
    disconnect(socket, nullptr, this, nullptr);
    if (socket->state() == QAbstractSocket::ConnectedState) {
        // Let what was written go out, then close; never wait for it here.
        connect(socket, &QAbstractSocket::disconnected, socket, &QObject::deleteLater);
        QTimer::singleShot(LingerMs, socket, [socket] {
            socket->abort();
            socket->deleteLater();
        });
        socket->disconnectFromHost();
    } else {
        socket->abort();
        socket->deleteLater();
    }
}

bool QtTcpClient::writeTransport(const QByteArray &bytes)
{
    if (!m_socket || m_socket->state() != QAbstractSocket::ConnectedState)
        return false;
    if (m_socket->write(bytes) != bytes.size())
        return false;
    m_socket->flush();
    return true;
}

void QtTcpClient::onSocketConnected()
{
    if (sender() != m_socket)
        return;
    m_socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    attemptSucceeded();
}

void QtTcpClient::onSocketReadyRead()
{
    if (sender() != m_socket)
        return;
    bytesArrived(m_socket->readAll());
}

void QtTcpClient::onSocketGone()
{
    if (!m_socket || sender() != m_socket)
        return;
    // Keep what the device sent before it went away.
    transportClosed(isLinkOpen() ? m_socket->readAll() : QByteArray());
}

} // namespace zelto

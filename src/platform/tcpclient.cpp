/*
 * Runs one TCP link to a device through the states Idle, Connecting and Open, and meters what
 * arrives into a frame reader. TcpClient keeps the states, timers and budgets, while QtTcpClient
 * moves the bytes over a QTcpSocket. Received bytes go through bytesArrived() into m_input up to a
 * budget per time window; the surplus waits in m_held until the window ends, and readFrame() takes
 * the frames out. Signal handlers may close or reopen the link while a method here is still
 * running, so m_serial changes with each connect and abort, and methods compare it after emitting.
 */
#include "platform/tcpclient.h"

#include "core/failure.h"
#include "core/frames.h"
#include "core/logging.h"

#include <QMetaObject>
#include <QNetworkProxy>
#include <QTcpSocket>

#include <exception>
#include <utility>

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
    m_readWindowTimer.setSingleShot(true);
    connect(&m_readWindowTimer, &QTimer::timeout, this, &TcpClient::readWindowEnded);
}

TcpClient::~TcpClient() = default;

void TcpClient::connectToDevice()
{
    // Frames left unread from a lost link also block a new attempt, without any signal. They have
    // to be read with readFrame() or dropped with abort() first.
    if (m_state != State::Idle || !m_input.isEmpty())
        return;
    ++m_serial;
    m_lost = false;
    m_state = State::Connecting;
    // State, flag and timer are set before openTransport(), because it can fail at once and
    // attemptFailed() then has to find them in place to undo them.
    m_transportOpen = true;
    armConnectTimeout(m_connectTimeout);
    m_inConnectCall = true;
    openTransport();
    m_inConnectCall = false;
}

void TcpClient::disconnectFromDevice()
{
    // Read before abort() resets the state: only an open link reports disconnected(), while a
    // cancelled attempt ends silently. The signal comes last, so its handler finds the client idle
    // and may connect again.
    const bool wasOpen = m_state == State::Open;
    abort();
    if (wasOpen)
        emit disconnected();
}

// Raises no signal and discards held bytes and unread frames alike. Calling it while idle is
// meaningful too, as it clears what a lost link left in m_input.
void TcpClient::abort()
{
    disarmConnectTimeout();
    m_readWindowTimer.stop();
    m_windowEndArmed = false;
    m_held.clear();
    m_heldAfterGap = false;
    // Forgets the last overflow, so the next link warns about its first one again.
    m_lastLetGoUs = -1;
    closeIfOpen();
    m_state = State::Idle;
    // Outdates a queued finishFailure() and tells callers further up the stack, whose handler may
    // have led here, that their link is gone.
    ++m_serial;
    clearInput();
    m_lost = false;
}

void TcpClient::clearInput()
{
    m_input.clear();
    disarmFrameTimeout();
}

TcpClient::ReadStatus TcpClient::readFrame(QByteArray &frame)
{
    // The clock is checked by the read too: the limit's timer may not have
    // had its turn yet.
    const LinkInput::Read read = m_input.read(frame, nowUs());
    // Reading may change which deadline applies, so the timer is set anew after each read,
    // whatever its result.
    rearmFrameTimeout();
    switch (read) {
    case LinkInput::Read::NoData:
        return ReadStatus::NoData;
    case LinkInput::Read::Pending:
        return ReadStatus::Pending;
    case LinkInput::Read::Failed:
        return ReadStatus::Failed;
    case LinkInput::Read::Ok:
        break;
    }
    return ReadStatus::Ok;
}

void TcpClient::rearmFrameTimeout()
{
    // A negative deadline means that nothing is being waited for.
    const qint64 deadline = m_input.deadlineUs();
    if (deadline < 0) {
        disarmFrameTimeout();
        return;
    }
    // Rounds up to whole milliseconds so that the timer does not fire before the deadline: 1200 µs
    // left gives 2 ms. A deadline already past gives 0, which fires on the next turn of the event
    // loop.
    armFrameTimeout(int((qMax<qint64>(deadline - nowUs(), 0) + 999) / 1000));
}

void TcpClient::announce(LinkInput::Settled settled)
{
    if (settled.gaveUp || settled.completed)
        guarded("do quadro recebido", [this] { emit frameSettled(); });
}

void TcpClient::frameTimedOut()
{
    const LinkInput::Settled settled = m_input.giveUpStale(nowUs());
    // Woken early, the timer waits for the rest of the limit.
    rearmFrameTimeout();
    announce(settled);
}

qsizetype TcpClient::readAllowance()
{
    // Held bytes wait for the window's end, which starts the next window.
    const qint64 now = nowUs();
    if (m_held.isEmpty() && now - m_windowStartUs >= qint64(ReadWindowMs) * 1000)
        startWindow(now);
    // DrainBudget limits what is taken from the transport in a window, ReadBudget what is fed to
    // m_input. The difference goes to m_held. At 0 the caller leaves the rest where it is.
    return qMax<qsizetype>(DrainBudget - m_windowRead, 0);
}

void TcpClient::startWindow(qint64 nowUs)
{
    m_windowStartUs = nowUs;
    m_windowTaken = 0;
    m_windowRead = 0;
}

void TcpClient::readingHeldBack()
{
    armWindowEnd();
}

void TcpClient::armWindowEnd()
{
    // Several arrivals in one window may ask for its end; the first one sets the timer. The time
    // left counts from the window's start, not from this call.
    if (m_windowEndArmed)
        return;
    m_windowEndArmed = true;
    const qint64 leftUs = qint64(ReadWindowMs) * 1000 - (nowUs() - m_windowStartUs);
    armReadWindow(int((qMax<qint64>(leftUs, 0) + 999) / 1000));
}

void TcpClient::readWindowEnded()
{
    m_windowEndArmed = false;
    // The new window starts before the held bytes are handed over, so that they count against its
    // budget.
    startWindow(nowUs());
    // The frame handler run by announce() may close or replace the link. Reading resumes only if
    // the same link is still open.
    const quint64 serial = m_serial;
    announce(handOverHeld());
    if (serial == m_serial && m_state == State::Open)
        resumeReading();
}

LinkInput::Settled TcpClient::feedInput(QByteArrayView bytes)
{
    m_windowTaken += bytes.size();
    const LinkInput::Settled settled = m_input.append(bytes, nowUs());
    rearmFrameTimeout();
    return settled;
}

void TcpClient::hold(QByteArrayView bytes)
{
    m_held += bytes;
    // Keeps the newest HoldLimit bytes by cutting at the front: with the limit reached and 10 more
    // arriving, the 10 oldest go. The gap therefore always lies before the first held byte, and
    // one flag is enough to record it.
    if (m_held.size() > HoldLimit) {
        const qsizetype excess = m_held.size() - HoldLimit;
        m_held.remove(0, excess);
        m_heldAfterGap = true;
        letGo(excess);
    }
    armWindowEnd();
}

LinkInput::Settled TcpClient::handOverHeld()
{
    if (m_held.isEmpty())
        return {};
    // The break has to reach m_input before the held bytes do, because the lost ones lay between
    // what it already has and these.
    if (std::exchange(m_heldAfterGap, false))
        m_input.breakStream();
    const QByteArray held = std::exchange(m_held, {});
    return feedInput(held);
}

void TcpClient::letGo(qsizetype bytes)
{
    m_letGo += bytes;
    const qint64 now = nowUs();
    // Each loss moves m_lastLetGoUs on, so a lasting overload warns once. A further warning needs
    // at least SpellEndMs without any loss.
    const bool newSpell = m_lastLetGoUs < 0 || now - m_lastLetGoUs >= qint64(SpellEndMs) * 1000;
    m_lastLetGoUs = now;
    if (newSpell)
        qCWarning(logLink,
                  "Cliente TCP %s:%u: o dispositivo envia mais do que o programa lê (%lld bytes a cada %d ms); os "
                  "bytes mais antigos são descartados e os quadros mais novos são lidos",
                  qUtf8Printable(m_host), unsigned(m_port), static_cast<long long>(ReadBudget), ReadWindowMs);
}

void TcpClient::armReadWindow(int ms)
{
    m_readWindowTimer.start(qMax(ms, 0));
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
    // Cleared before the call, so that a nested close finds nothing to do and each opened
    // transport is closed once.
    m_transportOpen = false;
    closeTransport();
}

void TcpClient::attemptSucceeded()
{
    if (m_state != State::Connecting)
        return;
    disarmConnectTimeout();
    // The link counts as open before connected() is emitted, so a handler can already write to it.
    m_state = State::Open;
    clearInput();
    const quint64 serial = m_serial;
    bool failed = false;
    guarded("da conexão estabelecida", [&] {
        try {
            emit connected();
        } catch (...) {
            // Notes the failure for the check below, then rethrows so that guarded() still gets
            // the cause to log.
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

// The state stays Connecting until finishFailure() runs, so connectToDevice() does nothing in the
// meantime.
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
    // A queued report may come after abort() or after another attempt has begun; the serial then
    // differs and the report is dropped.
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
    m_received += lastBytes.size();
    // What was held and what came with the close are read, in their order.
    const LinkInput::Settled heldSettled = handOverHeld();
    // The window's budget is not applied here, as no later window will serve a closed link.
    LinkInput::Settled settled = feedInput(lastBytes);
    settled.gaveUp = settled.gaveUp || heldSettled.gaveUp;
    settled.completed = settled.completed || heldSettled.completed;
    const quint64 serial = m_serial;
    if (settled.gaveUp) {
        announce({true, false});
        if (serial != m_serial || m_state != State::Open)
            return; // the frame handler closed the link itself
    }
    // The client is already idle and marked lost when linkLost() is emitted. Its handler may read
    // the remaining frames or abort, and the report of a completed frame is then skipped.
    closeIfOpen();
    m_state = State::Idle;
    m_lost = true;
    guarded("da conexão perdida", [this] { emit linkLost(); });
    // A frame the last bytes completed is reported after the close.
    if (settled.completed && serial == m_serial && !m_input.isEmpty())
        announce({false, true});
}

void TcpClient::bytesArrived(QByteArrayView bytes)
{
    if (m_state != State::Open || bytes.isEmpty())
        return;
    m_received += bytes.size();
    m_windowRead += bytes.size();
    // Bytes held for the next window go first: newer ones wait behind them.
    const qsizetype room = m_held.isEmpty() ? qMax<qsizetype>(ReadBudget - m_windowTaken, 0) : 0;
    // With 100 bytes of budget left and 250 arriving, 100 are fed and 150 held. Had anything been
    // held already, `room` would be 0 and all 250 would queue behind it, which keeps the stream in
    // order.
    const qsizetype taken = qMin(room, bytes.size());
    LinkInput::Settled settled;
    if (taken > 0)
        settled = feedInput(bytes.first(taken));
    if (taken < bytes.size())
        hold(bytes.sliced(taken));
    announce(settled);
}

template <typename Emit>
void TcpClient::guarded(const char *what, Emit emitter)
{
    const std::optional<QString> cause = failureOf(emitter);
    if (!cause)
        return;
    // Place and cause together form the key: a repeated failure is logged once, while a new cause
    // in the same place is still logged.
    const QString key = QString::fromUtf8(what) + QLatin1Char('|') + *cause;
    if (m_reported.contains(key))
        return;
    m_reported.insert(key);
    qCWarning(logLink, "Cliente TCP %s:%u: falha no tratamento %s: %s", qUtf8Printable(m_host), unsigned(m_port), what,
              qUtf8Printable(*cause));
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
        // abort() can emit disconnected() at once, which would call onSocketGone() on an object
        // being destroyed. Sockets still lingering after closeTransport() are children as well and
        // are deleted with this object.
        disconnect(m_socket, nullptr, this, nullptr);
        m_socket->abort();
    }
}

void QtTcpClient::openTransport()
{
    if (host().isEmpty() || port() == 0) {
        // This runs inside connectToDevice(), so the failure is reported later, from the event
        // loop.
        attemptFailed();
        return;
    }
    auto *socket = new QTcpSocket(this);
    // Set before connecting, because the slots ignore any sender other than m_socket.
    m_socket = socket;
    socket->setProxy(QNetworkProxy::NoProxy);
    // The socket holds no more than a window's budget: what the device
    // sends beyond it stays in the network.
    socket->setReadBufferSize(ReadBudget);
    connect(socket, &QTcpSocket::connected, this, &QtTcpClient::onSocketConnected);
    connect(socket, &QTcpSocket::readyRead, this, &QtTcpClient::onSocketReadyRead);
    // One lost connection can raise both errorOccurred and disconnected. Handling the first clears
    // m_socket, so the second has no effect.
    connect(socket, &QTcpSocket::errorOccurred, this, &QtTcpClient::onSocketGone);
    connect(socket, &QTcpSocket::disconnected, this, &QtTcpClient::onSocketGone);
    socket->connectToHost(host(), port(), QIODevice::ReadWrite, QAbstractSocket::IPv4Protocol);
}

void QtTcpClient::closeTransport()
{
    QTcpSocket *socket = m_socket;
    // Forgetting the socket and cutting its signals leaves the client free to open a new one while
    // the old one still sends its last bytes.
    m_socket = nullptr;
    if (!socket)
        return;
    disconnect(socket, nullptr, this, nullptr);
    if (socket->state() == QAbstractSocket::ConnectedState) {
        // Let what was written go out, then close; never wait for it here.
        connect(socket, &QAbstractSocket::disconnected, socket, &QObject::deleteLater);
        // With the socket as context, the timer's call is dropped if the socket is deleted first.
        QTimer::singleShot(LingerMs, socket, [socket] {
            socket->abort();
            socket->deleteLater();
        });
        socket->disconnectFromHost();
    } else {
        socket->abort();
        // Deletion is deferred because this may be running inside one of the socket's own signals.
        socket->deleteLater();
    }
}

bool QtTcpClient::writeTransport(const QByteArray &bytes)
{
    if (!m_socket || m_socket->state() != QAbstractSocket::ConnectedState)
        return false;
    if (m_socket->write(bytes) != bytes.size())
        return false;
    // Sends at once what the system accepts; the rest follows from the event loop. Returning true
    // means the bytes were queued, not that the device has them.
    m_socket->flush();
    return true;
}

void QtTcpClient::onSocketConnected()
{
    if (sender() != m_socket)
        return;
    // Turns off the gathering of small packets, so short messages leave without delay. The option
    // needs a connected socket.
    m_socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    attemptSucceeded();
}

void QtTcpClient::onSocketReadyRead()
{
    if (sender() != m_socket)
        return;
    takeAvailable();
}

void QtTcpClient::takeAvailable()
{
    if (!m_socket || m_socket->bytesAvailable() <= 0)
        return;
    // Bytes left in the socket do not raise readyRead again by themselves, so whatever the
    // allowance leaves behind needs the window timer to be taken up later.
    const qsizetype allowed = readAllowance();
    if (allowed > 0)
        bytesArrived(m_socket->read(qMin<qint64>(allowed, m_socket->bytesAvailable())));
    // A frame handler may have closed the link meanwhile.
    if (m_socket && m_socket->bytesAvailable() > 0)
        readingHeldBack();
}

void QtTcpClient::onSocketGone()
{
    if (!m_socket || sender() != m_socket)
        return;
    // Keep what the device sent before it went away.
    transportClosed(isLinkOpen() ? m_socket->readAll() : QByteArray());
}

} // namespace zelto

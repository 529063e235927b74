#include "simdevice.h"

#include "core/frames.h"
#include "output.h"

#include <QRandomGenerator>
#include <QTcpSocket>

#include <chrono>
#include <utility>

#include <sys/socket.h>

namespace zelto::sim {

namespace {

// A command frame ends at the first '>' from position 23 on (23 bytes when
// the model code is empty, 26 normally). Without one within this many bytes
// the bytes are reported and dropped.
constexpr int ShortestCommand = 23;
constexpr int LongestCommand = 40;
// A command frame that has begun and does not end within this time is
// reported as incomplete and dropped.
constexpr int IncompleteMs = 500;
// Partial mode sends this many bytes of one frame.
constexpr int PartialBytes = 10;
// A flooding device keeps this many bytes of frames queued for its link.
constexpr qint64 FloodQueue = qint64(64) * 1024;
// A device flooding at a rate sends that many bytes in this time.
constexpr int FloodRateMs = 100;

bool allDigits(QByteArrayView text)
{
    if (text.isEmpty())
        return false;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
    }
    return true;
}

quint32 bitOf(int k)
{
    return 1u << (k - 1);
}

} // namespace

SimDevice::SimDevice(const DeviceConfig &config, const QHostAddress &bind, bool verbose, QObject *parent)
    : QObject(parent), m_config(config), m_bind(bind), m_verbose(verbose), m_port(config.port)
{
    connect(&m_server, &QTcpServer::newConnection, this, &SimDevice::onNewConnection);
    m_sendTimer.setInterval(m_config.periodMs);
    connect(&m_sendTimer, &QTimer::timeout, this, &SimDevice::onTick);
    m_floodTimer.setInterval(FloodRateMs);
    m_floodTimer.setTimerType(Qt::PreciseTimer);
    connect(&m_floodTimer, &QTimer::timeout, this, &SimDevice::floodAtRate);
    m_incomplete.setSingleShot(true);
    m_incomplete.setInterval(IncompleteMs);
    connect(&m_incomplete, &QTimer::timeout, this, &SimDevice::onIncompleteTimeout);
    m_pieceTimer.setSingleShot(true);
    m_pieceTimer.setTimerType(Qt::PreciseTimer);
    connect(&m_pieceTimer, &QTimer::timeout, this, &SimDevice::sendNextPiece);
    for (int i = 0; i < 20; ++i) {
        auto *t = new QTimer(this);
        t->setSingleShot(true);
        connect(t, &QTimer::timeout, this, [this, i] { pulseEnded(i + 1); });
        m_pulse[size_t(i)] = t;
    }
}

SimDevice::~SimDevice()
{
    if (m_client)
        m_client->disconnect(this);
}

bool SimDevice::start()
{
    return listen();
}

bool SimDevice::listen()
{
    m_hold.abort();
    if (!m_server.listen(m_bind, m_port)) {
        printLine("ERROR cannot listen on " + m_bind.toString().toLatin1() + ":" + QByteArray::number(m_port) + ": "
                  + m_server.errorString().toUtf8());
        return false;
    }
    m_port = m_server.serverPort();
    printLine("LISTEN " + QByteArray::number(m_port) + " model=" + m_config.model + " id=" + m_config.id
              + (m_config.make == "MTZELTO" ? QByteArray()
                                            : " make=" + (m_config.make.isEmpty() ? "changing" : m_config.make)));
    return true;
}

void SimDevice::stop()
{
    dropClient();
    m_server.close();
    m_hold.abort();
}

void SimDevice::print(const QByteArray &what) const
{
    printLine(what + ' ' + QByteArray::number(m_port));
}

void SimDevice::onNewConnection()
{
    while (QTcpSocket *socket = m_server.nextPendingConnection()) {
        if (m_mode == Mode::Refuse) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        // One client at a time: the newcomer replaces the current one, as a
        // device does when the system reconnects before it noticed the old
        // link was gone.
        dropClient();
        m_client = socket;
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        connect(socket, &QTcpSocket::readyRead, this, &SimDevice::onReadyRead);
        connect(socket, &QTcpSocket::disconnected, this, &SimDevice::onPeerDisconnected);
        if (m_config.flood)
            connect(socket, &QTcpSocket::bytesWritten, this, &SimDevice::topUpFlood);
        print("CONNECTED");
        if (m_mode == Mode::Partial) {
            sendPartial();
        } else if (m_mode != Mode::Silent) {
            onTick();
        }
        m_sendTimer.start();
        topUpFlood();
        m_floodCarry = 0;
        if (m_config.floodRate > 0)
            m_floodTimer.start();
    }
}

void SimDevice::dropClient()
{
    m_sendTimer.stop();
    m_floodTimer.stop();
    m_incomplete.stop();
    m_pieceTimer.stop();
    m_pieces.clear();
    onIncompleteTimeout();
    if (!m_client)
        return;
    QTcpSocket *socket = m_client;
    m_client = nullptr;
    socket->disconnect(this);
    socket->abort();
    socket->deleteLater();
    print("DISCONNECTED");
}

void SimDevice::onPeerDisconnected()
{
    auto *socket = qobject_cast<QTcpSocket *>(sender());
    if (!socket || socket != m_client)
        return;
    // Commands that came just before the close still count.
    m_received += socket->readAll();
    takeCommands();
    dropClient();
}

void SimDevice::send(const QByteArray &bytes)
{
    if (!m_client || m_client->state() != QAbstractSocket::ConnectedState)
        return;
    m_client->write(bytes);
    if (m_verbose)
        printLine("TX " + QByteArray::number(m_port) + ' ' + bytes.toHex());
}

QByteArray SimDevice::statusFrame() const
{
    StatusFields f;
    f.filler = m_config.make.isEmpty() ? QByteArray::number(++m_made % 10'000'000).rightJustified(7, '0')
                                       : m_config.make;
    f.modelo = m_config.model;
    f.id = m_config.id;
    f.entradas = m_entradas;
    f.saidas = m_saidas;
    f.expFlags = quint8((m_config.entradas > 4 ? ExpFlagEntradas : 0) | (m_config.saidas > 4 ? ExpFlagSaidas : 0));
    return zelto::statusFrame(f);
}

void SimDevice::onTick()
{
    switch (m_mode) {
    case Mode::Normal:
        sendFrame(statusFrame());
        break;
    case Mode::Garbage: {
        QByteArray bytes(Retorno::Size, '\0');
        auto *rng = QRandomGenerator::global();
        for (char &c : bytes) {
            do {
                c = char(rng->bounded(256));
            } while (c == '<' || c == '>');
        }
        send(bytes);
        break;
    }
    case Mode::Silent:
    case Mode::Partial:
    case Mode::Refuse:
        break;
    }
}

void SimDevice::topUpFlood()
{
    if (!m_config.flood || m_mode != Mode::Normal || !m_pieces.isEmpty() || !m_client
        || m_client->state() != QAbstractSocket::ConnectedState)
        return;
    const qint64 room = FloodQueue - m_client->bytesToWrite();
    if (room < Retorno::Size)
        return;
    // Whole frames only, so the stream stays in step.
    m_client->write(statusFrame().repeated(int(room / Retorno::Size)));
}

void SimDevice::floodAtRate()
{
    if (m_mode != Mode::Normal || !m_pieces.isEmpty() || !m_client
        || m_client->state() != QAbstractSocket::ConnectedState)
        return;
    // Whole frames only, so the stream stays in step; what the link does not
    // take waits in the device's queue, however long it grows.
    m_floodCarry += m_config.floodRate;
    const int frames = m_floodCarry / Retorno::Size;
    m_floodCarry -= frames * Retorno::Size;
    if (frames > 0)
        m_client->write(statusFrame().repeated(frames));
}

void SimDevice::sendFrame(const QByteArray &frame)
{
    const int n = int(qMin<qsizetype>(m_splitPieces, frame.size()));
    QList<int> times;
    for (int i = 0; i < n; ++i)
        times.append(n > 1 ? m_splitMs * i / (n - 1) : 0);
    sendFrame(frame, times);
}

void SimDevice::sendFrameAt(const QList<int> &times)
{
    flushPieces();
    m_timedFrame = true;
    m_sentTimes.clear();
    sendFrame(statusFrame(), times);
}

void SimDevice::sendFrame(const QByteArray &frame, const QList<int> &times)
{
    // What is left of the previous frame goes first, so frames never mix.
    flushPieces();
    const qsizetype n = qMin<qsizetype>(times.size(), frame.size());
    for (qsizetype i = 0; i < n; ++i) {
        const qsizetype from = frame.size() * i / n;
        const qsizetype to = frame.size() * (i + 1) / n;
        m_pieces.append({times[i], frame.mid(from, to - from)});
    }
    if (!m_pieces.isEmpty()) {
        m_pieces.first().bytes.prepend(m_before);
        m_pieces.last().bytes.append(m_after);
    }
    if (m_stray && !m_pieces.isEmpty()) {
        m_stray = false;
        m_pieces.first().bytes.prepend('\0');
    }
    m_frameClock.start();
    sendNextPiece();
}

void SimDevice::flushPieces()
{
    m_pieceTimer.stop();
    QByteArray rest;
    for (const Piece &piece : std::as_const(m_pieces))
        rest += piece.bytes;
    m_pieces.clear();
    if (rest.isEmpty())
        return;
    send(rest);
    if (std::exchange(m_timedFrame, false))
        printLine("TIMED " + QByteArray::number(m_port) + " flushed");
}

void SimDevice::sendNextPiece()
{
    // A timer may fire a millisecond or two late; a test that times pieces
    // against a limit needs better. The timer wakes the device a little
    // early and the last stretch is waited out here.
    constexpr qint64 EarlyNs = 3'000'000;
    while (!m_pieces.isEmpty()) {
        const qint64 dueNs = qint64(m_pieces.first().at) * 1'000'000;
        const qint64 leftNs = dueNs - m_frameClock.nsecsElapsed();
        if (leftNs > EarlyNs) {
            m_pieceTimer.start(int((leftNs - EarlyNs) / 1'000'000));
            return;
        }
        while (m_frameClock.nsecsElapsed() < dueNs) {}
        // Each piece in a write of its own.
        send(m_pieces.takeFirst().bytes);
        if (m_timedFrame) {
            const auto now = std::chrono::steady_clock::now().time_since_epoch();
            m_sentTimes += (m_sentTimes.isEmpty() ? "" : ",")
                           + QByteArray::number(
                               qint64(std::chrono::duration_cast<std::chrono::microseconds>(now).count()));
        }
    }
    if (std::exchange(m_timedFrame, false))
        printLine("TIMED " + QByteArray::number(m_port) + ' ' + m_sentTimes);
}

void SimDevice::setSplit(int pieces, int ms)
{
    m_splitPieces = pieces;
    m_splitMs = ms;
}

void SimDevice::sendPartial()
{
    send(statusFrame().left(PartialBytes));
}

bool SimDevice::setMode(Mode mode)
{
    m_mode = mode;
    if (mode == Mode::Refuse) {
        dropClient();
        if (m_server.isListening()) {
            m_server.close();
            holdPort();
        }
        return true;
    }
    if (!m_server.isListening() && !listen()) {
        m_mode = Mode::Refuse;
        holdPort();
        return false;
    }
    if (mode == Mode::Partial && m_client)
        sendPartial();
    return true;
}

void SimDevice::holdPort()
{
    if (m_hold.state() != QAbstractSocket::UnconnectedState)
        return;
    // Bound as the listening socket was (the link just dropped may still
    // occupy the port for a while), then made exclusive, so that no other
    // socket can bind the port while it is held.
    if (!m_hold.bind(m_bind, m_port, QAbstractSocket::ShareAddress)) {
        printLine("WARNING cannot hold port " + QByteArray::number(m_port) + ": " + m_hold.errorString().toUtf8());
        return;
    }
    const int off = 0;
    ::setsockopt(int(m_hold.socketDescriptor()), SOL_SOCKET, SO_REUSEADDR, &off, sizeof off);
}

void SimDevice::closeLink()
{
    dropClient();
}

void SimDevice::setPeriod(int ms)
{
    m_config.periodMs = ms;
    m_sendTimer.setInterval(ms);
}

void SimDevice::setId(const QByteArray &id)
{
    m_config.id = id;
}

void SimDevice::setModel(const QByteArray &model)
{
    m_config.model = model;
}

void SimDevice::setInput(int k, bool on)
{
    if (on)
        m_entradas |= bitOf(k);
    else
        m_entradas &= ~bitOf(k);
}

void SimDevice::setOutput(int k, bool on)
{
    m_pulse[size_t(k - 1)]->stop();
    if (on)
        m_saidas |= bitOf(k);
    else
        m_saidas &= ~bitOf(k);
}

void SimDevice::pulseEnded(int k)
{
    m_saidas &= ~bitOf(k);
}

void SimDevice::onReadyRead()
{
    if (!m_client)
        return;
    m_received += m_client->readAll();
    takeCommands();
}

void SimDevice::onIncompleteTimeout()
{
    if (m_received.isEmpty())
        return;
    printLine("RX " + QByteArray::number(m_port) + ' ' + m_received.toHex() + " incomplete");
    m_received.clear();
}

void SimDevice::takeCommands()
{
    while (!m_received.isEmpty()) {
        if (m_received.front() != '<') {
            qsizetype start = m_received.indexOf('<');
            if (start < 0)
                start = m_received.size();
            printLine("RX " + QByteArray::number(m_port) + ' ' + m_received.left(start).toHex() + " junk");
            m_received.remove(0, start);
            continue;
        }
        qsizetype end = -1;
        const qsizetype limit = std::min<qsizetype>(m_received.size(), LongestCommand);
        for (qsizetype i = ShortestCommand - 1; i < limit; ++i) {
            if (m_received[i] == '>') {
                end = i;
                break;
            }
        }
        if (end < 0 && m_received.size() >= LongestCommand) {
            printLine("RX " + QByteArray::number(m_port) + ' ' + m_received.left(LongestCommand).toHex() + " unknown");
            m_received.remove(0, LongestCommand);
            continue;
        }
        if (end < 0) {
            if (!m_incomplete.isActive())
                m_incomplete.start();
            return;
        }
        m_incomplete.stop();
        const QByteArray frame = m_received.left(end + 1);
        m_received.remove(0, end + 1);
        obey(frame);
    }
    m_incomplete.stop();
}

// Fields are taken from both ends: header first, then from '>' backwards
// (ID, two raw bytes, time, output number, function); the model code is
// whatever lies between header and function.
void SimDevice::obey(const QByteArray &frame)
{
    const qsizetype n = frame.size();
    QByteArray line = "RX " + QByteArray::number(m_port) + ' ' + frame.toHex() + ' ';

    const QByteArray header(FrameHeader);
    if (!frame.startsWith(header)) {
        printLine(line + "unknown");
        return;
    }
    const QByteArray model = frame.mid(header.size(), n - ShortestCommand);
    const QByteArray funcao = frame.mid(n - 15, 2);
    const QByteArray saida = frame.mid(n - 13, 2);
    const QByteArray tempo = frame.mid(n - 11, 3);
    const QByteArray id = frame.mid(n - 6, 5);
    const QByteArray wrongId = id == m_config.id ? QByteArray() : " wrong-id " + id;

    if (model.startsWith('9')) {
        printLine(line + "poll" + wrongId);
        return;
    }

    const int k = allDigits(saida) ? saida.toInt() : 0;
    QByteArray hint;
    if (funcao == Funcao_Liga)
        hint = "on " + QByteArray::number(k);
    else if (funcao == Funcao_Desliga)
        hint = "off " + QByteArray::number(k);
    else if (funcao == Funcao_Pulso && allDigits(tempo))
        hint = "pulse " + QByteArray::number(k) + ' ' + QByteArray::number(tempo.toInt());
    if (hint.isEmpty() || k < 1 || k > 20) {
        printLine(line + "unknown");
        return;
    }
    if (!wrongId.isEmpty()) {
        printLine(line + hint + wrongId);
        return;
    }
    if (k > m_config.saidas) {
        printLine(line + hint + " no-such-output");
        return;
    }
    printLine(line + hint);

    if (funcao == Funcao_Pulso) {
        m_saidas |= bitOf(k);
        m_pulse[size_t(k - 1)]->start(tempo.toInt() * 100);
    } else {
        setOutput(k, funcao == Funcao_Liga);
    }
}

} // namespace zelto::sim

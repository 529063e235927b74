#include "engines/engine.h"

#include "core/failure.h"
#include "core/logging.h"
#include "core/showntext.h"
#include "platform/beeper.h"
#include "platform/dialogs.h"
#include "platform/tcpclient.h"
#include "platform/timer.h"
#include "storage/eventlog/eventlog.h"

#include <QDebug>

#include <array>
#include <exception>

namespace zelto {

const QString Engine::Desconectado = QStringLiteral("DESCONECTADO");
const QString Engine::Conectado = QStringLiteral("CONECTADO");
const QString Engine::ConectadoPulse = QStringLiteral("|CONECTADO|");
const QString Engine::Reconectando = QStringLiteral("RECONECTANDO...");
const QString Engine::FalhaSincronismo = QStringLiteral("FALHA DE SINCRONISMO");
const QString Engine::ErroId = QStringLiteral("Erro no valor ID");

namespace {

const QByteArray kErrorId = "99999";

CellState *cellAt(SlotState &s, int cell)
{
    if (cell < 1 || cell > static_cast<int>(s.cells.size()))
        return nullptr;
    return &s.cells[static_cast<size_t>(cell - 1)];
}

// The inputs a plain slot decodes: input 1 always, input 2 with more than one
// input, inputs 3 and 4 with more than two.
bool inputDecoded(const SlotState &s, int k, bool expansion)
{
    if (k == 1)
        return true;
    if (k == 2)
        return s.vnument > 1;
    if (k <= 4)
        return s.vnument > 2;
    if (!expansion)
        return false;
    return k <= 12 ? s.vnument > 4 : s.vnument > 12;
}

} // namespace

struct Engine::Slot {
    std::unique_ptr<TcpClient> client;
    Timer leitura;
    std::array<std::unique_ptr<Timer>, MaxChannels> som;
    Retorno retorno;
    int tempo = 0;
    bool linkUp = false;            // the connected event ran and no disconnection since
    bool operatorAttempt = false;   // the running attempt came from the dashboard
    bool failureNoticeOpen = false; // the connection failure message is on screen
    bool frameAwaited = false;      // the last tick found a frame begun and waits for its end
};

Engine::Engine(const EngineConfig &config, ClientFactory factory, QObject *parent)
    : QObject(parent), m_config(config), m_factory(std::move(factory))
{
    setObjectName(QString::fromLatin1(config.name));
    if (!m_factory)
        m_factory = [] { return std::make_unique<QtTcpClient>(); };

    for (int n = 1; n <= m_config.slotTotal; ++n) {
        auto slot = std::make_unique<Slot>();
        slot->client = m_factory();
        slot->client->setConnectTimeout(TcpClient::DefaultConnectTimeout);
        slot->leitura.setInterval(m_config.firstPollInterval(n));
        for (int k = 1; k <= MaxChannels; ++k) {
            auto timer = std::make_unique<Timer>(FirstBeepDelay);
            connect(timer.get(), &Timer::timeout, this, [this, n, k] { Timer_somTimer(n, k); });
            slot->som[static_cast<size_t>(k - 1)] = std::move(timer);
        }
        connect(&slot->leitura, &Timer::timeout, this, [this, n] { pollTimeout(n); });
        connect(slot->client.get(), &TcpClient::connected, this, [this, n] { onConnected(n); });
        connect(slot->client.get(), &TcpClient::disconnected, this, [this, n] { onDisconnected(n); });
        connect(slot->client.get(), &TcpClient::connectFailed, this, [this, n] { onConnectFailed(n); });
        connect(slot->client.get(), &TcpClient::frameSettled, this, [this, n] { onFrameSettled(n); });
        m_slots.push_back(std::move(slot));
    }
}

Engine::~Engine()
{
    for (auto &slot : m_slots) {
        slot->client->disconnect(this);
        slot->client->abort();
    }
}

Engine::Slot &Engine::slotAt(int slot)
{
    return *m_slots.at(static_cast<size_t>(slot - 1));
}

SlotState *Engine::state(int slot)
{
    if (!m_model || slot < 1 || slot > m_model->slotCount())
        return nullptr;
    return &m_model->slot(slot);
}

void Engine::bind(DashboardModel *model)
{
    m_model = model;
    m_reported.clear();
}

void Engine::unbind()
{
    m_model = nullptr;
}

TcpClient &Engine::IdTCPClient(int slot)
{
    return *slotAt(slot).client;
}
Timer &Engine::TimerLeitura(int slot)
{
    return slotAt(slot).leitura;
}
Timer &Engine::Timer_som(int slot, int input)
{
    return *slotAt(slot).som.at(static_cast<size_t>(input - 1));
}
const Retorno &Engine::RetornoBuffer(int slot) const
{
    return m_slots.at(static_cast<size_t>(slot - 1))->retorno;
}
int Engine::tempo(int slot) const
{
    return m_slots.at(static_cast<size_t>(slot - 1))->tempo;
}

void Engine::addressSlot(int slot, const QString &host, quint16 port)
{
    TcpClient &client = IdTCPClient(slot);
    client.setHost(host);
    client.setPort(port);
    client.setConnectTimeout(TcpClient::DefaultConnectTimeout);
}

QString Engine::channelLabel(char kind, int channel)
{
    const auto format = [](char k, int c) {
        return QStringLiteral(": %1%2").arg(QLatin1Char(k)).arg(c, 2, 10, QLatin1Char('0'));
    };
    // The inputs' and outputs' labels are made once: a tick that decodes a
    // changed frame asks for one per channel, twenty devices at a time.
    using Labels = std::array<QString, MaxChannels>;
    static const std::array<Labels, 2> labels = [&format] {
        std::array<Labels, 2> made;
        for (int c = 1; c <= MaxChannels; ++c) {
            made[0][static_cast<size_t>(c - 1)] = format('E', c);
            made[1][static_cast<size_t>(c - 1)] = format('S', c);
        }
        return made;
    }();
    if ((kind == 'E' || kind == 'S') && channel >= 1 && channel <= MaxChannels)
        return labels[kind == 'E' ? 0 : 1][static_cast<size_t>(channel - 1)];
    return format(kind, channel);
}

void Engine::report(int slot, const char *where, const std::exception *error)
{
    const QString message = failureText(error);
    const QString key = QStringLiteral("%1/%2/%3").arg(slot).arg(QLatin1String(where), message);
    if (m_reported.contains(key))
        return;
    m_reported.insert(key);
    qCWarning(logLink).noquote()
        << QStringLiteral("%1, posição %2, %3: %4").arg(objectName()).arg(slot).arg(QLatin1String(where), message);
}

void Engine::log(int slot, const QString &tipo, const QString &status)
{
    SlotState *s = state(slot);
    if (!s || !m_log)
        return;
    const int k = s->deviceNumber();
    if (k == 0)
        return; // a device without an event table
    const TcpClient &client = IdTCPClient(slot);
    m_log->GravaMov(k, tipo, status, client.host(), client.port(), QString::fromLatin1(s->command.numSerie),
                    s->nickname);
}

// ---- connection -------------------------------------------------------------

void Engine::connectSlot(int slot)
{
    Slot &sl = slotAt(slot);
    if (sl.client->isConnecting()) {
        // The polling tick is already trying: its outcome is reported as the
        // operator's (status text and message).
        sl.operatorAttempt = true;
        return;
    }
    recordLostLink(slot, true);
    if (sl.client->isConnected())
        return;
    sl.operatorAttempt = true;
    sl.client->connectToDevice();
}

void Engine::disconnectSlot(int slot)
{
    if (recordLostLink(slot, true))
        return;
    Slot &sl = slotAt(slot);
    sl.client->disconnectFromDevice();
    sl.client->clearInput();
}

bool Engine::recordLostLink(int slot, bool stopPolling)
{
    Slot &sl = slotAt(slot);
    if (!sl.linkUp || sl.client->isLinkOpen())
        return false;
    sl.client->abort(); // what the lost link left unread goes with it
    linkDown(slot, stopPolling);
    return true;
}

void Engine::onConnected(int slot)
{
    Slot &sl = slotAt(slot);
    SlotState *s = state(slot);
    if (!s) {
        // No dashboard to show it: a late attempt after a teardown.
        sl.operatorAttempt = false;
        sl.client->abort();
        return;
    }
    // The row first: a link that cannot be logged is refused as a whole
    // (the client then reports the attempt as failed to whoever made it) and
    // leaves nothing on screen that says otherwise.
    log(slot, QStringLiteral("Conexao"), QStringLiteral("Conectado a ") + s->nickname);
    sl.operatorAttempt = false;
    s->status = Conectado;
    s->listEnabled = true;
    sl.tempo = 0;
    sl.linkUp = true;
    sl.frameAwaited = false;
    sl.leitura.setEnabled(true);
    sl.client->clearInput();
    m_model->touch(slot);
}

void Engine::onConnectFailed(int slot)
{
    Slot &sl = slotAt(slot);
    const bool byOperator = sl.operatorAttempt;
    sl.operatorAttempt = false;
    SlotState *s = state(slot);
    if (!s)
        return;
    if (byOperator) {
        s->status = Desconectado;
        m_model->touch(slot);
        // Shown without blocking: twenty devices failing at once must not
        // stack twenty event loops inside socket handlers. One message per
        // slot at a time; a failure while it is open only shows the status.
        if (!sl.failureNoticeOpen) {
            sl.failureNoticeOpen = true;
            const TcpClient &client = *sl.client;
            dialogs().notice(QStringLiteral("Falha na conexão no dispositivo IP:")
                                 + shownText(client.host(), kShownValueSize, 1) + QStringLiteral(" Porta:")
                                 + QString::number(client.port()),
                             this, [this, slot] { slotAt(slot).failureNoticeOpen = false; });
        }
    } else {
        sl.leitura.setInterval(AfterFailureInterval);
        sl.leitura.setEnabled(false);
        sl.leitura.setEnabled(true);
    }
}

void Engine::onDisconnected(int slot)
{
    linkDown(slot, true);
}

void Engine::linkDown(int slot, bool stopPolling)
{
    Slot &sl = slotAt(slot);
    sl.linkUp = false;
    sl.frameAwaited = false;
    sl.client->clearInput();
    if (stopPolling)
        sl.leitura.setEnabled(false);
    for (auto &timer : sl.som)
        timer->setEnabled(false);
    SlotState *s = state(slot);
    if (!s)
        return;
    s->status = Desconectado;
    s->listEnabled = false;
    s->EntON.fill(false);
    s->SaiON.fill(false);
    for (CellState &cell : s->cells)
        cell.lamp = Lamp::Grey;
    m_model->touch(slot);
    log(slot, QStringLiteral("Desconexao"), QStringLiteral("Desconectado de ") + s->nickname);
}

QStringList Engine::stopAll()
{
    QStringList failures;
    for (auto &sl : m_slots)
        sl->leitura.setEnabled(false);
    for (int k = 0; k < MaxChannels; ++k)
        for (auto &sl : m_slots)
            sl->som[static_cast<size_t>(k)]->setEnabled(false);
    for (int n = 1; n <= m_config.slotTotal; ++n) {
        Slot &sl = slotAt(n);
        sl.operatorAttempt = false;
        sl.frameAwaited = false;
        try {
            if (sl.client->isConnecting())
                sl.client->abort();
            if (!recordLostLink(n, true) && sl.client->isConnected()) {
                sl.client->disconnectFromDevice();
                sl.client->clearInput();
            }
        } catch (const std::exception &error) {
            sl.client->abort();
            failures << QStringLiteral("%1 %2: %3").arg(objectName()).arg(n).arg(QString::fromUtf8(error.what()));
        }
        sl.linkUp = false;
    }
    return failures;
}

// ---- sending ------------------------------------------------------------------

void Engine::TransmiteComando(int slot)
{
    if (SlotState *s = state(slot))
        transmit(slot, Comando(s->command));
}

void Engine::transmit(int slot, const QByteArray &frame)
{
    SlotState *s = state(slot);
    if (!s)
        return;
    Slot &sl = slotAt(slot);
    s->Comando = frame;
    if (sl.client->isConnected()) {
        if (!sl.client->write(frame)) {
            sl.client->disconnectFromDevice();
            sl.client->clearInput();
        }
    } else {
        s->status = Desconectado;
        m_model->touch(slot);
    }
}

// ---- beeps --------------------------------------------------------------------

void Engine::Timer_somTimer(int slot, int input)
{
    Timer_som(slot, input).setInterval(BeepRepeat);
    beeper().beep();
}

// ---- polling ------------------------------------------------------------------

void Engine::TimerLeituraTimer(int slot)
{
    try {
        tick(slot);
    } catch (const std::exception &error) {
        report(slot, "leitura", &error);
    } catch (...) {
        report(slot, "leitura", nullptr);
    }
}

void Engine::pollTimeout(int slot)
{
    if (!m_tickRanThisTurn && m_waitingTicks.empty()) {
        m_tickRanThisTurn = true;
        TimerLeituraTimer(slot);
        postTickTurn(); // the next turn may run ticks again
        return;
    }
    m_waitingTicks.push_back({slot, slotAt(slot).leitura.writes()});
    postTickTurn();
}

void Engine::postTickTurn()
{
    if (m_tickTurnPosted)
        return;
    m_tickTurnPosted = true;
    // A queued call runs on the next turn of the event loop, after what the
    // loop has waiting (X events, sockets, timers, a repaint).
    QMetaObject::invokeMethod(this, &Engine::runWaitingTick, Qt::QueuedConnection);
}

void Engine::runWaitingTick()
{
    m_tickTurnPosted = false;
    m_tickRanThisTurn = false;
    while (!m_waitingTicks.empty()) {
        const WaitingTick waiting = m_waitingTicks.front();
        m_waitingTicks.pop_front();
        const Timer &timer = slotAt(waiting.slot).leitura;
        if (!timer.enabled() || timer.writes() != waiting.timerWrites)
            continue; // stopped or started afresh since it ran out
        m_tickRanThisTurn = true;
        TimerLeituraTimer(waiting.slot);
        break;
    }
    // What the tick left for the event loop (a repaint, a queued call)
    // comes before the next one.
    if (m_tickRanThisTurn)
        postTickTurn();
}

void Engine::tick(int slot)
{
    SlotState *s = state(slot);
    if (!s)
        return; // a timer that outlived its dashboard
    Slot &sl = slotAt(slot);
    TcpClient &client = *sl.client;
    sl.frameAwaited = false;

    // Link supervision.
    if (!client.isConnected()) {
        if (client.isConnecting())
            return; // an attempt is under way; its outcome decides
        // The device closed the link (or it broke) since the last tick:
        // record it as a disconnection, but keep polling to reconnect.
        try {
            recordLostLink(slot, false);
        } catch (const std::exception &error) {
            report(slot, "desconexao", &error);
        }
        if (s->status == Conectado)
            s->status = Desconectado;
        sl.tempo = 0;
        m_model->touch(slot);
        sl.operatorAttempt = false;
        client.connectToDevice();
        return;
    }

    sl.leitura.setInterval(PollInterval);
    ++sl.tempo;
    if (sl.tempo > SilentTicksAllowed) {
        try {
            client.disconnectFromDevice();
        } catch (const std::exception &error) {
            report(slot, "desconexao", &error);
        }
        sl.leitura.setInterval(AfterDropInterval);
        sl.leitura.setEnabled(false);
        sl.leitura.setEnabled(true);
        s->status = Reconectando;
        sl.tempo = 0;
        m_model->touch(slot);
        return;
    }

    // Frame intake: at most one frame. One that has begun is finished when
    // its last bytes come, within the client's limit, without waiting here;
    // one given up at the limit ends the tick as a failed read.
    QByteArray bytes;
    const TcpClient::ReadStatus read = client.readFrame(bytes);
    if (read == TcpClient::ReadStatus::Pending)
        sl.frameAwaited = true;
    if (read != TcpClient::ReadStatus::Ok)
        return;
    frameRead(slot, bytes);
}

void Engine::onFrameSettled(int slot)
{
    Slot &sl = slotAt(slot);
    if (!sl.frameAwaited)
        return;
    sl.frameAwaited = false;
    try {
        QByteArray bytes;
        if (state(slot) && sl.client->readFrame(bytes) == TcpClient::ReadStatus::Ok)
            frameRead(slot, bytes);
    } catch (const std::exception &error) {
        report(slot, "leitura", &error);
    } catch (...) {
        report(slot, "leitura", nullptr);
    }
}

void Engine::frameRead(int slot, const QByteArray &bytes)
{
    SlotState *s = state(slot);
    Slot &sl = slotAt(slot);
    TcpClient &client = *sl.client;
    const Retorno frame = Retorno::fromPrefix(bytes);
    if (!frame.synchronised()) {
        s->status = FalhaSincronismo;
        m_model->touch(slot);
        return;
    }
    sl.retorno = frame;
    s->status = (s->status == Conectado) ? ConectadoPulse : Conectado;
    sl.tempo = 0;
    m_model->touch(slot);

    // A link the device closed is not answered, whatever it left unread.
    if (!client.isLinkOpen())
        return;

    bool dadoNovo = false;
    bool decode = frame.knownModel();
    if (frame.idError()) {
        s->status = ErroId;
    } else if (frame.retornoRx() != s->command.numSerie) {
        // Another device answers at this address: neither decoded nor answered.
        s->status = ErroId;
        decode = false;
    } else {
        dadoNovo = true;
    }

    if (decode) {
        inputStep(slot, frame);
        outputStep(slot, frame);
        if (dadoNovo && m_model->Atualiza_grid() > 0 && !s->command.modeloTx.isEmpty())
            transmit(slot, ComandoLeitura(s->command));
    }
    if (m_model)
        m_model->advanceGate();
    m_model->touch(slot);
}

void Engine::inputStep(int slot, const Retorno &frame)
{
    SlotState &s = *state(slot);
    for (int k = 1; k <= MaxChannels; ++k) {
        if (!inputDecoded(s, k, m_config.expansion))
            continue;
        Timer &beep = Timer_som(slot, k);
        CellState *cell = cellAt(s, s.layout.inputCell(k));
        const QString description = cell ? cell->text : QString();
        const bool active = frame.input(k) != s.NaNF[k];
        const QString label = channelLabel('E', k);

        if (active) {
            if (s.EntON[k]) {
                if (s.som[k]) {
                    if (!beep.enabled())
                        beep.setEnabled(true);
                } else {
                    beep.setEnabled(false);
                }
                continue;
            }
            s.EntON[k] = true;
            if (cell)
                cell->lamp = Lamp::Yellow;
            if (s.som[k] && !s.alarme && !beep.enabled()) {
                beep.setInterval(FirstBeepDelay);
                beep.setEnabled(true);
            }
            const QString text = EventLog::statusText(s.nickname, label, description, true);
            if (s.pu[k] && !s.pu_ativo[k])
                raiseInputPopup(slot, k, description, text);
            else
                log(slot, QStringLiteral("Entrada"), text);
        } else {
            if (s.EntON[k])
                log(slot, QStringLiteral("Entrada"), EventLog::statusText(s.nickname, label, description, false));
            if (cell)
                cell->lamp = Lamp::Grey;
            s.EntON[k] = false;
            beep.setEnabled(false);
        }
    }
}

// The row of a popup input is written when the popup is closed, with that
// time; until then the input raises no other popup.
void Engine::raiseInputPopup(int slot, int k, const QString &description, const QString &text)
{
    SlotState &s = *state(slot);
    s.pu_ativo[k] = true;
    const auto value = [](const QString &part) { return shownText(part, kShownValueSize, 1); };
    const QString message = QStringLiteral("Dispositivo: ") + value(s.nickname) + QLatin1Char('\n')
                            + QStringLiteral("IP: ") + value(IdTCPClient(slot).host()) + QLatin1Char('\n')
                            + QStringLiteral("E%1: ").arg(k) + value(description) + QStringLiteral(" - Ativado");
    QPointer<DashboardModel> model = m_model;
    emit popupRequested(slot, k, message);
    dialogs().alarm(message, this, [this, model, slot, k, text] {
        if (!model || m_model != model)
            return; // the dashboard is gone
        m_model->slot(slot).pu_ativo[k] = false;
        try {
            log(slot, QStringLiteral("Entrada"), text);
        } catch (const std::exception &error) {
            report(slot, "popup", &error);
        }
    });
}

void Engine::outputStep(int slot, const Retorno &frame)
{
    SlotState &s = *state(slot);
    const int outputs = m_config.expansion ? MaxChannels : 4;
    for (int k = 1; k <= outputs; ++k) {
        CellState *cell = cellAt(s, s.layout.outputCell(k));
        const QString description = cell ? cell->text : QString();
        const QString label = channelLabel('S', k);
        const quint32 bit = 1u << (k - 1);
        if (frame.output(k)) {
            if (!s.SaiON[k]) {
                s.SaiON[k] = true;
                if (cell)
                    cell->lamp = Lamp::Blue;
                log(slot, QStringLiteral("Saida"), EventLog::statusText(s.nickname, label, description, true));
            }
            s.Saida[k] = '1';
            if (k <= 4)
                s.Saida_BIN |= static_cast<quint8>(bit);
            else
                s.SaidaExp_BIN |= static_cast<quint16>(bit >> 4);
        } else {
            if (s.SaiON[k]) {
                if (cell)
                    cell->lamp = Lamp::Grey;
                log(slot, QStringLiteral("Saida"), EventLog::statusText(s.nickname, label, description, false));
            }
            s.Saida[k] = '0';
            if (k <= 4)
                s.Saida_BIN &= static_cast<quint8>(~bit);
            else
                s.SaidaExp_BIN &= static_cast<quint16>(~(bit >> 4));
            s.SaiON[k] = false;
        }
    }
}

} // namespace zelto

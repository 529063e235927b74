#pragma once

// The engine behind one dashboard configuration: per slot the TCP client of
// the device, the polling timer with its tick, the twenty beep timers, the
// receive buffer and the silence counter. It reads the slot configuration and
// command fields from the dashboard model it is bound to and writes the
// observed states, indicators and status texts back into it.

#include "core/dashboardmodel.h"
#include "core/frames.h"
#include "engines/engineconfig.h"

#include <QObject>
#include <QPointer>
#include <QSet>

#include <deque>
#include <functional>
#include <memory>
#include <vector>

namespace zelto {

class EventLog;
class TcpClient;
class Timer;

class Engine : public QObject
{
    Q_OBJECT

public:
    using ClientFactory = std::function<std::unique_ptr<TcpClient>()>;

    // Status texts of a slot.
    static const QString Desconectado;     // "DESCONECTADO"
    static const QString Conectado;        // "CONECTADO"
    static const QString ConectadoPulse;   // "|CONECTADO|"
    static const QString Reconectando;     // "RECONECTANDO..."
    static const QString FalhaSincronismo; // "FALHA DE SINCRONISMO"
    static const QString ErroId;           // "Erro no valor ID"

    // Polling intervals: while connected, after the tick dropped a silent
    // link, after a failed connection attempt.
    static constexpr int PollInterval = 500;
    static constexpr int AfterDropInterval = 2000;
    static constexpr int AfterFailureInterval = 3000;
    static constexpr int SilentTicksAllowed = 20;
    static constexpr int FirstBeepDelay = 500;
    static constexpr int BeepRepeat = 10000;

    explicit Engine(const EngineConfig &config, ClientFactory factory = {}, QObject *parent = nullptr);
    ~Engine() override;

    const EngineConfig &config() const { return m_config; }
    int slotCount() const { return m_config.slotTotal; }

    // The event log every connection and channel event goes to. Without one
    // nothing is logged.
    void setEventLog(EventLog *log) { m_log = log; }

    // Binding to the dashboard whose slots this engine serves. The main window
    // binds a new dashboard and unbinds it, after the teardown, before the
    // dashboard is freed.
    void bind(DashboardModel *model);
    void unbind();
    DashboardModel *model() const { return m_model; }

    // Per-slot objects, slots 1..slotCount().
    TcpClient &IdTCPClient(int slot);
    Timer &TimerLeitura(int slot);
    Timer &Timer_som(int slot, int input);
    const Retorno &RetornoBuffer(int slot) const;
    int tempo(int slot) const;

    // Points a slot's client at a device (the dashboard build).
    void addressSlot(int slot, const QString &host, quint16 port);

    // Connection attempt started by the operator (header button) or by the
    // dashboard's automatic connection. A failure shows "DESCONECTADO" and
    // the message "Falha na conexão no dispositivo IP:..." as a notice that
    // does not block (one per slot on screen at a time). Does nothing while
    // the slot is connected or an attempt runs. A link the device closed
    // before any tick noticed is recorded as a disconnection first.
    void connectSlot(int slot);
    // The header button's disconnect; a link the device already closed is
    // recorded as a disconnection the same way.
    void disconnectSlot(int slot);

    // The command sender of a slot: builds `Comando` from the slot's fields,
    // keeps it in the slot and writes it to the device. When the link is down
    // the slot shows "DESCONECTADO" and nothing is sent; a failed write closes
    // the link.
    void TransmiteComando(int slot);

    // The polling tick of a slot (run by its polling timer). A tick that
    // finds a frame begun ends there and is finished when the frame's last
    // bytes arrive (decoded and answered as the tick would have), or ends as
    // a failed read when the client gives the frame up.
    //
    // One tick runs per turn of the event loop: the polling timers of slots
    // that connected together run out together, and a tick that comes while
    // another has run in the same turn waits for the next turns, in the
    // order the timers ran out, so that the window keeps answering (input,
    // painting) between them. A waiting tick whose timer is stopped or
    // started afresh meanwhile is dropped, as if it had not run out.
    void TimerLeituraTimer(int slot);
    // A beep timer's tick.
    void Timer_somTimer(int slot, int input);

    // Stops everything of this engine for a teardown: polling and beep timers
    // off, then every connected client disconnected (each logging its
    // "Desconexao"). Goes on with the other slots when one slot fails and
    // returns the failures' messages.
    QStringList stopAll();

    // Text of a channel event (used by the popups' rows too).
    static QString channelLabel(char kind, int channel);

signals:
    // An input popup asks for attention; tests and the shell may watch it.
    void popupRequested(int slot, int input, const QString &text);

private:
    struct Slot;

    void onConnected(int slot);
    void onDisconnected(int slot);
    void onConnectFailed(int slot);
    // The frame a tick found begun has ended (or was given up).
    void onFrameSettled(int slot);
    // A slot's polling timer ran out: its tick now, or on a later turn of
    // the event loop when a tick has run in this one.
    void pollTimeout(int slot);
    // The next waiting tick (one per turn).
    void runWaitingTick();
    void postTickTurn();

    // What the disconnected event shows and logs.
    void linkDown(int slot, bool stopPolling);
    // A link that was up and is gone without a disconnected event (the device
    // closed it, or it broke) is recorded as a disconnection; true when there
    // was one.
    bool recordLostLink(int slot, bool stopPolling);

    // Keeps `frame` as the slot's last frame and writes it to the device.
    void transmit(int slot, const QByteArray &frame);
    void tick(int slot);
    // The rest of a tick once it has read a frame: checks, decoding, answer.
    void frameRead(int slot, const QByteArray &bytes);
    void inputStep(int slot, const Retorno &frame);
    // The alarm popup of input `k` that became active, its event row
    // (`text`) written when the popup is closed.
    void raiseInputPopup(int slot, int k, const QString &description, const QString &text);
    void outputStep(int slot, const Retorno &frame);
    void log(int slot, const QString &tipo, const QString &status);
    void report(int slot, const char *where, const std::exception *error);

    Slot &slotAt(int slot);
    SlotState *state(int slot);

    EngineConfig m_config;
    ClientFactory m_factory;
    std::vector<std::unique_ptr<Slot>> m_slots;
    QPointer<DashboardModel> m_model;
    EventLog *m_log = nullptr;
    QSet<QString> m_reported;
    // Ticks whose timer ran out in a turn of the event loop that had run a
    // tick already: the slot, and its timer's writes() then.
    struct WaitingTick {
        int slot;
        unsigned timerWrites;
    };
    std::deque<WaitingTick> m_waitingTicks;
    bool m_tickRanThisTurn = false;
    bool m_tickTurnPosted = false;
};

} // namespace zelto

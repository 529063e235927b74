#pragma once

// A dashboard: the slots built from the registry, bound to its engine, with
// the header buttons, the automatic connection timers, the channel cells and
// the print buttons. The view (DashboardView) only renders the model and
// forwards clicks here.

#include "core/dashboardmodel.h"
#include "panels/dashboardconfig.h"
#include "storage/devices/devicerow.h"
#include "storage/eventlog/state/storewords.h"

#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace zelto {

class Database;
class Engine;
class Timer;

// The registry as the main window reads it for its dashboards, in
// display-position order. Every read that succeeds is kept: when the
// registry cannot be read (a disk error, another program holding the file),
// the rows read last stand in for it, so that a dashboard is still built
// and its devices are watched.
class DashboardRegistry
{
public:
    // The rows as they are now, or as last read when they cannot be read
    // now (the cause goes to the log, and fallbackCause() gives it).
    // Throws the StorageError when no read has succeeded yet.
    QList<DeviceRow> read(Database &database);
    // While the rows the last read gave are the rows as read before (it
    // could not read the registry), why it could not, in words for the
    // operator; empty while they are the registry as it is, and where no
    // read has succeeded yet (the registration window has told the fault).
    const QString &fallbackCause() const { return m_cause; }
    // A device deleted since the last read: a fallback never brings it back.
    void forget(const QString &numero);
    // The operator has just been told that the registry cannot be read (by
    // the registration window): where no read has succeeded yet, the next
    // read that cannot read it gives no rows instead of throwing. A read
    // that succeeds ends this.
    void causeTold() { m_causeTold = true; }

private:
    std::optional<QList<DeviceRow>> m_last;
    QString m_cause;
    bool m_causeTold = false;
};

class Dashboard : public QObject
{
    Q_OBJECT

public:
    // Builds the dashboard from the registry rows in display-position order:
    // slot n gets the n-th row, rows past the last slot are ignored. The
    // engine's clients of the filled slots are addressed, the automatic
    // connections armed, and the engine bound to the new model.
    Dashboard(const DashboardConfig &config, Engine &engine, const QList<DeviceRow> &rowsByOrdem,
              QObject *parent = nullptr);
    // Unbinds the engine. Stop the pair first (EncerraPainel).
    ~Dashboard() override;

    const DashboardConfig &config() const { return m_config; }
    DashboardModel &model() { return m_model; }
    const DashboardModel &model() const { return m_model; }
    Engine &engine() { return m_engine; }

    Timer &TimerConectar(int slot);

    // Header button: connects the slot's device, or disconnects it when it is
    // connected.
    void BitEqNClick(int slot);
    // One-shot automatic connection of a slot.
    void TimerConectarTimer(int slot);
    // Print button: opens the event log of the slot's device; for a device
    // whose number names no event table, a message says that its events are
    // not stored and that there is no log to show.
    void BitEqN_impClick(int slot);
    // A click on cell `cell` (1..8) of a slot: an output cell switches or
    // pulses its output, an input cell mutes or restores its alerts.
    void ListEqClick(int slot, int cell);

    // The registry rows of the filled slots whose Numero names no event
    // table (deviceNumberOf() gives 0: "100", " 1", "ab"), in slot order.
    // They are watched as the others are; none of their events is stored.
    QList<DeviceRow> rowsWithoutEventTable() const;

    // What the print button calls with the device number (1..20).
    void setLogOpener(std::function<void(int deviceNumber)> opener) { m_openLog = std::move(opener); }

    // The dashboard's part of a teardown: every automatic connection timer off.
    void stopTimers();

private:
    void outputCommand(int slot, int output);
    void toggleMute(int slot, int input, int cell);

    DashboardConfig m_config;
    Engine &m_engine;
    DashboardModel m_model;
    std::vector<std::unique_ptr<Timer>> m_timerConectar;
    std::vector<DeviceRow> m_rows; // the registry row of each filled slot
    std::function<void(int)> m_openLog;
};

// What the operator is told of `rows`, devices a dashboard watches whose
// events cannot be stored (Dashboard::rowsWithoutEventTable()): a summary
// that names the device, or counts them, and says why, and the detail that
// names each with its number; empty words when there are none. Plain, not
// trouble: the band offers nothing to do about them.
StoreWords eventsNotStoredWords(const QList<DeviceRow> &rows);
// "Os eventos de "PORTARIA" (número "100") não são gravados: …": the words
// for one such device.
QString eventsNotStoredText(const DeviceRow &row);

// The whole teardown of one pair: automatic connections off, then the
// engine's timers, then every connected client disconnected. Failures of one
// slot do not stop the others; their messages are returned.
QStringList EncerraPainel(Dashboard &dashboard);

} // namespace zelto

#pragma once

// A dashboard and its engine on a temporary working folder, with clients that
// never touch the network, scripted dialogs and a beeper that only counts.
// Nothing runs by itself: timers are driven by calling their handlers, and
// settle() delivers what the fake clients queued (connection outcomes)
// without letting any real timer fire.

#include "core/frames.h"
#include "engines/engine.h"
#include "faketcpclient.h"
#include "panels/dashboard.h"
#include "panels/dashboardconfig.h"
#include "platform/beeper.h"
#include "platform/dialogs.h"
#include "platform/tcpclient.h"
#include "platform/timer.h"
#include "recordingbeeper.h"
#include "scripteddialogs.h"
#include "storage/devices/devicerow.h"
#include "storage/eventlog/eventlog.h"
#include "storage/sqlite/database.h"
#include "workfolder.h"

#include <QDateTime>

#include <memory>
#include <vector>

namespace zelto::test {

inline const QString DeviceHost = QStringLiteral("127.0.0.1");
inline const QString DevicePort = QStringLiteral("5001");

// A registry row of a four-input device at 127.0.0.1:5001: input 1 named
// "PORTA" with beep and popup, output 1 named "SIRENE" (1.5 s), output 2 a
// pulse output without a name (0.5 s).
DeviceRow device(const QString &numero, const QString &local, const QString &id = QStringLiteral("00042"),
                 const QString &modelo = QStringLiteral("ZELTO44"));

// A status frame from a device.
QByteArray frame(quint32 entradas, quint32 saidas, const QByteArray &id = "00042", const QByteArray &modelo = "044");

// The poll frame of a slot: model code with '9' first, then the slot's
// current command fields.
QByteArray pollFrame(const QByteArray &id = "00042", const QByteArray &modelo = "944", const QByteArray &funcao = "10",
                     const QByteArray &numSaida = QByteArray("0\0", 2), const QByteArray &tempo = "001");

class Rig
{
public:
    Rig(const char *dashboardName, const QList<DeviceRow> &rows);
    ~Rig();
    Rig(const Rig &) = delete;
    Rig &operator=(const Rig &) = delete;

    Engine &engine() { return *m_engine; }
    Dashboard &dashboard() { return *m_dashboard; }
    DashboardModel &model() { return m_dashboard->model(); }
    SlotState &slot(int n) { return model().slot(n); }
    FakeTcpClient &client(int n) { return *m_clients.at(static_cast<size_t>(n - 1)); }
    Database &database() { return m_database; }
    EventLog &eventLog() { return *m_log; }

    // Delivers queued connection outcomes; real timers do not fire.
    static void settle();

    // The operator connects slot n with its header button.
    void connectSlot(int n);
    // One polling tick of slot n.
    void tick(int n) { m_engine->TimerLeituraTimer(n); }
    // The device of slot n sends bytes, then the slot ticks.
    void receive(int n, const QByteArray &bytes);

    // Rows of event table k as "Evento|Status".
    QStringList events(int k) const;
    QList<EventRow> rows(int k) const { return m_log->rows(k); }
    // Makes every write to event table k fail.
    void breakTable(int k);

    // Frees the dashboard (after its teardown), as the main window does.
    void freeDashboard();
    // Tears the dashboard down and builds a new one of the same
    // configuration on the same engine.
    void rebuild(const QList<DeviceRow> &rows);

    ScriptedDialogs dialogs;
    RecordingBeeper beeper;
    QDateTime now{QDate(2024, 3, 5), QTime(10, 0, 0)};

private:
    WorkFolder m_folder{WorkFolder::Options{.database = true, .pictures = false, .report = false, .enterFolder = true}};
    Database m_database;
    std::unique_ptr<EventLog> m_log;
    std::vector<FakeTcpClient *> m_clients;
    std::unique_ptr<Engine> m_engine;
    std::unique_ptr<Dashboard> m_dashboard;
    DashboardConfig m_config;
};

} // namespace zelto::test

// Readable failure output for Qt texts.
inline void PrintTo(const QString &text, std::ostream *os)
{
    *os << '"' << text.toStdString() << '"';
}

inline void PrintTo(const QByteArray &bytes, std::ostream *os)
{
    *os << '"' << bytes.toPercentEncoding("<>|- ").toStdString() << '"';
}

#pragma once

#include "panels/dashboard.h"
#include "panels/dashboardconfig.h"
#include "panels/dashboardview.h"
#include "platform/dialogs.h"
#include "shell/storebanner.h"
#include "shell/tfsenha.h"
#include "storage/eventlog/checkedstart.h"
#include "storage/eventlog/eventlog.h"
#include "storage/eventlog/state/storewords.h"
#include "storage/sqlite/database.h"

#include <QMainWindow>
#include <QPointer>

#include <chrono>
#include <exception>
#include <optional>
#include <functional>
#include <memory>
#include <vector>

class QAction;
class QMenu;
class QScrollArea;

namespace zelto {

class Beeper;
class CheckedStart;
class Dashboard;
class DashboardView;
class Database;
class Engine;
class EventLog;
class PanelArea;
class StoreBanner;

// The main window: menu, the dashboard area and the start-up and exit
// sequences of the program.
class TFmenu : public QMainWindow
{
    Q_OBJECT

public:
    explicit TFmenu(QWidget *parent = nullptr);
    ~TFmenu() override;

    static QString caption();
    static QString configPath();

    // The start-up sequence; runs once, when the window is first shown.
    void FormShow();

    // Mode ("S" with expansion boards, anything else without) and the number
    // of registered devices, as the start-up found them.
    QString EdExp() const { return m_edExp; }
    int EdNumEq() const { return m_edNumEq; }
    // The dashboard configuration in use, if any.
    std::optional<DashboardConfig> dashboardChoice() const { return m_choice; }

    // True when `entry` is the log-clear password. An empty entry never
    // matches: without a stored password nothing can be cleared.
    bool passwordMatches(const QString &entry) const;
    // The check before a log is cleared: creates the password first when
    // none exists yet, then compares. Unchecked when the password could not
    // be made (the operator is told that the clear was not done, and why)
    // or the program has ended.
    PasswordCheck checkLogClearEntry(const QString &entry);

    // True once the program has ended its exit (a missing or unusable
    // database at start-up, a confirmed exit or a signal): nothing is
    // built, connected or shown any more.
    bool terminated() const { return m_exitStage == ExitStage::Ended; }

    // The exit, in the order it runs. Once begun, it is not begun again.
    enum class ExitStage {
        Running,          // no exit asked for
        Stopping,         // every slot stopped, the dashboard freed
        WaitingForWriter, // the queued event rows stored, the window painting
        TellingOutcome,   // rows given up told, the password made, the database closed
        Ended,            // every event loop ends with the exit status
    };

    // The exit of "Sair" (after its question): every slot stopped (each
    // connected one logging its "Desconexao"), the event rows still queued
    // stored (at most the writer's stopWait, with a notice while the window
    // goes on painting; rows still refused then are given up and the
    // operator is told how many, the notice closed), the log-clear password
    // created when missing, the database closed; then every event loop ends
    // with the exit status.
    void shutdown();
    // The exit asked for by a signal (log-out, shutdown, Ctrl+C): the same
    // exit without the question, its failures written to the log instead of
    // shown (nobody may be there to answer: from the signal on no message
    // box or window opens, see refuseWindows()), and every event loop ends,
    // those of open modal windows too; a signal during the exit ends them
    // at once. The dashboard is freed with the window, once nothing runs
    // inside it any more. During the exit of "Sair" the signal lets that
    // exit finish without further messages (one open at that moment is
    // closed). A further signal during an exit by a signal ends its wait for
    // the writer at once, a commit in progress on a slow disk included (see
    // writerAbandoned()): the rows still queued are given up, logged with
    // their count, and the status is 1.
    void exitOnSignal();
    // The program's exit status: 1 when the start-up failed (no database,
    // a database that cannot be used) or when the exit had to give up event
    // rows or clears, 0 otherwise.
    int exitStatus() const;
    // The start's checks of the database file (every page, each table
    // against its indexes: seconds with another program's million rows, far
    // more on a slow disk) begin before the window shows, on a connection
    // and a thread of their own (CheckedStart); the window waits for them at
    // most kCheckBeforeShowing, its signals answered meanwhile, then shows.
    // The start (FormShow) waits for the rest, the window answering and its
    // menu idle, and tells what they found; its opening then does not check
    // the file again. Without it, the start begins them itself. Any exit
    // (a signal among them) stops them within a page read.
    void checkDatabaseBeforeShowing();
    // The exit, cut short by a further signal, left the event writer in a
    // commit (a slow disk): the process must end at once, before anything
    // the writer uses is freed. Its rows are counted as never stored.
    bool writerAbandoned() const;

    Database *database() const { return m_database.get(); }
    EventLog *eventLog() const { return m_eventLog.get(); }

    // The eight engines, created with the window in their fixed order and
    // kept until the program ends.
    const std::vector<std::unique_ptr<Engine>> &engines() const { return m_engines; }
    Engine *engine(const char *name) const;
    // The dashboard in use, if any.
    Dashboard *dashboard() const { return m_dashboard.get(); }
    DashboardView *dashboardView() const { return m_view; }
    // The band above the dashboards, with a room of its own, that tells the
    // event store's state and that the dashboard shows the registry as last
    // read.
    StoreBanner *storeBanner() const { return m_banner; }
    // What of this window the band's details window leaves clear where it
    // opens: every frame of the dashboard the screen shows (whole or in
    // part), the menu bar's menus and the scroll bars.
    KeepClear detailsKeepClear() const;

    // A device deleted in the registry window: a dashboard built from the
    // registry as read last never shows it again.
    void forgetDevice(const QString &numero) { m_registry.forget(numero); }
    // The registry window told the operator that the registry cannot be
    // read: the dashboard built after it does not tell it again.
    void registryCauseTold() { m_registry.causeTold(); }

    // Menu handlers.
    void DispositivosClick();
    void MenuItem2Click();
    void MenuItem3Click();

    // How the registry window and the help window are opened; replaceable in
    // tests. The registry window is shown modally and returns when closed.
    std::function<void(TFmenu &)> openRegistry;
    std::function<void(TFmenu &)> openHelp;
    // How a dashboard opens the event log of a device number (1..20).
    std::function<void(TFmenu &, int)> openEventLog;
    // How the event rows are written in the background; read at start-up.
    EventWriterSettings eventWriterSettings;
    // How long the window's connection waits for one transaction of the
    // program's own event writer (a commit on a slow disk) before it tells
    // the operator; read at start-up.
    int ownWriterWaitMs = DatabaseOptions{}.ownWriterWaitMs;
    // Nobody watches the screen (the virtual X server of scripts/run): a
    // message of the start-up is only written to standard error, never
    // shown in a box that nobody could answer; a start-up that fails (the
    // database missing, unusable, or refusing a read) ends with status 1 at
    // once, and a failure of the exit is logged.
    bool unattended = false;

    // What the operator is told about the event store.
    static QString eventsStoredText();
    static QString eventsStoringText();

    QMenu *MenuItem1 = nullptr;      // "Configurar"
    QAction *Dispositivos = nullptr; // "Dispositivos"
    QAction *MenuItem2 = nullptr;    // the mode a click switches to
    QAction *MenuItem5 = nullptr;    // "Sair"
    QAction *MenuItem3 = nullptr;    // "Ajuda"
    QScrollArea *ScrollBox1 = nullptr;
    QWidget *Panel1 = nullptr;

signals:
    // Emitted when the exit has ended, just before every event loop is ended
    // with the exit status.
    void terminateRequested();

protected:
    void showEvent(QShowEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private:
    // The construction's steps: the menu bar and its actions; the default
    // ways the registry, help and event-log windows open; the banner and,
    // below it, the scrolled area that holds the dashboard's panel; the
    // notice of a tone that cannot play.
    void buildMenu();
    void setDefaultOpeners();
    void buildPanelArea();
    void listenToToneFailures();
    // The start-up's steps once the database file exists: the window's own
    // connection; the event log with its background writer, given to every
    // engine; the dashboard of the registered devices (or the message that
    // there is none); and, when one of them throws, what the operator is
    // told and whether the program ends.
    void openDatabase();
    // The start's checks (tfmenu_check.cpp): begun (on their own thread);
    // waited for while the window answers its events, at most `limit` (true
    // once they have ended); waited for until the file is open, the menu
    // idle (false when the program was ended meanwhile); then, the devices
    // polled and their rows held, to their end under a notice that tells
    // how far they have got, the file refused (the rows held given up) when
    // they found it damaged; stopped (any exit). The event writer, held
    // from its start, is handed to them (CheckedStart::startWriter), and
    // writes from the moment they find the file's own part sound.
    void startDatabaseCheck();
    bool waitForDatabaseCheck(std::optional<std::chrono::milliseconds> limit);
    bool waitForDatabaseOpening();
    void finishDatabaseCheck();
    void tellOtherTablesDamaged(const QStringList &faults);
    void tellCheckUnfinished(const std::exception_ptr &failure);
    void refuseDatabase(const std::exception_ptr &failure);
    void stopDatabaseCheck();
    // Whether the program may write to the file as far as the start's
    // checks go: none under way, or they have found the file's own part
    // sound and no damage since.
    bool checkLetsWrite() const;
    // The window's connection's options.
    DatabaseOptions windowDatabaseOptions() const;
    void startEventLog();
    void showRegisteredDevices();
    void tellStartupFailure(const std::exception &error);
    // Once at the start, beside the log's line: the openings go through
    // SQLite's own journal handling (Database::ownJournalHandling).
    void tellOwnJournalHandling();
    bool FormCloseQuery();
    void readMode();
    // A message of the start-up: written to standard error (a start without
    // a display is not silent) and, unless unattended, shown.
    void tellAtStartup(const QString &text, Dialogs::Kind kind);
    void setModeCaption();
    void layoutPanel(const DashboardConfig &choice);
    // The start-up cannot go on: the exit runs, with status 1.
    void terminate();
    enum class ExitCause { Sair, Signal, StartFailed };
    // The exit, stage after stage (see ExitStage).
    void runExit(ExitCause cause);
    // A signal's part of the exit: a second one cuts the wait for the writer
    // short; from the first on no window opens, and an exit already under
    // way leaves the event loop it waits in.
    void heedExitSignal();
    // The exit's outcome: the store's notice and banner cleared, the rows
    // given up told.
    void tellExitOutcome(Dialogs::NoticeId storing, const EventLog::Unstored &left);
    // Makes the log-clear password when it is still missing, then closes the
    // database (nothing when it is not open).
    void closeDatabaseAtExit();
    // Ends every event loop with the exit status.
    void quit();
    // Stops the dashboard in use and its engine; reports what failed.
    void teardown();
    void freeDashboard();
    // Builds the dashboard for `count` devices in the current mode, from
    // `rows` or else from the registry read now (or as read last, when it
    // cannot be read: the operator is told once).
    // A dashboard of the same kind as the one stopped takes over its view
    // (showInView); any other is built with a view of its own, the stopped
    // one freed first.
    void buildDashboard(int count, std::optional<QList<DeviceRow>> rows = std::nullopt);
    // Whether the stopped dashboard's view can show a dashboard of `choice`.
    bool viewFits(const std::optional<DashboardConfig> &choice) const;
    void showInView(std::unique_ptr<Dashboard> dashboard);
    void createPasswordIfMissing(bool load);
    // The same with load, on a connection and thread of its own
    // (onOwnConnection): the window answers while the disk syncs it.
    void loadPasswordOffThread();
    // "Dispositivos" in its parts: the log password made where none is
    // stored (false, the operator told, where it cannot be), the writer kept
    // from a transaction until the window's first read; then, once the
    // window has closed, the dashboard rebuilt from the registry read anew.
    bool prepareRegistryWindow();
    void rebuildAfterRegistry();
    // After a read of the registry: the banner's registry line, worked out
    // from the read's fallback notice and the dashboard's devices, tells
    // whether the dashboard shows the registry as last read and how to read
    // it again, and which of its devices have no event table to store into.
    void showRegistryState();
    // The banner tells the operator what waits, what was given up, or what
    // was done.
    void showEventStoreState(const StoreState &state);
    // Waits a while for the writer to store the rows queued, the window
    // painting and a notice saying so; returns that notice (0: none shown).
    Dialogs::NoticeId waitForWriter();
    // Ends the event writer after that wait; returns what it gave up.
    EventLog::Unstored stopWriter();
    // A failure of the exit path or of a teardown: a message, or a log line
    // during the exit by a signal and when unattended (none when `logged`
    // says it is logged already).
    void reportFailure(const QString &text, bool logged = false);

    QString m_edExp = QStringLiteral("N");
    int m_edNumEq = 0;
    QString m_password; // the log-clear password in clear; never shown
    std::optional<DashboardConfig> m_choice;
    std::unique_ptr<Database> m_database;
    // The start's checks (checkDatabaseBeforeShowing()), until the start
    // has told what they found (finishDatabaseCheck(); the opening, when
    // they ended before the file's own part was found sound).
    std::unique_ptr<CheckedStart> m_startCheck;
    std::unique_ptr<EventLog> m_eventLog;
    std::vector<std::unique_ptr<Engine>> m_engines;
    std::unique_ptr<Dashboard> m_dashboard;
    DashboardRegistry m_registry; // the registry as the dashboards read it
    QPointer<DashboardView> m_view;
    PanelArea *m_panelArea = nullptr;
    StoreBanner *m_banner = nullptr;
    bool m_shown = false;
    bool m_started = false;
    // The beeper whose failures this window shows (the one in use when it was made).
    Beeper *m_beeper = nullptr;
    ExitStage m_exitStage = ExitStage::Running;
    // The exit was asked for by a signal (also one during the exit of "Sair").
    bool m_exitBySignal = false;
    // A further signal came during an exit by a signal: its wait for the
    // writer ends at once.
    bool m_waitCut = false;
    // The exit's wait for the rows ran out with the writer in an attempt,
    // which the exit then waited for (EventLog::writerEndedAfterAnAttempt).
    bool m_writerOutlastedWait = false;
    bool m_startFailed = false;
    // The start's check found the file damaged after the window had opened
    // it: nothing more is written to it, the exit's password included.
    bool m_databaseRefused = false;
    bool m_storeIncomplete = false; // the exit gave up event rows or clears
};

// Writes a message of the start-up to standard error, as "VEK Zelto: " and
// the text: started without a display (on a virtual X server, by a service
// manager) the program would otherwise end without a word.
void printStartupMessage(const QString &text);

} // namespace zelto

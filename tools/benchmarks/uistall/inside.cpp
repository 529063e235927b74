#include "inside.h"

#include "disksyncs.h"
#include "engines/engine.h"
#include "fulllistener.h"
#include "lockedsteps.h"
#include "panels/dashboard.h"
#include "probe.h"
#include "recordingbeeper.h"
#include "registryopenings.h"
#include "scripteddialogs.h"
#include "shell/tfeq1_monitor.h"
#include "shell/tfmenu.h"
#include "storage/eventlog/eventlog.h"
#include "storage/sqlite/database.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPaintEvent>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>

namespace zelto::uistall {

namespace {

// Counts the paint events of every widget and the area they cover.
class PaintCounter : public QObject
{
public:
    long long events = 0;
    long long pixels = 0;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Paint) {
            ++events;
            for (const QRect &r : static_cast<QPaintEvent *>(event)->region())
                pixels += qint64(r.width()) * r.height();
        }
        return QObject::eventFilter(watched, event);
    }
};

// The event rows stored once the run is over.
struct StoredRows {
    int rows = 0;
    int inputRows = 0;   // "Entrada"
    int tablesShort = 0; // played devices' tables without an input row per change (expansion)
    int largestTable = 0;
};

StoredRows countStoredRows(const QString &databasePath, const Load &load, int changeSteps)
{
    StoredRows stored;
    Database db;
    db.open(databasePath);
    EventLog log(db);
    for (int k = 1; k <= 20; ++k) {
        stored.rows += log.count(k);
        const QList<EventRow> rows = log.rows(k);
        stored.largestTable = std::max(stored.largestTable, int(rows.size()));
        const int entradas = int(std::count_if(
            rows.begin(), rows.end(), [](const EventRow &r) { return r.Evento == QStringLiteral("Entrada"); }));
        stored.inputRows += entradas;
        if (load.expansion && !load.maximum && k <= load.played() && entradas != changeSteps * 20)
            ++stored.tablesShort;
    }
    return stored;
}

// The main window and its devices, the load's changes and the probe.
class InsideRun
{
public:
    InsideRun(QApplication &app, const Load &load, const InsideOptions &options)
        : m_app(app), m_load(load), m_options(options)
    {
    }

    bool start();
    void startChanges();
    void scheduleSteps();
    void run();
    void report();

private:
    void printRun() const;
    void printThread() const;
    void printRows() const;

    QApplication &m_app;
    const Load &m_load;
    const InsideOptions m_options;
    ScriptedDialogs m_dialogs;
    RecordingBeeper m_beeps;
    test::WorkFolder m_folder;
    test::SimProcess m_sim;
    test::FullListener m_never;
    std::unique_ptr<TFmenu> m_menu;
    EventLog *m_eventLog = nullptr;
    QElapsedTimer m_clock;
    QTimer m_changes;
    int m_step = 0;
    QTimer m_ready;
    double m_changesFrom = 0;
    Probe m_probe;
    PaintCounter m_paints;
    std::unique_ptr<LockedSteps> m_lockedSteps;
    std::unique_ptr<RegistryOpenings> m_registryOpenings;
    std::unique_ptr<TFEq1_monitor> m_openViewer; // --viewer
    // What the end of the run found.
    int m_viewerRows = 0;
    int m_changeSteps = 0;
    int m_pendingAtEnd = 0;
    bool m_flushed = false;
    double m_flushMs = 0;
    StoredRows m_stored;
};

// The main window shown as the program shows it, so the dashboard is painted
// as it would be on screen.
bool InsideRun::start()
{
    if (!m_options.messageBoxes)
        setDialogs(&m_dialogs);
    setBeeper(&m_beeps);
    if (!m_sim.start(m_load.devices(), m_load.maximum ? QStringList{QStringLiteral("--verbose")} : QStringList{}))
        return false;
    if (!m_load.expansion)
        m_sim.send(QStringLiteral("mode %1 silent").arg(m_sim.port(18)));
    if (!m_load.prepare(m_folder, m_sim, m_never.port))
        return false;
    m_menu = std::make_unique<TFmenu>();
    m_menu->eventWriterSettings.open = [](Database &database, const QString &file, const DatabaseOptions &options) {
        test::disksyncs::markWriterThread();
        database.open(file, options);
    };
    m_menu->resize(1600, 1000);
    m_menu->show();
    m_menu->FormShow();
    if (!QTest::qWaitForWindowExposed(m_menu.get()))
        return false;
    QCoreApplication::processEvents();
    m_eventLog = m_menu->eventLog();
    return true;
}

// The load's changes (see Load::change). With expansion boards the changes
// start once every played device has had a status frame decoded, so that
// each change is one edge per input.
void InsideRun::startChanges()
{
    m_clock.start();
    QObject::connect(&m_changes, &QTimer::timeout, [this] { m_load.change(m_sim, m_step++); });
    if (!m_load.expansion) {
        m_load.startChanges(m_changes, m_sim, m_step);
        return;
    }
    QObject::connect(&m_ready, &QTimer::timeout, [this] {
        const Dashboard *dashboard = m_menu->dashboard();
        if (!dashboard)
            return;
        for (int n = 1; n <= m_load.played(); ++n) {
            const QString &status = dashboard->model().slot(n).status;
            if (status != Engine::Conectado && status != Engine::ConectadoPulse)
                return;
        }
        m_ready.stop();
        m_load.startChanges(m_changes, m_sim, m_step);
        m_changesFrom = double(m_clock.nsecsElapsed()) / 1e9;
    });
    m_ready.start(100);
}

// The probe and the paint counter from now on; the viewer a second into the
// run (--viewer); the operator's steps under the lock (--lock); the
// registration window's openings (--registry).
void InsideRun::scheduleSteps()
{
    m_probe.start(m_clock, m_eventLog);
    m_app.installEventFilter(&m_paints);
    if (m_options.viewer && m_eventLog) {
        QTimer::singleShot(1000, &m_app, [this] {
            const PasswordMatcher nothingMatches = [](const QString &) { return PasswordCheck::Wrong; };
            m_openViewer = std::make_unique<TFEq1_monitor>(*m_eventLog, 7, nothingMatches, m_menu.get());
            m_openViewer->show();
        });
    }
    if (m_options.locked) {
        m_lockedSteps = std::make_unique<LockedSteps>(m_app, *m_menu, m_dialogs, m_folder.databasePath(), m_clock,
                                                      m_options.exclusive);
        m_lockedSteps->schedule();
    }
    if (m_options.registryOpenings > 0) {
        m_registryOpenings = std::make_unique<RegistryOpenings>(*m_menu, m_clock, m_options.registryOpenings);
        m_registryOpenings->schedule();
    }
}

// exit(), not quit(): quit() would ask the main window to close first. With
// expansion boards the changes stop at the end of the run and the program
// gets two more seconds to see the last of them (those seconds are measured
// too). Then the rows still queued, and every row stored.
void InsideRun::run()
{
    const int seconds = m_options.seconds;
    if (m_load.expansion)
        QTimer::singleShot(seconds * 1000, &m_changes, [this] { m_changes.stop(); });
    QTimer::singleShot((seconds + (m_load.expansion ? 2 : 0)) * 1000, &m_app, [this] { m_app.exit(0); });
    m_app.exec();
    m_probe.stop();
    m_viewerRows = m_openViewer ? m_openViewer->model()->rowCount() : 0;
    m_openViewer.reset();
    m_changes.stop();
    m_changeSteps = m_step;
    m_pendingAtEnd = m_eventLog ? m_eventLog->pendingRows() : 0;
    QElapsedTimer flushClock;
    flushClock.start();
    m_flushed = m_eventLog && m_eventLog->flush(std::chrono::seconds(30));
    m_flushMs = double(flushClock.nsecsElapsed()) / 1e6;
    m_stored = countStoredRows(m_folder.databasePath(), m_load, m_changeSteps);
}

void InsideRun::printRun() const
{
    const int seconds = m_options.seconds;
    const bool allConnected = m_load.allConnected || m_load.maximum;
    const char *failureMessage = m_options.messageBoxes ? "in a message box" : "recorded";
    if (m_load.maximum)
        std::printf("run: %d s (+2 s without changes), %s from %.1f s on\n", seconds, qUtf8Printable(m_load.describe()),
                    m_changesFrom);
    else if (m_load.expansion)
        std::printf("run: %d s (+2 s without changes), 20 devices with expansion boards (%d flooding, %s), all twenty "
                    "inputs of %d devices changing every second from %.1f s on, failure message %s\n",
                    seconds, m_load.flooding(), allConnected ? "all connected" : "1 never accepting", m_load.played(),
                    m_changesFrom, failureMessage);
    else
        std::printf("run: %d s, 20 devices (%d flooding, 1 silent, 1 never accepting), failure message %s\n", seconds,
                    m_load.flooding(), failureMessage);
    if (m_options.viewer || test::disksyncs::writerDelayMs() > 0)
        std::printf("event-log viewer of device 07 %s; every sync of the event writer %d ms longer\n",
                    m_options.viewer ? "open from 1 s on" : "closed", test::disksyncs::writerDelayMs());
}

void InsideRun::printThread() const
{
    const int seconds = m_options.seconds;
    const Probe::Summary probe = m_probe.summary();
    std::printf("user-interface thread: %zu probe ticks, 99th percentile gap %.2f ms, longest gap %.2f ms, "
                "%lld gaps above 16 ms\n",
                probe.ticks, probe.p99Ms, probe.worstMs, static_cast<long long>(probe.over16));
    const int rows = m_stored.rows;
    if (m_options.messageBoxes)
        std::printf("event rows written: %d\n", rows);
    else
        std::printf(
            "event rows written: %d, failure messages: %lld\n", rows,
            static_cast<long long>(m_dialogs.texts(Dialogs::Kind::Information).size() + m_dialogs.notices.count()));
    std::printf("painting: %.0f paint events per second, %.2f Mpixels per second\n", double(m_paints.events) / seconds,
                double(m_paints.pixels) / seconds / 1e6);
    std::printf("longest processor time used within one gap: %.2f ms\n", probe.worstBusyMs);
    m_probe.printLongGaps();
    std::printf("target: no gap above 16 ms -> %s\n", probe.worstMs <= 16.0 ? "met" : "NOT met");
}

void InsideRun::printRows() const
{
    std::printf("event writer: largest backlog %d rows, longest time with rows waiting %.1f ms, %d rows queued at the "
                "end, flushed in %.1f ms%s\n",
                m_probe.largestBacklog(), m_probe.longestWaitMs(), m_pendingAtEnd, m_flushMs,
                m_flushed ? "" : " (NOT all stored)");
    const int changeSteps = m_changeSteps;
    if (m_load.maximum) {
        // The tables are trimmed to 1000 rows: their numbers tell the rows
        // made. The changes and the devices' frames are not in step, and a
        // tick reads one frame and drops whole frames behind it, so a few
        // changes may go unseen.
        std::printf("event rows made: %lld (%d changes x 40 channels x 20 devices: %d)\n",
                    static_cast<long long>(rowsMade(m_folder.databasePath())), changeSteps, changeSteps * 40 * 20);
    } else if (m_load.expansion) {
        const StoredRows &stored = m_stored;
        const int expected = changeSteps * 20 * m_load.played();
        std::printf("input rows (\"Entrada\"): expected %d (%d changes x 20 inputs x %d devices), stored %d, "
                    "%d tables not matching, largest table %d rows -> %s\n",
                    expected, changeSteps, m_load.played(), stored.inputRows, stored.tablesShort, stored.largestTable,
                    stored.inputRows == expected && stored.tablesShort == 0 && stored.largestTable < EventLog::maxRows
                        ? "all stored"
                        : "NOT all stored");
    }
}

void InsideRun::report()
{
    printRun();
    printThread();
    if (m_lockedSteps)
        m_lockedSteps->print(m_probe.timedGaps());
    if (m_registryOpenings)
        m_registryOpenings->print(m_probe);
    if (m_options.viewer)
        std::printf("the viewer showed %d rows at the end\n", m_viewerRows);
    printRows();
}

} // namespace

int runInside(QApplication &app, const Load &load, InsideOptions options)
{
    if (options.locked)
        options.seconds = std::max(options.seconds, 14);
    if (options.registryOpenings > 0)
        options.seconds = std::max(options.seconds, RegistryOpenings::secondsFor(options.registryOpenings));
    InsideRun run(app, load, options);
    if (!run.start())
        return 1;
    run.startChanges();
    run.scheduleSteps();
    run.run();
    run.report();
    return 0;
}

} // namespace zelto::uistall

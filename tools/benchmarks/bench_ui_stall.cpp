// Longest stall of the user-interface thread while twenty devices run at
// once, with one of two loads:
//
//   plain      (the default) devices without expansion boards: most send
//              status frames normally, five flood the link, one stays silent
//              after connecting, inputs of the normal ones change every 300 ms;
//   expansion  the mode with expansion boards ("S" in Dados/config.xml), every
//              device with twenty inputs and twenty outputs, all twenty inputs
//              described in the registry; every second all twenty inputs of
//              every connected device change at once (twenty event rows per
//              device and second), two devices flood the link.
//
// In both, one device sits behind a listener that never accepts, so its
// connection attempts get no answer until their time limit and the failure
// message is shown.
//
//   build/bench/bench_ui_stall [seconds] [--load plain|expansion] [--all-connected] [--message-boxes]
//                              [--lock [exclusive]] [--viewer] [--slow-sync MS]
//
// seconds defaults to 20. With --message-boxes the failure message is a real
// message box (as in the program) instead of a recorded one. --all-connected
// (expansion load) plays the twentieth device too instead of the listener
// that never accepts, so all twenty devices change their inputs (400 rows a
// second instead of 380).
//
// The expansion load also checks the event rows: after the run the input
// changes stop, the program gets time to see the last ones, its writer is
// flushed, and the "Entrada" rows of every table are counted against the
// changes sent. It prints the largest number of rows waiting for the writer
// during the run. Keep the run under about 45 s: a table keeps at most 1000
// rows.
//
// With --lock, another connection takes the database's write lock
// (BEGIN IMMEDIATE; with --lock exclusive BEGIN EXCLUSIVE, which keeps
// readers out too) 4 s into the run and holds it for 8 s, as another program
// would. While it is held the operator's steps that touch the database run
// one after the other: the event-log viewer of a device whose rows wait for
// the writer is opened (half a second into the lock, while the writer's
// first attempt still waits), "Limpar" is clicked in it with the right
// password, it is closed, and a device is deleted in the registration window.
// For each step it prints the longest stall of the user-interface thread
// during the step and how long the step took until the program answered
// (for the viewer's opening, until its rows are read and counted; for the
// deletion, until the window takes input again). Run it for at least 14 s.
//
// With --viewer the event-log viewer of device 07 (a device whose inputs
// change in both loads) is opened a second into the run and stays open, so
// that it follows its table after every commit of the event writer.
//
// With --slow-sync MS every disk sync of the event writer's connection takes
// MS milliseconds longer, as on a disk that another program keeps busy: the
// writer's commits last that much longer, and SQLite holds the database's
// lock through them, so a reader that comes meanwhile waits. (The syncs are
// held inside this program: it defines fsync and fdatasync itself, passing
// them on to the system after the delay, and marks the writer's thread
// through EventWriterSettings::open.) Compare a run with --viewer and one
// without, with the same delay.
//
// A 1 ms timer on the user-interface thread records the gaps between its
// ticks; the longest gap is the longest time the thread was kept from its
// event loop. For each gap it also records the processor time the thread
// used in it: on a busy machine a long gap with little processor time is the
// system running something else, not the program being busy.

#include "engines/engine.h"
#include "panels/dashboard.h"
#include "platform/beeper.h"
#include "platform/dialogs.h"
#include "registry/tfcadastro3.h"
#include "shell/tfeq1_monitor.h"
#include "shell/tfmenu.h"
#include "shell/tfsenha.h"
#include "simprocess.h"
#include "storage/database.h"
#include "storage/devicerow.h"
#include "storage/eventlog.h"
#include "fulllistener.h"
#include "simdevices.h"
#include "workfolder.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QComboBox>
#include <QLineEdit>
#include <QPaintEvent>
#include <QPushButton>
#include <QSqlQuery>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <dlfcn.h>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

using namespace zelto;

namespace {

// --slow-sync: the delay, and whether the calling thread is the event writer's.
std::atomic<int> slowSyncMs{0};
thread_local bool writerThread = false;

template <class Sync>
int delayedSync(const char *name, int fd)
{
    static const auto real = reinterpret_cast<Sync>(dlsym(RTLD_NEXT, name));
    if (writerThread && slowSyncMs > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(slowSyncMs.load()));
    return real(fd);
}

} // namespace

// The disk syncs of the whole program (SQLite's among them) come here first.
extern "C" int fsync(int fd)
{
    return delayedSync<int (*)(int)>("fsync", fd);
}

extern "C" int fdatasync(int fd)
{
    return delayedSync<int (*)(int)>("fdatasync", fd);
}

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

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    int seconds = 20;
    bool messageBoxes = false;
    bool expansion = false;
    bool allConnected = false;
    bool locked = false;
    bool exclusive = false; // --lock exclusive
    bool withViewer = false;
    for (int i = 1; i < argc; ++i) {
        const QByteArray arg(argv[i]);
        if (arg == "--viewer") {
            withViewer = true;
        } else if (arg == "--slow-sync" && i + 1 < argc) {
            slowSyncMs = std::max(0, atoi(argv[++i]));
        } else if (arg == "--message-boxes") {
            messageBoxes = true;
        } else if (arg == "--all-connected") {
            allConnected = true;
        } else if (arg == "--lock") {
            locked = true;
            if (i + 1 < argc && QByteArray(argv[i + 1]) == "exclusive") {
                exclusive = true;
                ++i;
            }
        } else if (arg == "--load" && i + 1 < argc && QByteArray(argv[i + 1]) == "expansion") {
            expansion = true;
            ++i;
        } else if (arg == "--load" && i + 1 < argc && QByteArray(argv[i + 1]) == "plain") {
            ++i;
        } else if (arg.startsWith("--")) {
            std::fprintf(stderr,
                         "usage: %s [seconds] [--load plain|expansion] [--all-connected] [--message-boxes] "
                         "[--lock [exclusive]] [--viewer] [--slow-sync MS]\n",
                         argv[0]);
            return 2;
        } else {
            seconds = std::max(5, atoi(argv[i]));
        }
    }
    allConnected = allConnected && expansion;
    if (locked)
        seconds = std::max(seconds, 14);
    const int Flooding = expansion ? 2 : 5;
    // Devices played by the simulator; the rest is the listener that never accepts.
    const int played = allConnected ? 20 : 19;
    if (qEnvironmentVariableIsEmpty("ZELTO_SIM"))
        qputenv("ZELTO_SIM", QByteArray(QCoreApplication::applicationDirPath().toUtf8() + "/../bin/zelto-sim"));

    ScriptedDialogs dialogs;
    if (!messageBoxes)
        setDialogs(&dialogs);
    RecordingBeeper beeps;
    setBeeper(&beeps);

    test::WorkFolder folder;
    test::SimProcess sim;
    QList<test::SimProcess::Device> devices;
    for (int i = 1; i <= played; ++i)
        devices.append({QStringLiteral("044"), QStringLiteral("%1").arg(i, 5, 10, QLatin1Char('0')),
                        i <= Flooding ? 1 : 100, expansion ? QStringLiteral("inputs=20,outputs=20") : QString()});
    if (!sim.start(devices))
        return 1;
    if (!expansion)
        sim.send(QStringLiteral("mode %1 silent").arg(sim.port(18)));
    test::FullListener never;
    if (expansion) {
        QFile mode(QStringLiteral("Dados/config.xml"));
        if (!mode.open(QIODevice::WriteOnly))
            return 1;
        mode.write("<?xml version=\"1.0\"?><Vek><Parametro Id=\"CONFIG\"><Expansao>S</Expansao></Parametro></Vek>");
    }

    {
        Database db;
        db.open(folder.databasePath());
        DeviceTable table(db);
        for (int i = 1; i <= 20; ++i) {
            // With expansion boards twenty described inputs give the slot
            // the layout of twenty inputs and four outputs.
            const DeviceRow row = zelto::test::simulatedDevice(i, i <= played ? sim.port(i - 1) : never.port,
                                                               expansion ? 20 : 4);
            table.save(row);
        }
    }

    // The main window shown as the program shows it, so the dashboard is
    // painted as it would be on screen. The probe starts once the window has
    // been painted the first time: that whole-window paint happens once, at
    // start, before any device is connected.
    TFmenu menu;
    menu.eventWriterSettings.open = [](Database &database, const QString &file, const DatabaseOptions &options) {
        writerThread = true;
        database.open(file, options);
    };
    menu.resize(1600, 1000);
    menu.show();
    menu.FormShow();
    if (!QTest::qWaitForWindowExposed(&menu))
        return 1;
    QCoreApplication::processEvents();

    // Plain: inputs of the normal devices change every 300 ms, so every tick
    // has rows to write and lamps to repaint. Expansion: every second all
    // twenty inputs of every played device close, or open again.
    QElapsedTimer clock;
    clock.start();
    QTimer changes;
    int step = 0;
    QObject::connect(&changes, &QTimer::timeout, [&] {
        if (expansion) {
            const char *state = step % 2 == 0 ? "on" : "off";
            for (int i = 1; i <= played; ++i)
                for (int k = 1; k <= 20; ++k)
                    sim.send(QStringLiteral("input @%1 %2 %3").arg(i).arg(k).arg(state));
        } else {
            for (int i = Flooding + 1; i <= 18; ++i)
                sim.send(QStringLiteral("input %1 %2 %3").arg(sim.port(i - 1)).arg(step % 4 + 1).arg(step % 8 < 4 ? "on" : "off"));
        }
        ++step;
    });
    // With expansion boards the changes start once every played device has
    // had a status frame decoded, so that each change is one edge per input.
    QTimer ready;
    double changesFrom = 0;
    if (expansion) {
        QObject::connect(&ready, &QTimer::timeout, [&] {
            const Dashboard *dashboard = menu.dashboard();
            if (!dashboard)
                return;
            for (int n = 1; n <= played; ++n) {
                const QString &status = dashboard->model().slot(n).status;
                if (status != Engine::Conectado && status != Engine::ConectadoPulse)
                    return;
            }
            ready.stop();
            changesFrom = double(clock.nsecsElapsed()) / 1e9;
            changes.start(1000);
        });
        ready.start(100);
    } else {
        changes.start(300);
    }

    std::vector<qint64> gaps;
    std::vector<qint64> busy; // processor time used in each gap
    struct LongGap {
        qint64 at, gap, cpu;
    };
    std::vector<LongGap> long_; // gaps above 8 ms
    std::vector<std::pair<qint64, qint64>> timedGaps; // (end, length) of every gap
    qint64 last = 0;
    qint64 lastCpu = 0;
    EventLog *const eventLog = menu.eventLog();
    int largestBacklog = 0;
    qint64 waitingSince = -1; // when rows began to wait for the writer
    qint64 longestWait = 0;   // longest stretch with rows waiting
    auto threadCpu = [] {
        timespec t{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return qint64(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
    };
    QTimer probe;
    probe.setTimerType(Qt::PreciseTimer);
    QObject::connect(&probe, &QTimer::timeout, [&] {
        const qint64 now = clock.nsecsElapsed();
        const qint64 cpu = threadCpu();
        if (last) {
            gaps.push_back(now - last);
            timedGaps.emplace_back(now, now - last);
            busy.push_back(cpu - lastCpu);
            if (now - last > 8'000'000)
                long_.push_back({now, now - last, cpu - lastCpu});
        }
        last = now;
        lastCpu = cpu;
        if (eventLog) {
            const int pending = eventLog->pendingRows();
            largestBacklog = std::max(largestBacklog, pending);
            if (pending > 0 && waitingSince < 0)
                waitingSince = now;
            if (pending == 0 && waitingSince >= 0) {
                longestWait = std::max(longestWait, now - waitingSince);
                waitingSince = -1;
            }
        }
    });
    probe.start(1);

    PaintCounter paints;
    app.installEventFilter(&paints);

    // The operator's steps under another program's write lock (--lock).
    struct Step {
        const char *name = "";
        qint64 start = 0, returned = 0, answered = -1;
        QString outcome;
    };
    std::vector<Step> steps;
    Database locker;
    QSqlQuery lockQuery;
    std::unique_ptr<TFEq1_monitor> viewer;
    std::unique_ptr<TFCadastro3> registry;
    const int lockAt = 4000, lockFor = 8000;
    const QString password = QStringLiteral("12345678");
    const auto nowNs = [&clock] { return clock.nsecsElapsed(); };
    const auto shownText = [&dialogs](qsizetype from) {
        QStringList shown;
        const auto &all = dialogs.messages();
        for (qsizetype i = from; i < all.size(); ++i)
            shown << QString(all.at(i).text).replace(QLatin1Char('\n'), QLatin1Char(' '));
        return shown.isEmpty() ? QStringLiteral("(no message)") : shown.join(QStringLiteral(" | "));
    };
    std::function<void()> clearLog, deleteDevice;
    std::unique_ptr<TFEq1_monitor> openViewer; // --viewer
    if (withViewer && eventLog) {
        QTimer::singleShot(1000, &app, [&] {
            openViewer = std::make_unique<TFEq1_monitor>(*eventLog, 7, [](const QString &) { return false; }, &menu);
            openViewer->show();
        });
    }
    if (locked) {
        QTimer::singleShot(lockAt, &app, [&] {
            locker.open(folder.databasePath());
            lockQuery = QSqlQuery(locker.connection());
            if (!lockQuery.exec(exclusive ? QStringLiteral("BEGIN EXCLUSIVE") : QStringLiteral("BEGIN IMMEDIATE")))
                std::fprintf(stderr, "the lock was not taken\n");
        });
        // What the viewer shows after a step, and the messages the step gave.
        const auto viewerOutcome = [&](qsizetype before) {
            return QStringLiteral("%1 rows shown, count %2; %3")
                .arg(viewer->model()->rowCount())
                .arg(viewer->EdNum->text(), shownText(before));
        };
        // Each step starts a second (after the viewer's opening 1.5 s) after
        // the one before has returned, so that none runs inside another.
        QTimer::singleShot(lockAt + 500, &app, [&] {
            // A device whose inputs change: its rows wait for the writer.
            Step step;
            step.name = "opening the event-log viewer (device 07, rows waiting)";
            const qsizetype before = dialogs.messages().size();
            step.start = nowNs();
            viewer = std::make_unique<TFEq1_monitor>(*eventLog, 7, [password](const QString &entry) { return entry == password; },
                                                     &menu);
            viewer->show();
            step.returned = nowNs();
            const std::size_t index = steps.size();
            steps.push_back(step);
            // The answer: the viewer's rows read and counted (the count reads
            // 0 when the read failed; the message follows at once).
            QTimer *answered = new QTimer(&app);
            QObject::connect(answered, &QTimer::timeout, [&, answered, index, before] {
                if (viewer && viewer->EdNum->text().isEmpty())
                    return;
                answered->stop();
                answered->deleteLater();
                if (!viewer)
                    return;
                steps[index].answered = nowNs();
                QTimer::singleShot(5, &app, [&, index, before] {
                    if (viewer)
                        steps[index].outcome = viewerOutcome(before);
                });
            });
            answered->start(1);
            // Under an exclusive lock the viewer's read fails after its
            // lock wait (EventTableReader::lockWait, 1 s): "Limpar" comes
            // after that answer.
            QTimer::singleShot(1500, &app, clearLog);
        });
        clearLog = [&] {
            Step step;
            step.name = "\"Limpar\" in the viewer (right password)";
            const qsizetype before = dialogs.messages().size();
            // The prompt is answered from inside its own event loop, which
            // is the thread's event loop too: its time is not a stall.
            QTimer *answer = new QTimer(&app);
            QObject::connect(answer, &QTimer::timeout, [answer, password] {
                if (auto *prompt = qobject_cast<TFsenha *>(QApplication::activeModalWidget())) {
                    answer->stop();
                    answer->deleteLater();
                    prompt->EdtSenha->setText(password);
                    prompt->Button1->click();
                }
            });
            answer->start(5);
            step.start = nowNs();
            viewer->BitlimparClick();
            step.returned = step.answered = nowNs();
            step.outcome = viewerOutcome(before);
            steps.push_back(step);
            viewer.reset();
            QTimer::singleShot(1000, &app, deleteDevice);
        };
        deleteDevice = [&] {
            Step step;
            step.name = "opening the registration window and deleting device 20";
            step.start = nowNs();
            registry = std::make_unique<TFCadastro3>(*menu.database(), &menu);
            registry->setEventLog(eventLog);
            registry->show();
            registry->EDdispositivo->setCurrentIndex(registry->EDdispositivo->findText(QStringLiteral("DISP 20")));
            dialogs.queueConfirm(true);
            const qsizetype before = dialogs.messages().size();
            registry->Bitexcluir->click();
            step.returned = nowNs();
            steps.push_back(step);
            // The answer: the window takes input again.
            QTimer *answered = new QTimer(&app);
            QObject::connect(answered, &QTimer::timeout, [&, answered, before] {
                if (!registry->isEnabled()) {
                    return;
                }
                answered->stop();
                answered->deleteLater();
                Step &deletion = steps.back();
                deletion.answered = nowNs();
                deletion.outcome = shownText(before);
                registry.reset();
            });
            answered->start(1);
        };
        QTimer::singleShot(lockAt + lockFor, &app, [&] {
            lockQuery.exec(QStringLiteral("ROLLBACK"));
            lockQuery = QSqlQuery();
            locker.close();
        });
    }

    // exit(), not quit(): quit() would ask the main window to close first.
    // With expansion boards the changes stop at the end of the run and the
    // program gets two more seconds to see the last of them (those seconds
    // are measured too).
    if (expansion)
        QTimer::singleShot(seconds * 1000, &changes, [&changes] { changes.stop(); });
    QTimer::singleShot((seconds + (expansion ? 2 : 0)) * 1000, &app, [&app] { app.exit(0); });
    app.exec();
    probe.stop();
    const int viewerRows = openViewer ? openViewer->model()->rowCount() : 0;
    openViewer.reset();
    changes.stop();
    const int changeSteps = step;
    // Rows still queued when the run ended, then every row stored.
    const int pendingAtEnd = eventLog ? eventLog->pendingRows() : 0;
    QElapsedTimer flushClock;
    flushClock.start();
    const bool flushed = eventLog && eventLog->flush(std::chrono::seconds(30));
    const double flushMs = double(flushClock.nsecsElapsed()) / 1e6;

    std::sort(gaps.begin(), gaps.end());
    auto ms = [](qint64 ns) { return double(ns) / 1e6; };
    const double p99 = gaps.empty() ? 0 : ms(gaps[gaps.size() * 99 / 100]);
    const double worst = gaps.empty() ? 0 : ms(gaps.back());
    std::sort(busy.begin(), busy.end());
    const double worstBusy = busy.empty() ? 0 : ms(busy.back());
    int rows = 0;
    int inputRows = 0;
    int tablesShort = 0;
    int largestTable = 0;
    {
        Database db;
        db.open(folder.databasePath());
        EventLog log(db);
        for (int k = 1; k <= 20; ++k) {
            rows += log.count(k);
            const QList<EventRow> stored = log.rows(k);
            largestTable = std::max(largestTable, int(stored.size()));
            const int entradas = int(std::count_if(stored.begin(), stored.end(),
                                                   [](const EventRow &r) { return r.Evento == QStringLiteral("Entrada"); }));
            inputRows += entradas;
            if (expansion && k <= played && entradas != changeSteps * 20)
                ++tablesShort;
        }
    }
    if (expansion)
        std::printf("run: %d s (+2 s without changes), 20 devices with expansion boards (%d flooding, %s), all twenty "
                    "inputs of %d devices changing every second from %.1f s on, failure message %s\n",
                    seconds, Flooding, allConnected ? "all connected" : "1 never accepting", played, changesFrom,
                    messageBoxes ? "in a message box" : "recorded");
    else
        std::printf("run: %d s, 20 devices (%d flooding, 1 silent, 1 never accepting), failure message %s\n", seconds,
                    Flooding, messageBoxes ? "in a message box" : "recorded");
    if (withViewer || slowSyncMs > 0)
        std::printf("event-log viewer of device 07 %s; every sync of the event writer %d ms longer\n",
                    withViewer ? "open from 1 s on" : "closed", slowSyncMs.load());
    const auto over16 = std::count_if(gaps.begin(), gaps.end(), [](qint64 gap) { return gap > 16'000'000; });
    std::printf("user-interface thread: %zu probe ticks, 99th percentile gap %.2f ms, longest gap %.2f ms, "
                "%lld gaps above 16 ms\n",
                gaps.size(), p99, worst, static_cast<long long>(over16));
    if (messageBoxes)
        std::printf("event rows written: %d\n", rows);
    else
        std::printf("event rows written: %d, failure messages: %lld\n", rows,
                    static_cast<long long>(dialogs.texts(Dialogs::Kind::Information).size() + dialogs.notices.count()));
    std::printf("painting: %.0f paint events per second, %.2f Mpixels per second\n", double(paints.events) / seconds,
                double(paints.pixels) / seconds / 1e6);
    std::printf("longest processor time used within one gap: %.2f ms\n", worstBusy);
    std::printf("gaps above 8 ms (time of their end: length, processor time):");
    for (const LongGap &g : long_)
        std::printf(" %.2f s: %.1f ms, %.1f ms;", double(g.at) / 1e9, ms(g.gap), ms(g.cpu));
    std::printf("\n");
    std::printf("target: no gap above 16 ms -> %s\n", worst <= 16.0 ? "met" : "NOT met");
    if (locked) {
        std::printf("under another connection's %s lock from %.1f s to %.1f s:\n", exclusive ? "exclusive" : "write",
                    lockAt / 1000.0,
                    (lockAt + lockFor) / 1000.0);
        double worstStep = 0;
        for (const Step &step : steps) {
            // The step runs within one turn of the event loop (or inside a
            // modal loop of its own): the gaps ending while it ran, and the
            // one ending just after, are its stalls.
            qint64 stall = 0;
            for (const auto &[end, length] : timedGaps)
                if (end >= step.start && end <= step.returned + 20'000'000)
                    stall = std::max(stall, length);
            worstStep = std::max(worstStep, ms(stall));
            std::printf("  %s at %.2f s: longest stall %.1f ms, returned after %.1f ms, ", step.name,
                        double(step.start) / 1e9, ms(stall), ms(step.returned - step.start));
            if (step.answered >= 0)
                std::printf("answered after %.1f ms: %s\n", ms(step.answered - step.start),
                            step.outcome.toLocal8Bit().constData());
            else
                std::printf("NOT answered by the end of the run\n");
        }
        std::printf("target: no step stalls the thread longer than about 300 ms -> %s\n",
                    steps.size() == 3 && worstStep <= 330.0 ? "met" : "NOT met");
    }
    if (withViewer)
        std::printf("the viewer showed %d rows at the end\n", viewerRows);
    std::printf("event writer: largest backlog %d rows, longest time with rows waiting %.1f ms, %d rows queued at the "
                "end, flushed in %.1f ms%s\n",
                largestBacklog, ms(longestWait), pendingAtEnd, flushMs, flushed ? "" : " (NOT all stored)");
    if (expansion) {
        const int expected = changeSteps * 20 * played;
        std::printf("input rows (\"Entrada\"): expected %d (%d changes x 20 inputs x %d devices), stored %d, "
                    "%d tables not matching, largest table %d rows -> %s\n",
                    expected, changeSteps, played, inputRows, tablesShort, largestTable,
                    inputRows == expected && tablesShort == 0 && largestTable < EventLog::maxRows ? "all stored"
                                                                                                 : "NOT all stored");
    }
    return 0;
}

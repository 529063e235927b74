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
//   maximum    the expansion mode at its most: all twenty devices with
//              twenty inputs and twenty outputs, a status frame every 500 ms
//              (the polling interval), every input and output of every device
//              changing every 500 ms, so that every poll of every slot finds
//              all forty channels changed (forty rows per tick, 1,600 a
//              second).
//
// In the first two, one device sits behind a listener that never accepts, so
// its connection attempts get no answer until their time limit and the
// failure message is shown.
//
//   build/bench/bench_ui_stall [seconds] [--load plain|expansion|maximum] [--all-connected] [--message-boxes]
//                              [--lock [exclusive]] [--viewer] [--slow-sync MS]
//   build/bench/bench_ui_stall --outside [seconds] [--load plain|expansion|maximum] [--rounds N]
//                              [--viewer] [--wrap COMMAND] [--samples PREFIX] [--wm openbox] [--slow-sync MS]
//   build/bench/bench_ui_stall --outside --viewer-cycles K [--load ...] [--period S] [--hold S]
//                              [--device N] [--minutes M] [--wm openbox] [--shots PREFIX] [--slow-sync MS]
//                              [--lock-for S --lock-every S]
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
//
// With --outside the dashboard is not run inside this process: the real
// program (build/bin/VEK_Zelto) runs in a working folder of its own on an X
// server of its own (Xvfb, 1600x900, as scripts/run starts it), with the
// simulator playing the load's devices, and build/bin/uiping measures from
// outside how long the program's main window takes to answer the X server's
// pings (_NET_WM_PING, answered on the window's thread), one every 5 ms, for
// `seconds` (default 30) in each of N rounds (default 3), beside a control
// window in a process of its own that tells the machine's stalls from the
// program's. It prints each round's report and a summary: the pings answered
// later than 16 ms in each round, the longest answer, the event rows the
// program stored and the processor time its window's thread used meanwhile.
// What the probe timer below sees is the thread's gaps between two of its
// own turns; the pings see the window as the X server does, the X server's
// own work and the X events' way to the thread included. The changes start
// once every played device is connected, and the rounds 2 s
// later; ZELTO_PROGRAM, when set, names the program to run (another build,
// to compare). --wrap runs the program under COMMAND (e.g. "perf record -g -o
// /tmp/zelto.data"); --samples keeps every ping's answer times of round n in
// PREFIX-n.txt (uiping --samples). With --viewer the operator opens device
// 01's event-log viewer before the rounds, by a click on its print button
// (uiping --click, through the X server as a person's click), and it stays
// open through them; the pings still go to the main window, whose thread
// paints the viewer too. --wm openbox runs that window manager on the X
// server before the program starts (its frames, its focus, its
// _NET_CLOSE_WINDOW), as on an operator's desktop.
//
// With --viewer-cycles K, instead of the pings, build/bin/viewercycle opens
// the event-log viewer of device N (default 2; slots 1 to 5 are reached
// without scrolling) K times, every --period S seconds (default 30), by a
// click on its print button, and closes it --hold S seconds later (default
// 15) as a window manager closes a window (with --wm, by asking the window
// manager; without one, by the WM_DELETE_WINDOW message a window manager
// sends), counting the closes not answered within 5 s; --minutes M runs as
// many cycles as fit in M minutes instead. It prints viewercycle's report
// (a line per cycle with the program's resident memory) and the command
// line it ran, to run it again by hand on the same display. --shots PREFIX
// keeps the screen at each lost close (viewercycle --shots). --lock-for S
// --lock-every T: another connection takes an exclusive lock on the
// program's database for S seconds of every T of the cycles (the writer's
// queue fills to its bound and drains again). With --outside,
// --slow-sync MS makes every disk sync of the program MS ms longer
// (build/lib/libzelto_slowsync.so, loaded with LD_PRELOAD): its writer's
// commits then hold the database's lock that much longer, and a viewer's
// read waits for them (with 400 ms on a loaded machine, the opening's read
// of most viewers failed on the lock after its second of waiting, and said
// so in a message over the viewer).

#include "engines/engine.h"
#include "panels/dashboard.h"
#include "panels/dashboardconfig.h"
#include "panels/dashboardview.h"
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
#include "recordingbeeper.h"
#include "scripteddialogs.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QComboBox>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenuBar>
#include <QPaintEvent>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QSqlQuery>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <ctime>
#include <cstdio>
#include <dlfcn.h>
#include <functional>
#include <memory>
#include <thread>
#include <unistd.h>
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

// The devices of a load and the changes made on them.
struct Load {
    bool expansion = false;
    bool maximum = false; // every channel changing at every poll
    bool allConnected = false;

    // Devices played by the simulator; the rest is the listener that never accepts.
    int played() const { return allConnected || maximum ? 20 : 19; }
    int flooding() const { return maximum ? 0 : expansion ? 2 : 5; }
    int changeInterval() const { return maximum ? 500 : expansion ? 1000 : 300; }

    QList<test::SimProcess::Device> devices() const
    {
        QList<test::SimProcess::Device> list;
        for (int i = 1; i <= played(); ++i)
            list.append({QStringLiteral("044"), QStringLiteral("%1").arg(i, 5, 10, QLatin1Char('0')),
                         maximum ? Engine::PollInterval : i <= flooding() ? 1 : 100,
                         expansion ? QStringLiteral("inputs=20,outputs=20") : QString()});
        return list;
    }

    // The registry of `databasePath` and, with expansion boards, the mode file
    // of `folder`: slot n is device n, played or the listener that never
    // accepts.
    bool prepare(const test::WorkFolder &folder, const test::SimProcess &sim, quint16 never) const
    {
        if (expansion) {
            QFile mode(folder.file(QStringLiteral("Dados/config.xml")));
            if (!mode.open(QIODevice::WriteOnly))
                return false;
            mode.write("<?xml version=\"1.0\"?><Vek><Parametro Id=\"CONFIG\"><Expansao>S</Expansao></Parametro></Vek>");
        }
        Database db;
        db.open(folder.databasePath());
        DeviceTable table(db);
        for (int i = 1; i <= 20; ++i) {
            // With expansion boards twenty described inputs give the slot
            // the layout of twenty inputs and four outputs.
            const DeviceRow row = zelto::test::simulatedDevice(i, i <= played() ? sim.port(i - 1) : never,
                                                               expansion ? 20 : 4);
            table.save(row);
        }
        return true;
    }

    // Change number `step`. Plain: inputs of the normal devices change, so
    // every tick has rows to write and lamps to repaint. Expansion: all twenty
    // inputs of every played device close, or open again. Maximum: all
    // twenty inputs and twenty outputs of every device.
    void change(test::SimProcess &sim, int step) const
    {
        const char *state = step % 2 == 0 ? "on" : "off";
        if (expansion) {
            for (int i = 1; i <= played(); ++i)
                for (int k = 1; k <= 20; ++k) {
                    sim.send(QStringLiteral("input @%1 %2 %3").arg(i).arg(k).arg(QLatin1String(state)));
                    if (maximum)
                        sim.send(QStringLiteral("output @%1 %2 %3").arg(i).arg(k).arg(QLatin1String(state)));
                }
        } else {
            for (int i = flooding() + 1; i <= 18; ++i)
                sim.send(QStringLiteral("input %1 %2 %3").arg(sim.port(i - 1)).arg(step % 4 + 1).arg(step % 8 < 4 ? "on" : "off"));
        }
    }

    // Starts making the changes. With the maximum load the devices, connected
    // together, send their frames together every 500 ms: the changes are
    // made halfway between two frames, so that each frame carries exactly
    // one (the frames are seen on the simulator's TX lines, --verbose).
    void startChanges(QTimer &changes, test::SimProcess &sim, int &step) const
    {
        changes.setTimerType(Qt::PreciseTimer);
        if (!maximum) {
            changes.start(changeInterval());
            return;
        }
        // Watched without holding the event loop up (the probe would see it).
        const QByteArray sent = "TX " + QByteArray::number(sim.port(0)) + ' ';
        const qsizetype before = sim.linesStarting(sent).size();
        auto *watch = new QTimer(&changes);
        QElapsedTimer waited;
        waited.start();
        QObject::connect(watch, &QTimer::timeout, watch, [this, watch, waited, sent, before, &changes, &sim, &step] {
            if (sim.linesStarting(sent).size() == before && waited.elapsed() < 2000)
                return;
            watch->stop();
            watch->deleteLater();
            QTimer::singleShot(Engine::PollInterval / 2, &changes, [this, &changes, &sim, &step] {
                change(sim, step++);
                changes.start(changeInterval());
            });
        });
        watch->start(1);
    }

    QString describe() const
    {
        if (maximum)
            return QStringLiteral("20 devices with expansion boards, a status frame every 500 ms, all twenty inputs "
                                  "and twenty outputs of every device changing every 500 ms");
        if (expansion)
            return QStringLiteral("20 devices with expansion boards (%1 flooding, %2), all twenty inputs of %3 "
                                  "devices changing every second")
                .arg(flooding())
                .arg(allConnected ? QStringLiteral("all connected") : QStringLiteral("1 never accepting"))
                .arg(played());
        return QStringLiteral("20 devices (%1 flooding, 1 silent, 1 never accepting)").arg(flooding());
    }
};

// The highest Sequencial of every event table: the rows made, stored or not.
// -1 when the database could not be read (the program holds it locked).
qint64 rowsMade(const QString &databasePath)
{
    try {
        Database db;
        db.open(databasePath);
        qint64 made = 0;
        for (int k = 1; k <= 20; ++k) {
            QSqlQuery q(db.connection());
            q.exec(QStringLiteral("SELECT MAX(Sequencial) FROM Vek_EquiMov%1").arg(k));
            made += q.next() ? q.value(0).toLongLong() : 0;
        }
        return made;
    } catch (const std::exception &) {
        return -1;
    }
}

QString loadAverage()
{
    QFile f(QStringLiteral("/proc/loadavg"));
    if (!f.open(QIODevice::ReadOnly))
        return QStringLiteral("?");
    return QString::fromLatin1(f.readAll()).section(QLatin1Char(' '), 0, 2);
}

// Runs `process` until it ends, keeping this event loop (the changes) going.
void waitFinished(QProcess &process, int timeoutMs)
{
    QEventLoop loop;
    QObject::connect(&process, &QProcess::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    if (process.state() != QProcess::NotRunning)
        loop.exec();
}

// Parent of a process, or 0.
qint64 parentOf(qint64 pid)
{
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray stat = f.readAll();
    // "pid (comm) state ppid ...": the name may hold blanks, so read after ')'.
    const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    return fields.value(1).toLongLong();
}

// The process named `name` among `root` and its descendants, or 0.
qint64 findProcess(qint64 root, const QString &name)
{
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
    for (const QString &entry : entries) {
        bool ok = false;
        const qint64 pid = entry.toLongLong(&ok);
        if (!ok)
            continue;
        if (QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).symLinkTarget().section(QLatin1Char('/'), -1) != name)
            continue;
        for (qint64 p = pid; p > 1; p = parentOf(p))
            if (p == root)
                return pid;
    }
    return 0;
}

// Processor time (user and system, ms) a thread of a process has used, or -1.
double threadCpuMs(qint64 pid, qint64 tid)
{
    QFile f(QStringLiteral("/proc/%1/task/%2/stat").arg(pid).arg(tid));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray stat = f.readAll();
    // Fields after "pid (comm) ": state is the first, utime the 12th, stime the 13th.
    const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    const double ticks = fields.value(11).toDouble() + fields.value(12).toDouble();
    return ticks * 1000.0 / double(sysconf(_SC_CLK_TCK));
}

// --outside: the real program on an X server of its own, measured by uiping.
struct ViewerCycles {
    int cycles = 0; // 0: the pings instead
    double minutes = 0;
    double period = 30;
    double hold = 15;
    int device = 2;
    QString shots;
    // Another program's exclusive lock on the database, taken every
    // lockEvery seconds of the cycles for lockFor (0: none).
    int lockFor = 0;
    int lockEvery = 0;
};

// Where device `slot`'s print button is in the main window, as the program
// lays it out: the menu bar, then the dashboard's frames from the window's
// left edge (the dashboards with expansion boards are wider than the window).
QPoint printButtonAt(const Load &load, int slot)
{
    const auto config = chooseDashboard(load.expansion ? QStringLiteral("S") : QStringLiteral("N"), 20);
    QMainWindow probe;
    probe.menuBar()->addMenu(QStringLiteral("Configurar"));
    probe.menuBar()->addAction(QStringLiteral("Ajuda"));
    const int menuHeight = probe.menuBar()->sizeHint().height();
    const QRect frame = DashboardView::frameRect(config->frames(), slot);
    return frame.topLeft() + QPoint(config->printButtonX(slot) + 24, config->frames().printY + 10 + menuHeight);
}

int runOutside(const Load &load, int seconds, int rounds, const QString &wrap, const QString &samples,
               const QString &wm, const ViewerCycles &viewerCycles, bool viewer)
{
    const QString bin = QCoreApplication::applicationDirPath() + QStringLiteral("/../bin/");
    test::WorkFolder::Options folderOptions;
    folderOptions.enterFolder = false;
    test::WorkFolder folder(folderOptions);

    // Xvfb picks a free display and writes its number to descriptor 3.
    QProcess xvfb;
    const QString displayFile = folder.file(QStringLiteral("display"));
    xvfb.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    xvfb.start(QStringLiteral("/bin/sh"),
               {QStringLiteral("-c"),
                QStringLiteral("exec Xvfb -displayfd 3 -nolisten tcp -screen 0 1600x900x24 3>\"$1\" 2>/dev/null"),
                QStringLiteral("sh"), displayFile});
    QString display;
    QElapsedTimer waited;
    waited.start();
    while (display.isEmpty() && waited.elapsed() < 10000 && xvfb.state() != QProcess::NotRunning) {
        QFile f(displayFile);
        if (f.open(QIODevice::ReadOnly)) {
            const QByteArray text = f.readAll();
            if (text.endsWith('\n'))
                display = QLatin1Char(':') + QString::fromLatin1(text.trimmed());
        }
        QTest::qWait(20);
    }
    if (display.isEmpty()) {
        std::fprintf(stderr, "Xvfb did not start\n");
        return 1;
    }
    QProcess windowManager;
    if (!wm.isEmpty()) {
        QProcessEnvironment wmEnv = QProcessEnvironment::systemEnvironment();
        wmEnv.insert(QStringLiteral("DISPLAY"), display);
        windowManager.setProcessEnvironment(wmEnv);
        windowManager.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        windowManager.setStandardOutputFile(QProcess::nullDevice());
        windowManager.start(wm, wm == QStringLiteral("openbox") ? QStringList{QStringLiteral("--sm-disable")}
                                                                : QStringList{});
        if (!windowManager.waitForStarted(10000)) {
            std::fprintf(stderr, "the window manager %s did not start\n", qUtf8Printable(wm));
            return 1;
        }
        QTest::qWait(1000); // it takes the screen before the program maps its window
    }

    test::SimProcess sim;
    if (!sim.start(load.devices(), load.maximum ? QStringList{QStringLiteral("--verbose")} : QStringList{}))
        return 1;
    if (!load.expansion)
        sim.send(QStringLiteral("mode %1 silent").arg(sim.port(18)));
    test::FullListener never;
    if (!load.prepare(folder, sim, never.port))
        return 1;

    QProcess zelto;
    zelto.setWorkingDirectory(folder.path());
    zelto.setProcessChannelMode(QProcess::ForwardedChannels);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), display);
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.insert(QStringLiteral("ZELTO_UNATTENDED"), QStringLiteral("1"));
    env.remove(QStringLiteral("XAUTHORITY"));
    QProcessEnvironment programEnv = env;
    if (slowSyncMs > 0) {
        // The program's own syncs are held by a library it loads first.
        programEnv.insert(QStringLiteral("LD_PRELOAD"), bin + QStringLiteral("../lib/libzelto_slowsync.so"));
        programEnv.insert(QStringLiteral("ZELTO_SLOW_SYNC_MS"), QString::number(slowSyncMs.load()));
    }
    zelto.setProcessEnvironment(programEnv);
    // ZELTO_PROGRAM names another build of the program to measure.
    const QString program = qEnvironmentVariableIsEmpty("ZELTO_PROGRAM") ? bin + QStringLiteral("VEK_Zelto")
                                                                          : qEnvironmentVariable("ZELTO_PROGRAM");
    if (wrap.isEmpty()) {
        zelto.start(program, {});
    } else {
        QStringList words = QProcess::splitCommand(wrap);
        const QString first = words.takeFirst();
        zelto.start(first, words << program);
    }
    if (!zelto.waitForStarted(10000)) {
        std::fprintf(stderr, "%s did not start\n", qUtf8Printable(program));
        return 1;
    }
    // Under a wrapper the program is a process further down.
    qint64 pid = wrap.isEmpty() ? zelto.processId() : 0;
    for (int i = 0; !pid && i < 500; ++i) {
        pid = findProcess(zelto.processId(), QStringLiteral("VEK_Zelto"));
        if (!pid)
            QTest::qWait(20);
    }
    if (!pid) {
        std::fprintf(stderr, "the program's process was not found under %s\n", qUtf8Printable(wrap));
        return 1;
    }
    std::printf("outside: the program on Xvfb %s%s; %s%s; load average %s\n", qUtf8Printable(display),
                wm.isEmpty() ? " without a window manager" : qUtf8Printable(QStringLiteral(" with ") + wm),
                qUtf8Printable(load.describe()),
                slowSyncMs > 0 ? qUtf8Printable(QStringLiteral("; every disk sync of the program %1 ms longer")
                                                    .arg(slowSyncMs.load()))
                               : "",
                qUtf8Printable(loadAverage()));
    std::fflush(stdout);

    // The changes start once every played device is connected.
    if (!sim.waitFor("CONNECTED ", load.played(), 30000)) {
        std::fprintf(stderr, "the devices were not all connected within 30 s\n");
        return 1;
    }
    QTimer changes;
    int step = 0;
    QObject::connect(&changes, &QTimer::timeout, [&] { load.change(sim, step++); });
    load.startChanges(changes, sim, step);
    QTest::qWait(2000);

    // The program, then the window manager and the X server.
    const auto endRun = [&] {
        if (zelto.state() != QProcess::NotRunning) {
            // The program ends on SIGTERM; a wrapper then ends with it.
            ::kill(pid_t(pid), SIGTERM);
            if (!zelto.waitForFinished(60000))
                zelto.kill();
        } else {
            std::printf("the program ended during the run (exit status %d)\n", zelto.exitCode());
        }
        if (windowManager.state() != QProcess::NotRunning) {
            windowManager.terminate();
            windowManager.waitForFinished(5000);
        }
        xvfb.terminate();
        xvfb.waitForFinished(5000);
    };

    if (viewerCycles.cycles > 0 || viewerCycles.minutes > 0) {
        const QPoint at = printButtonAt(load, viewerCycles.device);
        QStringList args{QStringLiteral("--pid"), QString::number(pid), QStringLiteral("--at"),
                         QStringLiteral("%1,%2").arg(at.x()).arg(at.y()), QStringLiteral("--centred"),
                         QString::number(chooseDashboard(load.expansion ? QStringLiteral("S") : QStringLiteral("N"), 20)
                                             ->panelWidth),
                         QStringLiteral("--period"),
                         QString::number(viewerCycles.period), QStringLiteral("--hold"),
                         QString::number(viewerCycles.hold)};
        if (viewerCycles.minutes > 0)
            args << QStringLiteral("--minutes") << QString::number(viewerCycles.minutes);
        else
            args << QStringLiteral("--cycles") << QString::number(viewerCycles.cycles);
        if (!viewerCycles.shots.isEmpty())
            args << QStringLiteral("--shots") << viewerCycles.shots;
        std::printf("DISPLAY=%s %sviewercycle %s (device %d)\n", qUtf8Printable(display), qUtf8Printable(bin),
                    qUtf8Printable(args.join(QLatin1Char(' '))), viewerCycles.device);
        std::fflush(stdout);
        const qint64 madeBeforeCycles = rowsMade(folder.databasePath());
        QElapsedTimer cyclesClock;
        cyclesClock.start();
        QProcess cycle;
        cycle.setProcessEnvironment(env);
        cycle.setProcessChannelMode(QProcess::ForwardedChannels);
        cycle.start(bin + QStringLiteral("viewercycle"), args);
        Database locker;
        int locks = 0;
        QTimer relocker;
        if (viewerCycles.lockFor > 0 && viewerCycles.lockEvery > viewerCycles.lockFor) {
            QObject::connect(&relocker, &QTimer::timeout, [&] {
                locker.open(folder.databasePath());
                if (!QSqlQuery(locker.connection()).exec(QStringLiteral("BEGIN EXCLUSIVE"))) {
                    locker.close();
                    return;
                }
                ++locks;
                QTimer::singleShot(viewerCycles.lockFor * 1000, [&] {
                    QSqlQuery(locker.connection()).exec(QStringLiteral("ROLLBACK"));
                    locker.close();
                });
            });
            relocker.start(viewerCycles.lockEvery * 1000);
        }
        const double total = viewerCycles.minutes > 0 ? viewerCycles.minutes * 60
                                                      : viewerCycles.cycles * viewerCycles.period;
        waitFinished(cycle, int((total + viewerCycles.hold + 120) * 1000));
        relocker.stop();
        if (locker.isOpen()) {
            QSqlQuery(locker.connection()).exec(QStringLiteral("ROLLBACK"));
            locker.close();
        }
        if (viewerCycles.lockFor > 0)
            std::printf("the database was locked by another connection %d times for %d s\n", locks,
                        viewerCycles.lockFor);
        const qint64 madeAfterCycles = rowsMade(folder.databasePath());
        changes.stop();
        if (madeBeforeCycles >= 0 && madeAfterCycles >= 0) {
            const qint64 made = madeAfterCycles - madeBeforeCycles;
            std::printf("event rows stored during the cycles: %lld (%.0f per second); load average %s\n",
                        static_cast<long long>(made), double(made) * 1000.0 / double(cyclesClock.elapsed()),
                        qUtf8Printable(loadAverage()));
        } else {
            std::printf("event rows stored during the cycles: not counted (the database was locked); load average "
                        "%s\n",
                        qUtf8Printable(loadAverage()));
        }
        endRun();
        return cycle.exitStatus() == QProcess::NormalExit ? cycle.exitCode() : 1;
    }

    if (viewer) {
        // The operator's way: a click on slot 1's print button ("Impressão"),
        // which opens device 01's event-log viewer. The dashboard of twenty
        // slots on the 1600x900 screen: the panel (1210 wide) centred, slot
        // 1's frame at x 1 of it, below the menu bar (19 high); the button
        // (99x23) at x 3 (plain) or 0 (expansion) of the frame, y 250 or 650.
        const int x = (1600 - 1210) / 2 + 1 + 45;
        const int y = 19 + (load.expansion ? 650 : 250) + 11;
        QProcess click;
        click.setProcessEnvironment(env);
        click.setProcessChannelMode(QProcess::MergedChannels);
        click.start(bin + QStringLiteral("uiping"), {QStringLiteral("--pid"), QString::number(pid),
                                                     QStringLiteral("--click"), QStringLiteral("%1,%2").arg(x).arg(y),
                                                     QStringLiteral("--wait"), QStringLiteral("10")});
        waitFinished(click, 30000);
        std::printf("viewer: %s", qUtf8Printable(QString::fromLocal8Bit(click.readAll())));
        if (click.exitStatus() != QProcess::NormalExit || click.exitCode() != 0) {
            std::fprintf(stderr, "the event-log viewer of device 01 did not open\n");
            endRun();
            return 1;
        }
        std::fflush(stdout);
        // Its table fills up to the trim first.
        QTest::qWait(2000);
    } else {
        std::printf("viewer: closed\n");
    }

    struct Round {
        long over = -1, controlOver = -1;
        double longest = 0, controlLongest = 0;
    };
    std::vector<Round> results;
    QElapsedTimer runClock;
    runClock.start();
    const qint64 madeBefore = rowsMade(folder.databasePath());
    // The window's thread is the process's first thread.
    const double cpuBefore = threadCpuMs(pid, pid);
    for (int r = 1; r <= rounds; ++r) {
        QProcess ping;
        ping.setProcessEnvironment(env);
        QStringList args{QStringLiteral("--seconds"), QString::number(seconds), QStringLiteral("--wait"),
                         QStringLiteral("20")};
        args << QStringLiteral("--pid") << QString::number(pid);
        if (!samples.isEmpty())
            args << QStringLiteral("--samples") << QStringLiteral("%1-%2.txt").arg(samples).arg(r);
        ping.setProcessChannelMode(QProcess::MergedChannels);
        ping.start(bin + QStringLiteral("uiping"), args);
        waitFinished(ping, (seconds + 40) * 1000);
        const QString report = QString::fromLocal8Bit(ping.readAll());
        std::printf("round %d (load average %s):\n%s", r, qUtf8Printable(loadAverage()), qUtf8Printable(report));
        std::fflush(stdout);
        Round round;
        static const QRegularExpression result(
            QStringLiteral("result: window over [0-9.]+ ms: ([0-9]+), longest ([0-9.]+) ms(; control over [0-9.]+ ms: "
                           "([0-9]+), longest ([0-9.]+) ms)?"));
        const QRegularExpressionMatch m = result.match(report);
        if (m.hasMatch()) {
            round.over = m.captured(1).toLong();
            round.longest = m.captured(2).toDouble();
            round.controlOver = m.captured(4).isEmpty() ? -1 : m.captured(4).toLong();
            round.controlLongest = m.captured(5).toDouble();
        }
        results.push_back(round);
        if (zelto.state() == QProcess::NotRunning)
            break;
    }
    const double measuredSeconds = runClock.elapsed() / 1000.0;
    const double cpuDuring = threadCpuMs(pid, pid) - cpuBefore;
    changes.stop();
    const qint64 madeDuring = rowsMade(folder.databasePath()) - madeBefore;

    endRun();

    long worstOver = 0;
    double worstLongest = 0;
    std::printf("summary: pings answered later than 16 ms per round (window / control):");
    for (const Round &r : results) {
        std::printf(" %ld / %ld;", r.over, r.controlOver);
        worstOver += std::max(0L, r.over);
        worstLongest = std::max(worstLongest, r.longest);
    }
    std::printf(" longest answer %.1f ms\n", worstLongest);
    std::printf("event rows stored during the rounds: %lld (%.0f per second)\n", static_cast<long long>(madeDuring),
                double(madeDuring) / measuredSeconds);
    std::printf("processor time of the window's thread during the rounds: %.0f ms per second\n",
                cpuDuring / measuredSeconds);
    std::printf("target: at most one ping over 16 ms in all the rounds -> %s\n",
                worstOver <= 1 && int(results.size()) == rounds ? "met" : "NOT met");
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    int seconds = 20;
    bool messageBoxes = false;
    Load load;
    bool outside = false;
    int rounds = 3;
    QString wrap;
    QString samples;
    bool secondsGiven = false;
    bool locked = false;
    bool exclusive = false; // --lock exclusive
    bool withViewer = false;
    QString wm;
    ViewerCycles viewerCycles;
    for (int i = 1; i < argc; ++i) {
        const QByteArray arg(argv[i]);
        if (arg == "--viewer") {
            withViewer = true;
        } else if (arg == "--wm" && i + 1 < argc) {
            wm = QString::fromLocal8Bit(argv[++i]);
        } else if (arg == "--viewer-cycles" && i + 1 < argc) {
            viewerCycles.cycles = std::max(1, atoi(argv[++i]));
        } else if (arg == "--minutes" && i + 1 < argc) {
            viewerCycles.minutes = std::max(0.0, atof(argv[++i]));
        } else if (arg == "--period" && i + 1 < argc) {
            viewerCycles.period = std::max(0.0, atof(argv[++i]));
        } else if (arg == "--hold" && i + 1 < argc) {
            viewerCycles.hold = std::max(0.0, atof(argv[++i]));
        } else if (arg == "--device" && i + 1 < argc) {
            viewerCycles.device = std::clamp(atoi(argv[++i]), 1, 20);
        } else if (arg == "--lock-for" && i + 1 < argc) {
            viewerCycles.lockFor = std::max(0, atoi(argv[++i]));
        } else if (arg == "--lock-every" && i + 1 < argc) {
            viewerCycles.lockEvery = std::max(0, atoi(argv[++i]));
        } else if (arg == "--shots" && i + 1 < argc) {
            viewerCycles.shots = QString::fromLocal8Bit(argv[++i]);
        } else if (arg == "--slow-sync" && i + 1 < argc) {
            slowSyncMs = std::max(0, atoi(argv[++i]));
        } else if (arg == "--message-boxes") {
            messageBoxes = true;
        } else if (arg == "--all-connected") {
            load.allConnected = true;
        } else if (arg == "--outside") {
            outside = true;
        } else if (arg == "--rounds" && i + 1 < argc) {
            rounds = std::max(1, atoi(argv[++i]));
        } else if (arg == "--wrap" && i + 1 < argc) {
            wrap = QString::fromLocal8Bit(argv[++i]);
        } else if (arg == "--samples" && i + 1 < argc) {
            samples = QString::fromLocal8Bit(argv[++i]);
        } else if (arg == "--lock") {
            locked = true;
            if (i + 1 < argc && QByteArray(argv[i + 1]) == "exclusive") {
                exclusive = true;
                ++i;
            }
        } else if (arg == "--load" && i + 1 < argc && QByteArray(argv[i + 1]) == "expansion") {
            load.expansion = true;
            ++i;
        } else if (arg == "--load" && i + 1 < argc && QByteArray(argv[i + 1]) == "maximum") {
            load.expansion = load.maximum = true;
            ++i;
        } else if (arg == "--load" && i + 1 < argc && QByteArray(argv[i + 1]) == "plain") {
            ++i;
        } else if (arg.startsWith("--")) {
            std::fprintf(stderr,
                         "usage: %s [seconds] [--load plain|expansion|maximum] [--all-connected] [--message-boxes] "
                         "[--lock [exclusive]] [--viewer] [--slow-sync MS]\n"
                         "       %s --outside [seconds] [--load plain|expansion|maximum] [--rounds N] [--viewer] "
                         "[--wrap COMMAND] [--samples PREFIX] [--wm openbox] [--slow-sync MS]\n"
                         "       %s --outside --viewer-cycles K [--load plain|expansion|maximum] [--period S] "
                         "[--hold S] [--device N] [--minutes M] [--wm openbox] [--shots PREFIX] [--slow-sync MS] "
                         "[--lock-for S --lock-every S]\n",
                         argv[0], argv[0], argv[0]);
            return 2;
        } else {
            seconds = std::max(5, atoi(argv[i]));
            secondsGiven = true;
        }
    }
    load.allConnected = load.allConnected && load.expansion;
    const bool expansion = load.expansion;
    const bool allConnected = load.allConnected || load.maximum;
    if (qEnvironmentVariableIsEmpty("ZELTO_SIM"))
        qputenv("ZELTO_SIM", QByteArray(QCoreApplication::applicationDirPath().toUtf8() + "/../bin/zelto-sim"));
    if (outside)
        return runOutside(load, secondsGiven ? seconds : 30, rounds, wrap, samples, wm, viewerCycles, withViewer);
    if (locked)
        seconds = std::max(seconds, 14);
    const int Flooding = load.flooding();
    const int played = load.played();

    ScriptedDialogs dialogs;
    if (!messageBoxes)
        setDialogs(&dialogs);
    RecordingBeeper beeps;
    setBeeper(&beeps);

    test::WorkFolder folder;
    test::SimProcess sim;
    if (!sim.start(load.devices(), load.maximum ? QStringList{QStringLiteral("--verbose")} : QStringList{}))
        return 1;
    if (!expansion)
        sim.send(QStringLiteral("mode %1 silent").arg(sim.port(18)));
    test::FullListener never;
    if (!load.prepare(folder, sim, never.port))
        return 1;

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

    // The load's changes (see Load::change).
    QElapsedTimer clock;
    clock.start();
    QTimer changes;
    int changeNumber = 0;
    QObject::connect(&changes, &QTimer::timeout, [&] { load.change(sim, changeNumber++); });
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
            load.startChanges(changes, sim, changeNumber);
            changesFrom = double(clock.nsecsElapsed()) / 1e9;
        });
        ready.start(100);
    } else {
        load.startChanges(changes, sim, changeNumber);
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
    const int changeSteps = changeNumber;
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
            if (expansion && !load.maximum && k <= played && entradas != changeSteps * 20)
                ++tablesShort;
        }
    }
    if (load.maximum)
        std::printf("run: %d s (+2 s without changes), %s from %.1f s on\n", seconds, qUtf8Printable(load.describe()),
                    changesFrom);
    else if (expansion)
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
            // modal loop of its own): the gaps that overlap it, each as far
            // as it lies within the step and the 20 ms after it, are its
            // stalls. (A gap can go on past the step: what the same turn did
            // next, such as closing the viewer, is not the step's.)
            qint64 stall = 0;
            const qint64 stepEnd = step.returned + 20'000'000;
            for (const auto &[end, length] : timedGaps) {
                const qint64 from = std::max(end - length, step.start);
                const qint64 to = std::min(end, stepEnd);
                if (to > from)
                    stall = std::max(stall, to - from);
            }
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
    if (load.maximum) {
        // The tables are trimmed to 1000 rows: their numbers tell the rows
        // made. The changes and the devices' frames are not in step, and a
        // tick reads one frame and drops whole frames behind it, so a few
        // changes may go unseen.
        std::printf("event rows made: %lld (%d changes x 40 channels x 20 devices: %d)\n",
                    static_cast<long long>(rowsMade(folder.databasePath())), changeSteps, changeSteps * 40 * 20);
    } else if (expansion) {
        const int expected = changeSteps * 20 * played;
        std::printf("input rows (\"Entrada\"): expected %d (%d changes x 20 inputs x %d devices), stored %d, "
                    "%d tables not matching, largest table %d rows -> %s\n",
                    expected, changeSteps, played, inputRows, tablesShort, largestTable,
                    inputRows == expected && tablesShort == 0 && largestTable < EventLog::maxRows ? "all stored"
                                                                                                 : "NOT all stored");
    }
    return 0;
}

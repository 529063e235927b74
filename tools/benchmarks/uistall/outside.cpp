/*
 * Starts the program as a separate process on an X server of its own, lets simulated devices feed
 * it changes, and has a helper tool measure it from outside. runOutside drives an OutsideRun
 * through its start steps in a fixed order, since each one uses what an earlier one left: the
 * display in m_env, the prepared folder, the process id in m_pid. Control then goes either to
 * viewercycle, with a Relocker optionally locking the database meanwhile, or to rounds of uiping
 * whose text reports are parsed back into numbers. Both ways count the stored rows before and
 * after the measurement, and shut everything down through end().
 */
#include "outside.h"

#include "disksyncs.h"
#include "fulllistener.h"
#include "panels/dashboardconfig.h"
#include "panels/dashboardview.h"
#include "shell/storebanner.h"
#include "storage/sqlite/database.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QMainWindow>
#include <QMenuBar>
#include <QProcess>
#include <QRegularExpression>
#include <QSqlQuery>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <vector>

namespace zelto::uistall {

namespace {

// Where device `slot`'s print button is in the main window, as the program
// lays it out: the menu bar, the band's row, then the dashboard's frames from
// the window's left edge (the dashboards with expansion boards are wider
// than the window).
QPoint printButtonAt(const Load &load, int slot)
{
    // Twenty slots, the same choice viewerCycleArguments makes for the panel width, so that the
    // point and the width handed to viewercycle belong to one layout.
    const auto config = chooseDashboard(load.expansion ? QStringLiteral("S") : QStringLiteral("N"), 20);
    // This window is never shown: it exists only so that the menu bar and the band can be asked
    // for the heights they would take. The two entries give the bar something to measure.
    QMainWindow probe;
    probe.menuBar()->addMenu(QStringLiteral("Configurar"));
    probe.menuBar()->addAction(QStringLiteral("Ajuda"));
    const int menuHeight = probe.menuBar()->sizeHint().height();
    const int bandHeight = StoreBanner(&probe).sizeHint().height();
    const QRect frame = DashboardView::frameRect(config->frames(), slot);
    // The point is 24 to the right and 10 down from the button's corner, so it falls inside a
    // button of 99x23 and not on its edge.
    return frame.topLeft()
           + QPoint(config->printButtonX(slot) + 24, config->frames().printY + 10 + menuHeight + bandHeight);
}

// One round of pings as uiping's result line reports it (-1: not reported).
struct Round {
    long over = -1, controlOver = -1;
    double longest = 0, controlLongest = 0;
};

// Groups 1 and 2 are the window's numbers, group 3 is the whole optional control part, and 4 and 5
// are the numbers in it. "result: window over 16 ms: 2, longest 21.5 ms; control over 16 ms: 0,
// longest 3.1 ms" gives 2, 21.5, 0 and 3.1. A report without such a line leaves the Round at its
// defaults.
Round parseRound(const QString &report)
{
    Round round;
    static const QRegularExpression result(
        QStringLiteral("result: window over [0-9.]+ ms: ([0-9]+), longest ([0-9.]+) ms(; control over [0-9.]+ ms: "
                       "([0-9]+), longest ([0-9.]+) ms)?"));
    const QRegularExpressionMatch m = result.match(report);
    if (m.hasMatch()) {
        round.over = m.captured(1).toLong();
        round.longest = m.captured(2).toDouble();
        // toLong() of an empty capture is 0, which would read as a control without late pings; the
        // test keeps -1 for a control that was not reported.
        round.controlOver = m.captured(4).isEmpty() ? -1 : m.captured(4).toLong();
        round.controlLongest = m.captured(5).toDouble();
    }
    return round;
}

// Another connection's exclusive lock on the database, taken every
// lockEvery seconds for lockFor (--lock-for, --lock-every).
class Relocker
{
public:
    Relocker(const QString &databasePath, const ViewerCycles &cycles) : m_path(databasePath), m_lockFor(cycles.lockFor)
    {
        // The period must be longer than the lock, so that each lock is let go before the next
        // timeout opens m_locker again. With lockFor 0 the timer never starts and locks() stays 0.
        if (cycles.lockFor <= 0 || cycles.lockEvery <= cycles.lockFor)
            return;
        QObject::connect(&m_timer, &QTimer::timeout, [this] { lock(); });
        // The first lock comes one full period after the start: with lockEvery 20 and lockFor 5
        // the database is locked from 20 s to 25 s, then from 40 s to 45 s.
        m_timer.start(cycles.lockEvery * 1000);
    }

    // Takes the lock no more, and lets go of one held now.
    void stop()
    {
        m_timer.stop();
        // An open m_locker stands for a held lock: lock() closes it when BEGIN fails, and the
        // single shot closes it when the time is up.
        if (m_locker.isOpen()) {
            QSqlQuery(m_locker.connection()).exec(QStringLiteral("ROLLBACK"));
            m_locker.close();
        }
    }
    int locks() const { return m_locks; }

private:
    void lock()
    {
        m_locker.open(m_path);
        // When another connection is using the database the lock can be refused. That turn is then
        // dropped without being counted, and the next timeout tries again.
        if (!QSqlQuery(m_locker.connection()).exec(QStringLiteral("BEGIN EXCLUSIVE"))) {
            m_locker.close();
            return;
        }
        ++m_locks;
        // The lock is held across turns of this process's event loop, so whoever waits meanwhile
        // has to keep the loop running or the release comes late. m_timer is the context object,
        // which drops a pending release when the Relocker is destroyed.
        QTimer::singleShot(m_lockFor * 1000, &m_timer, [this] {
            QSqlQuery(m_locker.connection()).exec(QStringLiteral("ROLLBACK"));
            m_locker.close();
        });
    }

    const QString m_path;
    const int m_lockFor;
    Database m_locker;
    int m_locks = 0;
    // Declared last and so destroyed first: no timeout or pending release can reach m_locker after
    // it is gone.
    QTimer m_timer;
};

// The X server, the window manager, the simulated devices and the program,
// started in that order and ended in the reverse one.
class OutsideRun
{
public:
    OutsideRun();
    // The early returns of runOutside rely on this. The body runs before the members are
    // destroyed, so the folder and the simulator still exist while the program shuts down.
    ~OutsideRun() { end(); }

    bool startXvfb();
    bool startWindowManager(const QString &wm);
    bool startDevices(const Load &load);
    bool startProgram(const QString &wrap);
    void printStart(const Load &load, const QString &wm);
    bool startChanges(const Load &load);
    // The program, then the window manager and the X server.
    void end();

    int runViewerCycles(const Load &load, const ViewerCycles &cycles);
    bool openViewer(const Load &load);
    int runRounds(const OutsideOptions &options);

private:
    QString programPath() const;
    QProcessEnvironment programEnvironment() const;
    bool findProgramProcess(const QString &wrap);
    QStringList viewerCycleArguments(const Load &load, const ViewerCycles &cycles) const;
    void printRowsDuringCycles(qint64 madeBefore, const QElapsedTimer &clock);
    std::vector<Round> pingRounds(const OutsideOptions &options);

    // Ends in a slash, so that a tool's name or a relative path can be appended directly.
    const QString m_bin;
    test::WorkFolder m_folder;
    QProcess m_xvfb;
    QString m_display;
    QProcess m_windowManager;
    test::SimProcess m_sim;
    test::FullListener m_never;
    QProcess m_zelto;
    QProcessEnvironment m_env; // of every process on the X server
    qint64 m_pid = 0;          // of the program itself, under a wrapper too
    QTimer m_changes;
    // The number of the next change; it rises by one with each tick of m_changes.
    int m_step = 0;
    bool m_ended = false;
};

// The tool keeps its own working directory; startProgram gives the folder to the program alone.
test::WorkFolder::Options outsideFolder()
{
    test::WorkFolder::Options options;
    options.enterFolder = false;
    return options;
}

OutsideRun::OutsideRun()
    : m_bin(QCoreApplication::applicationDirPath() + QStringLiteral("/../bin/")), m_folder(outsideFolder())
{
}

// Xvfb picks a free display and writes its number to descriptor 3.
bool OutsideRun::startXvfb()
{
    const QString displayFile = m_folder.file(QStringLiteral("display"));
    m_xvfb.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // exec replaces the shell with Xvfb, so that m_xvfb's process is the server itself and
    // terminate() in end() reaches it. The file's path goes in as $1 instead of being pasted into
    // the command, so spaces in it do no harm.
    m_xvfb.start(QStringLiteral("/bin/sh"),
                 {QStringLiteral("-c"),
                  QStringLiteral("exec Xvfb -displayfd 3 -nolisten tcp -screen 0 1600x900x24 3>\"$1\" 2>/dev/null"),
                  QStringLiteral("sh"), displayFile});
    QElapsedTimer waited;
    waited.start();
    // Waits until the number is there, 10 s have passed or the server has exited, whichever comes
    // first.
    while (m_display.isEmpty() && waited.elapsed() < 10000 && m_xvfb.state() != QProcess::NotRunning) {
        QFile f(displayFile);
        if (f.open(QIODevice::ReadOnly)) {
            const QByteArray text = f.readAll();
            // The file may be read while the number is still being written: without the newline
            // test the "1" of "12" could be taken for the display. "12\n" gives ":12".
            if (text.endsWith('\n'))
                m_display = QLatin1Char(':') + QString::fromLatin1(text.trimmed());
        }
        QTest::qWait(20);
    }
    if (m_display.isEmpty()) {
        std::fprintf(stderr, "Xvfb did not start\n");
        return false;
    }
    // Set up only now because it needs the display's number. The xcb platform makes Qt programs
    // draw on this server whatever the caller's own setting is.
    m_env = QProcessEnvironment::systemEnvironment();
    m_env.insert(QStringLiteral("DISPLAY"), m_display);
    m_env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    m_env.insert(QStringLiteral("ZELTO_UNATTENDED"), QStringLiteral("1"));
    // A cookie file named by the caller's session belongs to another server; Xvfb is started here
    // without an authority file.
    m_env.remove(QStringLiteral("XAUTHORITY"));
    return true;
}

bool OutsideRun::startWindowManager(const QString &wm)
{
    // Running without a window manager is a valid choice, not a failure.
    if (wm.isEmpty())
        return true;
    // Built from the system environment and not from m_env, so that the settings meant for the
    // program do not reach the window manager.
    QProcessEnvironment wmEnv = QProcessEnvironment::systemEnvironment();
    wmEnv.insert(QStringLiteral("DISPLAY"), m_display);
    m_windowManager.setProcessEnvironment(wmEnv);
    m_windowManager.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_windowManager.setStandardOutputFile(QProcess::nullDevice());
    // wm is the name of a program alone: unlike the wrapper command it is not split into words.
    m_windowManager.start(wm, wm == QStringLiteral("openbox") ? QStringList{QStringLiteral("--sm-disable")}
                                                              : QStringList{});
    if (!m_windowManager.waitForStarted(10000)) {
        std::fprintf(stderr, "the window manager %s did not start\n", qUtf8Printable(wm));
        return false;
    }
    QTest::qWait(1000); // it takes the screen before the program maps its window
    return true;
}

// The simulator has to run first, because prepare() is given it and its ports. The program is
// started only afterwards, in the folder prepared here.
bool OutsideRun::startDevices(const Load &load)
{
    if (!m_sim.start(load.devices(), load.maximum ? QStringList{QStringLiteral("--verbose")} : QStringList{}))
        return false;
    if (!load.expansion)
        m_sim.send(QStringLiteral("mode %1 silent").arg(m_sim.port(18)));
    return load.prepare(m_folder, m_sim, m_never.port);
}

// ZELTO_PROGRAM names another build of the program to measure.
QString OutsideRun::programPath() const
{
    return qEnvironmentVariableIsEmpty("ZELTO_PROGRAM") ? m_bin + QStringLiteral("VEK_Zelto")
                                                        : qEnvironmentVariable("ZELTO_PROGRAM");
}

QProcessEnvironment OutsideRun::programEnvironment() const
{
    // A copy, so that the preloaded library slows the program (and a wrapper around it) but not
    // uiping or viewercycle, which get m_env as it is.
    QProcessEnvironment programEnv = m_env;
    if (test::disksyncs::writerDelayMs() > 0) {
        // The program's own syncs are held by a library it loads first.
        programEnv.insert(QStringLiteral("LD_PRELOAD"), m_bin + QStringLiteral("../lib/libzelto_slowsync.so"));
        programEnv.insert(QStringLiteral("ZELTO_SLOW_SYNC_MS"), QString::number(test::disksyncs::writerDelayMs()));
    }
    return programEnv;
}

bool OutsideRun::startProgram(const QString &wrap)
{
    m_zelto.setWorkingDirectory(m_folder.path());
    m_zelto.setProcessChannelMode(QProcess::ForwardedChannels);
    m_zelto.setProcessEnvironment(programEnvironment());
    const QString program = programPath();
    if (wrap.isEmpty()) {
        m_zelto.start(program, {});
    } else {
        // "nice -n 5" becomes the program nice with the arguments -n, 5 and the program's path.
        QStringList words = QProcess::splitCommand(wrap);
        const QString first = words.takeFirst();
        m_zelto.start(first, words << program);
    }
    // Under a wrapper this shows only that the wrapper has started; the program itself is looked
    // for in findProgramProcess.
    if (!m_zelto.waitForStarted(10000)) {
        std::fprintf(stderr, "%s did not start\n", qUtf8Printable(program));
        return false;
    }
    return findProgramProcess(wrap);
}

// Under a wrapper the program is a process further down.
bool OutsideRun::findProgramProcess(const QString &wrap)
{
    // Without a wrapper the child is the program and the loop is skipped. Otherwise 0 means not
    // found yet, and up to 500 tries with 20 ms between them give the wrapper about 10 s to start
    // it.
    m_pid = wrap.isEmpty() ? m_zelto.processId() : 0;
    for (int i = 0; !m_pid && i < 500; ++i) {
        m_pid = findProcess(m_zelto.processId(), QStringLiteral("VEK_Zelto"));
        if (!m_pid)
            QTest::qWait(20);
    }
    if (!m_pid) {
        std::fprintf(stderr, "the program's process was not found under %s\n", qUtf8Printable(wrap));
        return false;
    }
    return true;
}

void OutsideRun::printStart(const Load &load, const QString &wm)
{
    std::printf(
        "outside: the program on Xvfb %s%s; %s%s; load average %s\n", qUtf8Printable(m_display),
        wm.isEmpty() ? " without a window manager" : qUtf8Printable(QStringLiteral(" with ") + wm),
        qUtf8Printable(load.describe()),
        test::disksyncs::writerDelayMs() > 0 ? qUtf8Printable(
            QStringLiteral("; every disk sync of the program %1 ms longer").arg(test::disksyncs::writerDelayMs()))
                                             : "",
        qUtf8Printable(loadAverage()));
    // The processes started later may write to the same output. Text left in this process's buffer
    // would come out after theirs.
    std::fflush(stdout);
}

// The changes start once every played device is connected.
bool OutsideRun::startChanges(const Load &load)
{
    if (!m_sim.waitFor("CONNECTED ", load.played(), 30000)) {
        std::fprintf(stderr, "the devices were not all connected within 30 s\n");
        return false;
    }
    // load is captured by reference and must outlive the timer's ticks; it belongs to runOutside's
    // caller, so it does.
    QObject::connect(&m_changes, &QTimer::timeout, [this, &load] { load.change(m_sim, m_step++); });
    load.startChanges(m_changes, m_sim, m_step);
    // Lets the changes run for 2 s before anything is measured.
    QTest::qWait(2000);
    return true;
}

void OutsideRun::end()
{
    // Without a display none of the later processes was started. m_ended makes the destructor's
    // call do nothing after a measurement that has already ended the run.
    if (m_ended || m_display.isEmpty())
        return;
    m_ended = true;
    m_changes.stop();
    if (m_zelto.state() != QProcess::NotRunning) {
        // The program ends on SIGTERM; a wrapper then ends with it.
        ::kill(pid_t(m_pid), SIGTERM);
        // The program gets a minute to finish in its own way before it, or its wrapper, is killed.
        if (!m_zelto.waitForFinished(60000))
            m_zelto.kill();
    } else if (m_pid) {
        std::printf("the program ended during the run (exit status %d)\n", m_zelto.exitCode());
    }
    // The X server goes last, since the program and the window manager are its clients and would
    // lose their connection with it.
    if (m_windowManager.state() != QProcess::NotRunning) {
        m_windowManager.terminate();
        m_windowManager.waitForFinished(5000);
    }
    m_xvfb.terminate();
    m_xvfb.waitForFinished(5000);
}

QStringList OutsideRun::viewerCycleArguments(const Load &load, const ViewerCycles &cycles) const
{
    const QPoint at = printButtonAt(load, cycles.device);
    QStringList args{
        QStringLiteral("--pid"),
        QString::number(m_pid),
        QStringLiteral("--at"),
        QStringLiteral("%1,%2").arg(at.x()).arg(at.y()),
        QStringLiteral("--centred"),
        QString::number(chooseDashboard(load.expansion ? QStringLiteral("S") : QStringLiteral("N"), 20)->panelWidth),
        QStringLiteral("--period"),
        QString::number(cycles.period),
        QStringLiteral("--hold"),
        QString::number(cycles.hold)};
    // Minutes win when both limits are given; runViewerCycles works out the total time by the same
    // rule.
    if (cycles.minutes > 0)
        args << QStringLiteral("--minutes") << QString::number(cycles.minutes);
    else
        args << QStringLiteral("--cycles") << QString::number(cycles.cycles);
    if (!cycles.shots.isEmpty())
        args << QStringLiteral("--shots") << cycles.shots;
    return args;
}

void OutsideRun::printRowsDuringCycles(qint64 madeBefore, const QElapsedTimer &clock)
{
    const qint64 madeAfter = rowsMade(m_folder.databasePath());
    // Only after the count, so that the devices go on changing up to the moment the rows are read.
    m_changes.stop();
    // A negative count means the rows could not be read, and one such value makes the difference
    // meaningless. With both known, 1200 new rows in 60000 ms are printed as 20 per second.
    if (madeBefore >= 0 && madeAfter >= 0) {
        const qint64 made = madeAfter - madeBefore;
        std::printf("event rows stored during the cycles: %lld (%.0f per second); load average %s\n",
                    static_cast<long long>(made), double(made) * 1000.0 / double(clock.elapsed()),
                    qUtf8Printable(loadAverage()));
    } else {
        std::printf("event rows stored during the cycles: not counted (the database was locked); load average "
                    "%s\n",
                    qUtf8Printable(loadAverage()));
    }
}

int OutsideRun::runViewerCycles(const Load &load, const ViewerCycles &cycles)
{
    const QStringList args = viewerCycleArguments(load, cycles);
    std::printf("DISPLAY=%s %sviewercycle %s (device %d)\n", qUtf8Printable(m_display), qUtf8Printable(m_bin),
                qUtf8Printable(args.join(QLatin1Char(' '))), cycles.device);
    std::fflush(stdout);
    // Read before viewercycle and the Relocker start, so that this count cannot meet the
    // Relocker's own lock.
    const qint64 madeBefore = rowsMade(m_folder.databasePath());
    QElapsedTimer clock;
    clock.start();
    QProcess cycle;
    cycle.setProcessEnvironment(m_env);
    cycle.setProcessChannelMode(QProcess::ForwardedChannels);
    cycle.start(m_bin + QStringLiteral("viewercycle"), args);
    // viewercycle is already running in its own process, so the lock periods count from about its
    // start.
    Relocker relocker(m_folder.databasePath(), cycles);
    // The time limit follows the plan: 10 cycles of 30 s make 300 s, and with a hold of 15 s and
    // 120 s to spare the wait may last 435 s.
    const double total = cycles.minutes > 0 ? cycles.minutes * 60 : cycles.cycles * cycles.period;
    waitFinished(cycle, int((total + cycles.hold + 120) * 1000));
    // Has to come before the rows are counted, or a lock still held here could keep
    // printRowsDuringCycles from reading the database.
    relocker.stop();
    if (cycles.lockFor > 0)
        std::printf("the database was locked by another connection %d times for %d s\n", relocker.locks(),
                    cycles.lockFor);
    printRowsDuringCycles(madeBefore, clock);
    end();
    // viewercycle's own exit code becomes the tool's exit status; a crash gives 1.
    return cycle.exitStatus() == QProcess::NormalExit ? cycle.exitCode() : 1;
}

// The operator's way: a click on slot 1's print button ("Impressão"), which
// opens device 01's event-log viewer. The dashboard of twenty slots on the
// 1600x900 screen: the panel (1210 wide) centred, slot 1's frame at x 1 of
// it, below the menu bar (19 high) and the band's row; the button (99x23)
// at x 3 (plain) or 0 (expansion) of the frame, y 250 or 650.
bool OutsideRun::openViewer(const Load &load)
{
    QWidget probe;
    const int bandHeight = StoreBanner(&probe).sizeHint().height();
    // 195 for the centred panel, 1 for the frame and 45 into it make 241, which lies within the
    // button whether it starts at 3 or at 0 of the frame.
    const int x = (1600 - 1210) / 2 + 1 + 45;
    // The 11 is about half the button's height of 23. Without expansion boards the sum is 280 plus
    // the band's height, with them 680 plus that height.
    const int y = 19 + bandHeight + (load.expansion ? 650 : 250) + 11;
    QProcess click;
    click.setProcessEnvironment(m_env);
    click.setProcessChannelMode(QProcess::MergedChannels);
    click.start(m_bin + QStringLiteral("uiping"),
                {QStringLiteral("--pid"), QString::number(m_pid), QStringLiteral("--click"),
                 QStringLiteral("%1,%2").arg(x).arg(y), QStringLiteral("--wait"), QStringLiteral("10")});
    waitFinished(click, 30000);
    std::printf("viewer: %s", qUtf8Printable(QString::fromLocal8Bit(click.readAll())));
    // Without the viewer the rounds would measure something else, so the run is ended here and
    // runOutside returns 1.
    if (click.exitStatus() != QProcess::NormalExit || click.exitCode() != 0) {
        std::fprintf(stderr, "the event-log viewer of device 01 did not open\n");
        end();
        return false;
    }
    std::fflush(stdout);
    // Its table fills up to the trim first.
    QTest::qWait(2000);
    return true;
}

std::vector<Round> OutsideRun::pingRounds(const OutsideOptions &options)
{
    std::vector<Round> results;
    for (int r = 1; r <= options.rounds; ++r) {
        QProcess ping;
        ping.setProcessEnvironment(m_env);
        QStringList args{QStringLiteral("--seconds"), QString::number(options.seconds), QStringLiteral("--wait"),
                         QStringLiteral("20")};
        args << QStringLiteral("--pid") << QString::number(m_pid);
        // Each round writes a file of its own: with the prefix "s", round 2 goes to s-2.txt.
        if (!options.samples.isEmpty())
            args << QStringLiteral("--samples") << QStringLiteral("%1-%2.txt").arg(options.samples).arg(r);
        ping.setProcessChannelMode(QProcess::MergedChannels);
        ping.start(m_bin + QStringLiteral("uiping"), args);
        // The limit grows with the round, 70 s for one of 30 s, which leaves room for the 20 s
        // that uiping is given with --wait.
        waitFinished(ping, (options.seconds + 40) * 1000);
        const QString report = QString::fromLocal8Bit(ping.readAll());
        std::printf("round %d (load average %s):\n%s", r, qUtf8Printable(loadAverage()), qUtf8Printable(report));
        std::fflush(stdout);
        results.push_back(parseRound(report));
        // The round in which the program ended is still kept. The rounds after it are left out, so
        // the list can be shorter than asked for.
        if (m_zelto.state() == QProcess::NotRunning)
            break;
    }
    return results;
}

// The summary line of the rounds; whether they met the target.
bool printSummary(const std::vector<Round> &results, int rounds)
{
    // A sum over the rounds, not the worst single one: one late ping in each of two rounds gives 2
    // and misses the target.
    long worstOver = 0;
    double worstLongest = 0;
    std::printf("summary: pings answered later than 16 ms per round (window / control):");
    for (const Round &r : results) {
        std::printf(" %ld / %ld;", r.over, r.controlOver);
        // The -1 of an unreported round must not be subtracted: after a round with 2 late pings
        // the sum stays at 2 instead of falling to 1.
        worstOver += std::max(0L, r.over);
        worstLongest = std::max(worstLongest, r.longest);
    }
    std::printf(" longest answer %.1f ms\n", worstLongest);
    // The second test keeps a run that broke off early from meeting the target with too few
    // rounds.
    return worstOver <= 1 && int(results.size()) == rounds;
}

int OutsideRun::runRounds(const OutsideOptions &options)
{
    QElapsedTimer runClock;
    runClock.start();
    const qint64 madeBefore = rowsMade(m_folder.databasePath());
    // The window's thread is the process's first thread.
    const double cpuBefore = threadCpuMs(m_pid, m_pid);
    const std::vector<Round> results = pingRounds(options);
    // Taken before end(), whose waits can last a minute and would lower the rates printed below.
    const double measuredSeconds = double(runClock.elapsed()) / 1000.0;
    // Has to be read while the process still lives. 4500 ms more over 90 s are printed as 50 ms
    // per second.
    const double cpuDuring = threadCpuMs(m_pid, m_pid) - cpuBefore;
    m_changes.stop();
    const qint64 madeDuring = rowsMade(m_folder.databasePath()) - madeBefore;
    end();
    const bool met = printSummary(results, options.rounds);
    std::printf("event rows stored during the rounds: %lld (%.0f per second)\n", static_cast<long long>(madeDuring),
                double(madeDuring) / measuredSeconds);
    std::printf("processor time of the window's thread during the rounds: %.0f ms per second\n",
                cpuDuring / measuredSeconds);
    std::printf("target: at most one ping over 16 ms in all the rounds -> %s\n", met ? "met" : "NOT met");
    // The status says that the measurement ran; whether the target was met is told only by the
    // printed line.
    return 0;
}

} // namespace

int runOutside(const Load &load, const OutsideOptions &options)
{
    OutsideRun run;
    // The || stops at the first step that fails, so no step runs without the ones before it. The
    // destructor then ends whatever had been started.
    if (!run.startXvfb() || !run.startWindowManager(options.wm) || !run.startDevices(load)
        || !run.startProgram(options.wrap))
        return 1;
    run.printStart(load, options.wm);
    if (!run.startChanges(load))
        return 1;
    // Viewer cycles take the place of the rounds, so options.viewer has no effect when they are
    // wanted.
    if (options.viewerCycles.wanted())
        return run.runViewerCycles(load, options.viewerCycles);
    if (options.viewer) {
        if (!run.openViewer(load))
            return 1;
    } else {
        std::printf("viewer: closed\n");
    }
    return run.runRounds(options);
}

} // namespace zelto::uistall

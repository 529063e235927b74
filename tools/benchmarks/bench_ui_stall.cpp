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
//                              [--lock [exclusive]] [--viewer] [--registry N] [--slow-sync MS]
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
// With --registry N "Configurar" > "Dispositivos" is chosen N times from 2 s
// into the run, 2.5 s after each other, and the registration window closed with
// Escape 1.5 s after it is shown; for each opening it prints the longest
// stall of the user-interface thread and the processor time in it from the
// click to half a second after the window was shown, and from the Escape to
// half a second after it (the dashboard stopped, and built again). Run it
// under Xvfb (QT_QPA_PLATFORM=xcb) for the window system's part of the
// showing and the close.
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

#include "commandline.h"
#include "disksyncs.h"
#include "uistall/inside.h"
#include "uistall/load.h"
#include "uistall/outside.h"

#include <QApplication>
#include <QByteArray>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>

using namespace zelto;
using namespace zelto::uistall;

namespace {

struct Options {
    int seconds = 20;
    bool secondsGiven = false;
    Load load;
    bool outside = false;
    int slowSync = 0;
    InsideOptions inside;
    OutsideOptions outsideOptions;
};

constexpr const char *kUsage =
    "usage: bench_ui_stall [seconds] [--load plain|expansion|maximum] [--all-connected] [--message-boxes] "
    "[--lock [exclusive]] [--viewer] [--registry N] [--slow-sync MS]\n"
    "       bench_ui_stall --outside [seconds] [--load plain|expansion|maximum] [--rounds N] [--viewer] "
    "[--wrap COMMAND] [--samples PREFIX] [--wm openbox] [--slow-sync MS]\n"
    "       bench_ui_stall --outside --viewer-cycles K [--load plain|expansion|maximum] [--period S] "
    "[--hold S] [--device N] [--minutes M] [--wm openbox] [--shots PREFIX] [--slow-sync MS] "
    "[--lock-for S --lock-every S]";

// The options of the command line; a mistake ends the tool (status 2). The
// arguments of no option: the seconds, and "exclusive" after --lock.
Options parseOptions(int argc, char **argv)
{
    toolargs::CommandLine line(kUsage,
                               {"load", "registry", "slow-sync", "rounds", "wrap", "samples", "wm", "viewer-cycles",
                                "period", "hold", "device", "minutes", "shots", "lock-for", "lock-every"},
                               {"all-connected", "message-boxes", "lock", "viewer", "outside"});
    line.read(argc, argv, true);
    Options o;
    o.outside = line.isSet("outside");
    o.inside.viewer = o.outsideOptions.viewer = line.isSet("viewer");
    o.inside.messageBoxes = line.isSet("message-boxes");
    o.inside.locked = line.isSet("lock");
    o.inside.registryOpenings = line.isSet("registry") ? std::max(1, line.integer("registry", 1)) : 0;
    o.slowSync = std::max(0, line.integer("slow-sync", 0));
    const int load = line.choice("load",
                                 {QStringLiteral("plain"), QStringLiteral("expansion"), QStringLiteral("maximum")});
    o.load.expansion = load >= 1;
    o.load.maximum = load == 2;
    o.load.allConnected = line.isSet("all-connected") && o.load.expansion;
    o.outsideOptions.rounds = std::max(1, line.integer("rounds", o.outsideOptions.rounds));
    o.outsideOptions.wrap = line.text("wrap");
    o.outsideOptions.samples = line.text("samples");
    o.outsideOptions.wm = line.text("wm");
    ViewerCycles &cycles = o.outsideOptions.viewerCycles;
    if (line.isSet("viewer-cycles"))
        cycles.cycles = std::max(1, line.integer("viewer-cycles", 1));
    cycles.minutes = std::max(0.0, line.number("minutes", cycles.minutes));
    cycles.period = std::max(0.0, line.number("period", cycles.period));
    cycles.hold = std::max(0.0, line.number("hold", cycles.hold));
    cycles.device = std::clamp(line.integer("device", cycles.device), 1, 20);
    cycles.lockFor = std::max(0, line.integer("lock-for", cycles.lockFor));
    cycles.lockEvery = std::max(0, line.integer("lock-every", cycles.lockEvery));
    cycles.shots = line.text("shots");
    for (const QString &argument : line.positionalArguments()) {
        bool ok = false;
        const int seconds = argument.toInt(&ok);
        if (argument == QLatin1String("exclusive") && o.inside.locked && !o.inside.exclusive) {
            o.inside.exclusive = true;
        } else if (ok && !o.secondsGiven) {
            o.seconds = std::max(5, seconds);
            o.secondsGiven = true;
        } else {
            toolargs::mistake(QStringLiteral("argumento inesperado '%1'\n%2").arg(argument, QString::fromUtf8(kUsage)));
        }
    }
    o.inside.seconds = o.seconds;
    o.outsideOptions.seconds = o.secondsGiven ? o.seconds : 30;
    return o;
}

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const Options options = parseOptions(argc, argv);
    test::disksyncs::setWriterDelayMs(options.slowSync);
    if (qEnvironmentVariableIsEmpty("ZELTO_SIM"))
        qputenv("ZELTO_SIM", QByteArray(QCoreApplication::applicationDirPath().toUtf8() + "/../bin/zelto-sim"));
    if (options.outside)
        return runOutside(options.load, options.outsideOptions);
    return runInside(app, options.load, options.inside);
}

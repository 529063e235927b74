// zelto-sim: simulated Zelto devices on local TCP ports.
//
//   zelto-sim --device port=5001,model=044,id=12345,period=500
//             --device port=5002,model=022,id=00042 [--schedule FILE] [--verbose]
//
// See README.md next to this file for the control lines and the output.

#include "output.h"
#include "simulator.h"

#include <QCommandLineParser>
#include <QCoreApplication>

#include <csignal>
#include <cstdio>

#include <sys/prctl.h>
#include <unistd.h>

using namespace zelto::sim;

int main(int argc, char **argv)
{
    // The simulator never outlives the process that started it (a test
    // program that crashed, a terminal that was closed): the kernel sends
    // SIGTERM when that parent ends. A parent that ended while the request
    // was being made shows as a change of parent: nothing would signal us.
    const pid_t parent = ::getppid();
    if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || ::getppid() != parent) {
        std::fprintf(stderr, "zelto-sim: the process that started it has ended\n");
        return 1;
    }

    // Started in the background from a terminal, reading standard input must
    // not stop the process: the read fails instead and input is ignored.
    std::signal(SIGTTIN, SIG_IGN);

    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("zelto-sim"));

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Simulated Zelto devices. Each --device listens on its own TCP port, sends\n"
                       "status frames to its client and obeys command frames. Control lines on\n"
                       "standard input: input|output <dev> <k> on|off, mode <dev> normal|silent|\n"
                       "garbage|partial|close|refuse, period <dev> <ms>, split <dev> <pieces> <ms>,\n"
                       "frame <dev> <ms>[,<ms>...], stray <dev>, id <dev> <id>, model <dev> <code>,\n"
                       "quit. <dev> is the port or @N (Nth --device)."));
    parser.addHelpOption();
    QCommandLineOption deviceOpt(
        QStringLiteral("device"),
        QStringLiteral("One device: port=P,model=044,id=12345,period=500[,inputs=N][,outputs=N]. "
                       "port=0 picks a free port (printed on the LISTEN line)."),
        QStringLiteral("settings"));
    QCommandLineOption scheduleOpt(QStringLiteral("schedule"),
                                   QStringLiteral("File of \"<ms> <control line>\" lines, run that long after start."),
                                   QStringLiteral("file"));
    QCommandLineOption verboseOpt(QStringLiteral("verbose"), QStringLiteral("Also print every byte sent (TX lines)."));
    QCommandLineOption bindOpt(QStringLiteral("bind"), QStringLiteral("Address to listen on (default 127.0.0.1)."),
                               QStringLiteral("address"), QStringLiteral("127.0.0.1"));
    parser.addOptions({deviceOpt, scheduleOpt, verboseOpt, bindOpt});

    // Every mistake in the command line or the schedule ends with status 2;
    // 1 means a device could not listen.
    const auto fail = [](const QString &message) {
        std::fprintf(stderr, "zelto-sim: %s\n", qPrintable(message));
        return 2;
    };
    if (!parser.parse(app.arguments()))
        return fail(parser.errorText() + QStringLiteral(" (see --help)"));
    if (parser.isSet(QStringLiteral("help")))
        parser.showHelp(0);
    if (!parser.positionalArguments().isEmpty())
        return fail(QStringLiteral("unexpected argument \"%1\" (a device is --device port=P,...; see --help)")
                        .arg(parser.positionalArguments().constFirst()));

    const QStringList deviceArgs = parser.values(deviceOpt);
    if (deviceArgs.isEmpty())
        return fail(QStringLiteral("give at least one --device (see --help)"));
    std::vector<DeviceConfig> devices;
    for (const QString &settings : deviceArgs) {
        QString error;
        const auto config = parseDeviceSettings(settings, &error);
        if (!config)
            return fail(error);
        devices.push_back(*config);
    }
    const QHostAddress bind(parser.value(bindOpt));
    if (bind.isNull())
        return fail(QStringLiteral("bad address %1").arg(parser.value(bindOpt)));

    Simulator simulator(devices, bind, parser.isSet(verboseOpt));
    if (!simulator.start())
        return 1;
    if (parser.isSet(scheduleOpt)) {
        QString error;
        if (!simulator.loadSchedule(parser.value(scheduleOpt), &error))
            return fail(error);
    }
    simulator.watchStandardInput();
    return app.exec();
}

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
#include <optional>
#include <vector>

#include <sys/prctl.h>
#include <unistd.h>

using namespace zelto::sim;

namespace {

// What the command line asks for.
struct Settings {
    std::vector<DeviceConfig> devices;
    QHostAddress bind;
    bool verbose = false;
    std::optional<QString> schedule;
};

// Every mistake in the command line or the schedule ends with status 2; 1
// means a device could not listen.
int fail(const QString &message)
{
    std::fprintf(stderr, "zelto-sim: %s\n", qPrintable(message));
    return 2;
}

// The simulator never outlives the process that started it (a test program
// that crashed, a terminal that was closed): the kernel sends SIGTERM when
// that parent ends. False when it has ended already: while the request was
// being made shows as a change of parent, and nothing would signal us.
bool endWithParent()
{
    const pid_t parent = ::getppid();
    return ::prctl(PR_SET_PDEATHSIG, SIGTERM) == 0 && ::getppid() == parent;
}

void describeCommandLine(QCommandLineParser &parser)
{
    parser.setApplicationDescription(
        QStringLiteral("Simulated Zelto devices. Each --device listens on its own TCP port, sends\n"
                       "status frames to its client and obeys command frames. Control lines on\n"
                       "standard input: input|output <dev> <k> on|off, mode <dev> normal|silent|\n"
                       "garbage|partial|close|refuse, period <dev> <ms>, split <dev> <pieces> <ms>,\n"
                       "frame <dev> <ms>[,<ms>...], stray <dev>, id <dev> <id>, model <dev> <code>,\n"
                       "quit. <dev> is the port or @N (Nth --device)."));
    parser.addHelpOption();
    parser.addOptions({
        {QStringLiteral("device"),
         QStringLiteral("One device: port=P,model=044,id=12345,period=500[,inputs=N][,outputs=N]"
                        "[,make=MTZELTO|changing]. "
                        "port=0 picks a free port (printed on the LISTEN line)."),
         QStringLiteral("settings")},
        {QStringLiteral("schedule"),
         QStringLiteral("File of \"<ms> <control line>\" lines, run that long after start."), QStringLiteral("file")},
        {QStringLiteral("verbose"), QStringLiteral("Also print every byte sent (TX lines).")},
        {QStringLiteral("bind"), QStringLiteral("Address to listen on (default 127.0.0.1)."), QStringLiteral("address"),
         QStringLiteral("127.0.0.1")},
    });
}

// The settings of a parsed command line; nothing, with `*error` set, at the
// first mistake.
std::optional<Settings> readSettings(const QCommandLineParser &parser, QString *error)
{
    if (!parser.positionalArguments().isEmpty()) {
        *error = QStringLiteral("unexpected argument \"%1\" (a device is --device port=P,...; see --help)")
                     .arg(parser.positionalArguments().constFirst());
        return std::nullopt;
    }
    Settings settings;
    const QStringList deviceArgs = parser.values(QStringLiteral("device"));
    if (deviceArgs.isEmpty()) {
        *error = QStringLiteral("give at least one --device (see --help)");
        return std::nullopt;
    }
    for (const QString &text : deviceArgs) {
        const auto config = parseDeviceSettings(text, error);
        if (!config) {
            error->prepend(QStringLiteral("--device: "));
            return std::nullopt;
        }
        settings.devices.push_back(*config);
    }
    const QString address = parser.value(QStringLiteral("bind"));
    settings.bind = QHostAddress(address);
    if (settings.bind.isNull()) {
        *error = QStringLiteral("--bind: bad address %1").arg(address);
        return std::nullopt;
    }
    settings.verbose = parser.isSet(QStringLiteral("verbose"));
    if (parser.isSet(QStringLiteral("schedule")))
        settings.schedule = parser.value(QStringLiteral("schedule"));
    return settings;
}

} // namespace

int main(int argc, char **argv)
{
    if (!endWithParent()) {
        std::fprintf(stderr, "zelto-sim: the process that started it has ended\n");
        return 1;
    }
    // Started in the background from a terminal, reading standard input must
    // not stop the process: the read fails instead and input is ignored.
    std::signal(SIGTTIN, SIG_IGN);

    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("zelto-sim"));
    QCommandLineParser parser;
    describeCommandLine(parser);
    if (!parser.parse(app.arguments()))
        return fail(parser.errorText() + QStringLiteral(" (see --help)"));
    if (parser.isSet(QStringLiteral("help")))
        parser.showHelp(0);
    QString error;
    const std::optional<Settings> settings = readSettings(parser, &error);
    if (!settings)
        return fail(error);

    Simulator simulator(settings->devices, settings->bind, settings->verbose);
    if (!simulator.start())
        return 1;
    if (settings->schedule && !simulator.loadSchedule(*settings->schedule, &error))
        return fail(error);
    simulator.watchStandardInput();
    return app.exec();
}

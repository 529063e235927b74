/*
 * Turns text into work on the simulated devices: device settings become DeviceConfig values, and
 * control lines become calls on a SimDevice. Lines arrive from standard input or from schedule
 * timers and meet in execute(), which tidies them, lets run() do the work and prints OK or ERROR.
 * run() checks the words against kCommands, finds the device and calls the handler from the table.
 * An empty error text means success throughout this path. The devices must be started before lines
 * can name them by port, since a port given as 0 is known once listening begins.
 */
#include "simulator.h"

#include "output.h"

#include <QCoreApplication>
#include <QFile>
#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <climits>
#include <optional>
#include <utility>
#include <unistd.h>

namespace zelto::sim {

namespace {

// Leaves `*value` untouched on failure, so a caller's default survives. Empty text fails as well,
// because the conversion reports it as not a number.
bool toInt(const QByteArray &text, int min, int max, int *value)
{
    bool ok = false;
    const int v = text.toInt(&ok);
    if (!ok || v < min || v > max)
        return false;
    *value = v;
    return true;
}

// Channel count for inputs and outputs alike when the settings don't give one; a model code not
// listed here counts as 4.
int defaultChannels(const QByteArray &model)
{
    if (model == "022")
        return 2;
    if (model == "011")
        return 1;
    return 4;
}

std::optional<Mode> modeNamed(const QByteArray &name)
{
    if (name == "normal")
        return Mode::Normal;
    if (name == "silent")
        return Mode::Silent;
    if (name == "garbage")
        return Mode::Garbage;
    if (name == "partial")
        return Mode::Partial;
    if (name == "refuse")
        return Mode::Refuse;
    return std::nullopt;
}

// SimDevice compares its ID with a five-byte field cut from the command frame, so a shorter number
// would never match. "42" becomes "00042"; an ID with a non-digit, or with five or more
// characters, is returned as it is.
QByteArray paddedId(const QByteArray &id)
{
    bool digits = !id.isEmpty();
    for (char c : id)
        digits = digits && c >= '0' && c <= '9';
    if (digits && id.size() < 5)
        return QByteArray(5 - id.size(), '0') + id;
    return id;
}

// What a device setting takes, for the message about a bad one.
QString settingRule(const QByteArray &key)
{
    if (key == "port")
        return QStringLiteral("port must be 0 to 65535 (0: any free port)");
    if (key == "model" || key == "id")
        return QStringLiteral("%1 needs a value").arg(QLatin1String(key));
    if (key == "period")
        return QStringLiteral("period must be 1 to 3600000 ms");
    if (key == "inputs" || key == "outputs")
        return QStringLiteral("%1 must be 0 to 20").arg(QLatin1String(key));
    if (key == "flood")
        return QStringLiteral("flood must be 0 or 1");
    if (key == "floodrate")
        return QStringLiteral("floodrate must be 25 to 10000000 bytes per 100 ms");
    if (key == "make")
        return QStringLiteral("make must be 7 characters (bytes 2-8 of the status frames) or changing");
    return QStringLiteral(
        "unknown setting; the settings are port, model, id, period, inputs, outputs, flood, floodrate, make");
}

// The control lines' work on a device, each given the line's words (as many
// as its verb takes): an error text, or nothing when it was done.
QByteArray setChannel(SimDevice &d, const QList<QByteArray> &w)
{
    int n = 0;
    // The range guards the device's arrays as well as the user: setOutput() indexes 20 pulse
    // timers with k - 1 and shifts a bit by the same amount.
    if (!toInt(w[2], 1, 20, &n))
        return "channel must be 1 to 20";
    if (w[3] != "on" && w[3] != "off")
        return "expected on or off";
    if (w[0] == "input")
        d.setInput(n, w[3] == "on");
    else
        d.setOutput(n, w[3] == "on");
    return {};
}

QByteArray setMode(SimDevice &d, const QList<QByteArray> &w)
{
    // "close" is an action, not a Mode: it drops the link and leaves the mode alone, so it has to
    // be caught before the name lookup.
    if (w[2] == "close") {
        d.closeLink();
        return {};
    }
    const auto mode = modeNamed(w[2]);
    if (!mode)
        return "unknown mode";
    // Fails when a refusing device can't get its port back; the device then stays in refuse mode.
    if (!d.setMode(*mode))
        return "cannot listen again";
    return {};
}

QByteArray setPeriod(SimDevice &d, const QList<QByteArray> &w)
{
    int n = 0;
    if (!toInt(w[2], 1, 3600000, &n))
        return "period must be 1 to 3600000 ms";
    d.setPeriod(n);
    return {};
}

QByteArray setSplit(SimDevice &d, const QList<QByteArray> &w)
{
    int n = 0;
    int ms = 0;
    // A status frame has 25 bytes, so 25 pieces means one byte in each.
    if (!toInt(w[2], 1, 25, &n))
        return "pieces must be 1 to 25";
    if (!toInt(w[3], 0, 60000, &ms))
        return "split time must be 0 to 60000 ms";
    d.setSplit(n, ms);
    return {};
}

QByteArray sendFrame(SimDevice &d, const QList<QByteArray> &w)
{
    QList<int> times;
    for (const QByteArray &t : w[2].split(',')) {
        int ms = 0;
        // The size is tested before appending, so a 26th time is what fails. Equal times pass:
        // "0,100,100" is accepted, "100,50" is not, and neither is "0,,50" with its empty item.
        // Nothing is sent until the whole list has passed.
        if (!toInt(t, 0, 60000, &ms) || (!times.isEmpty() && ms < times.last()) || times.size() == 25)
            return "piece times must be 0 to 60000 ms, in order, at most 25";
        times.append(ms);
    }
    d.sendFrameAt(times);
    return {};
}

QByteArray addStray(SimDevice &d, const QList<QByteArray> &)
{
    d.addStrayByte();
    return {};
}

// One byte in hex ("02"), or "-" for none.
std::optional<QByteArray> aroundByte(const QByteArray &word)
{
    if (word == "-")
        return QByteArray();
    bool ok = false;
    const uint value = word.toUInt(&ok, 16);
    // The conversion alone would also accept "2" or "002"; the size test insists on two
    // characters.
    if (!ok || word.size() != 2 || value > 0xFF)
        return std::nullopt;
    return QByteArray(1, char(value));
}

QByteArray setAround(SimDevice &d, const QList<QByteArray> &w)
{
    const auto before = aroundByte(w[2]);
    const auto after = aroundByte(w[3]);
    if (!before || !after)
        return "each byte is two hex digits (02) or - for none";
    d.setAround(*before, *after);
    return {};
}

QByteArray setId(SimDevice &d, const QList<QByteArray> &w)
{
    d.setId(paddedId(w[2]));
    return {};
}

QByteArray setModel(SimDevice &d, const QList<QByteArray> &w)
{
    // Changes the code sent in the frames; the input and output counts chosen at startup stay as
    // they were.
    d.setModel(w[2]);
    return {};
}

// The control lines: each verb, the words it takes and its work on the
// device it names (none for quit, which names none).
struct ControlCommand {
    const char *verb;
    // Also read by checkWords(), which counts its spaces: one space must stand between words and
    // none inside a word.
    const char *usage;
    // Null marks the command that run() carries out itself, without a device.
    QByteArray (*apply)(SimDevice &, const QList<QByteArray> &);
};
constexpr ControlCommand kCommands[] = {
    {"input", "input <dev> <k> on|off", setChannel},
    {"output", "output <dev> <k> on|off", setChannel},
    {"mode", "mode <dev> normal|silent|garbage|partial|close|refuse", setMode},
    {"period", "period <dev> <ms>", setPeriod},
    {"split", "split <dev> <pieces> <ms>", setSplit},
    {"frame", "frame <dev> <ms>[,<ms>...]", sendFrame},
    {"stray", "stray <dev>", addStray},
    {"around", "around <dev> <byte>|- <byte>|-", setAround},
    {"id", "id <dev> <id>", setId},
    {"model", "model <dev> <code>", setModel},
    {"quit", "quit", nullptr},
};

const ControlCommand *commandNamed(const QByteArray &verb)
{
    for (const ControlCommand &c : kCommands)
        if (verb == c.verb)
            return &c;
    return nullptr;
}

// Nothing when the line has a known verb and as many words as it takes;
// otherwise the error that says why.
QByteArray checkWords(const QList<QByteArray> &w)
{
    if (const ControlCommand *c = commandNamed(w[0])) {
        // "split <dev> <pieces> <ms>" has three spaces, so the line must have four words. The
        // handlers index their words without checking, relying on this.
        if (w.size() == QByteArray(c->usage).count(' ') + 1)
            return {};
        return QByteArray("expected ") + c->usage;
    }
    QByteArray verbs;
    for (const ControlCommand &c : kCommands)
        verbs += (verbs.isEmpty() ? "" : ", ") + QByteArray(c.verb);
    return "unknown command " + w[0] + "; the commands are " + verbs;
}

} // namespace

// Later items override earlier ones with the same key. `*error` is written only on failure.
std::optional<DeviceConfig> parseDeviceSettings(const QString &settings, QString *error)
{
    DeviceConfig c;
    // -1 stands for "not given", since 0 is a valid count.
    int entradas = -1;
    int saidas = -1;
    bool havePort = false;
    for (const QString &item : settings.split(u',', Qt::SkipEmptyParts)) {
        const qsizetype eq = item.indexOf(u'=');
        // Without '=', eq is -1 and left() returns the whole item, so the key is the full text and
        // the value is empty.
        const QByteArray key = item.left(eq).trimmed().toLatin1();
        const QByteArray value = eq < 0 ? QByteArray() : item.mid(eq + 1).trimmed().toLatin1();
        int n = 0;
        // Key and value are tested together, so a known key with a bad value falls through to the
        // last branch, where settingRule() explains it.
        if (key == "port" && toInt(value, 0, 65535, &n)) {
            c.port = quint16(n);
            havePort = true;
        } else if (key == "model" && !value.isEmpty()) {
            c.model = value;
        } else if (key == "id" && !value.isEmpty()) {
            c.id = paddedId(value);
        } else if (key == "period" && toInt(value, 1, 3600000, &n)) {
            c.periodMs = n;
        } else if (key == "inputs" && toInt(value, 0, 20, &n)) {
            entradas = n;
        } else if (key == "outputs" && toInt(value, 0, 20, &n)) {
            saidas = n;
        } else if (key == "flood" && toInt(value, 0, 1, &n)) {
            c.flood = n == 1;
        } else if (key == "floodrate" && toInt(value, 25, 10000000, &n)) {
            c.floodRate = n;
        } else if (key == "make" && (value.size() == 7 || value == "changing")) {
            c.make = value == "changing" ? QByteArray() : value;
        } else {
            *error = QStringLiteral("bad device setting \"%1\" in \"%2\": %3").arg(item, settings, settingRule(key));
            return std::nullopt;
        }
    }
    if (!havePort) {
        *error = QStringLiteral("device \"%1\" has no port= (use port=0 for any free port)").arg(settings);
        return std::nullopt;
    }
    // Resolved after the loop because model may follow inputs or outputs in the text.
    // "port=0,inputs=0,model=022" gives 0 inputs and 2 outputs.
    c.entradas = entradas >= 0 ? entradas : defaultChannels(c.model);
    c.saidas = saidas >= 0 ? saidas : defaultChannels(c.model);
    return c;
}

Simulator::Simulator(const std::vector<DeviceConfig> &devices, const QHostAddress &bind, bool verbose, QObject *parent)
    : QObject(parent)
{
    // The order of the command line is kept, as "@N" counts by it.
    for (const DeviceConfig &c : devices)
        m_devices.push_back(std::make_unique<SimDevice>(c, bind, verbose));
}

Simulator::~Simulator() = default;

bool Simulator::start()
{
    for (auto &d : m_devices) {
        // Stops at the first failure; devices started earlier are left listening, and the caller
        // is expected to give up.
        if (!d->start())
            return false;
    }
    return true;
}

void Simulator::watchStandardInput()
{
    m_stdin = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, this);
    connect(m_stdin, &QSocketNotifier::activated, this, &Simulator::onStandardInput);
}

void Simulator::onStandardInput()
{
    char buffer[4096];
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    // Nothing was read and nothing is lost: the notifier fires again when there is input.
    if (n < 0 && (errno == EINTR || errno == EAGAIN))
        return;
    if (n <= 0) {
        // End of input (or a terminal we may not read from): the devices go
        // on until "quit" from a schedule or a signal ends the process.
        m_stdin->setEnabled(false);
        // A last line without a newline still runs. The notifier is switched off first because a
        // descriptor at end of input stays readable and would fire endlessly.
        if (!m_stdinBuffer.isEmpty())
            execute(std::exchange(m_stdinBuffer, {}));
        return;
    }
    m_stdinBuffer.append(buffer, n);
    // One read may bring several lines or part of one. After "stray @1\nperi" the first line runs
    // and "peri" waits for the rest.
    qsizetype eol;
    while ((eol = m_stdinBuffer.indexOf('\n')) >= 0) {
        const QByteArray line = m_stdinBuffer.left(eol);
        m_stdinBuffer.remove(0, eol + 1);
        execute(line);
    }
}

bool Simulator::loadSchedule(const QString &path, QString *error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        *error = QStringLiteral("cannot read schedule %1: %2").arg(path, file.errorString());
        return false;
    }
    int number = 0;
    while (!file.atEnd()) {
        // Counts blank and comment lines too, so the number in an error matches the file.
        ++number;
        const QByteArray line = file.readLine().trimmed();
        if (line.isEmpty() || line.startsWith('#'))
            continue;
        const qsizetype space = line.indexOf(' ');
        int ms = -1;
        if (space < 0 || !toInt(line.left(space), 0, INT_MAX, &ms)) {
            *error = QStringLiteral("%1:%2: expected \"<ms> <command>\"").arg(path).arg(number);
            return false;
        }
        const QByteArray command = line.mid(space + 1).trimmed();
        // Times run from loading, not from the previous line: 500 and 800 are 300 ms apart. The
        // command's words are not checked until it runs, so a bad one prints ERROR then. Timers
        // armed before a malformed line remain set when loading fails.
        QTimer::singleShot(ms, this, [this, command] { execute(command); });
    }
    return true;
}

SimDevice *Simulator::device(const QByteArray &ref) const
{
    int n = 0;
    if (ref.startsWith('@')) {
        // N starts at 1, so "@2" is m_devices[1]; "@0", "@" or a number past the last device finds
        // nothing.
        if (toInt(ref.mid(1), 1, int(m_devices.size()), &n))
            return m_devices[size_t(n - 1)].get();
        return nullptr;
    }
    if (!toInt(ref, 1, 65535, &n))
        return nullptr;
    // Compares with the port actually in use, so a device set up with port=0 is found by the
    // number on its LISTEN line.
    for (const auto &d : m_devices) {
        if (d->port() == n)
            return d.get();
    }
    return nullptr;
}

void Simulator::execute(const QByteArray &rawLine)
{
    // Runs of whitespace shrink to one space, so the split yields no empty words and at least one
    // word. Blank and comment lines get no reply.
    const QByteArray line = rawLine.simplified();
    if (line.isEmpty() || line.startsWith('#'))
        return;
    const QByteArray error = run(line.split(' '));
    if (error.isEmpty())
        printLine("OK " + line);
    else
        printLine("ERROR " + error + ": " + line);
}

// Returns an error text, or nothing when the line was done.
QByteArray Simulator::run(const QList<QByteArray> &w)
{
    // Must come first: it guarantees that the lookup below finds a command and that w[1] exists
    // for verbs that name a device.
    if (const QByteArray wrong = checkWords(w); !wrong.isEmpty())
        return wrong;
    const ControlCommand &command = *commandNamed(w[0]);
    if (!command.apply) { // quit
        // Stopping the devices here prints DISCONNECTED for open links before the "OK quit" line.
        // exit() just asks the event loop to end, so execute() still gets to print that reply.
        for (auto &d : m_devices)
            d->stop();
        QCoreApplication::exit(0);
        return {};
    }
    SimDevice *d = device(w[1]);
    if (!d)
        return "no device " + w[1];
    return command.apply(*d, w);
}

} // namespace zelto::sim

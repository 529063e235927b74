// Soak run: the real program (build/bin/VEK_Zelto) in a fresh working folder,
// connected to N devices played by zelto-sim, for a given time. Its resident
// memory is sampled from /proc at intervals, and after a warm-up the tool
// prints the growth and the least-squares slope of those samples.
//
//   build/bin/soak [--devices N] [--minutes M] [--interval S] [--warmup S]
//                  [--period MS] [--wrap COMMAND] [--expansion] [--toggle MS]
//                  [--lock] [--lock-for S [--lock-every S]] [--flood N]
//
//   --devices N   simulated devices, all registered with automatic connection
//                 (default 20, at most 20)
//   --minutes M   length of the run (default 30; fractions allowed)
//   --interval S  seconds between samples (default 30)
//   --warmup S    seconds left out of the slope (default 120)
//   --period MS   the devices' time between status frames (default 500)
//   --flood N     the first N devices flood their links besides: valid
//                 frames as fast as the links take them (zelto-sim flood=1)
//
// At the end it also tells the poll frames the devices received (seen on
// the simulator's lines every 10 ms) after the warm-up: how many, each
// device's mean period and the longest gap, for the flooding devices and
// the others apart; and the program's exit code once it was stopped.
//   --wrap CMD    runs the program under CMD, e.g. --wrap heaptrack; the
//                 samples are then those of the program's own process
//   --expansion   the mode with expansion boards, every device with twenty
//                 inputs and twenty outputs, all inputs described
//   --toggle MS   every MS all inputs and outputs of every device change
//                 (with --expansion, --period 500 and --toggle 500: forty
//                 rows per polling tick, 1,600 rows/s with twenty devices)
//   --lock        another connection holds the database locked from the
//                 first sample to the end of the run, so no event row can be
//                 stored: what grows is the writer's queue. The lock goes
//                 before the program is stopped, and the rows it then stores
//                 tell how many rows were made during the run (the highest
//                 Sequencial of each table)
//   --lock-for S  with --lock, the lock goes after S seconds and the run
//                 goes on: what the program keeps once the writer's queue
//                 has been full and has drained
//   --lock-every S  with --lock-for, the lock is taken again every S
//                 seconds (a disk that is now and then too busy to store)
//
// The program runs on Qt's offscreen platform unless QT_QPA_PLATFORM says
// otherwise. Without --toggle nothing changes on the devices during the run:
// what grows is what the program keeps while it polls and repaints.

#include "commandline.h"
#include "pollwatch.h"
#include "procfs.h"
#include "rowsmade.h"
#include "simdevices.h"
#include "simprocess.h"
#include "storage/devices/devicerow.h"
#include "storage/sqlite/database.h"
#include "workfolder.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSqlQuery>
#include <QTimer>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <set>
#include <vector>

using namespace zelto;

namespace {

struct Options {
    int devices = 20;
    double minutes = 30;
    int interval = 30;
    int warmup = 120;
    int period = 500;
    QString wrap;
    bool expansion = false;
    int toggle = 0;
    int flood = 0;
    bool lock = false;
    int lockFor = 0;   // seconds; 0: to the end of the run
    int lockEvery = 0; // seconds; 0: once
};

Options parse(const QStringList &arguments)
{
    toolargs::CommandLine line(
        "usage: soak [--devices N] [--minutes M] [--interval S] [--warmup S] [--period MS] "
        "[--wrap COMMAND] [--expansion] [--toggle MS] [--lock] [--lock-for S [--lock-every S]] [--flood N]",
        {"devices", "minutes", "interval", "warmup", "period", "wrap", "toggle", "flood", "lock-for", "lock-every"},
        {"expansion", "lock"});
    line.read(arguments);
    Options o;
    using toolargs::Sign;
    o.devices = line.integer("devices", o.devices);
    if (o.devices < 1 || o.devices > 20)
        line.refuse("devices", QStringLiteral("um número inteiro de 1 a 20"));
    o.minutes = line.number("minutes", o.minutes, Sign::Positive);
    o.interval = line.integer("interval", o.interval, Sign::Positive);
    o.warmup = line.integer("warmup", o.warmup, Sign::NotNegative);
    o.period = line.integer("period", o.period, Sign::Positive);
    o.wrap = line.text("wrap");
    o.expansion = line.isSet("expansion");
    o.toggle = line.integer("toggle", o.toggle);
    o.flood = line.integer("flood", o.flood);
    if (o.flood < 0 || o.flood > o.devices)
        line.refuse("flood", QStringLiteral("um número inteiro de 0 a %1, os dispositivos").arg(o.devices));
    o.lock = line.isSet("lock");
    o.lockFor = line.integer("lock-for", o.lockFor, Sign::NotNegative);
    if (o.lockFor > 0 && !o.lock)
        toolargs::mistake(QStringLiteral("--lock-for: só com --lock"));
    o.lockEvery = line.integer("lock-every", o.lockEvery, Sign::NotNegative);
    if (o.lockEvery > 0 && o.lockEvery <= o.lockFor)
        line.refuse("lock-every", QStringLiteral("um número inteiro maior que --lock-for (%1)").arg(o.lockFor));
    return o;
}

void registerDevices(const QString &databasePath, const QList<quint16> &ports, int inputs)
{
    Database db;
    db.open(databasePath);
    DeviceTable table(db);
    for (int i = 1; i <= ports.size(); ++i) {
        const DeviceRow row = zelto::test::simulatedDevice(i, ports.at(i - 1), inputs);
        table.save(row);
    }
}

struct Sample {
    double seconds;
    double mb;
};

// The growth and the least-squares slope of the samples after the warm-up.
void printGrowth(const std::vector<Sample> &samples, int warmup)
{
    std::vector<Sample> late;
    for (const Sample &s : samples)
        if (s.seconds >= warmup)
            late.push_back(s);
    if (late.size() < 2) {
        std::printf("too few samples after the warm-up for a slope\n");
        return;
    }
    double mt = 0, mm = 0;
    for (const Sample &s : late) {
        mt += s.seconds;
        mm += s.mb;
    }
    mt /= double(late.size());
    mm /= double(late.size());
    double num = 0, den = 0;
    for (const Sample &s : late) {
        num += (s.seconds - mt) * (s.mb - mm);
        den += (s.seconds - mt) * (s.seconds - mt);
    }
    const double slope = den > 0 ? num / den : 0; // MB per second
    std::printf("after the warm-up (%zu samples, %.0f s to %.0f s): RSS %.1f -> %.1f MB, growth %+.2f MB, "
                "slope %+.3f MB/h\n",
                late.size(), late.front().seconds, late.back().seconds, late.front().mb, late.back().mb,
                late.back().mb - late.front().mb, slope * 3600);
}

test::WorkFolder::Options soakFolder()
{
    test::WorkFolder::Options options;
    options.enterFolder = false;
    return options;
}

// One soak run: the devices, the program, its samples, the changes and the
// other program's lock.
class Soak
{
public:
    Soak(QCoreApplication &app, const Options &o)
        : m_app(app), m_o(o), m_bin(QCoreApplication::applicationDirPath()), m_folder(soakFolder())
    {
    }

    bool startDevices();
    bool startProgram();
    // Runs until the end of the run or the program's; the exit status.
    int run();
    void stopProgram();
    void report() const;

private:
    void startToggling();
    void scheduleLocks();
    void lockDatabase();
    void unlockDatabase();
    void sample();
    void tick();
    void watchPolls();

    QCoreApplication &m_app;
    const Options &m_o;
    const QString m_bin;
    test::WorkFolder m_folder;
    test::SimProcess m_sim;
    QProcess m_zelto;
    QTimer m_toggler;
    QTimer m_pollTimer;
    soak::PollWatch m_polls;
    int m_step = 0;
    QElapsedTimer m_clock;
    Database m_locker; // another program's lock on the database
    bool m_locked = false;
    std::vector<Sample> m_samples;
    qint64 m_pid = 0;
    QTimer m_ticker;
    QTimer m_relocker;
    double m_runSeconds = 0;
};

bool Soak::startDevices()
{
    QList<test::SimProcess::Device> devices;
    for (int i = 1; i <= m_o.devices; ++i) {
        QStringList settings;
        if (m_o.expansion)
            settings << QStringLiteral("inputs=20,outputs=20");
        if (i <= m_o.flood)
            settings << QStringLiteral("flood=1");
        devices.append({QStringLiteral("044"), QStringLiteral("%1").arg(i, 5, 10, QLatin1Char('0')), m_o.period,
                        settings.join(QLatin1Char(','))});
    }
    if (!m_sim.start(devices))
        return false;
    registerDevices(m_folder.databasePath(), m_sim.ports(), m_o.expansion ? 20 : 4);
    if (m_o.expansion) {
        QFile mode(m_folder.file(QStringLiteral("Dados/config.xml")));
        if (!mode.open(QIODevice::WriteOnly))
            return false;
        mode.write("<?xml version=\"1.0\"?><Vek><Parametro Id=\"CONFIG\"><Expansao>S</Expansao></Parametro></Vek>");
    }
    return true;
}

bool Soak::startProgram()
{
    const QString program = m_bin + QStringLiteral("/VEK_Zelto");
    m_zelto.setWorkingDirectory(m_folder.path());
    m_zelto.setProcessChannelMode(QProcess::ForwardedChannels);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    if (!env.contains(QStringLiteral("QT_QPA_PLATFORM")))
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    m_zelto.setProcessEnvironment(env);
    if (m_o.wrap.isEmpty()) {
        m_zelto.start(program, {});
    } else {
        QStringList words = QProcess::splitCommand(m_o.wrap);
        const QString first = words.takeFirst();
        m_zelto.start(first, words << program);
    }
    if (!m_zelto.waitForStarted(10000)) {
        std::fprintf(stderr, "soak: %s did not start\n", qUtf8Printable(program));
        return false;
    }
    std::printf("soak: %d devices (frame every %d ms), %.1f min, a sample every %d s, warm-up %d s\n", m_o.devices,
                m_o.period, m_o.minutes, m_o.interval, m_o.warmup);
    std::printf("working folder: %s\n", qUtf8Printable(m_folder.path()));
    std::fflush(stdout);
    m_pid = m_o.wrap.isEmpty() ? m_zelto.processId() : 0;
    return true;
}

// All inputs and outputs of every device change together.
void Soak::startToggling()
{
    QObject::connect(&m_toggler, &QTimer::timeout, &m_app, [this] {
        const int channels = m_o.expansion ? 20 : 4;
        for (int i = 1; i <= m_o.devices; ++i)
            for (int k = 1; k <= channels; ++k)
                for (const char *kind : {"input", "output"})
                    m_sim.send(QStringLiteral("%1 @%2 %3 %4")
                                   .arg(QLatin1String(kind))
                                   .arg(i)
                                   .arg(k)
                                   .arg(m_step % 2 ? "off" : "on"));
        ++m_step;
    });
    if (m_o.toggle > 0)
        m_toggler.start(m_o.toggle);
}

void Soak::lockDatabase()
{
    if (!m_o.lock || m_locked)
        return;
    m_locker.open(m_folder.databasePath());
    m_locked = QSqlQuery(m_locker.connection()).exec(QStringLiteral("BEGIN EXCLUSIVE"));
    std::printf("%7.0f s  database %s\n", double(m_clock.elapsed()) / 1000.0, m_locked ? "locked" : "NOT locked");
}

void Soak::unlockDatabase()
{
    if (!m_locked)
        return;
    QSqlQuery(m_locker.connection()).exec(QStringLiteral("ROLLBACK"));
    m_locker.close();
    m_locked = false;
    const double t = double(m_clock.elapsed()) / 1000.0;
    std::printf("%7.0f s  database unlocked\n", t);
    sample();
}

void Soak::sample()
{
    if (!m_pid)
        m_pid = test::findProcess(m_zelto.processId(), QStringLiteral("VEK_Zelto"));
    const long kb = m_pid ? test::residentKb(m_pid) : -1;
    const double t = double(m_clock.elapsed()) / 1000.0;
    if (kb < 0) {
        std::printf("%7.0f s  program not found\n", t);
    } else {
        const double mb = double(kb) / 1024.0;
        m_samples.push_back({t, mb});
        std::printf("%7.0f s  RSS %7.1f MB\n", t, mb);
    }
    std::fflush(stdout);
}

void Soak::tick()
{
    if (m_zelto.state() == QProcess::NotRunning) {
        std::printf("soak: the program ended early (exit code %d)\n", m_zelto.exitCode());
        m_app.exit(1);
        return;
    }
    sample();
    if (m_clock.elapsed() >= qint64(m_o.minutes * 60'000))
        m_app.quit();
}

// The lock comes with the first sample; it goes after --lock-for and comes
// again every --lock-every.
void Soak::scheduleLocks()
{
    QTimer::singleShot(1000, &m_app, [this] {
        lockDatabase();
        sample();
    });
    if (m_o.lockFor > 0)
        QTimer::singleShot(1000 + m_o.lockFor * 1000, &m_app, [this] { unlockDatabase(); });
    if (m_o.lockEvery > 0) {
        QObject::connect(&m_relocker, &QTimer::timeout, &m_app, [this] {
            lockDatabase();
            QTimer::singleShot(m_o.lockFor * 1000, &m_app, [this] { unlockDatabase(); });
        });
        QTimer::singleShot(1000, &m_relocker, [this] { m_relocker.start(m_o.lockEvery * 1000); });
    }
}

int Soak::run()
{
    startToggling();
    m_clock.start();
    QObject::connect(&m_ticker, &QTimer::timeout, &m_app, [this] { tick(); });
    scheduleLocks();
    m_ticker.start(m_o.interval * 1000);
    watchPolls();
    const int rc = m_app.exec();
    m_pollTimer.stop();
    m_ticker.stop();
    m_toggler.stop();
    m_runSeconds = double(m_clock.elapsed()) / 1000.0;
    if (m_locked)
        QSqlQuery(m_locker.connection()).exec(QStringLiteral("ROLLBACK"));
    m_locker.close();
    return rc;
}

void Soak::watchPolls()
{
    QObject::connect(&m_pollTimer, &QTimer::timeout, &m_app,
                     [this] { m_polls.take(m_sim.lines(), double(m_clock.elapsed())); });
    m_pollTimer.start(10);
}

// The program stops on SIGTERM; a wrapper such as heaptrack then writes out
// what it recorded.
void Soak::stopProgram()
{
    if (m_zelto.state() == QProcess::NotRunning)
        return;
    if (m_pid)
        ::kill(pid_t(m_pid), SIGTERM);
    else
        m_zelto.terminate();
    if (!m_zelto.waitForFinished(60000))
        m_zelto.kill();
}

void Soak::report() const
{
    if (m_o.toggle > 0 || m_o.lock) {
        const qint64 made = test::rowsMade(m_folder.databasePath());
        std::printf("event rows made: %lld (%.0f per second); program's exit code %d\n", made,
                    double(made) / m_runSeconds, m_zelto.exitCode());
    }
    printGrowth(m_samples, m_o.warmup);
    std::set<quint16> flooding;
    std::set<quint16> others;
    for (int i = 0; i < m_o.devices; ++i)
        (i < m_o.flood ? flooding : others).insert(m_sim.port(i));
    const double from = std::min(double(m_o.warmup) * 1000, m_runSeconds * 500);
    m_polls.report("flooding devices", flooding, from, m_runSeconds * 1000);
    m_polls.report("the other devices", others, from, m_runSeconds * 1000);
    std::printf("program's exit code %d (%s)\n", m_zelto.exitCode(),
                m_zelto.exitStatus() == QProcess::NormalExit ? "ended by itself on SIGTERM" : "crashed or killed");
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const Options o = parse(app.arguments());
    if (qEnvironmentVariableIsEmpty("ZELTO_SIM"))
        qputenv("ZELTO_SIM", QFile::encodeName(QCoreApplication::applicationDirPath() + QStringLiteral("/zelto-sim")));
    Soak soak(app, o);
    if (!soak.startDevices() || !soak.startProgram())
        return 1;
    const int rc = soak.run();
    soak.stopProgram();
    soak.report();
    return rc;
}

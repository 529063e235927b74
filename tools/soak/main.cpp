// Soak run: the real program (build/bin/VEK_Zelto) in a fresh working folder,
// connected to N devices played by zelto-sim, for a given time. Its resident
// memory is sampled from /proc at intervals, and after a warm-up the tool
// prints the growth and the least-squares slope of those samples.
//
//   build/bin/soak [--devices N] [--minutes M] [--interval S] [--warmup S]
//                  [--period MS] [--wrap COMMAND] [--expansion] [--toggle MS]
//                  [--lock] [--lock-for S [--lock-every S]] [--flood N]
//                  [--slow-sync MS] [--audit]
//                  [--other-writer MS | --other-reads MS [--other-for S]]
//                  [--long-read S [--long-read-every S]] [--busy N] [--program PATH]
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
// As they come it tells the first poll of a device, the first of every
// device, and the end of the start's check (the thread that read the most,
// the writer's left out, read from /proc every 10 ms, gone; not under
// --wrap). At the end it also
// tells the poll frames the devices received (seen on
// the simulator's lines every 10 ms) after the warm-up: how many, each
// device's mean period and the longest gap, for the flooding devices and
// the others apart; and the program's exit code once it was stopped, and
// how long it took to end after SIGTERM; the processor time of the
// program's event writer (its thread read from /proc, the one named
// "zelto-writer" or, in a build that names none, the busiest unnamed one
// besides the main thread) from the warm-up's end to SIGTERM: per second
// and, with --audit, per row stored meanwhile; and the program's peak
// resident memory (VmHWM).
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
//   --slow-sync MS  every fsync and fdatasync of the program MS ms longer
//                 (LD_PRELOAD=build/lib/libzelto_slowsync.so with
//                 ZELTO_SLOW_SYNC_MS=MS): a slow disk
//   --audit       before the program starts, another program's audit in
//                 the database: a table audit_log(k, seq, at, made) and on
//                 each event table an AFTER INSERT trigger adding one row to
//                 it per row (see audit.h). At the end: the rows made (the
//                 highest Sequencial of each table, summed), stored (the
//                 rows of audit_log; those before SIGTERM apart), lost
//                 (made - stored), stored per second during the run, and
//                 the lag from a row's making (its Data and Hora, whole
//                 seconds) to its INSERT, p50 / p99 / max, each up to 1 s
//                 longer than the true lag
//   --other-writer MS  another program beside it from the program's first
//                 poll (once it is up: a program writing without a pause
//                 from its launch on keeps its start from reading the
//                 database; at most 30 s after the launch) to the run's
//                 end: a sqlite3 shell on the database (DELETE journal,
//                 .timeout 5000) inserting one row into other_program and
//                 committing, again and again, MS ms apart (0: as fast as
//                 it takes them). At the end: its writes done (the rows of
//                 other_program), tried, and refused (its error lines:
//                 "database is locked"...)
//   --other-reads MS  the same program, each of its rows written in a
//                 transaction that reads before it writes: BEGIN; a SELECT
//                 of other_program's last row; the INSERT; COMMIT. SQLite
//                 refuses its INSERT at once (no busy handler: the read
//                 lock is not raised while another connection holds the
//                 write lock), so its refusals count the times it met the
//                 program's writer; its tries are its transactions
//   --other-for S with --other-writer or --other-reads, it stops S seconds
//                 after it began
//   --long-read S another connection's read transaction (BEGIN; a SELECT of
//                 the file's schema and of an event table's first row),
//                 held S seconds from the program's first poll (once it is
//                 up, as --other-writer); a commit of the program waits for
//                 it to end
//   --long-read-every S  with --long-read, it begins again every S seconds
//   --busy N      N threads spinning beside the run for its whole length,
//                 the program's exit included: a loaded machine
//   --fill MB     another program's table of MB megabytes in the file
//   --fill-events MB  device 01's event table MB megabytes long (another
//                 program's rows in a table of the system's)
//   --slow-read US  every read of the program US microseconds longer
//                 (libzelto_slowsync.so's ZELTO_SLOW_READ_US)
//   --program PATH  the program run instead of this build's VEK_Zelto (an
//                 older build's, measured with this build's devices and
//                 slow-sync library)
//
// The program runs on Qt's offscreen platform unless QT_QPA_PLATFORM says
// otherwise. Without --toggle nothing changes on the devices during the run:
// what grows is what the program keeps while it polls and repaints.

#include "audit.h"
#include "checkwatch.h"
#include "commandline.h"
#include "longread.h"
#include "otherwriter.h"
#include "pollwatch.h"
#include "procfs.h"
#include "rowsmade.h"
#include "simdevices.h"
#include "simprocess.h"
#include "storage/devices/devicerow.h"
#include "storage/sqlite/database.h"
#include "workfolder.h"
#include "writercpu.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSqlQuery>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <memory>
#include <set>
#include <thread>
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
    int slowSync = 0;  // ms; 0: the disk's own pace
    bool audit = false;
    int otherWriter = -1;         // ms between its writes; -1: no other program
    bool otherReadsFirst = false; // its transactions read before they write
    int otherFor = 0;             // seconds; 0: to the end of the run
    int longRead = 0;             // seconds of another connection's read transaction; 0: none
    int longReadEvery = 0;        // seconds; 0: once
    int busy = 0;
    int fillMb = 0;       // another program's table of that many MB in the file before the start
    int fillEventsMb = 0; // device 01's event table that many MB long before the start
    int slowReadUs = 0;   // every read of the program that many microseconds longer
    QString program;      // empty: this build's
};

Options parse(const QStringList &arguments)
{
    toolargs::CommandLine line(
        "usage: soak [--devices N] [--minutes M] [--interval S] [--warmup S] [--period MS] "
        "[--wrap COMMAND] [--expansion] [--toggle MS] [--lock] [--lock-for S [--lock-every S]] [--flood N] "
        "[--slow-sync MS] [--audit] [--other-writer MS | --other-reads MS [--other-for S]] "
        "[--long-read S [--long-read-every S]] [--busy N] [--fill MB] [--fill-events MB] [--slow-read US] "
        "[--program PATH]",
        {"devices",   "minutes",         "interval",   "warmup",    "period",       "wrap",        "toggle",
         "flood",     "lock-for",        "lock-every", "slow-sync", "other-writer", "other-reads", "other-for",
         "long-read", "long-read-every", "busy",       "fill",      "fill-events",  "slow-read",   "program"},
        {"expansion", "lock", "audit"});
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
    o.slowSync = line.integer("slow-sync", o.slowSync, Sign::Positive);
    o.audit = line.isSet("audit");
    o.otherWriter = line.integer("other-writer", o.otherWriter, Sign::NotNegative);
    if (line.isSet("other-reads")) {
        if (o.otherWriter >= 0)
            toolargs::mistake(QStringLiteral("--other-reads: não com --other-writer"));
        o.otherWriter = line.integer("other-reads", o.otherWriter, Sign::NotNegative);
        o.otherReadsFirst = true;
    }
    o.otherFor = line.integer("other-for", o.otherFor, Sign::Positive);
    if (o.otherFor > 0 && o.otherWriter < 0)
        toolargs::mistake(QStringLiteral("--other-for: só com --other-writer ou --other-reads"));
    o.longRead = line.integer("long-read", o.longRead, Sign::Positive);
    o.longReadEvery = line.integer("long-read-every", o.longReadEvery, Sign::Positive);
    if (o.longReadEvery > 0 && o.longReadEvery <= o.longRead)
        line.refuse("long-read-every", QStringLiteral("um número inteiro maior que --long-read (%1)").arg(o.longRead));
    o.busy = line.integer("busy", o.busy, Sign::NotNegative);
    o.fillMb = line.integer("fill", o.fillMb, Sign::NotNegative);
    o.fillEventsMb = line.integer("fill-events", o.fillEventsMb, Sign::NotNegative);
    o.slowReadUs = line.integer("slow-read", o.slowReadUs, Sign::NotNegative);
    o.program = line.text("program");
    return o;
}

// Another program's table of `mb` megabytes in the file (rows of 900
// random bytes): what the start's check reads besides the system's tables.
bool fillWithAnotherProgramsTable(const QString &databasePath, int mb)
{
    const QString name = QStringLiteral("soak-fill");
    bool filled = false;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(databasePath);
        if (db.open()) {
            QSqlQuery q(db);
            filled = q.exec(QStringLiteral("CREATE TABLE other_program_data (n INTEGER PRIMARY KEY, what BLOB)"))
                     && q.exec(QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE "
                                              "i < %1) INSERT INTO other_program_data (what) SELECT randomblob(900) "
                                              "FROM n")
                                   .arg(qint64(mb) * 1100));
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
    if (!filled)
        std::fprintf(stderr, "soak: the file could not be filled\n");
    return filled;
}

// The table another program beside it (--other-writer, --other-reads)
// writes to, made before the launch: made by that program at its start, it
// may come during a long first transaction of the program's writer (the
// trim of a table filled past its bound, --fill-events), be refused, and
// every write after it with it.
bool makeOtherProgramsTable(const QString &databasePath)
{
    const QString name = QStringLiteral("soak-other");
    bool made = false;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(databasePath);
        made = db.open() && QSqlQuery(db).exec(QStringLiteral("CREATE TABLE IF NOT EXISTS other_program(n)"));
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
    if (!made)
        std::fprintf(stderr, "soak: the other program's table could not be made\n");
    return made;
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

// Threads that spin, each on a processor of its own while the machine has
// one for it, from their making to their end.
class BusyLoops
{
public:
    explicit BusyLoops(int n)
    {
        for (int i = 0; i < n; ++i)
            m_threads.emplace_back([this] {
                while (!m_stop.load(std::memory_order_relaxed)) {}
            });
    }
    ~BusyLoops() { stop(); }
    BusyLoops(const BusyLoops &) = delete;
    BusyLoops &operator=(const BusyLoops &) = delete;

    void stop()
    {
        m_stop = true;
        for (std::thread &t : m_threads)
            t.join();
        m_threads.clear();
    }

private:
    std::atomic<bool> m_stop{false};
    std::vector<std::thread> m_threads;
};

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
    void startOtherWriter();
    void startLongRead();
    void reportAudit() const;
    void reportOtherWriter() const;
    void reportLongRead() const;
    void reportWriter() const;
    void readWriter();

    QCoreApplication &m_app;
    const Options &m_o;
    const QString m_bin;
    test::WorkFolder m_folder;
    test::SimProcess m_sim;
    QProcess m_zelto;
    QTimer m_toggler;
    QTimer m_pollTimer;
    soak::PollWatch m_polls;
    soak::CheckWatch m_check;
    int m_step = 0;
    QElapsedTimer m_clock;
    Database m_locker; // another program's lock on the database
    bool m_locked = false;
    std::vector<Sample> m_samples;
    soak::WriterCpu m_writerCpu;
    long m_peakKb = -1;
    qint64 m_startMs = 0; // when the run began, ms since the epoch
    qint64 m_pid = 0;
    QTimer m_ticker;
    QTimer m_relocker;
    double m_runSeconds = 0;
    std::unique_ptr<soak::OtherWriter> m_other;
    std::unique_ptr<soak::LongRead> m_longRead;
    qint64 m_stopMs = 0;  // when SIGTERM was sent, ms since the epoch
    qint64 m_exitMs = -1; // how long the program took to end after it
    bool m_killed = false;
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
    if (m_o.audit && !soak::installAudit(m_folder.databasePath()))
        return false;
    if (m_o.fillMb > 0 && !fillWithAnotherProgramsTable(m_folder.databasePath(), m_o.fillMb))
        return false;
    // (Rows of fillEventTable: 1,500,000 make 238 MB.)
    if (m_o.fillEventsMb > 0 && test::fillEventTable(m_folder.databasePath(), m_o.fillEventsMb * 6300) < 0) {
        std::fprintf(stderr, "soak: the event table could not be filled\n");
        return false;
    }
    if (m_o.otherWriter >= 0 && !makeOtherProgramsTable(m_folder.databasePath()))
        return false;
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
    const QString program = m_o.program.isEmpty() ? m_bin + QStringLiteral("/VEK_Zelto") : m_o.program;
    m_zelto.setWorkingDirectory(m_folder.path());
    m_zelto.setProcessChannelMode(QProcess::ForwardedChannels);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    if (!env.contains(QStringLiteral("QT_QPA_PLATFORM")))
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    if (m_o.slowSync > 0 || m_o.slowReadUs > 0) {
        const QString library = QDir::cleanPath(m_bin + QStringLiteral("/../lib/libzelto_slowsync.so"));
        if (!QFile::exists(library)) {
            std::fprintf(stderr, "soak: %s not found (scripts/build zelto_slowsync)\n", qUtf8Printable(library));
            return false;
        }
        const QString before = env.value(QStringLiteral("LD_PRELOAD"));
        env.insert(QStringLiteral("LD_PRELOAD"), before.isEmpty() ? library : library + QLatin1Char(':') + before);
        env.insert(QStringLiteral("ZELTO_SLOW_SYNC_MS"), QString::number(m_o.slowSync));
        env.insert(QStringLiteral("ZELTO_SLOW_READ_US"), QString::number(m_o.slowReadUs));
    }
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
    if (m_o.slowSync > 0)
        std::printf("every sync of the program %d ms longer\n", m_o.slowSync);
    if (m_o.audit)
        std::printf("audit_log and its triggers on the twenty event tables\n");
    if (m_o.busy > 0)
        std::printf("%d busy loops beside it\n", m_o.busy);
    if (m_o.fillMb > 0)
        std::printf("another program's table of %d MB in the file\n", m_o.fillMb);
    if (m_o.fillEventsMb > 0)
        std::printf("device 01's event table %d MB long\n", m_o.fillEventsMb);
    if (m_o.slowReadUs > 0)
        std::printf("every read of the program %d us longer\n", m_o.slowReadUs);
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
        readWriter();
        const double mb = double(kb) / 1024.0;
        m_samples.push_back({t, mb});
        std::printf("%7.0f s  RSS %7.1f MB\n", t, mb);
    }
    std::fflush(stdout);
}

// The writer's processor time and the peak resident memory as of now.
void Soak::readWriter()
{
    if (!m_pid)
        return;
    m_writerCpu.sample(m_pid, QDateTime::currentMSecsSinceEpoch());
    m_peakKb = std::max(m_peakKb, test::peakResidentKb(m_pid));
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
    m_startMs = QDateTime::currentMSecsSinceEpoch();
    QObject::connect(&m_ticker, &QTimer::timeout, &m_app, [this] { tick(); });
    scheduleLocks();
    // Not a coarse timer, which may come up to 5 % early: the run would
    // then last one interval longer than asked.
    m_ticker.setTimerType(Qt::PreciseTimer);
    m_ticker.start(m_o.interval * 1000);
    watchPolls();
    const int rc = m_app.exec();
    m_pollTimer.stop();
    m_ticker.stop();
    m_toggler.stop();
    m_runSeconds = double(m_clock.elapsed()) / 1000.0;
    if (m_other)
        m_other->stop();
    if (m_longRead)
        m_longRead->stop();
    if (m_locked)
        QSqlQuery(m_locker.connection()).exec(QStringLiteral("ROLLBACK"));
    m_locker.close();
    return rc;
}

// The sqlite3 shell from the program's first poll, to the run's end or
// --other-for.
void Soak::startOtherWriter()
{
    if (m_o.otherWriter < 0)
        return;
    m_other = std::make_unique<soak::OtherWriter>(m_folder.databasePath(), m_o.otherWriter,
                                                  m_o.otherReadsFirst ? soak::OtherWriter::Transactions::ReadFirst
                                                                      : soak::OtherWriter::Transactions::Autocommit);
    if (!m_other->start()) {
        std::printf("soak: sqlite3 did not start (scripts/setup installs it)\n");
        QTimer::singleShot(0, &m_app, [this] { m_app.exit(1); });
        return;
    }
    std::printf("%7.0f s  another program writing (sqlite3, a row every %d ms%s)\n", double(m_clock.elapsed()) / 1000.0,
                m_o.otherWriter, m_o.otherReadsFirst ? ", each in a transaction that reads first" : "");
    if (m_o.otherFor > 0)
        QTimer::singleShot(m_o.otherFor * 1000, &m_app, [this] {
            m_other->stop();
            std::printf("%7.0f s  the other program stopped\n", double(m_clock.elapsed()) / 1000.0);
            std::fflush(stdout);
        });
}

// Another connection's read transaction from the program's first poll.
void Soak::startLongRead()
{
    m_longRead = std::make_unique<soak::LongRead>(m_folder.databasePath(), m_o.longRead, m_o.longReadEvery);
    const bool begun = m_longRead->start();
    std::printf("%7.0f s  another program's read of %d s %s\n", double(m_clock.elapsed()) / 1000.0, m_o.longRead,
                begun ? "begun" : "NOT begun");
    std::fflush(stdout);
}

void Soak::watchPolls()
{
    QObject::connect(&m_pollTimer, &QTimer::timeout, &m_app, [this] {
        const bool polledBefore = m_polls.polled();
        const int devicesBefore = m_polls.devicesPolled();
        m_polls.take(m_sim.lines(), double(m_clock.elapsed()));
        if (!polledBefore && m_polls.polled()) {
            std::printf("%7.1f s  first poll of a device\n", double(m_clock.elapsed()) / 1000.0);
            std::fflush(stdout);
        }
        if (devicesBefore < m_o.devices && m_polls.devicesPolled() == m_o.devices) {
            std::printf("%7.1f s  every device polled\n", double(m_clock.elapsed()) / 1000.0);
            std::fflush(stdout);
        }
        if (m_pid && m_check.sample(m_pid, double(m_clock.elapsed()))) {
            std::printf("%7.1f s  the start's check ended (its thread gone, %lld reads)\n", m_check.endedMs() / 1000.0,
                        m_check.reads());
            std::fflush(stdout);
        }
        const bool up = m_polls.polled() || m_clock.elapsed() >= 30'000;
        if (m_o.otherWriter >= 0 && !m_other && up)
            startOtherWriter();
        if (m_o.longRead > 0 && !m_longRead && up)
            startLongRead();
    });
    m_pollTimer.start(10);
}

// The program stops on SIGTERM; a wrapper such as heaptrack then writes out
// what it recorded.
void Soak::stopProgram()
{
    if (m_zelto.state() == QProcess::NotRunning)
        return;
    readWriter();
    m_stopMs = QDateTime::currentMSecsSinceEpoch();
    QElapsedTimer exit;
    exit.start();
    if (m_pid)
        ::kill(pid_t(m_pid), SIGTERM);
    else
        m_zelto.terminate();
    if (!m_zelto.waitForFinished(60000)) {
        m_killed = true;
        m_zelto.kill();
        m_zelto.waitForFinished(10000);
    }
    m_exitMs = exit.elapsed();
}

void Soak::reportAudit() const
{
    if (!m_o.audit)
        return;
    const qint64 made = test::rowsMade(m_folder.databasePath());
    const soak::AuditFigures f = soak::readAudit(m_folder.databasePath(), m_stopMs);
    std::printf("audit: rows made %lld, stored %lld (%lld before SIGTERM, %lld during the exit), lost %lld "
                "(%.2f%%); stored %.0f per second during the run (%.0f s)\n",
                made, f.stored, f.storedByStop, f.stored - f.storedByStop, made - f.stored,
                made > 0 ? 100.0 * double(made - f.stored) / double(made) : 0.0, double(f.storedByStop) / m_runSeconds,
                m_runSeconds);
    if (f.timed > 0)
        std::printf("audit: lag from a row's making (Data, Hora) to its INSERT, %lld rows: p50 %.2f s, p99 %.2f s, "
                    "max %.2f s (Hora in whole seconds: each up to 1 s longer than the true lag)\n",
                    f.timed, f.lagP50, f.lagP99, f.lagMax);
}

void Soak::reportOtherWriter() const
{
    if (!m_other)
        return;
    const qint64 done = soak::OtherWriter::rowsWritten(m_folder.databasePath());
    const double seconds = m_other->secondsWriting();
    std::printf("other program: %lld writes done (rows of other_program) of %lld %s run, %d statements refused%s%s; "
                "%.1f writes a second over its %.0f s\n",
                done, m_other->tried(), m_o.otherReadsFirst ? "transactions" : "INSERTs", m_other->refused(),
                m_other->refused() > 0 ? ", the first: " : "", qUtf8Printable(m_other->firstRefusal()),
                seconds > 0 ? double(done) / seconds : 0.0, seconds);
}

void Soak::reportWriter() const
{
    const soak::WriterCpu::Span span = m_writerCpu.since(m_startMs + qint64(m_o.warmup) * 1000);
    if (span.cpuMs < 0) {
        std::printf("writer: its thread not read over the run after the warm-up\n");
    } else {
        const double seconds = double(span.toMs - span.fromMs) / 1000.0;
        std::printf("writer: thread %lld (%s), %.0f ms of processor time in %.1f s after the warm-up (%.1f ms/s)",
                    span.tid, span.named ? "zelto-writer" : "the busiest unnamed", span.cpuMs, seconds,
                    span.cpuMs / seconds);
        const qint64 rows = m_o.audit ? soak::storedBetween(m_folder.databasePath(), span.fromMs, span.toMs) : -1;
        if (rows > 0)
            std::printf(", %lld rows stored meanwhile: %.1f us a row", rows, span.cpuMs * 1000.0 / double(rows));
        std::printf("\n");
    }
    std::printf("program's peak RSS (VmHWM) %.1f MB\n", double(m_peakKb) / 1024.0);
}

void Soak::reportLongRead() const
{
    if (!m_longRead)
        return;
    std::printf("another program's reads: %d of %d s held, %d could not begin\n", m_longRead->held(), m_o.longRead,
                m_longRead->refused());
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
    reportAudit();
    reportOtherWriter();
    reportLongRead();
    reportWriter();
    std::printf("program's exit code %d (%s), %lld ms after SIGTERM\n", m_zelto.exitCode(),
                m_killed                                       ? "killed: not ended 60 s after SIGTERM"
                : m_zelto.exitStatus() == QProcess::NormalExit ? "ended by itself on SIGTERM"
                                                               : "crashed",
                m_exitMs);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const Options o = parse(app.arguments());
    if (qEnvironmentVariableIsEmpty("ZELTO_SIM"))
        qputenv("ZELTO_SIM", QFile::encodeName(QCoreApplication::applicationDirPath() + QStringLiteral("/zelto-sim")));
    BusyLoops busy(o.busy);
    Soak soak(app, o);
    if (!soak.startDevices() || !soak.startProgram())
        return 1;
    const int rc = soak.run();
    soak.stopProgram();
    busy.stop();
    soak.report();
    return rc;
}

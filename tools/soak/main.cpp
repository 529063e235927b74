// Soak run: the real program (build/bin/VEK_Zelto) in a fresh working folder,
// connected to N devices played by zelto-sim, for a given time. Its resident
// memory is sampled from /proc at intervals, and after a warm-up the tool
// prints the growth and the least-squares slope of those samples.
//
//   build/bin/soak [--devices N] [--minutes M] [--interval S] [--warmup S]
//                  [--period MS] [--wrap COMMAND] [--expansion] [--toggle MS]
//                  [--lock] [--lock-for S [--lock-every S]]
//
//   --devices N   simulated devices, all registered with automatic connection
//                 (default 20, at most 20)
//   --minutes M   length of the run (default 30; fractions allowed)
//   --interval S  seconds between samples (default 30)
//   --warmup S    seconds left out of the slope (default 120)
//   --period MS   the devices' time between status frames (default 500)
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

#include "simprocess.h"
#include "storage/database.h"
#include "storage/devicerow.h"
#include "simdevices.h"
#include "workfolder.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSqlQuery>
#include <QTimer>

#include <csignal>
#include <cstdio>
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
    bool lock = false;
    int lockFor = 0;   // seconds; 0: to the end of the run
    int lockEvery = 0; // seconds; 0: once
};

[[noreturn]] void usage()
{
    std::fprintf(stderr, "usage: soak [--devices N] [--minutes M] [--interval S] [--warmup S] [--period MS] "
                         "[--wrap COMMAND] [--expansion] [--toggle MS] [--lock] [--lock-for S [--lock-every S]]\n");
    std::exit(2);
}

Options parse(const QStringList &args)
{
    Options o;
    for (int i = 1; i < args.size(); ++i) {
        const QString &a = args.at(i);
        auto value = [&]() -> QString {
            if (i + 1 >= args.size())
                usage();
            return args.at(++i);
        };
        bool ok = true;
        if (a == QLatin1String("--devices"))
            o.devices = value().toInt(&ok);
        else if (a == QLatin1String("--minutes"))
            o.minutes = value().toDouble(&ok);
        else if (a == QLatin1String("--interval"))
            o.interval = value().toInt(&ok);
        else if (a == QLatin1String("--warmup"))
            o.warmup = value().toInt(&ok);
        else if (a == QLatin1String("--period"))
            o.period = value().toInt(&ok);
        else if (a == QLatin1String("--wrap"))
            o.wrap = value();
        else if (a == QLatin1String("--expansion"))
            o.expansion = true;
        else if (a == QLatin1String("--toggle"))
            o.toggle = value().toInt(&ok);
        else if (a == QLatin1String("--lock"))
            o.lock = true;
        else if (a == QLatin1String("--lock-for"))
            o.lockFor = value().toInt(&ok);
        else if (a == QLatin1String("--lock-every"))
            o.lockEvery = value().toInt(&ok);
        else
            usage();
        if (!ok)
            usage();
    }
    if (o.devices < 1 || o.devices > 20 || o.minutes <= 0 || o.interval < 1 || o.warmup < 0 || o.period < 1
        || o.lockFor < 0 || (o.lockFor > 0 && !o.lock)
        || o.lockEvery < 0 || (o.lockEvery > 0 && o.lockEvery <= o.lockFor))
        usage();
    return o;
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

// Resident memory in kB, or -1 when the process is gone.
long residentKb(qint64 pid)
{
    QFile f(QStringLiteral("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : f.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLong();
    return -1;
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

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const Options o = parse(app.arguments());
    const QString bin = QCoreApplication::applicationDirPath();
    if (qEnvironmentVariableIsEmpty("ZELTO_SIM"))
        qputenv("ZELTO_SIM", QFile::encodeName(bin + QStringLiteral("/zelto-sim")));
    const QString program = bin + QStringLiteral("/VEK_Zelto");

    test::WorkFolder::Options folderOptions;
    folderOptions.enterFolder = false;
    test::WorkFolder folder(folderOptions);
    test::SimProcess sim;
    QList<test::SimProcess::Device> devices;
    for (int i = 1; i <= o.devices; ++i)
        devices.append({QStringLiteral("044"), QStringLiteral("%1").arg(i, 5, 10, QLatin1Char('0')), o.period,
                        o.expansion ? QStringLiteral("inputs=20,outputs=20") : QString()});
    if (!sim.start(devices))
        return 1;
    registerDevices(folder.databasePath(), sim.ports(), o.expansion ? 20 : 4);
    if (o.expansion) {
        QFile mode(folder.file(QStringLiteral("Dados/config.xml")));
        if (!mode.open(QIODevice::WriteOnly))
            return 1;
        mode.write("<?xml version=\"1.0\"?><Vek><Parametro Id=\"CONFIG\"><Expansao>S</Expansao></Parametro></Vek>");
    }

    QProcess zelto;
    zelto.setWorkingDirectory(folder.path());
    zelto.setProcessChannelMode(QProcess::ForwardedChannels);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    if (!env.contains(QStringLiteral("QT_QPA_PLATFORM")))
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    zelto.setProcessEnvironment(env);
    if (o.wrap.isEmpty()) {
        zelto.start(program, {});
    } else {
        QStringList words = QProcess::splitCommand(o.wrap);
        const QString first = words.takeFirst();
        zelto.start(first, words << program);
    }
    if (!zelto.waitForStarted(10000)) {
        std::fprintf(stderr, "soak: %s did not start\n", qUtf8Printable(program));
        return 1;
    }
    std::printf("soak: %d devices (frame every %d ms), %.1f min, a sample every %d s, warm-up %d s\n",
                o.devices, o.period, o.minutes, o.interval, o.warmup);
    std::printf("working folder: %s\n", qUtf8Printable(folder.path()));
    std::fflush(stdout);

    // All inputs and outputs of every device change together.
    QTimer toggler;
    int step = 0;
    QObject::connect(&toggler, &QTimer::timeout, &app, [&] {
        const int channels = o.expansion ? 20 : 4;
        for (int i = 1; i <= o.devices; ++i)
            for (int k = 1; k <= channels; ++k)
                for (const char *kind : {"input", "output"})
                    sim.send(QStringLiteral("%1 @%2 %3 %4").arg(QLatin1String(kind)).arg(i).arg(k).arg(step % 2 ? "off" : "on"));
        ++step;
    });
    if (o.toggle > 0)
        toggler.start(o.toggle);
    QElapsedTimer clock;
    clock.start();
    // Another program's lock on the database.
    Database locker;
    bool locked = false;
    auto lockDatabase = [&] {
        if (!o.lock || locked)
            return;
        locker.open(folder.databasePath());
        locked = QSqlQuery(locker.connection()).exec(QStringLiteral("BEGIN EXCLUSIVE"));
        std::printf("%7.0f s  database %s\n", clock.elapsed() / 1000.0, locked ? "locked" : "NOT locked");
    };

    struct Sample {
        double seconds;
        double mb;
    };
    std::vector<Sample> samples;
    qint64 pid = o.wrap.isEmpty() ? zelto.processId() : 0;
    const qint64 end = qint64(o.minutes * 60'000);

    auto sample = [&] {
        if (!pid)
            pid = findProcess(zelto.processId(), QStringLiteral("VEK_Zelto"));
        const long kb = pid ? residentKb(pid) : -1;
        const double t = clock.elapsed() / 1000.0;
        if (kb < 0) {
            std::printf("%7.0f s  program not found\n", t);
        } else {
            samples.push_back({t, kb / 1024.0});
            std::printf("%7.0f s  RSS %7.1f MB\n", t, kb / 1024.0);
        }
        std::fflush(stdout);
    };
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, &app, [&] {
        if (zelto.state() == QProcess::NotRunning) {
            std::printf("soak: the program ended early (exit code %d)\n", zelto.exitCode());
            app.exit(1);
            return;
        }
        sample();
        if (clock.elapsed() >= end)
            app.quit();
    });
    QTimer::singleShot(1000, &app, [&] {
        lockDatabase();
        sample();
    });
    const auto unlockDatabase = [&] {
        if (!locked)
            return;
        QSqlQuery(locker.connection()).exec(QStringLiteral("ROLLBACK"));
        locker.close();
        locked = false;
        const double t = clock.elapsed() / 1000.0;
        std::printf("%7.0f s  database unlocked\n", t);
        sample();
    };
    if (o.lockFor > 0)
        QTimer::singleShot(1000 + o.lockFor * 1000, &app, unlockDatabase);
    QTimer relocker;
    if (o.lockEvery > 0) {
        QObject::connect(&relocker, &QTimer::timeout, &app, [&] {
            lockDatabase();
            QTimer::singleShot(o.lockFor * 1000, &app, unlockDatabase);
        });
        QTimer::singleShot(1000, &relocker, [&] { relocker.start(o.lockEvery * 1000); });
    }
    ticker.start(o.interval * 1000);
    const int rc = app.exec();
    ticker.stop();
    toggler.stop();
    const double runSeconds = clock.elapsed() / 1000.0;
    if (locked)
        QSqlQuery(locker.connection()).exec(QStringLiteral("ROLLBACK"));
    locker.close();

    // The program stops on SIGTERM; a wrapper such as heaptrack then writes
    // out what it recorded.
    if (zelto.state() != QProcess::NotRunning) {
        if (pid)
            ::kill(pid_t(pid), SIGTERM);
        else
            zelto.terminate();
        if (!zelto.waitForFinished(60000))
            zelto.kill();
    }

    if (o.toggle > 0 || o.lock) {
        // Every row made got the next Sequencial of its table, stored or not.
        Database db;
        db.open(folder.databasePath());
        qint64 made = 0;
        for (int k = 1; k <= 20; ++k) {
            QSqlQuery q(db.connection());
            q.exec(QStringLiteral("SELECT MAX(Sequencial) FROM Vek_EquiMov%1").arg(k));
            made += q.next() ? q.value(0).toLongLong() : 0;
        }
        std::printf("event rows made: %lld (%.0f per second); program's exit code %d\n", made, made / runSeconds,
                    zelto.exitCode());
    }

    std::vector<Sample> late;
    for (const Sample &s : samples)
        if (s.seconds >= o.warmup)
            late.push_back(s);
    if (late.size() >= 2) {
        double mt = 0, mm = 0;
        for (const Sample &s : late) {
            mt += s.seconds;
            mm += s.mb;
        }
        mt /= late.size();
        mm /= late.size();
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
    } else {
        std::printf("too few samples after the warm-up for a slope\n");
    }
    return rc;
}

// How late a flooding device's state reaches the program, measured from
// outside: the real program (build/bin/VEK_Zelto, or --program) in a fresh
// working folder, one device played by zelto-sim sending a status frame
// every 500 ms and, besides, whole frames of --rate bytes every 100 ms.
// Input 1 flips every --flip seconds, on a whole second of the clock; the
// program writes an event row when it decodes the flip, timed to the
// second, so each flip's lateness is known within a second: from the row's
// second minus the flip's time to one second more.
//
//   build/bin/linklag [--rate BYTES] [--seconds S] [--flip S] [--program PATH]
//                     [--around XX,YY]
//
//   --rate 0      no flood: the frames every 500 ms only
//   --around X,Y  every status frame goes out with byte X (hex, - for none)
//                 in front of it and Y behind it (zelto-sim's "around"):
//                 the flips that arrive tell whether such frames are read
//
// Prints one line per flip (seconds into the run, lateness range) and, at the
// end, the least and most lateness of the first and last fifth of the run.

#include "commandline.h"
#include "simdevices.h"
#include "simprocess.h"
#include "storage/devices/devicerow.h"
#include "storage/sqlite/database.h"
#include "workfolder.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace zelto;

namespace {

struct Options {
    int rate = 4200;
    int seconds = 150;
    int flip = 3;
    QString program;
    QByteArray around;
};

Options parse(const QStringList &arguments)
{
    toolargs::CommandLine line(
        "Uso: linklag [--rate BYTES] [--seconds S] [--flip S] [--program CAMINHO] [--around XX,YY]",
        {"rate", "seconds", "flip", "program", "around"});
    line.read(arguments);
    Options o;
    o.rate = line.integer("rate", o.rate);
    if (o.rate != 0 && o.rate < 25)
        line.refuse("rate", QStringLiteral("0 ou um número inteiro a partir de 25"));
    o.seconds = line.integer("seconds", o.seconds, toolargs::Sign::Positive);
    o.flip = line.integer("flip", o.flip, toolargs::Sign::Positive);
    o.program = line.text("program");
    o.around = line.text("around").toLatin1().replace(',', ' ');
    return o;
}

// The times of the input rows of device 01 so far, in order.
std::vector<QDateTime> inputRows(const QString &databasePath)
{
    std::vector<QDateTime> rows;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("linklag"));
        db.setDatabaseName(databasePath);
        db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY;QSQLITE_BUSY_TIMEOUT=2000"));
        if (db.open()) {
            QSqlQuery q(db);
            q.exec(QStringLiteral("SELECT \"Data\", \"Hora\" FROM Vek_EquiMov1 WHERE \"Evento\" = 'Entrada' "
                                  "AND \"Status\" LIKE '%E01%' ORDER BY \"Sequencial\""));
            while (q.next())
                rows.push_back(QDateTime(QDate::fromString(q.value(0).toString(), Qt::ISODate),
                                         QTime::fromString(q.value(1).toString(), Qt::ISODate)));
        }
    }
    QSqlDatabase::removeDatabase(QStringLiteral("linklag"));
    return rows;
}

// The one device, played by zelto-sim and saved in the folder's database:
// a status frame every 500 ms, and `options`' flood and bytes around.
bool startDevice(test::SimProcess &sim, const test::WorkFolder &folder, const Options &o)
{
    const QString flood = o.rate > 0 ? QStringLiteral("floodrate=%1").arg(o.rate) : QString();
    if (!sim.start({{QStringLiteral("044"), QStringLiteral("00001"), 500, flood}}))
        return false;
    if (!o.around.isEmpty())
        sim.send(QStringLiteral("around @1 ") + QString::fromLatin1(o.around));
    Database db;
    db.open(folder.databasePath());
    DeviceTable(db).save(test::simulatedDevice(1, sim.port(0)));
    return true;
}

// The program in the folder, offscreen unless QT_QPA_PLATFORM says
// otherwise; false, said on stderr, when it did not start.
bool startProgram(QProcess &zelto, const test::WorkFolder &folder, const QString &program)
{
    zelto.setWorkingDirectory(folder.path());
    zelto.setProcessChannelMode(QProcess::ForwardedChannels);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    if (!env.contains(QStringLiteral("QT_QPA_PLATFORM")))
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    zelto.setProcessEnvironment(env);
    zelto.start(program, {});
    if (zelto.waitForStarted(10000))
        return true;
    std::fprintf(stderr, "linklag: %s não iniciou\n", qUtf8Printable(program));
    return false;
}

// What a run gives: the time of each flip, and the input rows of device 01
// once the last flip's is written (or 30 s after the last flip).
struct Run {
    std::vector<QDateTime> flips;
    std::vector<QDateTime> rows;
};

// Flips input 1 every `o.flip` seconds, on a whole second, for `o.seconds`
// seconds, then waits for the flips' rows.
Run flipInput(test::SimProcess &sim, const test::WorkFolder &folder, const Options &o)
{
    Run run;
    // The first flip once the link is up and its first rows are written.
    QThread::sleep(3);
    QElapsedTimer running;
    running.start();
    bool on = false;
    while (running.elapsed() < qint64(o.seconds) * 1000) {
        // On the next whole second.
        const QDateTime now = QDateTime::currentDateTime();
        const QDateTime at = now.addMSecs(1000 - now.time().msec());
        while (QDateTime::currentDateTime() < at)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        on = !on;
        sim.send(QStringLiteral("input @1 1 %1").arg(on ? "on" : "off"));
        run.flips.push_back(QDateTime::currentDateTime());
        QElapsedTimer wait;
        wait.start();
        while (wait.elapsed() < qint64(o.flip) * 1000 - 500)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    // The last flips' rows, however late.
    QElapsedTimer tail;
    tail.start();
    while (tail.elapsed() < 30000) {
        run.rows = inputRows(folder.databasePath());
        if (run.rows.size() >= run.flips.size())
            break;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 500);
    }
    return run;
}

// Prints each flip's lateness and the least and most of the first and last
// fifth of the run; the exit status: 1 when fewer than five flips arrived.
int report(const Run &run)
{
    const std::vector<QDateTime> &flips = run.flips;
    const std::vector<QDateTime> &rows = run.rows;
    // Each flip's row: the rows written before the first flip are the
    // device's first frame's.
    const size_t first = rows.size() >= flips.size() ? rows.size() - flips.size() : 0;
    std::vector<double> lateness;
    for (size_t k = 0; k < flips.size() && first + k < rows.size(); ++k) {
        const double late = static_cast<double>(flips[k].msecsTo(rows[first + k])) / 1000.0;
        lateness.push_back(late);
        std::printf("%6.0f s  %4.1f .. %4.1f s\n", static_cast<double>(flips.front().msecsTo(flips[k])) / 1000.0, late,
                    late + 1);
    }
    std::printf("linklag: %zu de %zu trocas chegaram\n", lateness.size(), flips.size());
    if (lateness.size() < 5)
        return 1;
    const size_t fifth = lateness.size() / 5;
    const auto range = [&](size_t from, size_t to) {
        const auto [lo, hi] = std::minmax_element(lateness.begin() + long(from), lateness.begin() + long(to));
        std::printf("  trocas %zu a %zu: atraso entre %.1f e %.1f s\n", from + 1, to, *lo, *hi + 1);
    };
    range(0, fifth);
    range(lateness.size() - fifth, lateness.size());
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    Options o = parse(app.arguments());
    const QString bin = QCoreApplication::applicationDirPath();
    if (qEnvironmentVariableIsEmpty("ZELTO_SIM"))
        qputenv("ZELTO_SIM", QFile::encodeName(bin + QStringLiteral("/zelto-sim")));
    if (o.program.isEmpty())
        o.program = bin + QStringLiteral("/VEK_Zelto");

    test::WorkFolder::Options folderOptions;
    folderOptions.enterFolder = false;
    test::WorkFolder folder(folderOptions);
    test::SimProcess sim;
    if (!startDevice(sim, folder, o))
        return 1;
    QProcess zelto;
    if (!startProgram(zelto, folder, o.program))
        return 1;
    std::printf("linklag: %s, um dispositivo com %d bytes a cada 100 ms%s%s, entrada 1 trocada a cada %d s, %d s\n",
                qUtf8Printable(o.program), o.rate,
                o.around.isEmpty() ? "" : ", bytes em volta de cada quadro: ", o.around.constData(), o.flip, o.seconds);
    std::fflush(stdout);

    const Run run = flipInput(sim, folder, o);
    zelto.terminate();
    zelto.waitForFinished(15000);
    sim.send(QStringLiteral("quit"));
    return report(run);
}

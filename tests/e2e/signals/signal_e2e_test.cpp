// The program itself (build/bin/VEK_Zelto, found through ZELTO_PROGRAM) in a
// working folder whose devices zelto-sim plays, ended by signals as a
// desktop's log-out or a service manager ends it.
#include "processsignal.h"
#include "procfs.h"
#include "simprocess.h"
#include "storage/devices/devicerow.h"
#include "storage/eventlog/eventlog.h"
#include "storage/settings/configtable.h"
#include "storage/settings/password.h"
#include "storage/sqlite/database.h"
#include "wait.h"
#include "workfolder.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QScopeGuard>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTcpServer>
#include <QTest>
#include <QUuid>
#include <gtest/gtest.h>

#include <atomic>
#include <sys/stat.h>
#include <csignal>
#include <memory>

using namespace zelto;
using zelto::test::SimProcess;
using zelto::test::WorkFolder;

namespace {

// The test's waits in milliseconds, for the calls that take them so.
constexpr int Wait = int(zelto::test::timeout::Process.count());

// Device numbers of the two registered devices: their event tables.
const QStringList Numbers{QStringLiteral("03"), QStringLiteral("07")};

class ProgramExit : public ::testing::Test
{
protected:
    ~ProgramExit() override
    {
        if (program.state() != QProcess::NotRunning) {
            program.kill();
            program.waitForFinished(Wait);
        }
    }

    // Two devices played by the simulator, registered with automatic
    // connection, then the program started in the working folder; returns
    // once both devices are connected and their "Conexao" rows are stored.
    // The program, started in the working folder.
    void startProgram()
    {
        const QString path = qEnvironmentVariable("ZELTO_PROGRAM");
        ASSERT_FALSE(path.isEmpty()) << "ZELTO_PROGRAM is not set";
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        environment.insert(extraEnvironment);
        program.setProcessEnvironment(environment);
        program.setWorkingDirectory(folder.path());
        program.setProcessChannelMode(QProcess::MergedChannels);
        program.start(path, QStringList{});
        ASSERT_TRUE(program.waitForStarted(Wait));
    }

    // Every disk sync of the program `ms` longer (the preloaded
    // libzelto_slowsync.so) once the returned file exists: the program
    // starts at the disk's own pace.
    QString slowSyncsWhenSwitched(int ms)
    {
        const QString switchFile = folder.file(QStringLiteral("slow-syncs"));
        extraEnvironment.insert(QStringLiteral("LD_PRELOAD"), QStringLiteral(ZELTO_SLOWSYNC_LIBRARY));
        extraEnvironment.insert(QStringLiteral("ZELTO_SLOW_SYNC_MS"), QString::number(ms));
        extraEnvironment.insert(QStringLiteral("ZELTO_SLOW_SYNC_FILE"), switchFile);
        // Under AddressSanitizer its runtime would have to come before the
        // preloaded library.
        const QString asan = qEnvironmentVariable("ASAN_OPTIONS");
        extraEnvironment.insert(QStringLiteral("ASAN_OPTIONS"), asan
                                                                    + (asan.isEmpty() ? QString() : QStringLiteral(":"))
                                                                    + QStringLiteral("verify_asan_link_order=0"));
        return switchFile;
    }

    void startConnected()
    {
        ASSERT_TRUE(sim.start({{QStringLiteral("044"), QStringLiteral("00011"), 100},
                               {QStringLiteral("044"), QStringLiteral("00012"), 100}}));
        {
            Database db;
            db.open(folder.databasePath());
            DeviceTable table(db);
            for (int i = 0; i < Numbers.size(); ++i) {
                DeviceRow row;
                row.Numero = Numbers[i];
                row.Local = QStringLiteral("PORTA %1").arg(i + 1);
                row.NumSerie = QStringLiteral("0001%1").arg(i + 1);
                row.Modelo = QStringLiteral("ZELTO44");
                row.NumEnt = 4;
                row.NumSai = 4;
                row.IP = QStringLiteral("127.0.0.1");
                row.Porta = QString::number(sim.port(i));
                row.Conectar_aut = true;
                row.Ordem = QStringLiteral("%1").arg(i + 1, 2, 10, QLatin1Char('0'));
                table.save(row);
            }
            ASSERT_TRUE(ConfigTable(db).dtInicio().isEmpty()) << "no log password before the program ran";
        }

        startProgram();
        if (HasFatalFailure())
            return;

        ASSERT_TRUE(sim.waitFor("CONNECTED ", int(Numbers.size()), Wait)) << output();
        for (const QString &numero : Numbers)
            ASSERT_TRUE(zelto::test::waitUntil([&] { return count(numero, QStringLiteral("Conexao")) > 0; },
                                               zelto::test::timeout::Process))
                << "no connection row for device " << numero.toStdString() << "\n"
                << output();
    }

    void send(int signal) { ASSERT_TRUE(zelto::test::sendSignal(program, signal)); }

    bool waitForEnd()
    {
        return zelto::test::waitUntil([&] { return program.state() == QProcess::NotRunning; },
                                      zelto::test::timeout::Process);
    }

    // Rows of a device's event table whose Evento is `evento`.
    int count(const QString &numero, const QString &evento)
    {
        Database db;
        db.open(folder.databasePath());
        int n = 0;
        for (const EventRow &row : EventLog(db).rows(EventLog::tableFor(numero)))
            n += row.Evento == evento ? 1 : 0;
        return n;
    }

    QString password()
    {
        Database db;
        db.open(folder.databasePath());
        ConfigTable config(db);
        return LogClearPassword(config).load();
    }

    std::string output() { return program.readAll().toStdString(); }

    // The count of "N eventos não puderam ser gravados no banco de dados.",
    // which must be in `text` exactly once; -1 when it is not.
    static int countedRows(const std::string &text)
    {
        const std::string counted = " eventos não puderam ser gravados no banco de dados.";
        const std::size_t at = text.find(counted);
        if (at == std::string::npos || text.find(counted, at + 1) != std::string::npos)
            return -1;
        const std::size_t digits = text.find_last_not_of("0123456789", at - 1) + 1;
        return std::stoi(text.substr(digits, at - digits));
    }

    WorkFolder folder;
    SimProcess sim;
    QProcess program;
    QProcessEnvironment extraEnvironment;
};

// Another program's connection holding the database locked while it lives.
class OutsideLock
{
public:
    explicit OutsideLock(const QString &file) : m_name(QUuid::createUuid().toString())
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_name);
        db.setDatabaseName(file);
        locked = db.open() && QSqlQuery(db).exec(QStringLiteral("BEGIN IMMEDIATE"));
    }
    ~OutsideLock()
    {
        {
            QSqlDatabase db = QSqlDatabase::database(m_name, false);
            QSqlQuery(db).exec(QStringLiteral("ROLLBACK"));
            db.close();
        }
        QSqlDatabase::removeDatabase(m_name);
    }
    bool locked = false;

private:
    QString m_name;
};

struct ExitSignal {
    const char *name;
    int signal;
};

class ExitBySignal : public ProgramExit, public ::testing::WithParamInterface<ExitSignal>
{
};

// Each signal runs the exit of "Sair" without its question: every connected
// device logs its disconnection, the log password is created, status 0.
TEST_P(ExitBySignal, EndsAsSairDoes)
{
    startConnected();
    if (HasFatalFailure())
        return;
    send(GetParam().signal);
    ASSERT_TRUE(waitForEnd()) << output();
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit) << output();
    EXPECT_EQ(program.exitCode(), 0) << output();
    EXPECT_TRUE(sim.waitFor("DISCONNECTED ", int(Numbers.size())));
    for (const QString &numero : Numbers)
        EXPECT_EQ(count(numero, QStringLiteral("Desconexao")), 1) << "device " << numero.toStdString();
    EXPECT_FALSE(password().isEmpty());
}

// The exit status tells a service manager or a script whether all went well.
TEST(ExitStatus, SaysWhetherEverythingWasStored)
{
    struct Case {
        const char *name;
        bool database;
        bool locked; // the database held locked before the signal
        int status;
    };
    const Case cases[] = {
        {"clean exit", true, false, 0},
        {"exit with rows that cannot be stored", true, true, 1},
        {"start without a database", false, false, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // One program in a working folder of its own.
        struct Run : ProgramExit {
            void TestBody() override {}
            using ProgramExit::folder;
            using ProgramExit::output;
            using ProgramExit::program;
            using ProgramExit::send;
            using ProgramExit::startConnected;
            using ProgramExit::startProgram;
            using ProgramExit::waitForEnd;
        } run;
        if (c.database) {
            run.startConnected();
        } else {
            QFile::remove(run.folder.databasePath());
            run.startProgram();
            // The mode file comes just before the message about the database.
            ASSERT_TRUE(zelto::test::waitUntil(
                [&] { return QFile::exists(run.folder.file(QStringLiteral("Dados/config.xml"))); },
                zelto::test::timeout::Process));
        }
        if (::testing::Test::HasFatalFailure())
            return;
        std::unique_ptr<OutsideLock> lock;
        if (c.locked) {
            lock = std::make_unique<OutsideLock>(run.folder.databasePath());
            ASSERT_TRUE(lock->locked);
        }
        run.send(SIGTERM);
        ASSERT_TRUE(run.waitForEnd()) << run.output();
        EXPECT_EQ(run.program.exitStatus(), QProcess::NormalExit);
        const std::string output = run.output();
        EXPECT_EQ(run.program.exitCode(), c.status) << output;
        // The rows given up are logged once.
        std::size_t told = 0;
        for (std::size_t at = output.find("ser gravado"); at != std::string::npos;
             at = output.find("ser gravado", at + 1))
            ++told;
        EXPECT_EQ(told, c.locked ? 1u : 0u) << output;
    }
}

INSTANTIATE_TEST_SUITE_P(Signals, ExitBySignal,
                         ::testing::Values(ExitSignal{"SIGTERM", SIGTERM}, ExitSignal{"SIGINT", SIGINT},
                                           ExitSignal{"SIGHUP", SIGHUP}),
                         [](const auto &testCase) { return std::string(testCase.param.name); });

// A signal while the program connects to its display (an X server that takes
// the connection and never answers): nothing exists yet that could be
// stored, and the program ends at once with status 0, not killed by it.
TEST_F(ProgramExit, ASignalWhileConnectingToTheDisplayEndsItWithStatusZero)
{
    QTcpServer silent;
    int display = 70;
    while (display < 200 && !silent.listen(QHostAddress::LocalHost, quint16(6000 + display)))
        ++display;
    ASSERT_TRUE(silent.isListening());
    const QString path = qEnvironmentVariable("ZELTO_PROGRAM");
    ASSERT_FALSE(path.isEmpty()) << "ZELTO_PROGRAM is not set";
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    environment.insert(QStringLiteral("DISPLAY"), QStringLiteral("127.0.0.1:%1").arg(display));
    program.setProcessEnvironment(environment);
    program.setWorkingDirectory(folder.path());
    program.setProcessChannelMode(QProcess::MergedChannels);
    program.start(path, QStringList{});
    ASSERT_TRUE(program.waitForStarted(Wait));
    ASSERT_TRUE(silent.waitForNewConnection(Wait)) << output();
    // The signal comes while the program waits for the server's answer.
    // (Under ThreadSanitizer a signal reaches the program's handler only at
    // the program's next call into the sanitizer's runtime, or during a wait
    // the sanitizer watches: one that came just before the X library's wait
    // would wait with it.)
    ASSERT_TRUE(zelto::test::waitUntil([&] { return zelto::test::asleepInPoll(program.processId()).value_or(true); },
                                       zelto::test::timeout::EventLoop))
        << output();

    send(SIGTERM);
    ASSERT_TRUE(waitForEnd()) << output();
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit) << output();
    EXPECT_EQ(program.exitCode(), 0) << output();
    EXPECT_FALSE(QFile::exists(folder.file(QStringLiteral("Dados/config.xml"))));
}

// While the exit waits for the database (held locked here, so the queued
// rows cannot be stored), a second signal (Ctrl+C after a SIGTERM) ends the
// wait at once, but the program still ends through its exit: the rows given
// up, the "Desconexao" rows among them, are counted in one line, status 1.
TEST_F(ProgramExit, ASecondSignalEndsTheWaitAndTheRowsGivenUpAreCounted)
{
    startConnected();
    if (HasFatalFailure())
        return;
    {
        OutsideLock lock(folder.databasePath());
        ASSERT_TRUE(lock.locked);
        send(SIGTERM);
        // The devices are let go before the exit stores their rows.
        ASSERT_TRUE(sim.waitFor("DISCONNECTED ", int(Numbers.size()), Wait)) << output();
        send(SIGINT);
        ASSERT_TRUE(waitForEnd()) << output();
    }
    const std::string text = output();
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit) << text;
    EXPECT_EQ(program.exitCode(), 1) << text;
    // One line counts the rows given up: at least both "Desconexao" rows.
    EXPECT_GE(countedRows(text), int(Numbers.size())) << text;
    for (const QString &numero : Numbers)
        EXPECT_EQ(count(numero, QStringLiteral("Desconexao")), 0) << "device " << numero.toStdString();
}

// A second signal while the writer commits on a disk whose every sync takes
// 6 s ends the program within a second, not after the commit: the rows
// of the transaction cut short are counted as never stored, and the file
// stays whole (its rollback journal undoes that transaction at the next
// opening), with the rows committed before it.
TEST_F(ProgramExit, ASecondSignalEndsTheExitDuringACommitOnASlowDisk)
{
    const QString slow = slowSyncsWhenSwitched(6000);
    startConnected();
    if (HasFatalFailure())
        return;
    {
        QFile switchOn(slow);
        ASSERT_TRUE(switchOn.open(QIODevice::WriteOnly));
    }
    send(SIGTERM);
    ASSERT_TRUE(sim.waitFor("DISCONNECTED ", int(Numbers.size()), Wait)) << output();
    // The journal's header is written while the writer's transaction of
    // the "Desconexao" rows is open (a commit zeroes it): the signal comes
    // during that transaction.
    const QString journal = folder.databasePath() + QStringLiteral("-journal");
    const auto headerWritten = [&journal] {
        QFile file(journal);
        return file.open(QIODevice::ReadOnly) && file.read(28).count('\0') < 28;
    };
    ASSERT_TRUE(zelto::test::waitUntil(headerWritten, zelto::test::timeout::Process)) << output();
    QElapsedTimer sinceSecondSignal;
    sinceSecondSignal.start();
    send(SIGINT);
    ASSERT_TRUE(waitForEnd()) << output();
    // Within a second, as the README says (the commit alone would take 6 s
    // more); under ThreadSanitizer with its pause at the exit turned off
    // (atexit_sleep_ms=0, cmake/Sanitizers.cmake).
    EXPECT_LT(sinceSecondSignal.elapsed(), 1000) << output();

    const std::string text = output();
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit) << text;
    EXPECT_EQ(program.exitCode(), 1) << text;
    EXPECT_GE(countedRows(text), int(Numbers.size())) << text;
    Database db;
    db.open(folder.databasePath());
    QSqlQuery check(db.connection());
    ASSERT_TRUE(check.exec(QStringLiteral("PRAGMA integrity_check")) && check.next());
    EXPECT_EQ(check.value(0).toString(), QStringLiteral("ok"));
    for (const QString &numero : Numbers) {
        SCOPED_TRACE(numero.toStdString());
        EXPECT_EQ(count(numero, QStringLiteral("Desconexao")), 0);
        EXPECT_EQ(count(numero, QStringLiteral("Conexao")), 1);
    }
}

// Beside another program whose trigger reads much for every event row
// (most of a second of a processor each, as a loaded machine makes a
// large batch cost), with a queue of rows made while that program held the
// file locked, SIGTERM ends the program after the exit's wait and the one
// batch under way, which writes no row past its time and commits: the rows
// still queued, the "Desconexao" rows among them, are counted in one line,
// status 1, and the file is sound. (The batch under way holds every row
// queued: written to its end, it would keep the program for minutes.)
TEST_F(ProgramExit, TheExitEndsAfterItsWaitWhenTheRowsCostMuch)
{
    {
        Database db;
        db.open(folder.databasePath());
        QSqlQuery q(db.connection());
        ASSERT_TRUE(q.exec(QStringLiteral("CREATE TABLE other_program_costly (n INTEGER)")));
        ASSERT_TRUE(q.exec(QStringLiteral("WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < "
                                          "350) INSERT INTO other_program_costly SELECT n FROM c")));
        for (const QString &numero : Numbers)
            ASSERT_TRUE(q.exec(QStringLiteral("CREATE TRIGGER costly_%1 AFTER INSERT ON Vek_EquiMov%1 BEGIN "
                                              "SELECT count(*) FROM other_program_costly a, other_program_costly b, "
                                              "other_program_costly c; END")
                                   .arg(EventLog::tableFor(numero))));
    }
    startConnected();
    if (HasFatalFailure())
        return;
    {
        // Every channel of both devices changes at every frame meanwhile.
        OutsideLock lock(folder.databasePath());
        ASSERT_TRUE(lock.locked);
        for (int step = 0; step < 100; ++step) {
            for (int device = 1; device <= int(Numbers.size()); ++device)
                for (int k = 1; k <= 4; ++k)
                    for (const char *kind : {"input", "output"})
                        sim.send(QStringLiteral("%1 @%2 %3 %4")
                                     .arg(QLatin1String(kind))
                                     .arg(device)
                                     .arg(k)
                                     .arg(step % 2 ? "off" : "on"));
            QTest::qWait(100);
        }
    }
    send(SIGTERM);
    ASSERT_TRUE(waitForEnd()) << output();

    const std::string text = output();
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit) << text;
    EXPECT_EQ(program.exitCode(), 1) << text;
    EXPECT_GT(countedRows(text), int(Numbers.size())) << text;
    Database db;
    db.open(folder.databasePath());
    QSqlQuery check(db.connection());
    ASSERT_TRUE(check.exec(QStringLiteral("PRAGMA integrity_check")) && check.next());
    EXPECT_EQ(check.value(0).toString(), QStringLiteral("ok"));
    for (const QString &numero : Numbers)
        EXPECT_EQ(count(numero, QStringLiteral("Desconexao")), 0) << "device " << numero.toStdString();
}

// A named pipe another program makes at the journal's name while the
// program runs never holds it: the writer meets a database that cannot be
// opened, and SIGTERM ends the program through its exit, which counts the
// rows it could not store (status 1).
TEST_F(ProgramExit, APipeAtTheJournalsNameNeverHoldsTheExit)
{
    startConnected();
    if (HasFatalFailure())
        return;
    const QString journal = folder.databasePath() + QStringLiteral("-journal");
    QFile::remove(journal); // the emptied journal kept beside the file, as another program may
    ASSERT_EQ(::mkfifo(QFile::encodeName(journal).constData(), 0644), 0);
    // The pipe is gone once the test ends, whatever it found: a program
    // held by it would be killed by the fixture.
    const auto removePipe = qScopeGuard([&] { QFile::remove(journal); });
    send(SIGTERM);
    ASSERT_TRUE(waitForEnd()) << output();
    const std::string text = output();
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit) << text;
    EXPECT_EQ(program.exitCode(), 1) << text;
    EXPECT_GE(countedRows(text), int(Numbers.size())) << "the Desconexao rows, never stored: " << text;
}

// A signal for a program that has ended is refused: its process ID is 0 by
// then, and kill(0, ...) would reach this test and whoever runs it. The
// signal here (SIGCONT) is harmless to all of them, should it get through.
TEST_F(ProgramExit, ASignalForAProgramThatHasEndedIsRefused)
{
    static std::atomic<int> received{0};
    struct sigaction action = {};
    struct sigaction previous = {};
    action.sa_handler = [](int) { ++received; };
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(::sigaction(SIGCONT, &action, &previous), 0);

    QProcess ended;
    ended.start(QStringLiteral("/bin/true"), QStringList{});
    ASSERT_TRUE(ended.waitForFinished(Wait));
    EXPECT_FALSE(zelto::test::sendSignal(ended, SIGCONT));
    EXPECT_FALSE(zelto::test::sendSignalToGroup(ended, SIGCONT));
    EXPECT_FALSE(zelto::test::sendSignal(qint64(0), SIGCONT));
    QProcess never;
    EXPECT_FALSE(zelto::test::sendSignal(never, SIGCONT));
    EXPECT_EQ(received.load(), 0);

    ::sigaction(SIGCONT, &previous, nullptr);
}

} // namespace

// scripts/run as a user starts it on a machine without a display: the
// program on a virtual X server of the script's own, ended by a signal to
// the script's process (or its terminal's process group) at any moment.
#include "processsignal.h"
#include "storage/settings/configtable.h"
#include "storage/settings/password.h"
#include "storage/sqlite/database.h"
#include "wait.h"
#include "workfolder.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSqlQuery>
#include <QSet>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include <csignal>
#include <optional>
#include <unistd.h>

using namespace zelto;
using zelto::test::sendSignal;
using zelto::test::sendSignalToGroup;

namespace {

// The test's waits in milliseconds, for the calls that take them so.
constexpr int Wait = int(zelto::test::timeout::Process.count());

// The fields of /proc/<pid>/stat after the command name: state, parent, ...
QList<QByteArray> statFields(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return {};
    const QByteArray text = stat.readAll();
    const qsizetype end = text.lastIndexOf(')');
    return end < 0 ? QList<QByteArray>{} : text.mid(end + 2).split(' ');
}

// True while `pid` runs; a process that has ended but was not reaped yet (a
// zombie) has ended too.
bool running(qint64 pid)
{
    const QList<QByteArray> f = statFields(pid);
    return !f.isEmpty() && f[0] != "Z";
}

QByteArray command(qint64 pid)
{
    QFile comm(QStringLiteral("/proc/%1/comm").arg(pid));
    return comm.open(QIODevice::ReadOnly) ? comm.readAll().trimmed() : QByteArray();
}

// Every process below `root`, at this moment.
QSet<qint64> descendants(qint64 root)
{
    QHash<qint64, qint64> parent;
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool ok = false;
        const qint64 pid = entry.toLongLong(&ok);
        const QList<QByteArray> f = ok ? statFields(pid) : QList<QByteArray>{};
        if (f.size() > 1)
            parent.insert(pid, f[1].toLongLong());
    }
    QSet<qint64> found;
    bool grew = true;
    while (grew) {
        grew = false;
        for (auto it = parent.cbegin(); it != parent.cend(); ++it) {
            if ((it.value() == root || found.contains(it.value())) && !found.contains(it.key())) {
                found.insert(it.key());
                grew = true;
            }
        }
    }
    return found;
}

// The session a process belongs to.
qint64 session(qint64 pid)
{
    const QList<QByteArray> f = statFields(pid);
    return f.size() > 3 ? f[3].toLongLong() : -1;
}

struct ExitSignal {
    const char *name;
    int signal;
};

// scripts/run started without a display, in a working folder of its own,
// and the processes below it as they come and go.
class RunScript
{
public:
    RunScript()
    {
        for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "XAUTHORITY"})
            environment.remove(QString::fromLatin1(name));
        environment.insert(QStringLiteral("ZELTO_NO_BUILD"), QStringLiteral("1"));
        environment.insert(QStringLiteral("ZELTO_PROGRAM"), qEnvironmentVariable("ZELTO_PROGRAM"));
        environment.insert(QStringLiteral("TMPDIR"), temporary.path());
    }

    ~RunScript()
    {
        // Whatever a failed case left behind.
        for (qint64 leftOver : std::as_const(seen)) {
            if (running(leftOver))
                (void)sendSignal(leftOver, SIGKILL);
        }
        if (script.state() != QProcess::NotRunning) {
            script.kill();
            script.waitForFinished(Wait);
        }
    }

    // Starts the script; `ownGroup` makes it lead a process group of its
    // own, as a terminal's foreground job does.
    void start(bool ownGroup = false)
    {
        ASSERT_FALSE(qEnvironmentVariable("ZELTO_PROGRAM").isEmpty()) << "ZELTO_PROGRAM is not set";
        ASSERT_TRUE(folder.isValid() && temporary.isValid());
        script.setProcessEnvironment(environment);
        script.setProcessChannelMode(QProcess::MergedChannels);
        if (ownGroup)
            script.setChildProcessModifier([] { ::setpgid(0, 0); });
        script.start(QStringLiteral(ZELTO_RUN_SCRIPT), {folder.path()});
        ASSERT_TRUE(script.waitForStarted(Wait));
        pid = script.processId();
    }

    // The first process below the script whose command is `name`, waiting
    // for it as closely as the process table allows; 0 when none came.
    qint64 waitForProcess(const QByteArray &name)
    {
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < Wait && script.state() != QProcess::NotRunning) {
            const QSet<qint64> now = descendants(pid);
            seen.unite(now);
            for (qint64 p : now) {
                if (command(p) == name)
                    return p;
            }
            ::usleep(200);
        }
        return 0;
    }

    // True once the program's start-up has run as far as it goes: with no
    // device registered it says so on standard error (no box: nobody could
    // answer it) and waits for the operator with its empty window.
    bool waitForStartUp()
    {
        return zelto::test::waitUntil(
            [&] {
                seen.unite(descendants(pid));
                return output().find("VEK Zelto: Nenhum dispositivo Zelto cadastrado.") != std::string::npos;
            },
            zelto::test::timeout::Process);
    }

    // Waits for the script to end; then nothing it started runs and its
    // temporary files are gone.
    void expectEndedCleanly()
    {
        ASSERT_TRUE(script.state() == QProcess::NotRunning || script.waitForFinished(Wait)) << output();
        EXPECT_EQ(script.exitStatus(), QProcess::NormalExit) << output();
        const bool allEnded = zelto::test::waitUntil(
            [&] {
                for (qint64 p : std::as_const(seen)) {
                    if (running(p))
                        return false;
                }
                return true;
            },
            zelto::test::timeout::Process);
        for (qint64 p : std::as_const(seen))
            EXPECT_FALSE(allEnded && running(p)) << "still running: " << p << " " << command(p).toStdString();
        const QStringList left = QDir(temporary.path()).entryList({QStringLiteral("zelto-xvfb*")}, QDir::AllEntries);
        EXPECT_TRUE(left.isEmpty()) << "the X server's files are left: " << left.join(u' ').toStdString();
    }

    QString password()
    {
        Database db;
        db.open(folder.filePath(QStringLiteral("Dados/VEK_equi.db")));
        ConfigTable config(db);
        return LogClearPassword(config).load();
    }

    std::string output() { return out += script.readAll().toStdString(), out; }

    QTemporaryDir folder;
    QTemporaryDir temporary;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    QProcess script;
    qint64 pid = 0;
    QSet<qint64> seen;
    std::string out;
};

class RunScriptWithoutDisplay : public ::testing::TestWithParam<ExitSignal>
{
};

// A signal sent to the script as soon as the program's process exists (it
// may still be loading, or connecting to the X server) ends the program as
// "Sair" does, or before anything was opened ends it cleanly: status 0,
// never the program killed by the signal. Then the X server goes, and the
// script exits with the program's status, leaving nothing running and no
// temporary files.
TEST_P(RunScriptWithoutDisplay, ASignalAtOnceEndsTheProgramThenItsXServer)
{
    RunScript run;
    run.start();
    if (::testing::Test::HasFatalFailure())
        return;
    ASSERT_NE(run.waitForProcess("VEK_Zelto"), 0) << run.output();
    ASSERT_TRUE(sendSignal(run.script, GetParam().signal));
    run.expectEndedCleanly();
    EXPECT_EQ(run.script.exitCode(), 0) << "the program did not end by its own exit\n" << run.output();
}

INSTANTIATE_TEST_SUITE_P(Signals, RunScriptWithoutDisplay,
                         ::testing::Values(ExitSignal{"SIGTERM", SIGTERM}, ExitSignal{"SIGINT", SIGINT},
                                           ExitSignal{"SIGHUP", SIGHUP}),
                         [](const auto &testCase) { return std::string(testCase.param.name); });

// Ctrl+C in the terminal reaches every process of the foreground group: the
// X server and the program run in sessions of their own, so the program
// gets the signal once, from the script, runs its whole exit (its log
// password is created) and the X server stays until it has ended.
TEST(RunScript, CtrlCInTheTerminalReachesTheProgramOnceThroughTheScript)
{
    RunScript run;
    run.start(true);
    if (::testing::Test::HasFatalFailure())
        return;
    const qint64 xvfb = run.waitForProcess("Xvfb");
    const qint64 program = run.waitForProcess("VEK_Zelto");
    ASSERT_TRUE(xvfb != 0 && program != 0) << run.output();
    ASSERT_TRUE(run.waitForStartUp()) << run.output();
    const qint64 own = session(run.pid);
    EXPECT_NE(session(xvfb), own) << "the X server shares the terminal's session";
    EXPECT_NE(session(program), own) << "the program shares the terminal's session";

    ASSERT_TRUE(sendSignalToGroup(run.script, SIGINT));
    run.expectEndedCleanly();
    EXPECT_EQ(run.script.exitCode(), 0) << run.output();
    EXPECT_FALSE(run.password().isEmpty()) << "the program's exit did not run\n" << run.output();
}

// Standard error is the only screen of an unattended operator: what the
// script says there while it prepares a new working folder and starts its
// own X server is in Portuguese, as is every line of the program.
TEST(RunScript, WhatItSaysIsInPortuguese)
{
    RunScript run;
    run.start();
    if (::testing::Test::HasFatalFailure())
        return;
    ASSERT_TRUE(run.waitForStartUp()) << run.output();
    ASSERT_TRUE(sendSignal(run.script, SIGTERM));
    run.expectEndedCleanly();
    const std::string said = run.output();
    const std::string created = "Criando um banco de dados vazio em "
                                + run.folder.filePath(QStringLiteral("Dados/VEK_equi.db")).toStdString();
    for (const std::string &line :
         {created, std::string("Nenhuma tela encontrada: o programa é iniciado numa tela virtual (Xvfb)."),
          std::string("VEK Zelto: Nenhum dispositivo Zelto cadastrado.")})
        EXPECT_NE(said.find(line + '\n'), std::string::npos) << line << "\n" << said;
}

// A signal that comes while the X server starts ends the script there, with
// status 0: the program is never started.
TEST(RunScript, ASignalWhileTheXServerStartsEndsTheScriptWithoutTheProgram)
{
    RunScript run;
    const QString xvfb = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
    ASSERT_FALSE(xvfb.isEmpty());
    // An X server that starts only when told to, and says when it is asked.
    QTemporaryDir bin;
    const QString asked = bin.filePath(QStringLiteral("asked"));
    const QString go = bin.filePath(QStringLiteral("go"));
    {
        QFile slow(bin.filePath(QStringLiteral("Xvfb")));
        ASSERT_TRUE(slow.open(QIODevice::WriteOnly));
        slow.write(QStringLiteral("#!/bin/sh\n: >'%1'\nwhile [ ! -e '%2' ]; do sleep 0.01; done\nexec '%3' \"$@\"\n")
                       .arg(asked, go, xvfb)
                       .toUtf8());
        slow.setPermissions(slow.permissions() | QFileDevice::ExeOwner);
    }
    // The program says when it is started.
    const QString started = bin.filePath(QStringLiteral("started"));
    {
        QFile program(bin.filePath(QStringLiteral("program")));
        ASSERT_TRUE(program.open(QIODevice::WriteOnly));
        program.write(QStringLiteral("#!/bin/sh\n: >'%1'\nexec '%2' \"$@\"\n")
                          .arg(started, qEnvironmentVariable("ZELTO_PROGRAM"))
                          .toUtf8());
        program.setPermissions(program.permissions() | QFileDevice::ExeOwner);
    }
    run.environment.insert(QStringLiteral("ZELTO_PROGRAM"), bin.filePath(QStringLiteral("program")));
    run.environment.insert(QStringLiteral("PATH"), bin.path() + u':' + run.environment.value(QStringLiteral("PATH")));
    run.start();
    if (::testing::Test::HasFatalFailure())
        return;
    ASSERT_TRUE(zelto::test::waitUntil([&] { return QFile::exists(asked); }, zelto::test::timeout::Process))
        << run.output();
    run.seen.unite(descendants(run.pid));

    ASSERT_TRUE(sendSignal(run.script, SIGTERM));
    QFile(go).open(QIODevice::WriteOnly);
    run.expectEndedCleanly();
    EXPECT_EQ(run.script.exitCode(), 0) << run.output();
    EXPECT_FALSE(QFile::exists(started)) << "the program was started\n" << run.output();
}

// Signals that keep coming while the program loads (a user pressing Ctrl+C
// again and again, or a service manager insisting) are kept by the script,
// whatever it is doing at each one, and passed on once the program takes
// them: the script ends with the program's own status, never cut short by
// a trap of its own that failed. The stand-in program ignores signals until
// it is told to go on, then ends with status 0 at the first one, leaving
// a mark that it took it. The script may pass the kept signal on the moment
// the program takes signals, before the program says it is ready: the mark
// of the signal taken counts as ready too.
TEST(RunScript, SignalsThatKeepComingWhileTheProgramLoadsAreKeptForIt)
{
    RunScript run;
    QTemporaryDir bin;
    const QString asked = bin.filePath(QStringLiteral("asked"));
    const QString go = bin.filePath(QStringLiteral("go"));
    const QString ready = bin.filePath(QStringLiteral("ready"));
    const QString took = bin.filePath(QStringLiteral("took"));
    {
        QFile program(bin.filePath(QStringLiteral("program")));
        ASSERT_TRUE(program.open(QIODevice::WriteOnly));
        program.write(QStringLiteral("#!/bin/sh\ntrap '' TERM INT HUP\n: >'%1'\n"
                                     "while [ ! -e '%2' ]; do sleep 0.01; done\n"
                                     "trap \": >'%4'; exit 0\" TERM INT HUP\n: >'%3'\n"
                                     "while :; do sleep 0.01; done\n")
                          .arg(asked, go, ready, took)
                          .toUtf8());
        program.setPermissions(program.permissions() | QFileDevice::ExeOwner);
    }
    run.environment.insert(QStringLiteral("ZELTO_PROGRAM"), bin.filePath(QStringLiteral("program")));
    run.start();
    if (::testing::Test::HasFatalFailure())
        return;
    ASSERT_TRUE(zelto::test::waitUntil([&] { return QFile::exists(asked); }, zelto::test::timeout::Process))
        << run.output();
    run.seen.unite(descendants(run.pid));

    // The script, polling its program, meets the signals at every point
    // of its loop.
    constexpr int Signals = 2000;
    for (int sent = 0; sent < Signals; ++sent) {
        ASSERT_TRUE(sendSignal(run.script, SIGTERM)) << "after " << sent << " signals\n" << run.output();
        ::usleep(250);
    }
    QFile(go).open(QIODevice::WriteOnly);
    ASSERT_TRUE(zelto::test::waitUntil([&] { return QFile::exists(ready) || QFile::exists(took); },
                                       zelto::test::timeout::Process))
        << run.output();
    // One more, in case the script stopped waiting for the program to take
    // them before the program did (they were then lost on it).
    (void)sendSignal(run.script, SIGTERM);
    run.expectEndedCleanly();
    EXPECT_TRUE(QFile::exists(took)) << run.output();
    EXPECT_EQ(run.script.exitCode(), 0) << run.output();
    EXPECT_EQ(run.output().find("trap"), std::string::npos) << run.output();
}

// On the script's own X server nobody can answer a message box: a start-up
// that fails prints its cause on standard error and the program ends by
// itself, status 1, which the script exits with.
TEST(RunScript, AFailedStartEndsWithItsCauseAndStatusOne)
{
    struct Case {
        const char *name;
        bool database; // a database made from the schema; otherwise a file that is not one
        bool locked;   // held by another program while the program starts
        const char *cause;
    };
    const Case cases[] = {
        {"not a database", false, false, "VEK Zelto: Arquivo de banco de dados inválido"},
        {"database held by another program", true, true, "VEK Zelto: O banco de dados está ocupado"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RunScript run;
        const QString file = run.folder.filePath(QStringLiteral("Dados/VEK_equi.db"));
        ASSERT_TRUE(QDir(run.folder.path()).mkpath(QStringLiteral("Dados")));
        if (c.database) {
            zelto::test::WorkFolder::createEmptyDatabase(file);
        } else {
            QFile notADatabase(file);
            ASSERT_TRUE(notADatabase.open(QIODevice::WriteOnly));
            notADatabase.write(QByteArray(4096, 'x'));
        }
        std::optional<Database> locker;
        if (c.locked) {
            locker.emplace();
            locker->open(file);
            ASSERT_TRUE(QSqlQuery(locker->connection()).exec(QStringLiteral("BEGIN EXCLUSIVE")));
        }
        run.start();
        if (::testing::Test::HasFatalFailure())
            return;
        // Nothing is sent: the script ends by itself, its X server and
        // program with it.
        (void)zelto::test::waitUntil(
            [&] {
                run.seen.unite(descendants(run.pid));
                return run.script.state() == QProcess::NotRunning;
            },
            zelto::test::timeout::Process);
        run.expectEndedCleanly();
        EXPECT_EQ(run.script.exitCode(), 1) << run.output();
        EXPECT_NE(run.output().find(c.cause), std::string::npos) << run.output();
        if (locker)
            QSqlQuery(locker->connection()).exec(QStringLiteral("ROLLBACK"));
    }
}

// Started directly with no display at all, or with one named that cannot be
// reached, the program says so in Portuguese, naming what it tried, and
// names the script that starts one, status 1 (not Qt's abort).
TEST(RunScript, WithoutAReachableDisplayTheProgramSaysThatScriptsRunStartsOne)
{
    // A display number no X server on this machine answers.
    int free = 87;
    while (QFile::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(free)))
        ++free;
    const QString display = QStringLiteral(":%1").arg(free);
    struct Case {
        const char *name;
        QString variable; // set, the other display variables unset
        QString value;
        QString told; // after "Não há tela disponível"
    };
    const Case cases[] = {
        {"no display named", QString(), QString(), QStringLiteral(" (DISPLAY, WAYLAND_DISPLAY e QT_QPA_PLATFORM")},
        {"no X server at DISPLAY", QStringLiteral("DISPLAY"), display,
         QStringLiteral(" (não foi possível conectar à tela: DISPLAY=") + display},
        {"xcb chosen without DISPLAY", QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"),
         QStringLiteral(" (não foi possível conectar à tela: QT_QPA_PLATFORM=xcb")},
        {"only a Wayland display, with no compositor", QStringLiteral("WAYLAND_DISPLAY"), QStringLiteral("zelto-none"),
         QStringLiteral(" (não foi possível conectar à tela: WAYLAND_DISPLAY=zelto-none")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir folder;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
            environment.remove(QString::fromLatin1(name));
        if (!c.variable.isEmpty())
            environment.insert(c.variable, c.value);
        QProcess program;
        program.setProcessEnvironment(environment);
        program.setWorkingDirectory(folder.path());
        program.start(qEnvironmentVariable("ZELTO_PROGRAM"), QStringList{});
        ASSERT_TRUE(program.waitForFinished(Wait));
        const QString error = QString::fromUtf8(program.readAllStandardError());
        EXPECT_EQ(program.exitStatus(), QProcess::NormalExit) << error.toStdString();
        EXPECT_EQ(program.exitCode(), 1) << error.toStdString();
        // (Qt's own lines about the display may come first.)
        EXPECT_TRUE(error.contains(QStringLiteral("VEK Zelto: Não há tela disponível") + c.told))
            << error.toStdString();
        EXPECT_TRUE(error.contains(QStringLiteral("scripts/run"))) << error.toStdString();
        EXPECT_TRUE(QDir(folder.path()).isEmpty()) << "the program began its start-up";
    }
}

} // namespace

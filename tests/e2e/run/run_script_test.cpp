// scripts/run as a user starts it on a machine without a display: the
// program on a virtual X server of the script's own, ended by a signal to
// the script's process.
#include "storage/configtable.h"
#include "storage/database.h"
#include "storage/password.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include <csignal>

using namespace zelto;

namespace {

constexpr int Wait = 60000;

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

// True when `pid` has a handler for `signal` (the program installs its
// handlers once it is up).
bool catches(qint64 pid, int signal)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return false;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("SigCgt:"))
            return (line.mid(7).trimmed().toULongLong(nullptr, 16) >> (signal - 1)) & 1;
    }
    return false;
}

struct ExitSignal {
    const char *name;
    int signal;
};

class RunScriptWithoutDisplay : public ::testing::TestWithParam<ExitSignal>
{
protected:
    ~RunScriptWithoutDisplay() override
    {
        // Whatever a failed case left behind.
        for (qint64 pid : std::as_const(seen)) {
            if (running(pid))
                ::kill(pid_t(pid), SIGKILL);
        }
        if (script.state() != QProcess::NotRunning) {
            script.kill();
            script.waitForFinished(Wait);
        }
    }

    std::string output() { return script.readAll().toStdString(); }

    QTemporaryDir folder;
    QTemporaryDir temporary;
    QProcess script;
    QSet<qint64> seen;
};

// The signal reaches the program, which ends as "Sair" does (its log password
// is created, status 0); then the X server goes, and the script exits with the
// program's status, leaving nothing running and no temporary files.
TEST_P(RunScriptWithoutDisplay, SignalEndsTheProgramThenItsXServer)
{
    const QString program = qEnvironmentVariable("ZELTO_PROGRAM");
    ASSERT_FALSE(program.isEmpty()) << "ZELTO_PROGRAM is not set";
    ASSERT_TRUE(folder.isValid() && temporary.isValid());

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "XAUTHORITY"})
        environment.remove(QString::fromLatin1(name));
    environment.insert(QStringLiteral("ZELTO_NO_BUILD"), QStringLiteral("1"));
    environment.insert(QStringLiteral("ZELTO_PROGRAM"), program);
    environment.insert(QStringLiteral("TMPDIR"), temporary.path());
    script.setProcessEnvironment(environment);
    script.setProcessChannelMode(QProcess::MergedChannels);
    script.start(QStringLiteral(ZELTO_RUN_SCRIPT), {folder.path()});
    ASSERT_TRUE(script.waitForStarted(Wait));
    const qint64 pid = script.processId();

    // Up: the program runs below the script with its signal handlers, and so
    // does the X server.
    qint64 zelto = 0;
    const bool up = QTest::qWaitFor(
        [&] {
            const QSet<qint64> now = descendants(pid);
            seen.unite(now);
            bool xvfb = false;
            for (qint64 p : now) {
                xvfb = xvfb || command(p) == "Xvfb";
                if (command(p) == "VEK_Zelto" && catches(p, SIGTERM))
                    zelto = p;
            }
            return xvfb && zelto != 0;
        },
        Wait);
    ASSERT_TRUE(up) << output();
    ASSERT_EQ(::kill(pid_t(pid), GetParam().signal), 0);

    ASSERT_TRUE(script.waitForFinished(Wait)) << output();
    EXPECT_EQ(script.exitStatus(), QProcess::NormalExit) << output();
    EXPECT_EQ(script.exitCode(), 0) << output();
    for (qint64 p : std::as_const(seen))
        EXPECT_FALSE(running(p)) << "still running: " << p << " " << command(p).toStdString();
    const QStringList left = QDir(temporary.path()).entryList({QStringLiteral("zelto-xvfb*")}, QDir::AllEntries);
    EXPECT_TRUE(left.isEmpty()) << "the X server's files are left: " << left.join(u' ').toStdString();

    // The script made the working folder; the program's exit made the password.
    Database db;
    db.open(folder.filePath(QStringLiteral("Dados/VEK_equi.db")));
    ConfigTable config(db);
    EXPECT_FALSE(LogClearPassword(config).load().isEmpty()) << "the program's exit did not run\n" << output();
}

INSTANTIATE_TEST_SUITE_P(Signals, RunScriptWithoutDisplay,
                         ::testing::Values(ExitSignal{"SIGTERM", SIGTERM}, ExitSignal{"SIGINT", SIGINT},
                                           ExitSignal{"SIGHUP", SIGHUP}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace

#include "procfs.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QStringList>

#include <sys/syscall.h>
#include <unistd.h>

namespace zelto::test {

namespace {

// The fields of a /proc stat file after "pid (comm) ": the name may hold
// blanks, so they are read after the last ')'. Empty when it cannot be read.
QList<QByteArray> statFields(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    const QByteArray stat = f.readAll();
    return stat.mid(stat.lastIndexOf(')') + 2).split(' ');
}

// Parent of a process, or 0.
qint64 parentOf(qint64 pid)
{
    return statFields(QStringLiteral("/proc/%1/stat").arg(pid)).value(1).toLongLong();
}

} // namespace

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

namespace {

// A "Name:   N kB" line of /proc/PID/status, in kB; -1 when it cannot be read.
long statusKb(qint64 pid, const QByteArray &name)
{
    QFile f(QStringLiteral("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : f.readAll().split('\n'))
        if (line.startsWith(name))
            return line.mid(name.size()).trimmed().split(' ').value(0).toLong();
    return -1;
}

} // namespace

long residentKb(qint64 pid)
{
    return statusKb(pid, "VmRSS:");
}

long peakResidentKb(qint64 pid)
{
    return statusKb(pid, "VmHWM:");
}

QList<qint64> threadsOf(qint64 pid)
{
    QList<qint64> threads;
    const QStringList entries = QDir(QStringLiteral("/proc/%1/task").arg(pid)).entryList(QDir::Dirs);
    for (const QString &entry : entries) {
        bool ok = false;
        const qint64 tid = entry.toLongLong(&ok);
        if (ok)
            threads.append(tid);
    }
    return threads;
}

QString threadName(qint64 pid, qint64 tid)
{
    QFile f(QStringLiteral("/proc/%1/task/%2/comm").arg(pid).arg(tid));
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(f.readAll().trimmed());
}

double threadCpuMs(qint64 pid, qint64 tid)
{
    // State is the first field, utime the 12th, stime the 13th.
    const QList<QByteArray> fields = statFields(QStringLiteral("/proc/%1/task/%2/stat").arg(pid).arg(tid));
    if (fields.isEmpty())
        return -1;
    const double ticks = fields.value(11).toDouble() + fields.value(12).toDouble();
    return ticks * 1000.0 / double(sysconf(_SC_CLK_TCK));
}

std::optional<bool> asleepInPoll(qint64 pid)
{
    // The number of the system call the thread is in, then its arguments;
    // "running" when it is in none.
    QFile f(QStringLiteral("/proc/%1/syscall").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray line = f.readAll();
    if (line.isEmpty())
        return std::nullopt;
    bool ok = false;
    const long number = line.split(' ').value(0).toLong(&ok);
    if (!ok)
        return false;
#ifdef SYS_poll
    if (number == SYS_poll)
        return true;
#endif
    return number == SYS_ppoll;
}

} // namespace zelto::test

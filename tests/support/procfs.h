#pragma once

// What the tools read of the machine's processes in /proc (Linux).

#include <QList>
#include <QString>

#include <optional>

namespace zelto::test {

// The process named `name` among `root` and its descendants, or 0.
qint64 findProcess(qint64 root, const QString &name);

// Resident memory of a process in kB, or -1 when the process is gone.
long residentKb(qint64 pid);

// Highest resident memory of a process since it began (VmHWM) in kB, or -1
// when the process is gone.
long peakResidentKb(qint64 pid);

// The threads of a process (the main one's id is the process's), empty
// when it is gone.
QList<qint64> threadsOf(qint64 pid);

// A thread's name (/proc/PID/task/TID/comm: the process's own name unless
// the thread was named), empty when it is gone.
QString threadName(qint64 pid, qint64 tid);

// CPU time (user + system) a thread of a process has spent, in ms; -1 when
// it is gone.
double threadCpuMs(qint64 pid, qint64 tid);

// Whether the main thread of a process sleeps in poll() (as a program
// waiting for an answer does); nullopt when that cannot be read (the
// process is gone, or /proc/<pid>/syscall is not readable here).
std::optional<bool> asleepInPoll(qint64 pid);

} // namespace zelto::test

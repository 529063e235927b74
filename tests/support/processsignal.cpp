/*
 * Sends signals with kill() and turns each refusal or failed call into a gtest failure that
 * carries the reason. A QProcess must first be Running. Its processId() then takes the same path
 * as a bare pid, where 0 and below are refused before kill() is reached.
 */
#include "processsignal.h"

#include <QProcess>

#include <cerrno>
#include <csignal>
#include <cstring>

namespace zelto::test {

namespace {

// Signals process `pid`, or the group it leads.
::testing::AssertionResult send(qint64 pid, bool group, int signal)
{
    if (pid <= 0)
        return ::testing::AssertionFailure() << "no process to send signal " << signal << " to (pid " << pid
                                             << "): refused, kill() would signal a whole process group";
    // kill() takes a negative number as a process group: pid 1234 with group set gives -1234,
    // which names group 1234 and not the process alone.
    const pid_t target = group ? -pid_t(pid) : pid_t(pid);
    if (::kill(target, signal) != 0)
        return ::testing::AssertionFailure() << "kill(" << target << ", " << signal << "): " << std::strerror(errno);
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult sendToRunning(const QProcess &process, bool group, int signal)
{
    if (process.state() != QProcess::Running)
        return ::testing::AssertionFailure()
               << "the program is not running (it ended, or never started): signal " << signal << " refused";
    return send(process.processId(), group, signal);
}

} // namespace

::testing::AssertionResult sendSignal(const QProcess &process, int signal)
{
    return sendToRunning(process, false, signal);
}

::testing::AssertionResult sendSignalToGroup(const QProcess &process, int signal)
{
    return sendToRunning(process, true, signal);
}

::testing::AssertionResult sendSignal(qint64 pid, int signal)
{
    return send(pid, false, signal);
}

} // namespace zelto::test

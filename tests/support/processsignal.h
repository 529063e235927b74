#pragma once

#include <QtGlobal>
#include <gtest/gtest.h>

class QProcess;

namespace zelto::test {

// Sends `signal` to the program a test started, only while it runs. Once a
// QProcess's program has ended, its processId() is 0, and kill(0, …) would
// signal the whole process group, the test runner included: that, and any
// other process that is not running, is refused as a failure of the test.
::testing::AssertionResult sendSignal(const QProcess &process, int signal);
// The same to the process group that the started program leads (one started
// with setpgid(0, 0)), as a terminal signals its foreground job.
::testing::AssertionResult sendSignalToGroup(const QProcess &process, int signal);
// The same to a process found otherwise (in /proc): 0 and negative numbers,
// which name process groups or every process, are refused.
::testing::AssertionResult sendSignal(qint64 pid, int signal);

} // namespace zelto::test

#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <memory>

class QSocketNotifier;

namespace zelto::test {

// A child process started with a plain fork and exec, its standard input,
// output and error on pipes. QProcess (Qt 6.4) starts children vfork-style,
// which ThreadSanitizer cannot follow: after it, every hand-off between the
// test's threads is reported as a race. What the child writes is read as it
// comes while the event loop runs (a child never blocks on a full pipe), and
// also whenever it is asked for.
class ChildProcess
{
public:
    ChildProcess();
    ~ChildProcess(); // a child still running is killed and reaped
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    // Starts `program` (searched on PATH when it has no slash) in the
    // environment of this process; false with the reason in error() when it
    // could not be executed.
    bool start(const QString &program, const QStringList &arguments);
    QString error() const { return m_error; }

    // Whether the child was started and has not ended yet.
    bool running();
    // Writes to the child's standard input; false when it is closed.
    bool write(const QByteArray &bytes);
    // What the child wrote to its standard output (error) since the last call.
    QByteArray takeOutput();
    QByteArray takeError();

    // Waits (without an event loop) until the child has ended.
    bool waitForFinished(int timeoutMs);
    void kill();

private:
    struct Pipe;
    bool reap(bool block);
    void closeAll();

    long m_pid = -1;
    int m_input = -1;
    std::unique_ptr<Pipe> m_output;
    std::unique_ptr<Pipe> m_errors;
    QString m_error;
};

} // namespace zelto::test

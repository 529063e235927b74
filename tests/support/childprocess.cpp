/*
 * Forks a program with its three standard streams on pipes and learns through a fourth,
 * close-on-exec pipe whether exec worked. Output collects in two Pipe buffers, filled by socket
 * notifiers while an event loop runs and by direct drains in the take and wait calls. The child's
 * end is noticed only when reap() collects its status, which running(), waitForFinished() and
 * kill() all go through.
 */
#include "childprocess.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QSocketNotifier>
#include <QThread>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zelto::test {

namespace {

bool openPipe(int ends[2])
{
    // Close-on-exec keeps the original pipe ends out of the executed program; the copies dup2 puts
    // on descriptors 0 to 2 do not inherit the flag.
    return ::pipe2(ends, O_CLOEXEC) == 0;
}

void closeFd(int &fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

// In the child, between fork and exec: only async-signal-safe calls. A failed
// exec writes its errno to `report`, which exec closes otherwise.
[[noreturn]] void execChild(char *const argv[], int in, int out, int err, int report)
{
    if (::dup2(in, STDIN_FILENO) < 0 || ::dup2(out, STDOUT_FILENO) < 0 || ::dup2(err, STDERR_FILENO) < 0) {
        const int e = errno;
        (void)!::write(report, &e, sizeof e);
        ::_exit(127);
    }
    ::signal(SIGPIPE, SIG_DFL);
    ::execvp(argv[0], argv);
    const int e = errno;
    (void)!::write(report, &e, sizeof e);
    ::_exit(127);
}

} // namespace

// The parent's end of one of the child's output pipes, drained into a buffer
// whenever it can be read.
struct ChildProcess::Pipe {
    explicit Pipe(int readEnd) : fd(readEnd), notifier(readEnd, QSocketNotifier::Read)
    {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        // The lambda holds this, so a Pipe must stay at one address; ChildProcess keeps it behind
        // a unique_ptr.
        QObject::connect(&notifier, &QSocketNotifier::activated, &notifier, [this] { drain(); });
    }
    ~Pipe() { ::close(fd); }
    void drain()
    {
        char chunk[4096];
        // Reads until nothing is left: 10000 waiting bytes may come as 4096, 4096 and 1808, then
        // the non-blocking read fails and the loop returns.
        for (;;) {
            const ssize_t n = ::read(fd, chunk, sizeof chunk);
            if (n > 0) {
                buffer.append(chunk, n);
                continue;
            }
            // A pipe at end of file stays readable, so an enabled notifier would fire again and
            // again.
            if (n == 0)
                notifier.setEnabled(false); // the child closed it
            return;
        }
    }
    QByteArray take()
    {
        drain();
        return std::exchange(buffer, {});
    }

    int fd;
    QSocketNotifier notifier;
    QByteArray buffer;
};

ChildProcess::ChildProcess()
{
    // A write to a child that has ended must fail, not end the test.
    ::signal(SIGPIPE, SIG_IGN);
}

ChildProcess::~ChildProcess()
{
    kill();
    waitForFinished(5000);
    closeAll();
}

bool ChildProcess::start(const QString &program, const QStringList &arguments)
{
    // Owns the bytes argv points into, so it is filled before any pointer is taken and must live
    // until the fork.
    std::vector<QByteArray> storage{QFile::encodeName(program)};
    for (const QString &a : arguments)
        storage.push_back(a.toLocal8Bit());
    std::vector<char *> argv;
    for (QByteArray &s : storage)
        argv.push_back(s.data());
    argv.push_back(nullptr);

    int in[2], out[2], err[2], report[2];
    if (!openPipe(in) || !openPipe(out) || !openPipe(err) || !openPipe(report)) {
        m_error = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    const pid_t pid = ::fork();
    if (pid == 0)
        execChild(argv.data(), in[0], out[1], err[1], report[1]);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    ::close(report[1]);
    m_input = in[1];
    m_output = std::make_unique<Pipe>(out[0]);
    m_errors = std::make_unique<Pipe>(err[0]);
    if (pid < 0) {
        m_error = QString::fromLocal8Bit(std::strerror(errno));
        ::close(report[0]);
        closeAll();
        return false;
    }
    m_pid = pid;
    // This read blocks until exec closes the child's end (0 bytes, success) or an errno arrives
    // (failure, and the child is reaped).
    int childErrno = 0;
    ssize_t n;
    do
        n = ::read(report[0], &childErrno, sizeof childErrno);
    while (n < 0 && errno == EINTR);
    ::close(report[0]);
    if (n > 0) {
        m_error = QString::fromLocal8Bit(std::strerror(childErrno));
        waitForFinished(5000);
        return false;
    }
    return true;
}

// Collects the child's status once it has ended; true when it has.
bool ChildProcess::reap(bool block)
{
    if (m_pid < 0)
        return true;
    int status = 0;
    pid_t r;
    do
        r = ::waitpid(pid_t(m_pid), &status, block ? 0 : WNOHANG);
    while (r < 0 && errno == EINTR);
    // With WNOHANG, 0 means the child still runs; any other result, an error included, counts as
    // ended.
    if (r == 0)
        return false;
    // Forgetting the pid keeps a later kill() from signalling an unrelated process that was given
    // the same number.
    m_pid = -1;
    return true;
}

bool ChildProcess::running()
{
    return !reap(false);
}

bool ChildProcess::write(const QByteArray &bytes)
{
    qsizetype done = 0;
    // A pipe may accept only part of the bytes, so the rest is offered again from done.
    while (m_input >= 0 && done < bytes.size()) {
        const ssize_t n = ::write(m_input, bytes.constData() + done, size_t(bytes.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        done += n;
    }
    return m_input >= 0;
}

QByteArray ChildProcess::takeOutput()
{
    return m_output ? m_output->take() : QByteArray();
}

QByteArray ChildProcess::takeError()
{
    return m_errors ? m_errors->take() : QByteArray();
}

bool ChildProcess::waitForFinished(int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    while (running()) {
        // Checked after running(), so a timeout of 0 still tests the child once.
        if (deadline.hasExpired())
            return false;
        // Drained meanwhile, so that a child writing its last lines ends.
        if (m_output)
            m_output->drain();
        if (m_errors)
            m_errors->drain();
        QThread::msleep(5);
    }
    return true;
}

void ChildProcess::kill()
{
    // Only sends the signal; the status is collected by a later running() or waitForFinished().
    if (running())
        ::kill(pid_t(m_pid), SIGKILL);
}

void ChildProcess::closeAll()
{
    closeFd(m_input);
    m_output.reset();
    m_errors.reset();
}

} // namespace zelto::test

#include "platform/exitsignals.h"

#include "core/logging.h"
#include "core/systemerror.h"

#include <QSocketNotifier>
#include <QtGlobal>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

namespace zelto {

const int ExitSignals::handled[3] = {SIGTERM, SIGINT, SIGHUP};

namespace {

// Shared with the handler: only lock-free atomics and plain descriptors.
int g_pipe[2] = {-1, -1};
// Below 0 while signals are handed over through the pipe; otherwise the
// status a signal ends the process with at once (0 from installEarly()
// until an object exists, the exit's status after endWith()).
std::atomic<int> g_endWith{-1};
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void onExitSignal(int signal)
{
    const int status = g_endWith.load();
    if (status >= 0)
        ::_exit(status);
    const int saved = errno;
    const unsigned char number = static_cast<unsigned char>(signal);
    // The pipe does not block: should it ever be full (tens of thousands of
    // signals nobody read), a further one is dropped, as the program knows
    // of the earlier ones anyway.
    [[maybe_unused]] const ssize_t written = ::write(g_pipe[1], &number, 1);
    errno = saved;
}

} // namespace

void ExitSignals::takeOver()
{
    if (g_pipe[0] >= 0)
        return;
    if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        const int error = errno;
        qCWarning(logExit,
                  "Sinais de término: não foi possível criar o canal (%s); eles encerram o programa de imediato.",
                  qUtf8Printable(systemErrorText(error)));
        g_pipe[0] = g_pipe[1] = -1;
        return;
    }
    struct sigaction action = {};
    action.sa_handler = onExitSignal;
    sigemptyset(&action.sa_mask);
    // While one of them is handled the others wait: one byte at a time.
    for (const int signal : handled)
        sigaddset(&action.sa_mask, signal);
    action.sa_flags = SA_RESTART;
    for (const int signal : handled)
        ::sigaction(signal, &action, nullptr);
    // A launcher may start the program with them blocked: one that waits is
    // delivered to the handler now.
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : handled)
        sigaddset(&set, signal);
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void ExitSignals::installEarly()
{
    if (g_pipe[0] >= 0)
        return;
    g_endWith = 0;
    takeOver();
}

void ExitSignals::endWith(int status)
{
    g_endWith = std::max(status, 0);
}

ExitSignals::ExitSignals(QObject *parent) : QObject(parent)
{
    takeOver();
    // From now on a signal waits in the pipe until the event loop runs.
    g_endWith = -1;
    if (g_pipe[0] < 0)
        return;
    m_notifier = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &ExitSignals::onReadable);
}

ExitSignals::~ExitSignals()
{
    if (g_pipe[0] < 0)
        return;
    // After the program's exit the handler stays: a signal while the rest
    // is freed ends the process with the exit's status, without the pipe.
    if (g_endWith < 0) {
        struct sigaction action = {};
        action.sa_handler = SIG_DFL;
        sigemptyset(&action.sa_mask);
        for (const int signal : handled)
            ::sigaction(signal, &action, nullptr);
    }
    delete m_notifier;
    ::close(g_pipe[0]);
    ::close(g_pipe[1]);
    g_pipe[0] = g_pipe[1] = -1;
}

void ExitSignals::onReadable()
{
    unsigned char number = 0;
    while (::read(g_pipe[0], &number, 1) == 1)
        emit received(int(number));
}

} // namespace zelto

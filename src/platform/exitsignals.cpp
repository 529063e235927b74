#include "platform/exitsignals.h"

#include <QSocketNotifier>
#include <QtGlobal>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <csignal>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

namespace zelto {

const int ExitSignals::handled[3] = {SIGTERM, SIGINT, SIGHUP};

namespace {

// Shared with the handler: only lock-free atomics and plain descriptors.
int g_pipe[2] = {-1, -1};
std::atomic<int> g_received{0};
// Set from installEarly() until an object exists.
std::atomic<int> g_early{0};
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void onExitSignal(int signal)
{
    // Nothing of the program exists yet: it ends here.
    if (g_early.load() != 0)
        ::_exit(0);
    // Two threads may take a signal each at the same moment: one of them is
    // the first, the other one ends the process.
    if (g_received.exchange(1) != 0)
        ::_exit(128 + signal);
    const int saved = errno;
    const unsigned char number = static_cast<unsigned char>(signal);
    // The pipe does not block: one byte always fits into an empty pipe, and
    // any further signal ends the process above.
    [[maybe_unused]] const ssize_t written = ::write(g_pipe[1], &number, 1);
    errno = saved;
}

} // namespace

void ExitSignals::takeOver()
{
    if (g_pipe[0] >= 0)
        return;
    if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        qWarning("Sinais de término: não foi possível criar o canal (%s); eles encerram o programa de imediato.",
                 std::strerror(errno));
        g_pipe[0] = g_pipe[1] = -1;
        return;
    }
    g_received = 0;

    struct sigaction action = {};
    action.sa_handler = onExitSignal;
    sigemptyset(&action.sa_mask);
    // While one of them is handled the others wait, so that the second one
    // always finds the first one recorded.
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
    g_early = 1;
    takeOver();
}

ExitSignals::ExitSignals(QObject *parent) : QObject(parent)
{
    takeOver();
    // From now on a signal waits in the pipe until the event loop runs.
    g_early = 0;
    if (g_pipe[0] < 0)
        return;
    m_notifier = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &ExitSignals::onReadable);
}

ExitSignals::~ExitSignals()
{
    if (g_pipe[0] < 0)
        return;
    struct sigaction action = {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    for (const int signal : handled)
        ::sigaction(signal, &action, nullptr);
    delete m_notifier;
    ::close(g_pipe[0]);
    ::close(g_pipe[1]);
    g_pipe[0] = g_pipe[1] = -1;
    g_received = 0;
    g_early = 0;
}

void ExitSignals::onReadable()
{
    unsigned char number = 0;
    while (::read(g_pipe[0], &number, 1) == 1)
        emit received(int(number));
}

} // namespace zelto

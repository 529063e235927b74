#pragma once

#include <QObject>

class QSocketNotifier;

namespace zelto {

// SIGTERM (log-out, shutdown, service managers), SIGINT (Ctrl+C) and SIGHUP
// (a closed terminal) turned into a call on the user-interface thread: the
// handler only writes the signal's number into a pipe, whose reading end a
// socket notifier watches, so `received` is emitted from the event loop in
// use (a modal window's own loop too). A second signal, while the program is
// still busy with the first, ends the process at once with 128 + the
// signal's number.
//
// The handler can be installed before anything else of the program exists
// (install(), first thing in main, before the connection to the display):
// a signal that comes then waits in the pipe, and is emitted once an object
// exists and its thread's event loop runs.
//
// One object at a time; it takes the three signals over while it lives (from
// install() on, when that came first) and gives them back to their default
// action when destroyed.
class ExitSignals : public QObject
{
    Q_OBJECT

public:
    explicit ExitSignals(QObject *parent = nullptr);
    ~ExitSignals() override;
    ExitSignals(const ExitSignals &) = delete;
    ExitSignals &operator=(const ExitSignals &) = delete;

    // Takes the signals over now, without any Qt object (none is needed, no
    // event loop either); unblocks them too, should the parent process have
    // blocked them. Does nothing when they are taken over already.
    static void install();
    // True once one of the signals has come since they were taken over.
    static bool arrived();

    // The signals handled.
    static const int handled[3];

signals:
    void received(int signal);

private:
    void onReadable();

    QSocketNotifier *m_notifier = nullptr;
};

} // namespace zelto

#pragma once

#include <QObject>

class QSocketNotifier;

namespace zelto {

// SIGTERM (log-out, shutdown, service managers), SIGINT (Ctrl+C) and SIGHUP
// (a closed terminal) turned into a call on the user-interface thread: the
// handler only writes the signal's number into a pipe, whose reading end a
// socket notifier watches, so `received` is emitted from the event loop in
// use (a modal window's own loop too). Every signal is handed over, a second
// or third one during the exit too: the program decides what it does (the
// exit cuts its wait short), so that it always ends through its own exit and
// counts what that gives up.
//
// The handler is installed before anything else of the program exists
// (installEarly(), first thing in main, before the connection to the
// display, which may take a while): until an object exists, a signal ends
// the process at once with status 0, as nothing of the program exists yet
// that could be stored or let go. Once the program's exit has ended
// (endWith()), a signal ends the process at once with the exit's status.
//
// One object at a time; it takes the three signals over while it lives (from
// installEarly() on, when that came first) and gives them back to their
// default action when destroyed, unless endWith() was called: then they end
// the process with that status until it is gone.
class ExitSignals : public QObject
{
    Q_OBJECT

public:
    explicit ExitSignals(QObject *parent = nullptr);
    ~ExitSignals() override;
    ExitSignals(const ExitSignals &) = delete;
    ExitSignals &operator=(const ExitSignals &) = delete;

    // Takes the signals over now, without any Qt object, each of them ending
    // the process at once with status 0 until an object exists; unblocks
    // them too, should the parent process have blocked them. Does nothing
    // when they are taken over already.
    static void installEarly();
    // The program's exit has ended with `status`: from now on a signal ends
    // the process at once with that status (what is left is freeing memory).
    static void endWith(int status);

    // The signals handled.
    static const int handled[3];

signals:
    void received(int signal);

private:
    static void takeOver();
    void onReadable();

    QSocketNotifier *m_notifier = nullptr;
};

} // namespace zelto

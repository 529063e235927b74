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
// The handler is installed before anything else of the program exists
// (installEarly(), first thing in main, before the connection to the
// display, which may take a while): until an object exists, a signal ends
// the process at once with status 0, as nothing of the program exists yet
// that could be stored or let go.
//
// One object at a time; it takes the three signals over while it lives (from
// installEarly() on, when that came first) and gives them back to their
// default action when destroyed.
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

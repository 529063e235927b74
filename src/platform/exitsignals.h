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
// One object at a time; it takes the three signals over while it lives and
// gives them back to their default action when destroyed.
class ExitSignals : public QObject
{
    Q_OBJECT

public:
    explicit ExitSignals(QObject *parent = nullptr);
    ~ExitSignals() override;
    ExitSignals(const ExitSignals &) = delete;
    ExitSignals &operator=(const ExitSignals &) = delete;

    // The signals handled.
    static const int handled[3];

signals:
    void received(int signal);

private:
    void onReadable();

    QSocketNotifier *m_notifier = nullptr;
};

} // namespace zelto

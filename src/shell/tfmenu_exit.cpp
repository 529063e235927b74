// The main window's exit: the stages it runs through once asked for ("Sair"
// after its question, a signal, a start-up that cannot go on), how a signal
// changes it, what the operator is told of the rows given up, and the
// database closed at its end.
#include "shell/tfmenu.h"

#include "core/answeringwait.h"
#include "platform/dialogs.h"
#include "shell/storebanner.h"
#include "shell/tfmenu_parts.h"
#include "storage/sqlite/database.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QMenuBar>
#include <QTimer>

#include <chrono>

namespace zelto {

namespace {

const QString kConfirmExit = QStringLiteral("Deseja fechar o software VEK Zelto?");
// What was not done where the log password cannot be made at the exit: the
// password itself, with the cause in a few words. A program that is closing
// asks for nothing to be tried again.
QString exitPasswordNotMade(const std::exception &error)
{
    const auto *storage = dynamic_cast<const StorageError *>(&error);
    if (storage)
        logDatabaseFailure(*storage);
    const QString cause = storage ? databaseFailureCause(*storage) : QString::fromUtf8(error.what());
    return QStringLiteral("Não foi possível criar a senha de limpeza dos registros (%1); ela será criada na próxima "
                          "vez que o programa for usado.")
        .arg(cause);
}

} // namespace

Dialogs::NoticeId TFmenu::waitForWriter()
{
    using namespace std::chrono;
    // Rows held while the start's check reads on are never written: the
    // file is not known to be sound; nor is anything more written to a file
    // the check found damaged.
    if (m_waitCut || !m_eventLog || !m_eventLog->writesInBackground() || m_eventLog->writesHeld() || m_databaseRefused)
        return 0;
    m_eventLog->storeEveryRowFirst();
    if (m_eventLog->flush(0ms))
        return 0;
    const milliseconds wait = eventWriterSettings.stopWait;
    const Dialogs::NoticeId notice = dialogs().notice(eventsStoringText());
    QElapsedTimer clock;
    clock.start();
    // The window keeps painting while the writer stores what is queued, and
    // a further signal is heard (it cuts the wait short; the wait outlasts
    // the end of every event loop such a signal brings). The timer wakes the
    // wait to look at the writer again.
    QTimer poll;
    poll.start(20);
    AnsweringWait answering;
    answering.until([&] { return m_waitCut || m_eventLog->flush(0ms) || clock.elapsed() >= wait.count(); });
    // The writer then ends after its attempt in progress, which a commit on
    // a slow disk may make long, and, where that attempt began before the
    // wait and outlasted it, after one more for the rows it left: the
    // window keeps painting, and a further signal still cuts it short.
    answering.until([&] { return m_waitCut || m_eventLog->askBackgroundWriterToEnd(true); });
    m_writerOutlastedWait = m_eventLog->writerEndedAfterAnAttempt();
    return notice;
}

// After the wait: the writer ends, giving up what is still queued. Once a
// further signal cut the exit short, its attempt in progress has
// kCutAttemptWait to end (a slice of lock wait ends well within it); one
// that does not (a commit on a slow disk) is abandoned to the end of the
// process.
EventLog::Unstored TFmenu::stopWriter()
{
    using namespace std::chrono_literals;
    constexpr std::chrono::milliseconds kCutAttemptWait = 500ms;
    if (!m_eventLog)
        return {};
    return m_waitCut ? m_eventLog->cutBackgroundWriterShort(kCutAttemptWait) : m_eventLog->stopBackgroundWriter(0ms);
}

bool TFmenu::writerAbandoned() const
{
    return m_eventLog && m_eventLog->writerAbandoned();
}

int TFmenu::exitStatus() const
{
    return m_startFailed || m_storeIncomplete ? 1 : 0;
}

void TFmenu::terminate()
{
    runExit(ExitCause::StartFailed);
}

void TFmenu::shutdown()
{
    runExit(ExitCause::Sair);
}

void TFmenu::exitOnSignal()
{
    runExit(ExitCause::Signal);
}

// The whole exit, in its order. Each stage is entered once: an exit asked
// for while one is under way (a signal during the wait of "Sair") only
// changes how the rest of it is told, and a further signal only shortens it.
void TFmenu::runExit(ExitCause cause)
{
    if (cause == ExitCause::Signal)
        heedExitSignal();
    if (cause == ExitCause::StartFailed)
        m_startFailed = true;
    // The start's checks, should they still run, end at once.
    stopDatabaseCheck();
    if (m_exitStage != ExitStage::Running)
        return;

    // Sair (or a signal): nothing of the menu runs any more, the window
    // ignores a close request, and the devices are let go.
    m_exitStage = ExitStage::Stopping;
    menuBar()->setEnabled(false);
    teardown();
    freeDashboard();

    // The rows still queued are stored, the window painting meanwhile.
    m_exitStage = ExitStage::WaitingForWriter;
    const Dialogs::NoticeId storing = waitForWriter();
    const EventLog::Unstored left = stopWriter();

    m_exitStage = ExitStage::TellingOutcome;
    tellExitOutcome(storing, left);
    closeDatabaseAtExit();

    m_exitStage = ExitStage::Ended;
    quit();
}

void TFmenu::heedExitSignal()
{
    // A signal while an exit by a signal runs already (Ctrl+C pressed
    // twice, a terminal closed after a SIGTERM): the exit does not wait
    // for the writer any longer (or at all, when it has not come to
    // that yet). The rows still queued are given up and counted as at
    // the end of any wait.
    if (m_exitBySignal)
        m_waitCut = true;
    m_exitBySignal = true;
    // Nobody may be there to answer: from now on no message box or
    // window opens (a viewer's read, a print or a deletion's answer that
    // comes during the wait included); their texts go to the log.
    refuseWindows(true);
    // A message of the exit under way (a device that would not stop, the
    // rows given up), or a window opened in its wait before the signal,
    // may be waiting for an answer that nobody may give now: every loop
    // ends, that window's included, and the exit goes on from there. The
    // wait for the writer takes the events itself: the first signal
    // lets it run its course, a further one has cut it short above.
    if (m_exitStage != ExitStage::Running && m_exitStage != ExitStage::Ended)
        QCoreApplication::exit(exitStatus());
}

void TFmenu::tellExitOutcome(Dialogs::NoticeId storing, const EventLog::Unstored &left)
{
    // The notice and the banner about the store are cleared first, so that
    // nothing on screen says otherwise. The rows given up are counted and
    // logged once, by the log itself; after "Sair" a message tells them.
    dialogs().closeNotice(storing);
    m_banner->clearStoreWords();
    if (left.any()) {
        m_storeIncomplete = true;
        reportFailure(left.text(), true);
    }
}

void TFmenu::closeDatabaseAtExit()
{
    if (!m_database || !m_database->isOpen())
        return;
    // A password loaded at start-up exists: it is not read again. A writer
    // left in its commit may hold the file: the password is made at the next
    // opportunity. So it is where the writer's attempt outlasted the wait
    // (its transaction is the one the exit waits for after its wait: a
    // second commit on a slow disk would double that), or a further signal
    // cut the wait short (the exit ends at once, whatever the disk does).
    // Nor is anything written to a file refused, or one the start's check
    // has not found fit to be written.
    if (m_password.isEmpty() && !writerAbandoned() && !m_writerOutlastedWait && !m_waitCut && !m_databaseRefused
        && checkLetsWrite()) {
        try {
            createPasswordIfMissing(false);
        } catch (const std::exception &error) {
            // The password is made again at the next opportunity; the exit
            // itself goes on.
            reportFailure(exitPasswordNotMade(error));
        }
    }
    m_database->close();
}

void TFmenu::quit()
{
    emit terminateRequested();
    // Every event loop ends, a modal window's own included; the code that
    // opened such a window finds the program terminated when it returns.
    QCoreApplication::exit(exitStatus());
}

bool TFmenu::FormCloseQuery()
{
    if (!dialogs().confirm(this, kConfirmExit))
        return false;
    shutdown();
    return true;
}

void TFmenu::closeEvent(QCloseEvent *event)
{
    switch (m_exitStage) {
    case ExitStage::Running:
        if (FormCloseQuery())
            event->accept();
        else
            event->ignore();
        return;
    case ExitStage::Ended:
        event->accept();
        return;
    default: // the exit is under way
        event->ignore();
        return;
    }
}

} // namespace zelto

// The start's checks of the database file: begun before the window shows,
// the file open before anything reads it, and the check for damage read to
// its end while the devices are polled, their rows held until the file's
// own part is found sound and stored from then on (CheckedStart), under a
// notice the operator cannot put away; a file found damaged then is refused.
#include "shell/tfmenu.h"

#include "core/answeringwait.h"
#include "core/logging.h"
#include "core/queuedcall.h"
#include "platform/dialogs.h"
#include "shell/tfmenu_parts.h"
#include "storage/eventlog/checkedstart.h"
#include "storage/eventlog/eventlog.h"
#include "storage/sqlite/database.h"
#include "storage/sqlite/failure/sqlitecode.h"
#include "storage/sqlite/startcheck.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QLocale>
#include <QMenuBar>
#include <QTimer>

#include <algorithm>
#include <chrono>

namespace zelto {

using menuwindow::failureText;

namespace {

// Shown while the start's checks of a large file (or a slow disk) go on
// after the window shows, with how far they have got.
const QString kCheckingDatabase = QStringLiteral("Verificando o banco de dados; aguarde.");
// How long the window waits for the start's checks before it shows: those of
// the program's own files end well within it.
constexpr std::chrono::milliseconds kCheckBeforeShowing{500};
// How long the start waits for them before it answers the window's events:
// on a machine kept busy, those of the program's own files end within it.
constexpr std::chrono::milliseconds kCheckWithoutEvents{200};
// How often the notice tells how far the checks have got.
constexpr std::chrono::milliseconds kProgressEvery{250};

// How far the checks have got: the file's pages read (a page read again
// counts again: the count may pass the file's), and the parts; or what
// they wait for. Then whether the rows are written meanwhile.
QString checkingText(const StartCheck &check)
{
    const StartCheckStop::Progress progress = check.progress();
    const QLocale words(QLocale::Portuguese, QLocale::Brazil);
    QStringList lines{kCheckingDatabase};
    if (const QString cause = check.waitingFor(); !cause.isEmpty())
        lines << QStringLiteral("A verificação não pôde prosseguir (%1) e recomeça em instantes; nada é gravado no "
                                "banco de dados antes dela.")
                     .arg(cause);
    else if (progress.total > 0)
        lines << (progress.pages > 0 ? QStringLiteral("%1 páginas lidas, num arquivo de %2; ")
                                           .arg(words.toString(progress.pagesRead), words.toString(progress.pages))
                                     : QString())
                     + QStringLiteral("%1 de %2 partes verificadas.").arg(progress.done).arg(progress.total);
    if (check.writable())
        lines << QStringLiteral("Os eventos estão sendo gravados enquanto o restante do arquivo é verificado.");
    return lines.join(QLatin1Char('\n'));
}

} // namespace

void TFmenu::checkDatabaseBeforeShowing()
{
    // A missing file is the start's to tell.
    if (!QFileInfo::exists(Database::defaultPath()))
        return;
    startDatabaseCheck();
    waitForDatabaseCheck(kCheckBeforeShowing);
}

void TFmenu::startDatabaseCheck()
{
    // The opening and the end of the checks wake the window's thread, which
    // waits for them.
    m_startCheck = std::make_unique<CheckedStart>(Database::defaultPath(), windowDatabaseOptions(),
                                                  [] { postTo(QCoreApplication::instance(), [] {}); });
}

bool TFmenu::waitForDatabaseCheck(std::optional<std::chrono::milliseconds> limit)
{
    // Ends the wait at its limit (and wakes it).
    bool expired = false;
    QTimer deadline;
    if (limit) {
        deadline.setSingleShot(true);
        connect(&deadline, &QTimer::timeout, this, [&expired] { expired = true; });
        deadline.start(*limit);
    }
    // The exit asked for meanwhile stops the check, which ends the wait.
    AnsweringWait().until([&] { return m_startCheck->check().ended() || expired; });
    return m_startCheck->check().ended();
}

bool TFmenu::waitForDatabaseOpening()
{
    if (!m_startCheck)
        startDatabaseCheck();
    // Those of the program's own files end within a few milliseconds: the
    // dashboard is then built before the window takes any event, as it is
    // when they ended before it showed.
    if (!m_startCheck->check().waitFor(kCheckWithoutEvents)) {
        // The window answers meanwhile, but nothing of the menu runs before
        // the checks have ended.
        menuBar()->setEnabled(false);
        // The exit asked for meanwhile stops the check, which ends the wait.
        AnsweringWait().until([&] { return m_startCheck->check().opened(); });
    }
    return !terminated();
}

void TFmenu::finishDatabaseCheck()
{
    if (m_startCheck) {
        menuBar()->setEnabled(false);
        if (!waitForDatabaseCheck(kCheckBeforeShowing)) {
            const Dialogs::NoticeId notice = unattended ? 0
                                                        : dialogs().lastingNotice(checkingText(m_startCheck->check()));
            QTimer progress;
            connect(&progress, &QTimer::timeout, this,
                    [this, notice] { dialogs().setNoticeText(notice, checkingText(m_startCheck->check())); });
            progress.start(kProgressEvery);
            // The rows are written from the moment the file's own part is
            // found sound (the check hands the writer on: startEventLog);
            // another program's tables are read on meanwhile. (The exit
            // asked for meanwhile stops the check, which ends the wait.)
            waitForDatabaseCheck(std::nullopt);
            dialogs().closeNotice(notice);
        }
        // (An exit meanwhile has stopped the check and given up the rows held.)
        if (terminated())
            return;
        const CheckedStart::Outcome outcome = m_startCheck->end();
        m_startCheck.reset();
        if (outcome.refused) {
            refuseDatabase(outcome.refused);
            return;
        }
        tellOtherTablesDamaged(outcome.otherTablesDamaged);
        if (outcome.unfinished)
            tellCheckUnfinished(outcome.unfinished);
    }
    if (m_exitStage == ExitStage::Running)
        menuBar()->setEnabled(true);
}

void TFmenu::tellOtherTablesDamaged(const QStringList &faults)
{
    // (Each is logged by the check as it is found.)
    if (faults.isEmpty() || unattended)
        return;
    dialogs().notice((faults.size() == 1
                          ? QStringLiteral("Uma tabela de outro programa está danificada")
                          : QStringLiteral("%1 tabelas de outros programas estão danificadas").arg(faults.size()))
                     + QStringLiteral(" no arquivo do banco de dados (veja o registro do programa). Os eventos deste "
                                      "programa continuam sendo gravados nas suas próprias tabelas."));
}

void TFmenu::tellCheckUnfinished(const std::exception_ptr &failure)
{
    // Found after the file's own part was sound: the rows are being written,
    // and the rest of the check is left for the next start.
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception &error) {
        qCWarning(logStore).noquote()
            << QStringLiteral("A verificação das tabelas do banco de dados não terminou: %1").arg(failureText(error));
    }
}

void TFmenu::refuseDatabase(const std::exception_ptr &failure)
{
    // The rows held are given up and told with the refusal; nothing more is
    // written to the file (a writer that writes already ends after its
    // attempt under way, asked before the refusal is shown: CheckedStart::
    // end).
    m_databaseRefused = true;
    m_startFailed = true;
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception &error) {
        tellAtStartup(failureText(error), Dialogs::Kind::Error);
    }
    if (!terminated())
        terminate();
}

void TFmenu::stopDatabaseCheck()
{
    // (The writer is ended by the exit: the check hands it nothing more.)
    if (m_startCheck)
        m_startCheck->stop();
}

bool TFmenu::checkLetsWrite() const
{
    return !m_startCheck || m_startCheck->letsWrite();
}

} // namespace zelto

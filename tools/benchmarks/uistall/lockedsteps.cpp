#include "lockedsteps.h"

#include "registry/tfcadastro3.h"
#include "scripteddialogs.h"
#include "shell/tfeq1_monitor.h"
#include "shell/tfmenu.h"
#include "shell/tfsenha.h"

#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include <algorithm>
#include <cstdio>

namespace zelto::uistall {

namespace {

double ms(qint64 ns)
{
    return double(ns) / 1e6;
}

} // namespace

LockedSteps::LockedSteps(QApplication &app, TFmenu &menu, ScriptedDialogs &dialogs, const QString &databasePath,
                         const QElapsedTimer &clock, bool exclusive)
    : m_app(app), m_menu(menu), m_dialogs(dialogs), m_databasePath(databasePath), m_clock(clock), m_exclusive(exclusive)
{
}

LockedSteps::~LockedSteps() = default;

void LockedSteps::schedule()
{
    QTimer::singleShot(lockAt, &m_app, [this] { takeLock(); });
    QTimer::singleShot(lockAt + 500, &m_app, [this] { openViewer(); });
    QTimer::singleShot(lockAt + lockFor, &m_app, [this] { releaseLock(); });
}

void LockedSteps::takeLock()
{
    m_locker.open(m_databasePath);
    m_lockQuery = QSqlQuery(m_locker.connection());
    if (!m_lockQuery.exec(m_exclusive ? QStringLiteral("BEGIN EXCLUSIVE") : QStringLiteral("BEGIN IMMEDIATE")))
        std::fprintf(stderr, "the lock was not taken\n");
}

void LockedSteps::releaseLock()
{
    m_lockQuery.exec(QStringLiteral("ROLLBACK"));
    m_lockQuery = QSqlQuery();
    m_locker.close();
}

// The messages shown since message `from`, on one line.
QString LockedSteps::shownText(qsizetype from) const
{
    QStringList shown;
    const auto &all = m_dialogs.messages();
    for (qsizetype i = from; i < all.size(); ++i)
        shown << QString(all.at(i).text).replace(QLatin1Char('\n'), QLatin1Char(' '));
    return shown.isEmpty() ? QStringLiteral("(no message)") : shown.join(QStringLiteral(" | "));
}

// What the viewer shows after a step, and the messages the step gave.
QString LockedSteps::viewerOutcome(qsizetype before) const
{
    return QStringLiteral("%1 rows shown, count %2; %3")
        .arg(m_viewer->model()->rowCount())
        .arg(m_viewer->EdNum->text(), shownText(before));
}

// A device whose inputs change: its rows wait for the writer. Under an
// exclusive lock the viewer's read fails after its lock wait
// (EventTableReader::lockWait, 1 s): "Limpar" comes after that answer.
void LockedSteps::openViewer()
{
    Step step;
    step.name = "opening the event-log viewer (device 07, rows waiting)";
    const qsizetype before = m_dialogs.messages().size();
    step.start = nowNs();
    const QString password = m_password;
    const PasswordMatcher matches = [password](const QString &entry) {
        return entry == password ? PasswordCheck::Matches : PasswordCheck::Wrong;
    };
    m_viewer = std::make_unique<TFEq1_monitor>(*m_menu.eventLog(), 7, matches, &m_menu);
    m_viewer->show();
    step.returned = nowNs();
    m_steps.push_back(step);
    watchViewerAnswer(m_steps.size() - 1, before);
    QTimer::singleShot(1500, &m_app, [this] { clearLog(); });
}

// The answer: the viewer's rows read and counted (the count reads 0 when the
// read failed; the message follows at once).
void LockedSteps::watchViewerAnswer(std::size_t index, qsizetype before)
{
    QTimer *answered = new QTimer(&m_app);
    QObject::connect(answered, &QTimer::timeout, [this, answered, index, before] {
        if (m_viewer && m_viewer->EdNum->text().isEmpty())
            return;
        answered->stop();
        answered->deleteLater();
        if (!m_viewer)
            return;
        m_steps[index].answered = nowNs();
        QTimer::singleShot(5, &m_app, [this, index, before] {
            if (m_viewer)
                m_steps[index].outcome = viewerOutcome(before);
        });
    });
    answered->start(1);
}

// The prompt is answered from inside its own event loop, which is the
// thread's event loop too: its time is not a stall.
void LockedSteps::clearLog()
{
    Step step;
    step.name = "\"Limpar\" in the viewer (right password)";
    const qsizetype before = m_dialogs.messages().size();
    QTimer *answer = new QTimer(&m_app);
    const QString password = m_password;
    QObject::connect(answer, &QTimer::timeout, [answer, password] {
        if (auto *prompt = qobject_cast<TFsenha *>(QApplication::activeModalWidget())) {
            answer->stop();
            answer->deleteLater();
            prompt->EdtSenha->setText(password);
            prompt->Button1->click();
        }
    });
    answer->start(5);
    step.start = nowNs();
    m_viewer->BitlimparClick();
    step.returned = step.answered = nowNs();
    step.outcome = viewerOutcome(before);
    m_steps.push_back(step);
    m_viewer.reset();
    QTimer::singleShot(1000, &m_app, [this] { deleteDevice(); });
}

void LockedSteps::deleteDevice()
{
    Step step;
    step.name = "opening the registration window and deleting device 20";
    step.start = nowNs();
    m_registry = std::make_unique<TFCadastro3>(*m_menu.database(), &m_menu);
    m_registry->setEventLog(m_menu.eventLog());
    m_registry->show();
    m_registry->EDdispositivo->setCurrentIndex(m_registry->EDdispositivo->findText(QStringLiteral("DISP 20")));
    m_dialogs.queueConfirm(true);
    const qsizetype before = m_dialogs.messages().size();
    m_registry->Bitexcluir->click();
    step.returned = nowNs();
    m_steps.push_back(step);
    watchDeletion(before);
}

// The answer: the window takes input again.
void LockedSteps::watchDeletion(qsizetype before)
{
    QTimer *answered = new QTimer(&m_app);
    QObject::connect(answered, &QTimer::timeout, [this, answered, before] {
        if (!m_registry->isEnabled()) {
            return;
        }
        answered->stop();
        answered->deleteLater();
        Step &deletion = m_steps.back();
        deletion.answered = nowNs();
        deletion.outcome = shownText(before);
        m_registry.reset();
    });
    answered->start(1);
}

// The step runs within one turn of the event loop (or inside a modal loop of
// its own): the gaps that overlap it, each as far as it lies within the step
// and the 20 ms after it, are its stalls. (A gap can go on past the step:
// what the same turn did next, such as closing the viewer, is not the
// step's.)
qint64 LockedSteps::stallOf(const Step &step, const std::vector<std::pair<qint64, qint64>> &timedGaps)
{
    qint64 stall = 0;
    const qint64 stepEnd = step.returned + 20'000'000;
    for (const auto &[end, length] : timedGaps) {
        const qint64 from = std::max(end - length, step.start);
        const qint64 to = std::min(end, stepEnd);
        if (to > from)
            stall = std::max(stall, to - from);
    }
    return stall;
}

void LockedSteps::print(const std::vector<std::pair<qint64, qint64>> &timedGaps) const
{
    std::printf("under another connection's %s lock from %.1f s to %.1f s:\n", m_exclusive ? "exclusive" : "write",
                lockAt / 1000.0, (lockAt + lockFor) / 1000.0);
    double worstStep = 0;
    for (const Step &step : m_steps) {
        const qint64 stall = stallOf(step, timedGaps);
        worstStep = std::max(worstStep, ms(stall));
        std::printf("  %s at %.2f s: longest stall %.1f ms, returned after %.1f ms, ", step.name,
                    double(step.start) / 1e9, ms(stall), ms(step.returned - step.start));
        if (step.answered >= 0)
            std::printf("answered after %.1f ms: %s\n", ms(step.answered - step.start),
                        step.outcome.toLocal8Bit().constData());
        else
            std::printf("NOT answered by the end of the run\n");
    }
    std::printf("target: no step stalls the thread longer than about 300 ms -> %s\n",
                m_steps.size() == 3 && worstStep <= 330.0 ? "met" : "NOT met");
}

} // namespace zelto::uistall

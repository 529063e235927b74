#pragma once

#include <QElapsedTimer>
#include <QSqlQuery>
#include <QString>

#include <memory>
#include <utility>
#include <vector>

class QApplication;

namespace zelto {
class ScriptedDialogs;
class TFCadastro3;
class TFEq1_monitor;
class TFmenu;
} // namespace zelto

#include "storage/sqlite/database.h"

namespace zelto::uistall {

// --lock: another connection takes the database's write lock 4 s into the
// run and holds it for 8 s; meanwhile the operator's steps that touch the
// database run one after the other: the event-log viewer of device 07 is
// opened, "Limpar" is clicked in it with the right password, it is closed,
// and device 20 is deleted in the registration window. Each step starts a
// second (after the viewer's opening 1.5 s) after the one before has
// returned, so that none runs inside another.
class LockedSteps
{
public:
    LockedSteps(QApplication &app, TFmenu &menu, ScriptedDialogs &dialogs, const QString &databasePath,
                const QElapsedTimer &clock, bool exclusive);
    ~LockedSteps();

    void schedule();
    // Each step's longest stall among the probe's `timedGaps` ((end, length),
    // ns), how long it took, what it showed; then the target line.
    void print(const std::vector<std::pair<qint64, qint64>> &timedGaps) const;

private:
    struct Step {
        const char *name = "";
        qint64 start = 0, returned = 0, answered = -1;
        QString outcome;
    };

    void takeLock();
    void openViewer();
    void watchViewerAnswer(std::size_t index, qsizetype before);
    void clearLog();
    void deleteDevice();
    void watchDeletion(qsizetype before);
    void releaseLock();
    qint64 nowNs() const { return m_clock.nsecsElapsed(); }
    QString shownText(qsizetype from) const;
    QString viewerOutcome(qsizetype before) const;
    static qint64 stallOf(const Step &step, const std::vector<std::pair<qint64, qint64>> &timedGaps);

    static constexpr int lockAt = 4000, lockFor = 8000;
    QApplication &m_app;
    TFmenu &m_menu;
    ScriptedDialogs &m_dialogs;
    const QString m_databasePath;
    const QElapsedTimer &m_clock;
    const bool m_exclusive;
    const QString m_password = QStringLiteral("12345678");
    std::vector<Step> m_steps;
    Database m_locker;
    QSqlQuery m_lockQuery;
    std::unique_ptr<TFEq1_monitor> m_viewer;
    std::unique_ptr<TFCadastro3> m_registry;
};

} // namespace zelto::uistall

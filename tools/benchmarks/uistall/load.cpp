/*
 * Turns a load's three flags into simulated devices, the registry and mode file that point the
 * program at them, and a timed series of changes. The simulator has to be started with the list
 * from devices() before prepare() runs, because prepare() stores its ports. startChanges() then
 * drives change() through a timer and a step counter that both belong to the caller. Two helpers
 * read the load average and wait for a process.
 */
#include "load.h"

#include "engines/engine.h"
#include "simdevices.h"
#include "storage/devices/devicerow.h"
#include "storage/sqlite/database.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QSqlQuery>

#include <exception>

namespace zelto::uistall {

QList<test::SimProcess::Device> Load::devices() const
{
    // Device 7 gets the number "00007". With five flooding devices, numbers 1 to 5 get the
    // interval 1 and the rest 100.
    QList<test::SimProcess::Device> list;
    for (int i = 1; i <= played(); ++i)
        list.append({QStringLiteral("044"), QStringLiteral("%1").arg(i, 5, 10, QLatin1Char('0')),
                     maximum           ? Engine::PollInterval
                     : i <= flooding() ? 1
                                       : 100,
                     expansion ? QStringLiteral("inputs=20,outputs=20") : QString()});
    return list;
}

bool Load::prepare(const test::WorkFolder &folder, const test::SimProcess &sim, quint16 never) const
{
    if (expansion) {
        QFile mode(folder.file(QStringLiteral("Dados/config.xml")));
        if (!mode.open(QIODevice::WriteOnly))
            return false;
        mode.write("<?xml version=\"1.0\"?><Vek><Parametro Id=\"CONFIG\"><Expansao>S</Expansao></Parametro></Vek>");
    }
    Database db;
    db.open(folder.databasePath());
    DeviceTable table(db);
    // Ports count from 0 and slots from 1. With 19 devices played, slot 19 takes port(18) and slot
    // 20 the listener's port.
    for (int i = 1; i <= 20; ++i) {
        // With expansion boards twenty described inputs give the slot
        // the layout of twenty inputs and four outputs.
        const DeviceRow row = zelto::test::simulatedDevice(i, i <= played() ? sim.port(i - 1) : never,
                                                           expansion ? 20 : 4);
        table.save(row);
    }
    return true;
}

void Load::change(test::SimProcess &sim, int step) const
{
    const char *state = step % 2 == 0 ? "on" : "off";
    if (expansion) {
        for (int i = 1; i <= played(); ++i)
            for (int k = 1; k <= 20; ++k) {
                sim.send(QStringLiteral("input @%1 %2 %3").arg(i).arg(k).arg(QLatin1String(state)));
                if (maximum)
                    sim.send(QStringLiteral("output @%1 %2 %3").arg(i).arg(k).arg(QLatin1String(state)));
            }
    } else {
        // Steps 0 to 3 close inputs 1 to 4 in turn and steps 4 to 7 open them again: step 5 opens
        // input 2.
        for (int i = flooding() + 1; i <= 18; ++i)
            sim.send(QStringLiteral("input %1 %2 %3")
                         .arg(sim.port(i - 1))
                         .arg(step % 4 + 1)
                         .arg(step % 8 < 4 ? "on" : "off"));
    }
}

void Load::startChanges(QTimer &changes, test::SimProcess &sim, int &step) const
{
    changes.setTimerType(Qt::PreciseTimer);
    if (!maximum) {
        changes.start(changeInterval());
        return;
    }
    // Watched without holding the event loop up (the probe would see it).
    const QByteArray sent = "TX " + QByteArray::number(sim.port(0)) + ' ';
    // Lines already there are counted first, so that only a new frame of the first device ends the
    // watch.
    const qsizetype before = sim.linesStarting(sent).size();
    auto *watch = new QTimer(&changes);
    QElapsedTimer waited;
    waited.start();
    QObject::connect(watch, &QTimer::timeout, watch, [this, watch, waited, sent, before, &changes, &sim, &step] {
        // After two seconds without a frame the changes start anyway.
        if (sim.linesStarting(sent).size() == before && waited.elapsed() < 2000)
            return;
        watch->stop();
        // This runs inside the timer's own slot, so the timer may only be deleted once control is
        // back in the event loop.
        watch->deleteLater();
        QTimer::singleShot(Engine::PollInterval / 2, &changes, [this, &changes, &sim, &step] {
            // The repeating timer first fires a whole interval after its start, so the first
            // change is made here.
            change(sim, step++);
            changes.start(changeInterval());
        });
    });
    watch->start(1);
}

QString Load::describe() const
{
    if (maximum)
        return QStringLiteral("20 devices with expansion boards, a status frame every 500 ms, all twenty inputs "
                              "and twenty outputs of every device changing every 500 ms");
    if (expansion)
        return QStringLiteral("20 devices with expansion boards (%1 flooding, %2), all twenty inputs of %3 "
                              "devices changing every second")
            .arg(flooding())
            .arg(allConnected ? QStringLiteral("all connected") : QStringLiteral("1 never accepting"))
            .arg(played());
    return QStringLiteral("20 devices (%1 flooding, 1 silent, 1 never accepting)").arg(flooding());
}

QString loadAverage()
{
    QFile f(QStringLiteral("/proc/loadavg"));
    if (!f.open(QIODevice::ReadOnly))
        return QStringLiteral("?");
    return QString::fromLatin1(f.readAll()).section(QLatin1Char(' '), 0, 2);
}

void waitFinished(QProcess &process, int timeoutMs)
{
    QEventLoop loop;
    QObject::connect(&process, &QProcess::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    // A process that has already ended emits no further signal, and the loop would last the whole
    // timeout. After a timeout the process may still be running.
    if (process.state() != QProcess::NotRunning)
        loop.exec();
}

} // namespace zelto::uistall

// Longest stall of the user-interface thread while twenty devices run at
// once: most send status frames normally, five flood the link, one stays
// silent after connecting, and one sits behind a listener that never accepts,
// so its connection attempts get no answer until their time limit and the
// failure message is shown.
//
//   build/bench/bench_ui_stall [seconds] [--message-boxes]
//
// seconds defaults to 20. With --message-boxes the failure message is a real
// message box (as in the program) instead of a recorded one.
//
// A 1 ms timer on the user-interface thread records the gaps between its
// ticks; the longest gap is the longest time the thread was kept from its
// event loop. For each gap it also records the processor time the thread
// used in it: on a busy machine a long gap with little processor time is the
// system running something else, not the program being busy.

#include "engines/engine.h"
#include "platform/beeper.h"
#include "platform/dialogs.h"
#include "shell/tfmenu.h"
#include "simprocess.h"
#include "storage/database.h"
#include "storage/devicerow.h"
#include "storage/eventlog.h"
#include "fulllistener.h"
#include "workfolder.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QPaintEvent>
#include <QTest>
#include <QTimer>


#include <algorithm>
#include <ctime>
#include <cstdio>
#include <vector>

using namespace zelto;

namespace {

// Counts the paint events of every widget and the area they cover.
class PaintCounter : public QObject
{
public:
    long long events = 0;
    long long pixels = 0;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Paint) {
            ++events;
            for (const QRect &r : static_cast<QPaintEvent *>(event)->region())
                pixels += qint64(r.width()) * r.height();
        }
        return QObject::eventFilter(watched, event);
    }
};

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    int seconds = 20;
    bool messageBoxes = false;
    for (int i = 1; i < argc; ++i) {
        if (QByteArray(argv[i]) == "--message-boxes")
            messageBoxes = true;
        else
            seconds = std::max(5, atoi(argv[i]));
    }
    constexpr int Flooding = 5;
    if (qEnvironmentVariableIsEmpty("ZELTO_SIM"))
        qputenv("ZELTO_SIM", QByteArray(QCoreApplication::applicationDirPath().toUtf8() + "/../bin/zelto-sim"));

    ScriptedDialogs dialogs;
    if (!messageBoxes)
        setDialogs(&dialogs);
    RecordingBeeper beeps;
    setBeeper(&beeps);

    test::WorkFolder folder;
    test::SimProcess sim;
    QList<test::SimProcess::Device> devices;
    for (int i = 1; i <= 19; ++i)
        devices.append({QStringLiteral("044"), QStringLiteral("%1").arg(i, 5, 10, QLatin1Char('0')),
                        i <= Flooding ? 1 : 100});
    if (!sim.start(devices))
        return 1;
    sim.send(QStringLiteral("mode %1 silent").arg(sim.port(18)));
    test::FullListener never;

    {
        Database db;
        db.open(folder.databasePath());
        DeviceTable table(db);
        for (int i = 1; i <= 20; ++i) {
            DeviceRow row;
            row.Numero = QStringLiteral("%1").arg(i, 2, 10, QLatin1Char('0'));
            row.Local = QStringLiteral("DISP %1").arg(i);
            row.NumSerie = QString::number(i);
            row.Modelo = QStringLiteral("ZELTO44");
            row.IP = QStringLiteral("127.0.0.1");
            row.Porta = QString::number(i <= 19 ? sim.port(i - 1) : never.port);
            row.Conectar_aut = true;
            row.Ordem = row.Numero;
            for (int k = 0; k < 4; ++k) {
                row.ent[size_t(k)].desc = QStringLiteral("ENTRADA %1").arg(k + 1);
                row.sai[size_t(k)].desc = QStringLiteral("SAIDA %1").arg(k + 1);
            }
            table.save(row);
        }
    }

    // The main window shown as the program shows it, so the dashboard is
    // painted as it would be on screen. The probe starts once the window has
    // been painted the first time: that whole-window paint happens once, at
    // start, before any device is connected.
    TFmenu menu;
    menu.resize(1600, 1000);
    menu.show();
    menu.FormShow();
    if (!QTest::qWaitForWindowExposed(&menu))
        return 1;
    QCoreApplication::processEvents();

    // Inputs of the normal devices change every 300 ms, so every tick has
    // rows to write and lamps to repaint.
    QTimer changes;
    int step = 0;
    QObject::connect(&changes, &QTimer::timeout, [&] {
        for (int i = Flooding + 1; i <= 18; ++i)
            sim.send(QStringLiteral("input %1 %2 %3").arg(sim.port(i - 1)).arg(step % 4 + 1).arg(step % 8 < 4 ? "on" : "off"));
        ++step;
    });
    changes.start(300);

    std::vector<qint64> gaps;
    std::vector<qint64> busy; // processor time used in each gap
    struct LongGap {
        qint64 at, gap, cpu;
    };
    std::vector<LongGap> long_; // gaps above 8 ms
    QElapsedTimer clock;
    clock.start();
    qint64 last = 0;
    qint64 lastCpu = 0;
    auto threadCpu = [] {
        timespec t{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return qint64(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
    };
    QTimer probe;
    probe.setTimerType(Qt::PreciseTimer);
    QObject::connect(&probe, &QTimer::timeout, [&] {
        const qint64 now = clock.nsecsElapsed();
        const qint64 cpu = threadCpu();
        if (last) {
            gaps.push_back(now - last);
            busy.push_back(cpu - lastCpu);
            if (now - last > 8'000'000)
                long_.push_back({now, now - last, cpu - lastCpu});
        }
        last = now;
        lastCpu = cpu;
    });
    probe.start(1);

    PaintCounter paints;
    app.installEventFilter(&paints);

    // exit(), not quit(): quit() would ask the main window to close first.
    QTimer::singleShot(seconds * 1000, &app, [&app] { app.exit(0); });
    app.exec();
    probe.stop();
    changes.stop();

    std::sort(gaps.begin(), gaps.end());
    auto ms = [](qint64 ns) { return double(ns) / 1e6; };
    const double p99 = gaps.empty() ? 0 : ms(gaps[gaps.size() * 99 / 100]);
    const double worst = gaps.empty() ? 0 : ms(gaps.back());
    std::sort(busy.begin(), busy.end());
    const double worstBusy = busy.empty() ? 0 : ms(busy.back());
    int rows = 0;
    {
        Database db;
        db.open(folder.databasePath());
        EventLog log(db);
        for (int k = 1; k <= 20; ++k)
            rows += log.count(k);
    }
    std::printf("run: %d s, 20 devices (%d flooding, 1 silent, 1 never accepting), failure message %s\n", seconds,
                Flooding, messageBoxes ? "in a message box" : "recorded");
    std::printf("user-interface thread: %zu probe ticks, 99th percentile gap %.2f ms, longest gap %.2f ms\n",
                gaps.size(), p99, worst);
    if (messageBoxes)
        std::printf("event rows written: %d\n", rows);
    else
        std::printf("event rows written: %d, failure messages: %lld\n", rows,
                    static_cast<long long>(dialogs.texts(Dialogs::Kind::Information).size() + dialogs.noticeCount()));
    std::printf("painting: %.0f paint events per second, %.2f Mpixels per second\n", double(paints.events) / seconds,
                double(paints.pixels) / seconds / 1e6);
    std::printf("longest processor time used within one gap: %.2f ms\n", worstBusy);
    std::printf("gaps above 8 ms (time of their end: length, processor time):");
    for (const LongGap &g : long_)
        std::printf(" %.2f s: %.1f ms, %.1f ms;", double(g.at) / 1e9, ms(g.gap), ms(g.cpu));
    std::printf("\n");
    std::printf("target: no gap above 16 ms -> %s\n", worst <= 16.0 ? "met" : "NOT met");
    return 0;
}

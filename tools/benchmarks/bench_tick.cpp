// Cost of one polling tick of one slot, with a status frame waiting in the
// client's buffer: a steady frame (nothing changes), and a frame that flips
// an input and an output (two event rows queued, lamps changed). Also the
// local time every event row takes: Qt's reading (which looks the zone up
// each time) against the event log's LocalClock.

#include "core/frames.h"
#include "core/localclock.h"
#include "engines/engine.h"
#include "faketcpclient.h"
#include "panels/dashboard.h"
#include "panels/dashboardconfig.h"
#include "platform/beeper.h"
#include "platform/dialogs.h"
#include "platform/tcpclient.h"
#include "recordingbeeper.h"
#include "scripteddialogs.h"
#include "storage/devices/devicerow.h"
#include "storage/eventlog/eventlog.h"
#include "storage/sqlite/database.h"
#include "workfolder.h"

#include <QApplication>
#include <benchmark/benchmark.h>

using namespace zelto;

namespace {

struct Bench {
    Bench()
    {
        setDialogs(&dialogs);
        setBeeper(&beeps);
        db.open(folder.databasePath());
        log = std::make_unique<EventLog>(db);
        log->startBackgroundWriter();
        engine = std::make_unique<Engine>(*engineConfig("TFDad_05"), [this] {
            auto c = std::make_unique<FakeTcpClient>();
            clients.push_back(c.get());
            return c;
        });
        engine->setEventLog(log.get());
        DeviceRow row;
        row.Numero = "01";
        row.Local = "BANCADA";
        row.NumSerie = "00001";
        row.Modelo = "ZELTO44";
        row.IP = "127.0.0.1";
        row.Porta = "5001";
        row.Ordem = "01";
        dashboard = std::make_unique<Dashboard>(*dashboardConfig("TFcont_05"), *engine, QList<DeviceRow>{row});
        engine->connectSlot(1);
        QCoreApplication::sendPostedEvents();
    }
    ~Bench()
    {
        EncerraPainel(*dashboard);
        dashboard.reset();
        log->stopBackgroundWriter();
        setDialogs(nullptr);
        setBeeper(nullptr);
    }

    ScriptedDialogs dialogs;
    RecordingBeeper beeps;
    test::WorkFolder folder;
    Database db;
    std::unique_ptr<EventLog> log;
    std::vector<FakeTcpClient *> clients;
    std::unique_ptr<Engine> engine;
    std::unique_ptr<Dashboard> dashboard;
};

QByteArray frame(quint32 inputs, quint32 outputs)
{
    StatusFields f;
    f.id = "00001";
    f.entradas = inputs;
    f.saidas = outputs;
    return statusFrame(f);
}

void BM_TickSteadyFrame(benchmark::State &state)
{
    Bench b;
    const QByteArray steady = frame(0, 0);
    for (auto _ : state) {
        b.clients[0]->feed(steady);
        b.engine->TimerLeituraTimer(1);
    }
}
BENCHMARK(BM_TickSteadyFrame);

void BM_TickWithEdges(benchmark::State &state)
{
    Bench b;
    const QByteArray on = frame(1, 1);
    const QByteArray off = frame(0, 0);
    bool flip = false;
    for (auto _ : state) {
        b.clients[0]->feed(flip ? on : off);
        b.engine->TimerLeituraTimer(1);
        flip = !flip;
    }
}
// Every edge queues a row that the writer then stores on disk: a bounded
// number of iterations keeps the final wait for the writer short.
BENCHMARK(BM_TickWithEdges)->Iterations(2000);

void BM_LocalTimeQt(benchmark::State &state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(QDateTime::currentDateTime());
}
BENCHMARK(BM_LocalTimeQt);

void BM_LocalTimeLocalClock(benchmark::State &state)
{
    LocalClock clock;
    for (auto _ : state)
        benchmark::DoNotOptimize(clock.now());
}
BENCHMARK(BM_LocalTimeLocalClock);

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

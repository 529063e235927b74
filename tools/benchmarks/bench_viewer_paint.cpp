// What one repaint of the event-log viewer's grid costs while the table is
// full (1,000 rows) and the writer goes on: each step the trim takes
// `moved` rows at the top and as many join at the bottom (the rows on
// screen all move up), then the grid's viewport is repainted at once: every
// visible cell's text is laid out again by the style. With 2 rows moved
// some rows stay on screen; with 40 (a polling tick of a device at the
// expansion maximum) none does.
//
//   build/bench/bench_viewer_paint [--benchmark_filter=...]
//
// Runs offscreen unless QT_QPA_PLATFORM says otherwise (xcb under Xvfb).

#include "shell/tfeq1_monitor.h"
#include "storage/eventlog/eventlog.h"
#include "storage/sqlite/database.h"
#include "workfolder.h"

#include <QApplication>
#include <QTableView>
#include <QTest>

#include <benchmark/benchmark.h>

using namespace zelto;

namespace {

QList<EventRow> tableRows(int first, int count)
{
    QList<EventRow> rows;
    rows.reserve(count);
    for (int s = first; s < first + count; ++s) {
        EventRow r;
        r.Numero = QStringLiteral("01");
        r.Sequencial = s;
        r.NumSerie = QStringLiteral("00001");
        r.Evento = s % 2 ? QStringLiteral("Entrada") : QStringLiteral("Saida");
        r.Status = QStringLiteral("DISP 01: E%1: SENSOR %1 - %2")
                       .arg(s % 20 + 1, 2, 10, QLatin1Char('0'))
                       .arg(s % 4 < 2 ? "ON" : "OFF");
        r.Data = QDate(2021, 7, 17);
        r.Hora = QTime(8, 30, 0).addSecs(s % 3600);
        r.IP = QStringLiteral("127.0.0.1");
        r.Porta = QStringLiteral("502");
        rows.append(r);
    }
    return rows;
}

void BM_GridRepaint(benchmark::State &state)
{
    const int moved = int(state.range(0));
    test::WorkFolder folder;
    Database db;
    db.open(Database::defaultPath());
    EventLog log(db);
    TFEq1_monitor viewer(log, 1, [](const QString &) { return PasswordCheck::Wrong; });
    viewer.show();
    if (!QTest::qWaitForWindowExposed(&viewer)) {
        state.SkipWithError("the viewer was not shown");
        return;
    }
    QTest::qWait(300); // its own read of the (empty) table
    int first = 1;
    viewer.model()->setRows(tableRows(first, EventLog::maxRows));
    viewer.SGAgenda->viewport()->repaint();
    for (auto _ : state) {
        state.PauseTiming();
        first += moved;
        QList<EventRow> rows = tableRows(first, EventLog::maxRows);
        state.ResumeTiming();
        viewer.model()->follow(std::move(rows));
        viewer.SGAgenda->viewport()->repaint();
    }
}

} // namespace

BENCHMARK(BM_GridRepaint)->Arg(2)->Arg(40)->Unit(benchmark::kMicrosecond);

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

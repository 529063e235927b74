// Event-row write rate on a database file, as the engines write rows: one
// GravaMov per event, each its own transaction.
//   GravaMov/full  - table at 1000 rows: every write also trims the oldest row
//   GravaMov/empty - table starting empty, never reaching the trim
#include "storage/database.h"
#include "storage/eventlog.h"
#include "workfolder.h"

#include <QCoreApplication>
#include <benchmark/benchmark.h>

namespace {

using zelto::Database;
using zelto::EventLog;

zelto::test::WorkFolder::Options databaseOnly()
{
    zelto::test::WorkFolder::Options options;
    options.pictures = false;
    options.report = false;
    return options;
}

void write(EventLog &log, int k)
{
    log.GravaMov(k, QStringLiteral("Entrada"), QStringLiteral("PORTARIA: E01: PORTA SOCIAL - ON"),
                 QStringLiteral("192.168.0.10"), 5000, QStringLiteral("00123"), QStringLiteral("PORTARIA"));
}

void reportRate(benchmark::State &state)
{
    state.counters["rows_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_GravaMovFullTable(benchmark::State &state)
{
    zelto::test::WorkFolder folder(databaseOnly());
    Database db;
    db.open(Database::defaultPath());
    EventLog log(db);
    for (int i = 0; i < EventLog::maxRows; ++i)
        write(log, 1);
    for (auto _ : state)
        write(log, 1);
    reportRate(state);
    state.counters["rows_in_table"] = log.count(1);
}
BENCHMARK(BM_GravaMovFullTable)->Name("GravaMov/full")->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_GravaMovEmptyTable(benchmark::State &state)
{
    zelto::test::WorkFolder folder(databaseOnly());
    Database db;
    db.open(Database::defaultPath());
    EventLog log(db);
    for (auto _ : state)
        write(log, 1);
    reportRate(state);
    state.counters["rows_in_table"] = log.count(1);
}
// A fixed count below the limit keeps the trim out of this measure.
BENCHMARK(BM_GravaMovEmptyTable)
    ->Name("GravaMov/empty")
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->Iterations(EventLog::maxRows - 1);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

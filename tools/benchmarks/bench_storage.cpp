// Event-row write rate on a database file.
//   GravaMov/full     - one GravaMov per event, each its own transaction, table at 1000 rows:
//                       every write also trims the oldest row
//   GravaMov/empty    - the same, table starting empty, never reaching the trim
//   batch/full/N      - N rows over the twenty tables, all at 1000 rows, stored in one
//                       transaction (each row with its trim), as the background writer does
//   writer/burst/N    - N rows queued at once through the background writer, until all are stored
//   writer/refusing/R - 1600 rows over tables 2-20 through the background writer while table 1
//                       refuses its 1000 waiting rows and is tried again every millisecond;
//                       R 0: its trigger ends the statement (RAISE(ABORT)), 1: the whole
//                       transaction (RAISE(ROLLBACK)), which has the table written in a
//                       transaction of its own
//   writer/partly/R/N - 1600 rows over the twenty tables through the background writer (80 per
//                       table, as twenty expansion devices give in a second) while N of them
//                       refuse every third row and accept the others, so that each refused row
//                       is given up; R as above. cpu_per_s: the program's processor time per
//                       second of the burst (1: a whole core)
#include "benchsupport.h"
#include "storage/eventlog/eventlog.h"
#include "storage/sqlite/database.h"
#include "workfolder.h"

#include <QCoreApplication>
#include <QSqlQuery>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <sys/resource.h>
#include <thread>
#include <vector>

namespace {

using zelto::Database;
using zelto::EventLog;

using zelto::bench::databaseOnly;

void write(EventLog &log, int k)
{
    log.GravaMov(k, QStringLiteral("Entrada"), QStringLiteral("PORTARIA: E01: PORTA SOCIAL - ON"),
                 QStringLiteral("192.168.0.10"), 5000, QStringLiteral("00123"), QStringLiteral("PORTARIA"));
}

EventLog::PendingRow row(int k)
{
    return {k,
            QStringLiteral("Entrada"),
            QStringLiteral("PORTARIA: E01: PORTA SOCIAL - ON"),
            QStringLiteral("192.168.0.10"),
            5000,
            QStringLiteral("00123"),
            QStringLiteral("PORTARIA"),
            QDateTime::currentDateTime()};
}

// Every event table at its 1000 rows.
void fillAllTables(Database &db)
{
    for (int k = 1; k <= EventLog::tableCount; ++k)
        EventLog::append(db, std::vector<EventLog::PendingRow>(EventLog::maxRows, row(k)));
}

void reportRate(benchmark::State &state, std::int64_t rowsPerIteration = 1)
{
    state.counters["rows_per_s"] = benchmark::Counter(static_cast<double>(state.iterations() * rowsPerIteration),
                                                      benchmark::Counter::kIsRate);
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

void BM_BatchFullTables(benchmark::State &state)
{
    zelto::test::WorkFolder folder(databaseOnly());
    Database db;
    db.open(Database::defaultPath());
    fillAllTables(db);
    const auto size = static_cast<int>(state.range(0));
    std::vector<EventLog::PendingRow> batch;
    batch.reserve(static_cast<std::size_t>(size));
    for (int i = 0; i < size; ++i)
        batch.push_back(row(i % EventLog::tableCount + 1));
    for (auto _ : state)
        EventLog::append(db, batch);
    reportRate(state, size);
}
BENCHMARK(BM_BatchFullTables)
    ->Name("batch/full")
    ->Arg(1)
    ->Arg(40)
    ->Arg(150)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

void BM_WriterBurst(benchmark::State &state)
{
    zelto::test::WorkFolder folder(databaseOnly());
    Database db;
    db.open(Database::defaultPath());
    fillAllTables(db);
    EventLog log(db);
    log.startBackgroundWriter();
    const auto size = static_cast<int>(state.range(0));
    for (auto _ : state) {
        for (int i = 0; i < size; ++i)
            write(log, i % EventLog::tableCount + 1);
        if (!log.flush(std::chrono::minutes(1)))
            state.SkipWithError("rows still queued after a minute");
    }
    reportRate(state, size);
}
BENCHMARK(BM_WriterBurst)->Name("writer/burst")->Arg(1600)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WriterBesideARefusingTable(benchmark::State &state)
{
    zelto::test::WorkFolder folder(databaseOnly());
    Database db;
    db.open(Database::defaultPath());
    fillAllTables(db);
    const QString raise = state.range(0) ? QStringLiteral("ROLLBACK") : QStringLiteral("ABORT");
    if (!QSqlQuery(db.connection())
             .exec(QStringLiteral("CREATE TRIGGER refuse BEFORE INSERT ON Vek_EquiMov1 BEGIN SELECT RAISE(%1, "
                                  "'refused'); END")
                       .arg(raise))) {
        state.SkipWithError("no trigger");
        return;
    }
    EventLog log(db);
    EventLog::WriterSettings settings;
    settings.firstPause = settings.longestPause = std::chrono::milliseconds(1);
    log.startBackgroundWriter(settings);
    for (int i = 0; i < EventLog::maxRows; ++i)
        write(log, 1);
    const int others = EventLog::tableCount - 1;
    for (auto _ : state) {
        for (int i = 0; i < 1600; ++i)
            write(log, i % others + 2);
        const auto start = std::chrono::steady_clock::now();
        while (log.pendingRows() > EventLog::maxRows) {
            if (std::chrono::steady_clock::now() - start > std::chrono::minutes(1)) {
                state.SkipWithError("rows still queued after a minute");
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    reportRate(state, 1600);
    log.stopBackgroundWriter(std::chrono::milliseconds(0));
}
BENCHMARK(BM_WriterBesideARefusingTable)
    ->Name("writer/refusing")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The processor time of the whole program (every thread) so far.
std::chrono::microseconds processorTime()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto us = [](const timeval &t) {
        return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec);
    };
    return std::chrono::duration_cast<std::chrono::microseconds>(us(usage.ru_utime) + us(usage.ru_stime));
}

void BM_WriterBesidePartlyRefusingTables(benchmark::State &state)
{
    zelto::test::WorkFolder folder(databaseOnly());
    Database db;
    db.open(Database::defaultPath());
    fillAllTables(db);
    const QString raise = state.range(0) ? QStringLiteral("ROLLBACK") : QStringLiteral("ABORT");
    const int refusing = static_cast<int>(state.range(1));
    for (int k = 1; k <= refusing; ++k)
        if (!QSqlQuery(db.connection())
                 .exec(QStringLiteral("CREATE TRIGGER refuse%1 BEFORE INSERT ON Vek_EquiMov%1 WHEN NEW.Evento = "
                                      "'Saida' BEGIN SELECT RAISE(%2, 'refused'); END")
                           .arg(k)
                           .arg(raise))) {
            state.SkipWithError("no trigger");
            return;
        }
    EventLog log(db);
    log.startBackgroundWriter();
    const int perTable = 80;
    std::chrono::microseconds busy{0}, elapsed{0};
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const auto cpu = processorTime();
        // Every third row of each table is refused; the last is accepted,
        // so nothing waits once the burst is in.
        for (int i = 0; i < perTable; ++i)
            for (int k = 1; k <= EventLog::tableCount; ++k)
                log.GravaMov(k, i % 3 == 2 ? QStringLiteral("Saida") : QStringLiteral("Entrada"),
                             QStringLiteral("PORTARIA: E01: PORTA SOCIAL - ON"), QStringLiteral("192.168.0.10"), 5000,
                             QStringLiteral("00123"), QStringLiteral("PORTARIA"));
        while (log.pendingRows() > 0) {
            if (std::chrono::steady_clock::now() - start > std::chrono::minutes(1)) {
                state.SkipWithError("rows still queued after a minute");
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        busy += processorTime() - cpu;
        elapsed += std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
    }
    reportRate(state, static_cast<std::int64_t>(perTable) * EventLog::tableCount);
    state.counters["cpu_per_s"] = elapsed.count() > 0
                                      ? static_cast<double>(busy.count()) / static_cast<double>(elapsed.count())
                                      : 0.0;
    log.stopBackgroundWriter(std::chrono::milliseconds(0));
}
BENCHMARK(BM_WriterBesidePartlyRefusingTables)
    ->Name("writer/partly")
    ->ArgsProduct({{0, 1}, {1, 10, 20}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    return zelto::bench::runWithQt(argc, argv);
}

// The background writer's processor time per row stored.
//   writer/cpu/ticks   - 1,600 rows/s as twenty expansion devices at their
//                        maximum give them: every 25 ms one device's polling
//                        tick, 40 rows of its table, the tables in turn, for
//                        three seconds (--load_seconds=N: N seconds), every
//                        table at its 1,000 rows so that every row also
//                        trims.
//   writer/cpu/pace    - the same rows/s spread thin: 80 rows every 50 ms
//                        over the twenty tables, four of each.
//   writer/cpu/burst/N - N rows queued at once over the twenty tables, the
//                        same tables, taken in as few batches as the writer
//                        makes of them.
// Counters: cpu_us_per_row, the processor time of every thread but the one
// that queues (the writer's: the benchmark makes no other) per row stored;
// user_us_per_row and system_us_per_row, the same in the program and in the
// system (the file's writes and syncs: the disk's more than the program's);
// cpu_ms_per_s, the same per second of the run (pace: the figure to set
// beside a thread's share of a core in the program); rows_per_s, the rows
// stored per second from the first queued to the last stored; unstored,
// rows still queued ten seconds after the load.
// The disk's syncs count in the wall time, not in the processor time; run
// it under LD_PRELOAD=build/lib/libzelto_slowsync.so ZELTO_SLOW_SYNC_MS=MS to
// see the batches a slow disk makes, or with TMPDIR on a memory file system
// (TMPDIR=/dev/shm) to leave the disk out.

#include "benchsupport.h"
#include "writerbench.h"

#include <QCoreApplication>
#include <QDateTime>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <sys/resource.h>
#include <thread>
#include <vector>

namespace {

using zelto::Database;
using zelto::EventLog;
using namespace zelto::bench;
// One device's polling tick at the expansion maximum, and how often one
// comes of twenty devices.
constexpr int deviceRows = 40;
constexpr auto deviceTick = std::chrono::milliseconds(25);
int ticks = 60; // --load_seconds

double cpuSeconds(clockid_t clock)
{
    timespec at{};
    clock_gettime(clock, &at);
    return static_cast<double>(at.tv_sec) + static_cast<double>(at.tv_nsec) * 1e-9;
}

double seconds(const timeval &t)
{
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
}

// The processor time of the process's other threads than the calling one:
// in all, and in the program itself and in the system (the file's writes
// and syncs).
struct OthersCpu {
    double all = 0, user = 0, system = 0;

    static OthersCpu now()
    {
        rusage process{}, thread{};
        getrusage(RUSAGE_SELF, &process);
        getrusage(RUSAGE_THREAD, &thread);
        return {cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - cpuSeconds(CLOCK_THREAD_CPUTIME_ID),
                seconds(process.ru_utime) - seconds(thread.ru_utime),
                seconds(process.ru_stime) - seconds(thread.ru_stime)};
    }
    OthersCpu operator-(const OthersCpu &before) const
    {
        return {all - before.all, user - before.user, system - before.system};
    }
};

// Every event table at its 1000 rows, so that every row stored also trims.
void fillAllTables(Database &db)
{
    const EventLog::PendingRow row{0,
                                   QStringLiteral("Entrada"),
                                   QStringLiteral("PORTARIA: E01: PORTA SOCIAL - ON"),
                                   QStringLiteral("192.168.0.10"),
                                   5000,
                                   QStringLiteral("00123"),
                                   QStringLiteral("-1"),
                                   QDateTime::currentDateTime()};
    for (int k = 1; k <= EventLog::tableCount; ++k) {
        auto rows = std::vector<EventLog::PendingRow>(EventLog::maxRows, row);
        for (auto &r : rows)
            r.k = k;
        EventLog::append(db, rows);
    }
}

// Rows from..from+count-1, row n of table `table` or, without one, of
// table n % 20 + 1.
void queueRows(EventLog &log, int from, int count, int table = 0)
{
    for (int n = from; n < from + count; ++n)
        log.GravaMov(table > 0 ? table : n % EventLog::tableCount + 1, QStringLiteral("Entrada"),
                     QStringLiteral("PORTARIA: E01: PORTA SOCIAL - ON"), QStringLiteral("192.168.0.10"), 5000,
                     QStringLiteral("00123"), QStringLiteral("PORTARIA"));
}

// Waits up to ten seconds for the queue to empty; the rows left.
int waitStored(EventLog &log)
{
    for (const auto end = Clock::now() + std::chrono::seconds(10); log.pendingRows() > 0 && Clock::now() < end;)
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    return log.pendingRows();
}

// Runs `load` (which queues `rows` rows) against a fresh writer on full
// tables, and sets the counters.
template <typename Load>
void measure(benchmark::State &state, int rows, Load load)
{
    zelto::test::WorkFolder folder(databaseOnly());
    Database db;
    db.open(Database::defaultPath());
    fillAllTables(db);
    EventLog log(db);
    log.startBackgroundWriter();
    // The writer's first statements prepared, its connection open.
    queueRows(log, 0, EventLog::tableCount);
    waitStored(log);
    OthersCpu cpu;
    double wall = 0;
    int left = 0;
    for (auto _ : state) {
        const OthersCpu before = OthersCpu::now();
        const auto start = Clock::now();
        load(log);
        left = waitStored(log);
        wall = std::chrono::duration<double>(Clock::now() - start).count();
        cpu = OthersCpu::now() - before;
    }
    log.stopBackgroundWriter(std::chrono::milliseconds(0));
    const int stored = rows - left;
    const auto perRow = [stored](double s) { return stored > 0 ? s * 1e6 / stored : 0.0; };
    state.counters["cpu_us_per_row"] = perRow(cpu.all);
    state.counters["user_us_per_row"] = perRow(cpu.user);
    state.counters["system_us_per_row"] = perRow(cpu.system);
    state.counters["cpu_ms_per_s"] = wall > 0 ? cpu.all * 1e3 / wall : 0.0;
    state.counters["rows_per_s"] = wall > 0 ? stored / wall : 0.0;
    state.counters["unstored"] = left;
}

void BM_WriterCpuTicks(benchmark::State &state)
{
    const int tickCount = static_cast<int>(ticks * tick / deviceTick);
    measure(state, tickCount * deviceRows, [tickCount](EventLog &log) {
        const auto start = Clock::now();
        for (int t = 0; t < tickCount; ++t) {
            std::this_thread::sleep_until(start + t * deviceTick);
            queueRows(log, t * deviceRows, deviceRows, t % EventLog::tableCount + 1);
        }
    });
}
BENCHMARK(BM_WriterCpuTicks)->Name("writer/cpu/ticks")->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WriterCpuPace(benchmark::State &state)
{
    measure(state, ticks * tickRows, [](EventLog &log) {
        const auto start = Clock::now();
        for (int t = 0; t < ticks; ++t) {
            std::this_thread::sleep_until(start + t * tick);
            queueRows(log, t * tickRows, tickRows);
        }
    });
}
BENCHMARK(BM_WriterCpuPace)->Name("writer/cpu/pace")->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WriterCpuBurst(benchmark::State &state)
{
    const int rows = static_cast<int>(state.range(0));
    measure(state, rows, [rows](EventLog &log) { queueRows(log, 0, rows); });
}
BENCHMARK(BM_WriterCpuBurst)
    ->Name("writer/cpu/burst")
    ->Arg(1600)
    ->Arg(8000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Takes --load_seconds=N out of the arguments (the benchmark library knows
// it not); false when its value is no number of seconds.
bool takeLoadSeconds(int &argc, char **argv)
{
    const QByteArray option("--load_seconds=");
    for (int i = 1; i < argc; ++i) {
        const QByteArray arg(argv[i]);
        if (!arg.startsWith(option))
            continue;
        bool ok = false;
        const int seconds = arg.mid(option.size()).toInt(&ok);
        if (!ok || seconds < 1 || seconds > 3600)
            return false;
        ticks = static_cast<int>(std::chrono::milliseconds(std::chrono::seconds(seconds)) / tick);
        std::copy(argv + i + 1, argv + argc, argv + i);
        --argc;
        return true;
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (!takeLoadSeconds(argc, argv)) {
        std::fprintf(stderr, "--load_seconds: de 1 a 3600 segundos\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

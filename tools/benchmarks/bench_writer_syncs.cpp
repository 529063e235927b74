// What the background writer's commits cost the disk, counted: every disk
// sync of the writer's thread passes through the test support's disksyncs.
//   writer/syncs/T/A - 1600 rows/s over the twenty tables (80 rows every 50
//                    ms, as twenty expansion devices give) for four seconds;
//                    T of the tables refuse every third of their rows by a
//                    trigger's RAISE(ROLLBACK) (A 0), which ends the
//                    transaction (the writer learns what such a refusal
//                    takes by tries that are always rolled back), or by
//                    RAISE(ABORT) (A 1), which ends the statement.
// Counters: commits, the writer's commits that wrote the file (each syncs
// the file once); syncs, every sync of the writer's thread; per_commit,
// syncs / commits; per_s, syncs per second of the load; rows_unstored, the
// acceptable rows not in their tables once the writer is stopped.

#include "benchsupport.h"
#include "disksyncs.h"
#include "rowsmade.h"
#include "writerbench.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QSqlQuery>
#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <thread>
#include <unistd.h>

namespace {

using zelto::Database;
using zelto::EventLog;
using namespace zelto::bench;
constexpr int ticks = 80; // four seconds

std::atomic<int> syncs{0};
std::atomic<int> fileSyncs{0};

void countSync(int fd)
{
    if (!zelto::test::disksyncs::onWriterThread())
        return;
    ++syncs;
    char path[4096];
    const ssize_t size = readlink(QByteArray("/proc/self/fd/" + QByteArray::number(fd)).constData(), path,
                                  sizeof path - 1);
    if (size > 0 && QByteArray(path, int(size)).endsWith("/" + Database::defaultPath().toUtf8()))
        ++fileSyncs;
}

// Row n goes to table n % 20 + 1; every third row of each table says
// "Saida", which a refusing table's trigger refuses.
int queueLoad(EventLog &log, int refusing)
{
    int acceptable = 0;
    const auto start = Clock::now();
    for (int t = 0, n = 0; t < ticks; ++t) {
        std::this_thread::sleep_until(start + t * tick);
        for (int i = 0; i < tickRows; ++i, ++n) {
            const int k = n % EventLog::tableCount + 1;
            const bool saida = (n / EventLog::tableCount) % 3 == 1;
            acceptable += saida && k <= refusing ? 0 : 1;
            log.GravaMov(k, saida ? QStringLiteral("Saida") : QStringLiteral("Entrada"),
                         QStringLiteral("PORTARIA: E01: PORTA SOCIAL - ON"), QStringLiteral("192.168.0.10"), 5000,
                         QStringLiteral("00123"), QString::number(n));
        }
    }
    return acceptable;
}

void BM_WriterSyncs(benchmark::State &state)
{
    const int refusing = static_cast<int>(state.range(0));
    const char *raise = state.range(1) == 0 ? "ROLLBACK" : "ABORT";
    zelto::test::WorkFolder folder(databaseOnly());
    Database db;
    db.open(Database::defaultPath());
    for (int k = 1; k <= refusing; ++k)
        QSqlQuery(db.connection())
            .exec(QStringLiteral("CREATE TRIGGER refuse%1 BEFORE INSERT ON Vek_EquiMov%1 WHEN NEW.Evento = 'Saida' "
                                 "BEGIN SELECT RAISE(%2, 'recusado'); END")
                      .arg(k)
                      .arg(QLatin1String(raise)));
    EventLog log(db);
    log.startBackgroundWriter(zelto::bench::markedWriter());
    log.GravaMov(1, QStringLiteral("Entrada"), QStringLiteral("primeira"), QStringLiteral("192.168.0.10"), 5000,
                 QStringLiteral("00123"), QString());
    log.flush(std::chrono::seconds(10)); // the journal beside the file is made
    syncs = 0;
    fileSyncs = 0;
    zelto::test::disksyncs::setObserver(&countSync);
    int acceptable = 0;
    for (auto _ : state)
        acceptable = queueLoad(log, refusing);
    log.flush(std::chrono::seconds(60));
    zelto::test::disksyncs::setObserver(nullptr);
    (void)log.stopBackgroundWriter();
    const double seconds = std::chrono::duration<double>(ticks * tick).count();
    state.counters["commits"] = fileSyncs.load();
    state.counters["syncs"] = syncs.load();
    state.counters["per_commit"] = fileSyncs > 0 ? double(syncs) / double(fileSyncs) : 0.0;
    state.counters["per_s"] = double(syncs) / seconds;
    state.counters["rows_unstored"] = static_cast<double>(acceptable + 1 - zelto::test::rowsStored(db));
}
BENCHMARK(BM_WriterSyncs)
    ->Name("writer/syncs")
    ->Args({0, 0})
    ->ArgsProduct({{1, 10, 20}, {0, 1}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    return zelto::bench::runWithQt(argc, argv);
}

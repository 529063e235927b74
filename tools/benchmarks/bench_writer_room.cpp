// Whether another program gets its turn at the database while the background
// writer keeps pace with the expansion maximum on a slow disk.
//   writer/room/D/M - 1600 rows/s over the twenty tables (80 rows every 50 ms,
//                     as twenty expansion devices give) for eight seconds,
//                     every disk sync of the writer's thread D ms longer (as
//                     on a disk another program keeps busy; SQLite syncs while
//                     it holds the file). Meanwhile another connection, as
//                     another program (an operator's sqlite3 session, a
//                     backup), over and over with a pause of 200 ms: M 0,
//                     writes (BEGIN IMMEDIATE, a row of a table of its own,
//                     COMMIT) with a busy timeout of 5 s; M 1, reads (a count
//                     of one event table) with a busy timeout of 1 s.
// Counters: tries, the other program's tries; busy, those that failed (its
// busy timeout ran out); wait_p50_ms, wait_max_ms, the time its BEGIN
// IMMEDIATE or its read took to get in (a busy one counts its timeout);
// over_1s, tries that took longer than a second; rows_unstored, the rows
// queued that are not in their tables once the writer is stopped (it waits
// up to 60 s after the load); unstored_at_exit, those the writer gave back
// unstored; audited (with --audit), the rows audit_log holds at the end.
// --audit puts another program's audit trigger on every event table (each
// row stored inserts one into audit_log of the main database); --busy=N
// keeps N threads spinning from the writer's start to the counters (see
// writerbench.h); both are taken out of the arguments before the benchmark
// library reads them.

#include "benchsupport.h"
#include "disksyncs.h"
#include "rowsmade.h"
#include "writerbench.h"

#include <sqlite3.h>

#include <QCoreApplication>
#include <QSqlQuery>
#include <algorithm>
#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <thread>
#include <vector>

namespace {

using zelto::Database;
using zelto::EventLog;
using namespace zelto::bench;
constexpr int ticks = 160; // eight seconds
constexpr int writeBusyTimeoutMs = 5000;
constexpr int readBusyTimeoutMs = 1000;
constexpr auto pauseBetweenTries = std::chrono::milliseconds(200);

// Another program's connection to the file, on a thread of its own: it
// tries its step over and over until told to stop, and keeps how long each
// took to get in and whether the busy timeout ran out.
class OtherProgram
{
public:
    OtherProgram(const QString &file, bool writes) : m_writes(writes)
    {
        m_ok = sqlite3_open_v2(file.toUtf8().constData(), &m_db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK
               && sqlite3_busy_timeout(m_db, writes ? writeBusyTimeoutMs : readBusyTimeoutMs) == SQLITE_OK
               && sqlite3_exec(m_db, "CREATE TABLE IF NOT EXISTS other_program (n INTEGER)", nullptr, nullptr, nullptr)
                      == SQLITE_OK;
    }
    ~OtherProgram() { sqlite3_close(m_db); }
    OtherProgram(const OtherProgram &) = delete;
    OtherProgram &operator=(const OtherProgram &) = delete;

    void start()
    {
        m_thread = std::thread([this] {
            while (!m_stop) {
                tryOnce();
                std::this_thread::sleep_for(pauseBetweenTries);
            }
        });
    }
    void stop()
    {
        m_stop = true;
        m_thread.join();
    }

    bool ok() const { return m_ok; }
    std::vector<double> waitsMs;
    int busy = 0;

private:
    void tryOnce()
    {
        const auto start = Clock::now();
        const int rc = m_writes ? sqlite3_exec(m_db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr)
                                : sqlite3_exec(m_db, "SELECT COUNT(*) FROM Vek_EquiMov7", nullptr, nullptr, nullptr);
        waitsMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        if (rc != SQLITE_OK) {
            ++busy;
            return;
        }
        if (!m_writes)
            return;
        sqlite3_exec(m_db, "INSERT INTO other_program VALUES (1)", nullptr, nullptr, nullptr);
        if (sqlite3_exec(m_db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
            sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
    }

    const bool m_writes;
    sqlite3 *m_db = nullptr;
    bool m_ok = false;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

void queueLoad(EventLog &log)
{
    const auto start = Clock::now();
    for (int t = 0, n = 0; t < ticks; ++t) {
        std::this_thread::sleep_until(start + t * tick);
        for (int i = 0; i < tickRows; ++i, ++n)
            log.GravaMov(n % EventLog::tableCount + 1, QStringLiteral("Entrada"),
                         QStringLiteral("PORTARIA: E01: PORTA SOCIAL - ON"), QStringLiteral("192.168.0.10"), 5000,
                         QStringLiteral("00123"), QString::number(n));
    }
}

void BM_WriterRoom(benchmark::State &state)
{
    zelto::test::WorkFolder folder(databaseOnly());
    Database db;
    db.open(Database::defaultPath());
    OtherProgram other(Database::defaultPath(), state.range(1) == 0);
    if (!other.ok()) {
        state.SkipWithError("the other program's connection did not open");
        return;
    }
    if (!addAudit(db)) {
        state.SkipWithError("the audit trigger could not be made");
        return;
    }
    BusyThreads busy;
    EventLog log(db);
    zelto::test::disksyncs::setWriterDelayMs(static_cast<int>(state.range(0)));
    log.startBackgroundWriter(zelto::bench::markedWriter());
    for (auto _ : state) {
        other.start();
        queueLoad(log);
        other.stop();
    }
    log.flush(std::chrono::seconds(60));
    const int unstored = log.stopBackgroundWriter().rows;
    zelto::test::disksyncs::setWriterDelayMs(0);
    busy.stop();
    state.counters["tries"] = static_cast<double>(other.waitsMs.size());
    state.counters["busy"] = other.busy;
    state.counters["wait_p50_ms"] = zelto::bench::quantile(other.waitsMs, 0.5);
    state.counters["wait_max_ms"] = zelto::bench::quantile(other.waitsMs, 1.0);
    state.counters["over_1s"] = static_cast<double>(
        std::count_if(other.waitsMs.begin(), other.waitsMs.end(), [](double ms) { return ms > 1000.0; }));
    state.counters["rows_unstored"] = static_cast<double>(qint64{ticks} * tickRows - zelto::test::rowsStored(db));
    state.counters["unstored_at_exit"] = unstored;
    if (extraLoad.audit)
        state.counters["audited"] = auditedRows(db);
}
BENCHMARK(BM_WriterRoom)
    ->Name("writer/room")
    ->ArgsProduct({{100, 300, 1000}, {0, 1}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    if (!zelto::bench::takeExtraLoad(argc, argv))
        return 1;
    return zelto::bench::runWithQt(argc, argv);
}

// Whether the background writer keeps pace with the expansion maximum on a
// slow disk.
//   writer/pace/D/R - 1600 rows/s over the twenty tables (80 rows every 50 ms,
//                     as twenty expansion devices give) for three seconds,
//                     every commit of the writer D ms longer (a sleep just
//                     before it, as a sync that another program keeps slow).
//                     R 0: every table accepts its rows; 1: tables 1-10 refuse
//                     every third row of theirs by RAISE(ABORT), 2: by
//                     RAISE(ROLLBACK); 3: all twenty tables by RAISE(ROLLBACK),
//                     4: by RAISE(ABORT).
// --load_seconds=N (before the benchmark's own options) gives the load for N
// seconds instead of three, to see whether the writer keeps pace for long.
// --audit puts another program's audit trigger on every event table (each
// row stored inserts one into audit_log of the main database); --busy=N
// keeps N threads spinning from the writer's start to the counters (see
// writerbench.h).
// Counters: rows_per_s, the acceptable rows stored per second from the first
// row queued to the last commit that stored one; unstored, the acceptable rows never stored
// (let go by the queue's bound, or still queued ten seconds after the load);
// queued_at_end, the rows (refused ones too) still queued then; twice, rows
// stored by more than one commit;
// lag_p50_ms and lag_p99_ms, the time from queueing a row to the commit that
// stored it (taken when the commit starts, after the sleep);
// healthy_p99_ms, the same of the rows of the tables that refuse none (R 1
// and 2); audited (with --audit), the rows audit_log holds at the end.

#include "benchsupport.h"
#include "writerbench.h"

#include <QCoreApplication>
#include <QSqlQuery>
#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace {

using zelto::Database;
using zelto::EventLog;
using namespace zelto::bench;
// Ticks of the load (--load_seconds).
int ticks = 60;

// How the tables refuse: how many of them (tables 1 … N) and how.
struct Refusing {
    int tables = 0;
    const char *raise = "";
};

Refusing refusingOf(int mode)
{
    switch (mode) {
    case 1:
        return {10, "ABORT"};
    case 2:
        return {10, "ROLLBACK"};
    case 3:
        return {EventLog::tableCount, "ROLLBACK"};
    case 4:
        return {EventLog::tableCount, "ABORT"};
    default:
        return {};
    }
}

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

bool makeRefusing(Database &db, const Refusing &refusing)
{
    const QString raise = QString::fromLatin1(refusing.raise);
    for (int k = 1; k <= refusing.tables; ++k)
        if (!QSqlQuery(db.connection())
                 .exec(QStringLiteral("CREATE TRIGGER refuse%1 BEFORE INSERT ON Vek_EquiMov%1 WHEN NEW.Evento = "
                                      "'Saida' BEGIN SELECT RAISE(%2, 'refused'); END")
                           .arg(k)
                           .arg(raise)))
            return false;
    return true;
}

// What the writer's connection stored and when: every row carries its number
// in Apelido; temporary triggers of the writer's connection note the numbers
// of the rows its transaction holds, read just before each commit.
class CommitMarks
{
public:
    explicit CommitMarks(int rows, std::chrono::milliseconds delay) : m_queued(rows), m_seen(rows), m_delay(delay) {}

    void queued(int n) { m_queued[n] = Clock::now(); }

    EventLog::WriterSettings settings()
    {
        EventLog::WriterSettings settings;
        settings.open = [this](Database &database, const QString &file, const zelto::DatabaseOptions &options) {
            database.open(file, options);
            prepare(database);
        };
        settings.beforeCommit = [this](int) { beforeCommit(); };
        return settings;
    }

    // The lags of the rows stored, of every table or of tables k for which
    // `of(k)` holds.
    std::vector<double> lagsMs(const std::function<bool(int)> &of = {}) const
    {
        std::lock_guard lock(m_mutex);
        std::vector<double> lags;
        for (const auto &[n, lag] : m_lagsMs)
            if (!of || of(tableOf(n)))
                lags.push_back(lag);
        return lags;
    }
    static int tableOf(int n) { return n % EventLog::tableCount + 1; }
    // Rows noted by more than one commit: stored twice.
    int duplicates() const
    {
        std::lock_guard lock(m_mutex);
        return m_duplicates;
    }
    Clock::time_point lastCommit() const
    {
        std::lock_guard lock(m_mutex);
        return m_lastCommit;
    }

private:
    void prepare(Database &database)
    {
        m_database = &database;
        QSqlQuery query(database.connection());
        query.exec(QStringLiteral("CREATE TEMP TABLE bench_marks (n INTEGER)"));
        for (int k = 1; k <= EventLog::tableCount; ++k)
            query.exec(QStringLiteral("CREATE TEMP TRIGGER mark%1 AFTER INSERT ON main.Vek_EquiMov%1 BEGIN "
                                      "INSERT INTO bench_marks VALUES (CAST(NEW.Apelido AS INTEGER)); END")
                           .arg(k));
    }

    void beforeCommit()
    {
        std::this_thread::sleep_for(m_delay);
        const auto now = Clock::now();
        QSqlQuery query(m_database->connection());
        query.exec(QStringLiteral("SELECT n FROM bench_marks"));
        std::lock_guard lock(m_mutex);
        const auto stored = m_lagsMs.size();
        while (query.next()) {
            const int n = query.value(0).toInt();
            if (n < 0 || n >= static_cast<int>(m_queued.size()))
                continue;
            if (m_seen[n]) {
                ++m_duplicates;
                continue;
            }
            m_seen[n] = true;
            m_lagsMs.emplace_back(n, std::chrono::duration<double, std::milli>(now - m_queued[n]).count());
        }
        if (m_lagsMs.size() > stored)
            m_lastCommit = now;
        query.exec(QStringLiteral("DELETE FROM bench_marks"));
    }

    std::vector<Clock::time_point> m_queued;
    std::vector<bool> m_seen;
    int m_duplicates = 0;
    std::chrono::milliseconds m_delay;
    Database *m_database = nullptr;
    mutable std::mutex m_mutex;
    std::vector<std::pair<int, double>> m_lagsMs; // (row, lag)
    Clock::time_point m_lastCommit;
};

// The load: every tick 4 rows for each table; in the refusing tables every
// third row of theirs is one their trigger refuses, the last one accepted so
// that nothing waits once the load is in. Returns the rows that are
// acceptable.
int queueLoad(EventLog &log, CommitMarks &marks, const Refusing &refusing)
{
    int n = 0, acceptable = 0;
    const auto start = Clock::now();
    for (int t = 0; t < ticks; ++t) {
        std::this_thread::sleep_until(start + t * tick);
        for (int i = 0; i < tickRows; ++i, ++n) {
            const int k = CommitMarks::tableOf(n);
            const int ofTable = n / EventLog::tableCount; // the table's rows before this one
            const bool last = ofTable == ticks * tickRows / EventLog::tableCount - 1;
            const bool refused = k <= refusing.tables && ofTable % 3 == 1 && !last;
            acceptable += refused ? 0 : 1;
            marks.queued(n);
            log.GravaMov(k, refused ? QStringLiteral("Saida") : QStringLiteral("Entrada"),
                         QStringLiteral("PORTARIA: E01: PORTA SOCIAL - ON"), QStringLiteral("192.168.0.10"), 5000,
                         QStringLiteral("00123"), QString::number(n));
        }
    }
    return acceptable;
}

void BM_WriterPace(benchmark::State &state)
{
    zelto::test::WorkFolder folder(databaseOnly());
    Database db;
    db.open(Database::defaultPath());
    fillAllTables(db);
    const Refusing refusing = refusingOf(static_cast<int>(state.range(1)));
    if (!makeRefusing(db, refusing) || !addAudit(db)) {
        state.SkipWithError("no trigger");
        return;
    }
    BusyThreads busy;
    CommitMarks marks(ticks * tickRows, std::chrono::milliseconds(state.range(0)));
    EventLog log(db);
    log.startBackgroundWriter(marks.settings());
    int acceptable = 0, left = 0;
    Clock::time_point start;
    for (auto _ : state) {
        start = Clock::now();
        acceptable = queueLoad(log, marks, refusing);
        for (const auto end = Clock::now() + std::chrono::seconds(10); log.pendingRows() > 0 && Clock::now() < end;)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        left = log.pendingRows();
    }
    log.stopBackgroundWriter(std::chrono::milliseconds(0));
    busy.stop();
    const auto lags = marks.lagsMs();
    const double seconds = std::chrono::duration<double>(marks.lastCommit() - start).count();
    state.counters["rows_per_s"] = seconds > 0 ? static_cast<double>(lags.size()) / seconds : 0.0;
    state.counters["unstored"] = static_cast<double>(acceptable) - static_cast<double>(lags.size());
    state.counters["queued_at_end"] = left;
    state.counters["twice"] = marks.duplicates();
    state.counters["lag_p50_ms"] = zelto::bench::quantile(lags, 0.50);
    state.counters["lag_p99_ms"] = zelto::bench::quantile(lags, 0.99);
    if (refusing.tables > 0 && refusing.tables < EventLog::tableCount)
        state.counters["healthy_p99_ms"] = zelto::bench::quantile(
            marks.lagsMs([&](int k) { return k > refusing.tables; }), 0.99);
    if (extraLoad.audit)
        state.counters["audited"] = auditedRows(db);
}
BENCHMARK(BM_WriterPace)
    ->Name("writer/pace")
    ->ArgsProduct({{0, 100, 300}, {0, 1, 2, 3, 4}})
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
        ticks = static_cast<int>(std::chrono::seconds(seconds) / tick);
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
    if (!takeExtraLoad(argc, argv))
        return 1;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

#pragma once

// What the background writer's benchmarks share: the expansion maximum's
// load, a writer whose syncs the test support's disksyncs can slow or
// count, and the options that load the database or the machine besides:
//   --audit   an audit trigger on every event table, as another program's:
//             each row stored also inserts one into audit_log of the main
//             database (its table, its Sequencial, julianday('now')).
//   --busy=N  N threads spinning beside the writer for the benchmark's
//             whole length, as on a machine that other work keeps busy.
// Both are taken out of the arguments before the benchmark library sees
// them.

#include "disksyncs.h"
#include "storage/eventlog/eventlog.h"
#include "storage/sqlite/database.h"

#include <QByteArray>
#include <QSqlQuery>
#include <QString>
#include <QVariant>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

namespace zelto::bench {

using Clock = std::chrono::steady_clock;

// The expansion maximum, 1600 rows/s over the twenty tables: this many rows
// every tick, as twenty expansion devices give.
inline constexpr int tickRows = 80;
inline constexpr auto tick = std::chrono::milliseconds(50);

// A writer whose thread disksyncs knows as the event writer's.
inline EventLog::WriterSettings markedWriter()
{
    EventLog::WriterSettings settings;
    settings.open = [](Database &database, const QString &file, const DatabaseOptions &options) {
        test::disksyncs::markWriterThread();
        database.open(file, options);
    };
    return settings;
}

// What --audit and --busy=N asked for.
struct ExtraLoad {
    bool audit = false;
    int busyThreads = 0;
};
inline ExtraLoad extraLoad;
inline constexpr int maxBusyThreads = 1024;

// Takes --audit and --busy=N out of the arguments into extraLoad; false,
// with a line on stderr, when --busy's value is no count of threads.
inline bool takeExtraLoad(int &argc, char **argv)
{
    const QByteArray busy("--busy=");
    for (int i = 1; i < argc;) {
        const QByteArray arg(argv[i]);
        if (arg == "--audit") {
            extraLoad.audit = true;
        } else if (arg.startsWith(busy)) {
            bool ok = false;
            const int threads = arg.mid(busy.size()).toInt(&ok);
            if (!ok || threads < 0 || threads > maxBusyThreads) {
                std::fprintf(stderr, "--busy: de 0 a %d linhas de execução\n", maxBusyThreads);
                return false;
            }
            extraLoad.busyThreads = threads;
        } else {
            ++i;
            continue;
        }
        std::copy(argv + i + 1, argv + argc, argv + i);
        --argc;
    }
    return true;
}

// With --audit, audit_log and the trigger of every event table that fills
// it; false when one could not be made.
inline bool addAudit(Database &db)
{
    if (!extraLoad.audit)
        return true;
    QSqlQuery query(db.connection());
    if (!query.exec(QStringLiteral("CREATE TABLE audit_log(k INTEGER, seq INTEGER, at REAL)")))
        return false;
    for (int k = 1; k <= EventLog::tableCount; ++k)
        if (!query.exec(QStringLiteral("CREATE TRIGGER audit%1 AFTER INSERT ON Vek_EquiMov%1 BEGIN "
                                       "INSERT INTO audit_log VALUES (%1, NEW.Sequencial, julianday('now')); END")
                            .arg(k)))
            return false;
    return true;
}

// The rows audit_log holds; -1 without --audit.
inline double auditedRows(Database &db)
{
    if (!extraLoad.audit)
        return -1;
    QSqlQuery query(db.connection());
    return query.exec(QStringLiteral("SELECT COUNT(*) FROM audit_log")) && query.next() ? query.value(0).toDouble()
                                                                                        : -1;
}

// With --busy=N, N threads spinning from construction until stop().
class BusyThreads
{
public:
    BusyThreads()
    {
        for (int i = 0; i < extraLoad.busyThreads; ++i)
            m_threads.emplace_back([this] {
                while (!m_stop.load(std::memory_order_relaxed)) {}
            });
    }
    ~BusyThreads() { stop(); }
    BusyThreads(const BusyThreads &) = delete;
    BusyThreads &operator=(const BusyThreads &) = delete;

    void stop()
    {
        m_stop = true;
        for (auto &thread : m_threads)
            thread.join();
        m_threads.clear();
    }

private:
    std::atomic<bool> m_stop{false};
    std::vector<std::thread> m_threads;
};

} // namespace zelto::bench

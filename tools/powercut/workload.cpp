// powercut-workload FOLDER [--commits N] [--rows R] [--refused-every N]
//                          [--writer-cache-kb KB] [--writer-synchronous MODE]
//                          [--registry-synchronous MODE] [--journal-mode MODE]
//
// The program's own writes to FOLDER/Dados/VEK_equi.db, through a few
// commits of each kind, for tools/powercut to cut: the start's opening (as
// the main window's) and a restart halfway; the event writer storing R rows
// per commit over four tables through N commits (each waited for), the
// first table full so that every commit trims it, the last refusing every
// Nth of its rows by RAISE(ROLLBACK) (the writer's probes); every third
// commit a registry save on a connection of its own, as the registration
// window's, and every fourth a clear of the second table, as the log
// window's. Run under libzelto_iorecord.so, it marks in the log what had
// returned: "rows N" once the rows "linha 0" … "linha N-1" are committed,
// "device NN" once device NN's save is, "clearing K N" once the clear of
// table K is asked for, after "rows N". The tables keep only their last
// rows: "gone K A B" once table K holds none of its rows from "linha A" to
// "linha B" (trimmed, or let go by the writer's queue while it held a
// table's last rows), each row so marked once; "let go N" once the writer has
// stopped, N the rows it told it could not store, less the rows the
// refusing table refused; "spilled pages N", the pages SQLite's cache
// spilled into the file before the writer's commits (--writer-cache-kb
// makes its cache small enough for that). The MODE options set a
// connection's journal and synchronous after the program's own opening
// (another setting's outcome, for comparison; the writer's probes put the
// program's journal back, so compare with --refused-every 0). Status 0
// when every write returned and every table held its newest row.

#include "storedrows.h"
#include "commandline.h"
#include "workloadoptions.h"

#include "storage/devices/devicerow.h"
#include "storage/eventlog/eventlog.h"
#include "storage/sqlite/database.h"
#include "storage/sqlite/failure/sqlfailure.h"
#include "storage/sqlite/transaction.h"

#include <QCoreApplication>
#include <QDir>
#include <QLoggingCategory>
#include <QSqlQuery>
#include <QStringList>

#include <dlfcn.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <vector>

using namespace zelto;
using namespace zelto::powercut;

namespace {

void mark(const QString &text)
{
    using Mark = void (*)(const char *);
    static const auto made = reinterpret_cast<Mark>(dlsym(RTLD_DEFAULT, "zelto_iorecord_mark"));
    if (made)
        made(text.toUtf8().constData());
}

void setPragma(Database &database, const QString &name, const QString &value)
{
    if (!value.isEmpty())
        QSqlQuery(database.connection()).exec(QStringLiteral("PRAGMA %1 = %2").arg(name, value));
}

DeviceRow device(int numero)
{
    DeviceRow row;
    row.Numero = QStringLiteral("%1").arg(numero, 2, 10, QLatin1Char('0'));
    row.Local = QStringLiteral("Portaria %1").arg(numero);
    row.NumSerie = QStringLiteral("000%1").arg(numero, 2, 10, QLatin1Char('0'));
    row.Modelo = QStringLiteral("044");
    row.NumEnt = 4;
    row.NumSai = 4;
    row.IP = QStringLiteral("10.0.0.%1").arg(numero);
    row.Porta = QStringLiteral("5000");
    row.Ordem = row.Numero;
    return row;
}

// The pages SQLite's cache spilled into the file before the writer's
// commits: read on the writer's thread just before each commit.
class SpilledPages
{
public:
    // The writer's connection, once opened (on the writer's thread).
    void opened(Database &database) { m_handle = sql::sqliteHandle(database.connection()); }
    // Before a commit, on the writer's thread: adds the pages its
    // transaction spilled.
    void beforeCommit()
    {
        int spilled = 0;
        int highest = 0;
        if (m_handle && sqlite3_db_status(m_handle, SQLITE_DBSTATUS_CACHE_SPILL, &spilled, &highest, 1) == SQLITE_OK)
            m_pages += spilled;
    }
    int pages() const { return m_pages; }

private:
    sqlite3 *m_handle = nullptr; // the writer's thread's
    std::atomic<int> m_pages{0};
};

// The program as it runs: the window's connection, its log and the writer.
class Program
{
public:
    Program(const WorkloadOptions &options, SpilledPages &spilled) : m_options(options)
    {
        DatabaseOptions windowOptions;
        windowOptions.busyTimeoutMs = DatabaseOptions::windowBusyTimeoutMs;
        m_window.open(Database::defaultPath(), windowOptions);
        setPragma(m_window, QStringLiteral("journal_mode"), options.journalMode);
        m_log.emplace(m_window);
        EventLog::WriterSettings settings;
        settings.open = [options, &spilled](Database &database, const QString &file, const DatabaseOptions &o) {
            database.open(file, o);
            // A cache this small spills a batch's pages before its commit
            // whatever the connection's own spill threshold.
            if (options.writerCacheKb > 0) {
                setPragma(database, QStringLiteral("cache_size"), QString::number(-options.writerCacheKb));
                setPragma(database, QStringLiteral("cache_spill"), QStringLiteral("1"));
            }
            setPragma(database, QStringLiteral("journal_mode"), options.journalMode);
            setPragma(database, QStringLiteral("synchronous"), options.writerSynchronous);
            spilled.opened(database);
        };
        settings.beforeCommit = [&spilled](int) { spilled.beforeCommit(); };
        m_log->startBackgroundWriter(settings);
        m_window.waitForOwnWriter(m_log->ownWriterLock());
    }
    ~Program() { stop(); }
    Program(const Program &) = delete;
    Program &operator=(const Program &) = delete;

    Database &window() { return m_window; }
    EventLog &log() { return *m_log; }
    // Stops the writer (once); the rows it told it could not store.
    int stop()
    {
        if (!m_stopped)
            m_unstored = m_log->stopBackgroundWriter().rows;
        m_stopped = true;
        return m_unstored;
    }

    void save(int numero)
    {
        Database registry;
        registry.waitForOwnWriter(m_window.ownWriter());
        registry.open(m_window.fileName(), m_window.siblingOptions());
        setPragma(registry, QStringLiteral("journal_mode"), m_options.journalMode);
        setPragma(registry, QStringLiteral("synchronous"), m_options.registrySynchronous);
        DeviceTable(registry).save(device(numero));
    }

private:
    const WorkloadOptions &m_options;
    Database m_window;
    std::optional<EventLog> m_log;
    bool m_stopped = false;
    int m_unstored = 0;
};

// Before the run: the trimmed table full to a few rows short of what it
// keeps (rows not named "linha …", which the cuts do not ask for), and the
// refusing table's trigger.
void prepare(const WorkloadOptions &options)
{
    Database db;
    db.open(Database::defaultPath());
    {
        Transaction fill(db);
        QSqlQuery insert(db.connection());
        insert.prepare(QStringLiteral("INSERT INTO %1 (Numero, Sequencial, Status) VALUES (?, ?, ?)")
                           .arg(EventLog::tableName(workload::kTrimmedTable)));
        for (int s = 1; s <= EventLog::maxRows - 5; ++s) {
            insert.addBindValue(EventLog::numeroOf(workload::kTrimmedTable));
            insert.addBindValue(s);
            insert.addBindValue(QStringLiteral("antiga %1").arg(s));
            if (!insert.exec())
                throw std::runtime_error("the trimmed table could not be filled");
        }
        fill.commit();
    }
    if (options.refusedEvery > 0)
        QSqlQuery(db.connection())
            .exec(QStringLiteral("CREATE TRIGGER refuse BEFORE INSERT ON %1 WHEN NEW.Status LIKE 'recusada%' "
                                 "BEGIN SELECT RAISE(ROLLBACK, 'recusada'); END")
                      .arg(EventLog::tableName(workload::kRefusingTable)));
}

void queueRow(EventLog &log, int k, const QString &status)
{
    log.GravaMov(k, QStringLiteral("Entrada"), status, QStringLiteral("10.0.0.1"), 5000, QStringLiteral("00001"),
                 QStringLiteral("Carga"));
}

// What the workload queued so far: the next row's number, the rows queued
// for the refusing table and how many of them are refused.
struct Queued {
    int row = 0;
    int refusing = 0;
    int refused = 0;
};

// Queues one commit's rows, from `queued.row` on (advanced past them); every
// Nth row queued for the refusing table has a refused row before it.
void queueCommitRows(EventLog &log, const WorkloadOptions &options, Queued &queued)
{
    for (int r = 0; r < options.rows; ++r, ++queued.row) {
        const int k = workload::tableOfRow(queued.row);
        if (k == workload::kRefusingTable && options.refusedEvery > 0
            && ++queued.refusing % options.refusedEvery == 0) {
            queueRow(log, k, QStringLiteral("recusada %1").arg(queued.row));
            ++queued.refused;
        }
        queueRow(log, k, QStringLiteral("linha %1").arg(queued.row));
    }
}

// The rows each table's bound took (trimmed, or let go by the writer's
// queue while it held the table's last rows), read after each commit
// through the program's log: every row committed since the table's last
// clear that it does not hold, marked once in runs ("gone K A B": the rows
// of table K from "linha A" to "linha B").
class GoneRows
{
public:
    // Table k was cleared, the rows before `row` queued before the clear.
    void cleared(int k, int row) { m_since[k] = row; }
    // After the commit of the rows before `rows`: marks the rows gone since
    // the last commit; false, the row missing on stderr, when a table does
    // not hold its newest row (no bound takes it).
    bool check(const EventLog &log, int rows)
    {
        m_gone.resize(std::size_t(rows));
        for (const int k : workload::kTables) {
            std::set<int> held;
            for (const EventRow &stored : log.rows(k))
                if (const std::optional<int> i = workload::rowOfStatus(stored.Status.toStdString()))
                    held.insert(*i);
            int runFirst = -1;
            int runLast = -1;
            const auto endRun = [&] {
                if (runFirst >= 0)
                    mark(QStringLiteral("gone %1 %2 %3").arg(k).arg(runFirst).arg(runLast));
                runFirst = -1;
            };
            int newest = -1;
            for (int i = m_since[k]; i < rows; ++i) {
                if (workload::tableOfRow(i) != k)
                    continue;
                newest = i;
                if (held.count(i) || m_gone[std::size_t(i)]) {
                    endRun();
                    continue;
                }
                m_gone[std::size_t(i)] = true;
                runFirst = runFirst < 0 ? i : runFirst;
                runLast = i;
            }
            if (newest >= 0 && !held.count(newest)) {
                std::fprintf(stderr, "a tabela %d não guarda a linha %d\n", k, newest);
                return false;
            }
            endRun();
        }
        return true;
    }

private:
    std::map<int, int> m_since; // table: the row its last clear came after
    std::vector<bool> m_gone;   // by row: marked gone
};

// The whole run in the current folder, marking what returned; 0 when every
// write returned, 1 (the reason on stderr) when one did not. Throws what
// the store throws.
int runWorkload(const WorkloadOptions &options)
{
    prepare(options);
    SpilledPages spilled;
    std::optional<Program> program(std::in_place, options, spilled);
    Queued queued;
    GoneRows gone;
    int unstored = 0;
    for (int c = 0; c < options.commits; ++c) {
        if (c == options.commits / 2 && c > 0) { // a restart
            unstored += program->stop();
            program.reset();
            program.emplace(options, spilled);
        }
        queueCommitRows(program->log(), options, queued);
        if (!program->log().flush(std::chrono::minutes(2))) {
            std::fprintf(stderr, "as linhas não foram gravadas\n");
            return 1;
        }
        // The rows gone are marked before the promise of the rows committed:
        // nothing is written between, and the promise takes them in.
        if (!gone.check(program->log(), queued.row))
            return 1;
        mark(QStringLiteral("rows %1").arg(queued.row));
        if (c % 3 == 1) {
            const int numero = c / 3 + 1;
            program->save(numero);
            mark(QStringLiteral("device %1").arg(numero, 2, 10, QLatin1Char('0')));
        }
        if (c % 4 == 2) {
            mark(QStringLiteral("clearing %1 %2").arg(workload::kClearedTable).arg(queued.row));
            program->log().clear(workload::kClearedTable);
            gone.cleared(workload::kClearedTable, queued.row);
            if (!program->log().flush(std::chrono::minutes(2))) {
                std::fprintf(stderr, "a tabela não foi apagada\n");
                return 1;
            }
        }
    }
    unstored += program->stop();
    program.reset();
    mark(QStringLiteral("let go %1").arg(unstored - queued.refused));
    mark(QStringLiteral("spilled pages %1").arg(spilled.pages()));
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    // The store's notices (the refused rows given up) are not the cuts' news.
    QLoggingCategory::setFilterRules(QStringLiteral("zelto.*=false"));
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("As gravações do programa, para o powercut cortar."));
    parser.addHelpOption();
    parser.addPositionalArgument(QStringLiteral("PASTA"), QStringLiteral("A pasta de trabalho (com Dados/)."));
    addWorkloadOptions(parser, WorkloadOptions{});
    toolargs::parse(parser, QCoreApplication::arguments(), parser.helpText());
    const WorkloadOptions options = readWorkloadOptions(parser);
    if (parser.positionalArguments().isEmpty())
        toolargs::mistake(QStringLiteral("falta a PASTA de trabalho"));
    if (parser.positionalArguments().size() > 1)
        toolargs::mistake(QStringLiteral("argumento inesperado '%1'").arg(parser.positionalArguments().at(1)));
    if (!QDir::setCurrent(parser.positionalArguments().first())) {
        std::fprintf(stderr, "pasta inexistente: %s\n", qPrintable(parser.positionalArguments().first()));
        return 2;
    }
    try {
        return runWorkload(options);
    } catch (const std::exception &failure) {
        std::fprintf(stderr, "%s\n", failure.what());
        return 1;
    }
}

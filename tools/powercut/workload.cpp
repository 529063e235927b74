// powercut-workload FOLDER [--commits N] [--rows R] [--refused-every N]
//                          [--writer-synchronous MODE] [--registry-synchronous MODE]
//                          [--journal-mode MODE]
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
// table K is asked for, after "rows N". The MODE options set a connection's
// journal and synchronous after the program's own opening (another
// setting's outcome, for comparison; the writer's probes put the program's
// journal back, so compare with --refused-every 0). Status 0 when every
// write returned.

#include "storedrows.h"
#include "commandline.h"
#include "workloadoptions.h"

#include "storage/devices/devicerow.h"
#include "storage/eventlog/eventlog.h"
#include "storage/sqlite/database.h"
#include "storage/sqlite/transaction.h"

#include <QCoreApplication>
#include <QDir>
#include <QLoggingCategory>
#include <QSqlQuery>
#include <QStringList>

#include <dlfcn.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>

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

// The program as it runs: the window's connection, its log and the writer.
class Program
{
public:
    explicit Program(const WorkloadOptions &options) : m_options(options)
    {
        DatabaseOptions windowOptions;
        windowOptions.busyTimeoutMs = DatabaseOptions::windowBusyTimeoutMs;
        m_window.open(Database::defaultPath(), windowOptions);
        setPragma(m_window, QStringLiteral("journal_mode"), options.journalMode);
        m_log.emplace(m_window);
        EventLog::WriterSettings settings;
        settings.open = [options](Database &database, const QString &file, const DatabaseOptions &o) {
            database.open(file, o);
            setPragma(database, QStringLiteral("journal_mode"), options.journalMode);
            setPragma(database, QStringLiteral("synchronous"), options.writerSynchronous);
        };
        m_log->startBackgroundWriter(settings);
        m_window.waitForOwnWriter(m_log->ownWriterLock());
    }
    ~Program() { m_log->stopBackgroundWriter(); }
    Program(const Program &) = delete;
    Program &operator=(const Program &) = delete;

    Database &window() { return m_window; }
    EventLog &log() { return *m_log; }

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

// Queues one commit's rows, from `row` on (advanced past them); `refusing`
// counts the rows queued for the refusing table, every Nth of which a
// refused row comes before.
void queueCommitRows(EventLog &log, const WorkloadOptions &options, int &row, int &refusing)
{
    for (int r = 0; r < options.rows; ++r, ++row) {
        const int k = workload::tableOfRow(row);
        if (k == workload::kRefusingTable && options.refusedEvery > 0 && ++refusing % options.refusedEvery == 0)
            queueRow(log, k, QStringLiteral("recusada %1").arg(row));
        queueRow(log, k, QStringLiteral("linha %1").arg(row));
    }
}

// The whole run in the current folder, marking what returned; 0 when every
// write returned, 1 (the reason on stderr) when one did not. Throws what
// the store throws.
int runWorkload(const WorkloadOptions &options)
{
    prepare(options);
    std::optional<Program> program(std::in_place, options);
    int row = 0;
    int refusing = 0;
    for (int c = 0; c < options.commits; ++c) {
        if (c == options.commits / 2 && c > 0) { // a restart
            program.reset();
            program.emplace(options);
        }
        queueCommitRows(program->log(), options, row, refusing);
        if (!program->log().flush(std::chrono::minutes(2))) {
            std::fprintf(stderr, "as linhas não foram gravadas\n");
            return 1;
        }
        mark(QStringLiteral("rows %1").arg(row));
        if (c % 3 == 1) {
            const int numero = c / 3 + 1;
            program->save(numero);
            mark(QStringLiteral("device %1").arg(numero, 2, 10, QLatin1Char('0')));
        }
        if (c % 4 == 2) {
            mark(QStringLiteral("clearing %1 %2").arg(workload::kClearedTable).arg(row));
            program->log().clear(workload::kClearedTable);
            if (!program->log().flush(std::chrono::minutes(2))) {
                std::fprintf(stderr, "a tabela não foi apagada\n");
                return 1;
            }
        }
    }
    program.reset();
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

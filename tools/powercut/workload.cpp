// powercut-workload FOLDER [--commits N] [--rows R] [--writer-synchronous MODE]
//                          [--registry-synchronous MODE]
//
// The program's own writes to FOLDER/Dados/VEK_equi.db, through a few
// commits of each kind, for tools/powercut to cut: the start's opening (as
// the main window's), the event writer storing R rows per commit over four
// tables through N commits (each waited for), and every third commit a
// registry save on a connection of its own, as the registration window's.
// Run under libzelto_iorecord.so, it marks in the log what had returned:
// "rows N" once the rows "linha 0" … "linha N-1" are committed, "device NN"
// once device NN's save is. The two MODE options set a connection's
// synchronous after the program's own opening (another setting's outcome,
// for comparison). Status 0 when every write returned.

#include "storage/database.h"
#include "storage/devicerow.h"
#include "storage/eventlog.h"

#include <QCoreApplication>
#include <QDir>
#include <QSqlQuery>
#include <QStringList>

#include <dlfcn.h>

#include <chrono>
#include <cstdio>
#include <functional>

using namespace zelto;

namespace {

void mark(const QString &text)
{
    using Mark = void (*)(const char *);
    static const auto made = reinterpret_cast<Mark>(dlsym(RTLD_DEFAULT, "zelto_iorecord_mark"));
    if (made)
        made(text.toUtf8().constData());
}

void setSynchronous(Database &database, const QString &mode)
{
    if (!mode.isEmpty())
        QSqlQuery(database.connection()).exec(QStringLiteral("PRAGMA synchronous = %1").arg(mode));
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

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    auto option = [&args](const QString &name, const QString &otherwise) {
        const qsizetype at = args.indexOf(name);
        if (at < 0 || at + 1 >= args.size())
            return otherwise;
        const QString value = args.at(at + 1);
        args.remove(at, 2);
        return value;
    };
    const int commits = option(QStringLiteral("--commits"), QStringLiteral("8")).toInt();
    const int rowsPerCommit = option(QStringLiteral("--rows"), QStringLiteral("40")).toInt();
    const QString writerMode = option(QStringLiteral("--writer-synchronous"), QString());
    const QString registryMode = option(QStringLiteral("--registry-synchronous"), QString());
    if (args.size() != 1 || commits < 1 || rowsPerCommit < 1) {
        std::fprintf(stderr, "uso: powercut-workload PASTA [--commits N] [--rows R] [--writer-synchronous MODO] "
                             "[--registry-synchronous MODO]\n");
        return 2;
    }
    if (!QDir::setCurrent(args.first())) {
        std::fprintf(stderr, "pasta inexistente: %s\n", qPrintable(args.first()));
        return 2;
    }
    try {
        Database window;
        DatabaseOptions windowOptions;
        windowOptions.busyTimeoutMs = DatabaseOptions::windowBusyTimeoutMs;
        window.open(Database::defaultPath(), windowOptions);

        EventLog log(window);
        EventLog::WriterSettings settings;
        settings.open = [writerMode](Database &database, const QString &file, const DatabaseOptions &options) {
            database.open(file, options);
            setSynchronous(database, writerMode);
        };
        log.startBackgroundWriter(settings);
        window.waitForOwnWriter(log.ownWriterLock());

        constexpr int tables[] = {1, 7, 13, 20};
        int row = 0;
        for (int c = 0; c < commits; ++c) {
            for (int r = 0; r < rowsPerCommit; ++r, ++row)
                log.GravaMov(tables[row % 4], QStringLiteral("Entrada"), QStringLiteral("linha %1").arg(row),
                             QStringLiteral("10.0.0.1"), 5000, QStringLiteral("00001"), QStringLiteral("Carga"));
            if (!log.flush(std::chrono::minutes(2))) {
                std::fprintf(stderr, "as linhas não foram gravadas\n");
                return 1;
            }
            mark(QStringLiteral("rows %1").arg(row));
            if (c % 3 == 1) {
                const int numero = c / 3 + 1;
                Database registry;
                registry.waitForOwnWriter(window.ownWriter());
                registry.open(window.fileName(), window.siblingOptions());
                setSynchronous(registry, registryMode);
                DeviceTable(registry).save(device(numero));
                mark(QStringLiteral("device %1").arg(numero, 2, 10, QLatin1Char('0')));
            }
        }
        const auto unstored = log.stopBackgroundWriter();
        (void)unstored;
    } catch (const std::exception &error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    return 0;
}

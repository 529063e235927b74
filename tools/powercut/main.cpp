// powercut [--commits N] [--rows R] [--refused-every N] [--writer-cache-kb KB]
//          [--random-cuts M] [--draws D] [--seed S] [--disk ext4|weak] [--workers W]
//          [--writer-synchronous MODE] [--registry-synchronous MODE] [--journal-mode MODE]
//
// Power cuts at every sync of the program's writes, at every point between
// a write and its sync, at every point between a change of a name (a
// journal's removal or rename) and the next sync, and at M points drawn at
// random: runs
// powercut-workload (workload.cpp: N commits of R event rows with trims,
// probes of a refusing table, registry saves, clears and a restart) under
// libzelto_iorecord.so in a folder of its own, rebuilds the folder as each
// cut could have left it on the disk named (cutmodel.h: ext4 with
// data=ordered, or a weaker one), opens each with SQLite and checks it:
// intact, every row and save whose commit had returned there (but those its
// table's bound took: trimmed, or let go by the writer's queue, which the
// program counts), no row twice, Sequencial without gaps or a number given
// again. Prints the counts, with the writer's transactions that spilled
// their cache into the file before the commit (a small --writer-cache-kb
// makes them); status 0 when no outcome lost or damaged anything. The MODE options set a
// connection's journal and synchronous after the program's own opening, to
// compare another setting.

#include "commandline.h"
#include "trial.h"
#include "workfolder.h"
#include "workloadoptions.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>

#include <algorithm>
#include <cstdio>

using namespace zelto::powercut;

namespace {

// Prints the trial's counts, its first faults and the time it took.
void printReport(const TrialReport &report, qint64 elapsedMs)
{
    std::vector<int> lost = report.lostRows;
    std::sort(lost.begin(), lost.end());
    std::printf("records %d, syncs %d, cut points %d, outcomes %d\n", report.records, report.syncs, report.cutPoints,
                report.outcomes);
    std::printf(
        "writer's transactions that spilled their cache into the file before the commit %d (pages spilled %d)\n",
        report.spilledTransactions, report.spilledPages);
    std::printf("rows the writer's queue let go, as the program counted them %d (never stored: no cut's loss)\n",
                report.letGo);
    std::printf("damaged %d, losing a committed row or save %d (at %d cut points), other faults %d\n", report.corrupt,
                report.losing, report.cutPointsLosing, report.otherFaults);
    if (!lost.empty())
        std::printf("rows lost per losing outcome: median %d, most %d\n", lost[lost.size() / 2], lost.back());
    for (const std::string &fault : report.faults)
        std::printf("  %s\n", fault.c_str());
    std::printf("%.1f s\n", double(elapsedMs) / 1000.0);
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Cortes de energia nas gravações do programa."));
    parser.addHelpOption();
    WorkloadOptions defaults;
    defaults.commits = 30;
    addWorkloadOptions(parser, defaults);
    const QCommandLineOption randomCuts(QStringLiteral("random-cuts"),
                                        QStringLiteral("Cortes sorteados além dos syncs."), QStringLiteral("M"),
                                        QStringLiteral("200"));
    const QCommandLineOption draws(QStringLiteral("draws"), QStringLiteral("Resultados sorteados por corte."),
                                   QStringLiteral("D"), QStringLiteral("3"));
    const QCommandLineOption seed(QStringLiteral("seed"), QStringLiteral("A semente dos sorteios."),
                                  QStringLiteral("S"), QStringLiteral("1"));
    const QCommandLineOption disk(QStringLiteral("disk"),
                                  QStringLiteral("O disco dos cortes: ext4 (data=ordered) ou weak (sem ordem entre "
                                                 "gravações não sincronizadas, setores pela metade)."),
                                  QStringLiteral("DISK"), QStringLiteral("ext4"));
    const QCommandLineOption workers(QStringLiteral("workers"),
                                     QStringLiteral("Threads que julgam os cortes (o relatório é o mesmo)."),
                                     QStringLiteral("W"), QString::number(defaultWorkers()));
    parser.addOptions({randomCuts, draws, seed, disk, workers});
    toolargs::parse(parser, QCoreApplication::arguments(), parser.helpText());
    if (!parser.positionalArguments().isEmpty())
        toolargs::mistake(QStringLiteral("argumento inesperado '%1'").arg(parser.positionalArguments().constFirst()));

    TrialSettings settings;
    settings.workload = QStringLiteral(ZELTO_POWERCUT_WORKLOAD);
    settings.recorder = QStringLiteral(ZELTO_IORECORD_LIBRARY);
    const WorkloadOptions workload = readWorkloadOptions(parser);
    settings.randomCuts = toolargs::integer(parser, randomCuts.names().constFirst());
    settings.randomDraws = toolargs::integer(parser, draws.names().constFirst());
    settings.seed = toolargs::natural(parser, seed.names().constFirst());
    settings.workers = toolargs::integer(parser, workers.names().constFirst(), toolargs::Sign::Positive);
    const QString diskName = parser.value(disk);
    if (diskName != QLatin1String("ext4") && diskName != QLatin1String("weak"))
        toolargs::refuse(disk.names().constFirst(), diskName, QStringLiteral("ext4 ou weak"));
    settings.workloadArguments = workloadArguments(workload);
    settings.disk = diskName == QLatin1String("weak") ? Disk::Unordered : Disk::Ext4Ordered;

    zelto::test::WorkFolder::Options options;
    options.pictures = false;
    options.report = false;
    zelto::test::WorkFolder folder(options);
    settings.folder = folder.path();
    QElapsedTimer clock;
    clock.start();
    const TrialReport report = runTrial(settings);
    printReport(report, clock.elapsed());
    return report.corrupt + report.losing + report.otherFaults == 0 ? 0 : 1;
}

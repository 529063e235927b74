// powercut [--commits N] [--rows R] [--random-cuts M] [--draws D] [--seed S]
//          [--writer-synchronous MODE] [--registry-synchronous MODE]
//
// Power cuts at every sync of the program's writes and at M points drawn at
// random: runs powercut-workload (N commits of R event rows, a registry save
// every third) under libzelto_iorecord.so in a folder of its own, rebuilds
// the folder as each cut could have left it on ext4 with data=ordered
// (cutmodel.h), opens each with SQLite and checks it: intact, every row and
// save whose commit had returned there, no row twice, Sequencial without
// gaps or a number given again. Prints the counts; status 0 when no outcome
// lost or damaged anything. The MODE options set a connection's
// synchronous after the program's own opening, to compare another setting.

#include "trial.h"
#include "workfolder.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QStringList>

#include <algorithm>
#include <cstdio>

using namespace zelto::powercut;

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
    TrialSettings settings;
    settings.workload = QStringLiteral(ZELTO_POWERCUT_WORKLOAD);
    settings.recorder = QStringLiteral(ZELTO_IORECORD_LIBRARY);
    settings.workloadArguments << QStringLiteral("--commits")
                               << option(QStringLiteral("--commits"), QStringLiteral("30")) << QStringLiteral("--rows")
                               << option(QStringLiteral("--rows"), QStringLiteral("40"));
    for (const char *mode : {"--writer-synchronous", "--registry-synchronous"})
        if (const QString value = option(QString::fromLatin1(mode), QString()); !value.isEmpty())
            settings.workloadArguments << QString::fromLatin1(mode) << value;
    settings.randomCuts = option(QStringLiteral("--random-cuts"), QStringLiteral("200")).toInt();
    settings.randomDraws = option(QStringLiteral("--draws"), QStringLiteral("3")).toInt();
    settings.seed = option(QStringLiteral("--seed"), QStringLiteral("1")).toUInt();
    if (!args.isEmpty()) {
        std::fprintf(stderr, "opção desconhecida: %s\n", qPrintable(args.first()));
        return 2;
    }

    zelto::test::WorkFolder::Options options;
    options.pictures = false;
    options.report = false;
    zelto::test::WorkFolder folder(options);
    settings.folder = folder.path();
    QElapsedTimer clock;
    clock.start();
    const TrialReport report = runTrial(settings);
    std::vector<int> lost = report.lostRows;
    std::sort(lost.begin(), lost.end());
    std::printf("records %d, syncs %d, cut points %d, outcomes %d\n", report.records, report.syncs, report.cutPoints,
                report.outcomes);
    std::printf("damaged %d, losing a committed row or save %d (at %d cut points), other faults %d\n", report.corrupt,
                report.losing, report.cutPointsLosing, report.otherFaults);
    if (!lost.empty())
        std::printf("rows lost per losing outcome: median %d, most %d\n", lost[lost.size() / 2], lost.back());
    for (const std::string &fault : report.faults)
        std::printf("  %s\n", fault.c_str());
    std::printf("%.1f s\n", double(clock.elapsed()) / 1000.0);
    return report.corrupt + report.losing + report.otherFaults == 0 ? 0 : 1;
}

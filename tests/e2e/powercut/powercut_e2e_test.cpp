#include "trial.h"
#include "workfolder.h"

#include <gtest/gtest.h>

#include <QStringList>

using namespace zelto::powercut;
using zelto::test::WorkFolder;

namespace {

// The program's writes as it makes them (its start's opening, the event
// writer's commits, registry saves on a connection of their own), recorded,
// then cut at every sync and at points drawn at random. Each folder a cut
// could have leave on ext4 with data=ordered is opened with SQLite (a hot
// journal rolled back) and must be intact, with every row and save whose
// commit had returned, no row twice and each table's Sequencial numbers
// without a gap or a number given again.
TrialReport cutEverywhere(const QStringList &workloadArguments)
{
    WorkFolder::Options options;
    options.pictures = false;
    options.report = false;
    WorkFolder folder(options);
    TrialSettings settings;
    settings.folder = folder.path();
    settings.workload = QStringLiteral(ZELTO_POWERCUT_WORKLOAD);
    settings.recorder = QStringLiteral(ZELTO_IORECORD_LIBRARY);
    settings.workloadArguments = QStringList{QStringLiteral("--commits"), QStringLiteral("6")} + workloadArguments;
    settings.randomCuts = 30;
    settings.randomDraws = 1;
    return runTrial(settings);
}

std::string faults(const TrialReport &report)
{
    std::string text;
    for (const std::string &fault : report.faults)
        text += fault + "\n";
    return text;
}

} // namespace

TEST(PowerCut, NoCutTakesBackAReturnedCommitOrDamagesTheFile)
{
    const TrialReport report = cutEverywhere({});
    // Six commits of the writer and two saves, each with its syncs, were
    // seen (a recorder that saw nothing would prove nothing).
    EXPECT_GE(report.syncs, 8 * 4);
    EXPECT_GE(report.cutPoints, report.syncs);
    EXPECT_EQ(report.corrupt, 0) << faults(report);
    EXPECT_EQ(report.losing, 0) << faults(report);
    EXPECT_EQ(report.otherFaults, 0) << faults(report);
}

// The same cuts find what a commit that leaves the journal's removal unsynced
// exposes: the writer's connection at synchronous=FULL, or NORMAL, loses
// returned commits.
TEST(PowerCut, ACommitWhoseJournalRemovalIsNotSyncedIsTakenBack)
{
    for (const char *mode : {"NORMAL", "FULL"}) {
        SCOPED_TRACE(mode);
        const TrialReport report = cutEverywhere({QStringLiteral("--writer-synchronous"), QString::fromLatin1(mode),
                                                  QStringLiteral("--registry-synchronous"), QString::fromLatin1(mode)});
        EXPECT_GT(report.losing, 0);
        EXPECT_GT(report.lostRows.size(), 0u);
    }
}

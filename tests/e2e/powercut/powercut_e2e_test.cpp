#include "trial.h"
#include "workfolder.h"
#include "workloadoptions.h"

#include <gtest/gtest.h>

#include <QStringList>

using namespace zelto::powercut;
using zelto::test::WorkFolder;

namespace {

// The program's writes as it makes them (its start's opening and a restart,
// the event writer's commits with their trims and the probes of a table
// refusing by RAISE(ROLLBACK), registry saves on a connection of their own,
// the log's clears), recorded, then cut at every sync and at points drawn
// at random. Each folder a cut could have left on the disk modelled is
// opened with SQLite (a hot journal rolled back) and must be intact, with
// every row and save whose commit had returned, no row twice and each
// table's Sequencial numbers without a gap or a number given again.
TrialReport cutEverywhere(Disk disk, WorkloadOptions options = {}, int randomCuts = 180)
{
    WorkFolder::Options folderOptions;
    folderOptions.pictures = false;
    folderOptions.report = false;
    WorkFolder folder(folderOptions);
    TrialSettings settings;
    settings.folder = folder.path();
    settings.workload = QStringLiteral(ZELTO_POWERCUT_WORKLOAD);
    settings.recorder = QStringLiteral(ZELTO_IORECORD_LIBRARY);
    options.commits = 12;
    settings.workloadArguments = workloadArguments(options);
    settings.randomCuts = randomCuts;
    settings.randomDraws = 1;
    settings.disk = disk;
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
    for (const Disk disk : {Disk::Ext4Ordered, Disk::Unordered}) {
        SCOPED_TRACE(disk == Disk::Ext4Ordered ? "ext4" : "weak");
        const TrialReport report = cutEverywhere(disk);
        // Twelve commits of the writer and four saves, each with its syncs,
        // were seen (a recorder that saw nothing would prove nothing).
        EXPECT_GE(report.syncs, 16 * 4);
        EXPECT_GE(report.cutPoints, 200);
        EXPECT_EQ(report.corrupt, 0) << faults(report);
        EXPECT_EQ(report.losing, 0) << faults(report);
        EXPECT_EQ(report.otherFaults, 0) << faults(report);
    }
}

// The same cuts find what a commit that leaves the journal's removal unsynced
// exposes: the rollback journal's DELETE mode at synchronous=NORMAL or FULL
// loses returned commits. (Without the refusing table: the writer's probes
// give its connection the program's own journal back.)
TEST(PowerCut, ACommitWhoseJournalRemovalIsNotSyncedIsTakenBack)
{
    for (const char *mode : {"NORMAL", "FULL"}) {
        SCOPED_TRACE(mode);
        WorkloadOptions options;
        options.refusedEvery = 0;
        options.journalMode = QStringLiteral("DELETE");
        options.writerSynchronous = options.registrySynchronous = QString::fromLatin1(mode);
        const TrialReport report = cutEverywhere(Disk::Ext4Ordered, options, 30);
        EXPECT_GT(report.losing, 0);
        EXPECT_GT(report.lostRows.size(), 0u);
    }
}

#include "trial.h"
#include "workfolder.h"
#include "workloadoptions.h"

#include <gtest/gtest.h>

#include <QStringList>

#include <string>

using namespace zelto::powercut;
using zelto::test::WorkFolder;

namespace {

// The program's writes as it makes them (its start's opening and a restart,
// the event writer's commits with their trims and the probes of a table
// refusing by RAISE(ROLLBACK), registry saves on a connection of their own,
// the log's clears), recorded, then cut at every sync, at every point
// between a write and its sync, at every point between a change of a name
// and the next sync, and at points drawn at random. Each folder
// a cut could have left on the disk modelled is opened with SQLite (a hot
// journal rolled back) and must be intact, with every row and save whose
// commit had returned, no row twice and each table's Sequencial numbers
// without a gap or a number given again.
struct Cuts {
    Disk disk = Disk::Ext4Ordered;
    WorkloadOptions options;
    int commits = 12;
    int randomCuts = 20;
    bool untilFirstFault = false;
};

TrialReport cutEverywhere(Cuts cuts)
{
    WorkFolder::Options folderOptions;
    folderOptions.pictures = false;
    folderOptions.report = false;
    WorkFolder folder(folderOptions);
    TrialSettings settings;
    settings.folder = folder.path();
    settings.workload = QStringLiteral(ZELTO_POWERCUT_WORKLOAD);
    settings.recorder = QStringLiteral(ZELTO_IORECORD_LIBRARY);
    cuts.options.commits = cuts.commits;
    settings.workloadArguments = workloadArguments(cuts.options);
    settings.randomCuts = cuts.randomCuts;
    settings.randomDraws = 1;
    settings.disk = cuts.disk;
    settings.untilFirstFault = cuts.untilFirstFault;
    return runTrial(settings);
}

const char *diskName(Disk disk)
{
    return disk == Disk::Ext4Ordered ? "ext4" : "weak";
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
        SCOPED_TRACE(diskName(disk));
        Cuts cuts;
        cuts.disk = disk;
        const TrialReport report = cutEverywhere(cuts);
        // Twelve commits of the writer and four saves, each with its syncs,
        // were seen (a recorder that saw nothing would prove nothing).
        EXPECT_GE(report.syncs, 16 * 4);
        EXPECT_GE(report.cutPoints, 200);
        EXPECT_EQ(report.corrupt, 0) << faults(report);
        EXPECT_EQ(report.losing, 0) << faults(report);
        EXPECT_EQ(report.otherFaults, 0) << faults(report);
    }
}

// Batches that spill: the writer's page cache smaller than a commit's
// changed pages, so that SQLite writes pages into the file before the
// commit, its journal synced first (as a batch beside another program's
// large rows outgrows the program's own cache); and more rows of a table
// per commit than it keeps, so that the trim takes rows of the same commits
// and of the one before, and the writer's queue may let rows go while it
// holds a table's last rows (never stored, told by the program, no loss of
// a cut's). No cut takes back a returned commit or damages the file, on
// either disk. Each workload is a case of its own: the second is the
// costliest trial of all.
struct LargeBatches {
    const char *name;
    Disk disk;
    int commits;
    int rows;
    int cacheKb;
    bool spills;
};

class PowerCutOfLargeBatches : public testing::TestWithParam<LargeBatches>
{
};

TEST_P(PowerCutOfLargeBatches, NoCutLosesOrDamages)
{
    const LargeBatches &workload = GetParam();
    SCOPED_TRACE(std::string(workload.name) + " " + diskName(workload.disk));
    Cuts cuts;
    cuts.disk = workload.disk;
    cuts.commits = workload.commits;
    cuts.randomCuts = 0;
    cuts.options.rows = workload.rows;
    cuts.options.writerCacheKb = workload.cacheKb;
    const TrialReport report = cutEverywhere(cuts);
    if (workload.spills) {
        EXPECT_GT(report.spilledTransactions, 0);
        EXPECT_GT(report.spilledPages, 0);
    }
    EXPECT_GE(report.letGo, 0);
    EXPECT_EQ(report.corrupt, 0) << faults(report);
    EXPECT_EQ(report.losing, 0) << faults(report);
    EXPECT_EQ(report.otherFaults, 0) << faults(report);
}

INSTANTIATE_TEST_SUITE_P(Workloads, PowerCutOfLargeBatches,
                         testing::Values(LargeBatches{"SpillingBatches", Disk::Unordered, 3, 200, 64, true},
                                         LargeBatches{"BatchesPastTheTablesBound", Disk::Ext4Ordered, 2, 4400, 0,
                                                      false}),
                         [](const testing::TestParamInfo<LargeBatches> &workload) { return workload.param.name; });

// The same cuts, none drawn at random, find what each weaker setting
// exposes, at every run: the rollback journal's DELETE mode at
// synchronous=NORMAL or FULL (its journal made before each transaction's
// lock, as the program makes its kept one, so that the folder's next sync
// follows the removal with no write between) leaves the journal's removal
// unsynced and loses returned commits, found at the points between the
// removal and the folder's sync; the kept journal at NORMAL syncs its pages and
// the header that counts them at once, and a page's record torn from its
// page number (the checksum covers the page's bytes only) is played back
// into another page. (Without the refusing table: the writer's probes give
// its connection the program's own journal back.)
TEST(PowerCut, EachWeakerSettingLosesACommitOrDamagesTheFile)
{
    struct Setting {
        const char *journal;
        const char *synchronous;
        Disk disk;
        bool damages; // else: loses a returned commit
    };
    const Setting settings[] = {
        {"DELETE", "NORMAL", Disk::Ext4Ordered, false},
        {"DELETE", "FULL", Disk::Ext4Ordered, false},
        {"PERSIST", "NORMAL", Disk::Ext4Ordered, true},
        {"PERSIST", "NORMAL", Disk::Unordered, true},
    };
    for (const Setting &setting : settings) {
        SCOPED_TRACE(std::string(setting.journal) + " " + setting.synchronous + " " + diskName(setting.disk));
        Cuts cuts;
        cuts.disk = setting.disk;
        cuts.commits = 6;
        cuts.randomCuts = 0;
        cuts.untilFirstFault = true;
        cuts.options.refusedEvery = 0;
        cuts.options.journalMode = QString::fromLatin1(setting.journal);
        cuts.options.writerSynchronous = cuts.options.registrySynchronous = QString::fromLatin1(setting.synchronous);
        const TrialReport report = cutEverywhere(cuts);
        if (setting.damages) {
            EXPECT_GT(report.corrupt, 0) << faults(report);
        } else {
            EXPECT_GT(report.losing, 0) << faults(report);
            EXPECT_GT(report.lostRows.size(), 0u);
        }
    }
}

#pragma once

// One power-cut trial: powercut-workload run once on a folder under
// libzelto_iorecord.so, then the folder rebuilt as a cut at every sync,
// at every point between a write and its sync, at every point between a
// change of a name (a journal's removal or rename) and the next sync, and at
// points drawn at random could have left it (cutmodel.h), and each
// rebuilt database judged against what had returned before the cut
// (storedrows.h).

#include "cutmodel.h"
#include "storedrows.h"

#include <QString>
#include <QStringList>

#include <string>
#include <vector>

namespace zelto::powercut {

// A few threads (four; two under a sanitizer), no more than the processors.
int defaultWorkers();

struct TrialSettings {
    // A working folder whose Dados/VEK_equi.db the workload writes to.
    QString folder;
    QString workload;              // powercut-workload
    QString recorder;              // libzelto_iorecord.so
    QStringList workloadArguments; // workloadoptions.h's
    int randomCuts = 20;           // cut points drawn besides the syncs
    int randomDraws = 1;           // outcomes drawn at random per cut point
    unsigned seed = 1;
    Disk disk = Disk::Ext4Ordered; // the disk the cuts are made on
    // Stops once an outcome is found faulty (the workers then stop at their
    // next cut point): the report holds the faults found by then.
    bool untilFirstFault = false;
    // The threads that judge the cut points (the report is the same for any
    // number, but for the faults found by then when it stops at the first).
    int workers = defaultWorkers();
};

struct TrialReport {
    int records = 0;
    int syncs = 0;
    int cutPoints = 0;
    int outcomes = 0;
    int corrupt = 0;     // outcomes whose database is damaged
    int losing = 0;      // outcomes that lost a committed row or save
    int otherFaults = 0; // outcomes with a row twice or numbered anew, or a gap
    int cutPointsLosing = 0;
    // The writer's transactions that spilled their cache into the file
    // before the commit (spills.h), and the pages SQLite counted spilled
    // (the workload's "spilled pages" mark; -1 without it).
    int spilledTransactions = 0;
    int spilledPages = -1;
    // The rows the writer's queue let go while it held a table's last rows,
    // as the program counted them (the workload's "let go" mark; -1
    // without it): never stored, and no cut's loss.
    int letGo = -1;
    std::vector<int> lostRows;       // per outcome that lost committed rows
    std::vector<std::string> faults; // the first few, with their cut and outcome
};

// Throws std::runtime_error when the workload fails or its log cannot be read.
TrialReport runTrial(const TrialSettings &settings);

} // namespace zelto::powercut

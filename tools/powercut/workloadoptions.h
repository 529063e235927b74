#pragma once

// The options of powercut-workload, one parser for both programs: the
// workload reads them, and powercut takes the same options and passes
// them on to the workload it runs.

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QString>
#include <QStringList>

namespace zelto::powercut {

struct WorkloadOptions {
    int commits = 8;
    int rows = 40;
    // Every refusedEvery-th row queued for the refusing table is refused by
    // its trigger's RAISE(ROLLBACK) (0: no trigger, no probes).
    int refusedEvery = 3;
    // The writer's page cache in KiB (0: the program's own). One smaller
    // than a batch's changed pages makes SQLite spill them into the file
    // before the commit, its journal synced first.
    int writerCacheKb = 0;
    // Another commit setting than the program's, set on each connection
    // after its opening, for comparison (empty: the program's own).
    QString writerSynchronous;
    QString registrySynchronous;
    QString journalMode;
};

// Adds the workload's options to `parser`, with `defaults` shown.
void addWorkloadOptions(QCommandLineParser &parser, const WorkloadOptions &defaults);
// The options `parser` read; a value refused ends the tool with status 2
// (commandline.h's rule).
WorkloadOptions readWorkloadOptions(const QCommandLineParser &parser);
// The same options as arguments for the workload.
QStringList workloadArguments(const WorkloadOptions &options);

} // namespace zelto::powercut

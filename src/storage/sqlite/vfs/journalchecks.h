#pragma once

// What the probe (journalprobe.h) reads in the steps it recorded
// (journaltrace.h): each thing the journal layer (journalvfs.h) relies on
// SQLite doing with the database file and its rollback journal, looked for
// in the probe's transactions.

#include "storage/sqlite/vfs/journaltrace.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zelto::journalprobe {

// One of the probe's transactions among the steps: its first step (before
// its BEGIN), the first of its COMMIT, and the one past the COMMIT's last.
struct Span {
    std::size_t begin = 0;
    std::size_t commit = 0;
    std::size_t end = 0;
};

// What the probe recorded: the steps, its transactions among them, after
// each COMMIT the journal's first bytes on the disk (none: no journal
// there), the journal header size the layer reckons for the file, and the
// names of the file and of each journal opened.
struct Record {
    std::vector<journaltrace::Step> steps;
    std::vector<Span> transactions;
    std::vector<std::optional<journaltrace::JournalStart>> afterCommit;
    std::int64_t headerSize = 0;
    std::string database;
    std::vector<std::string> journals;
};

// The first thing `record` shows SQLite doing otherwise than the layer
// relies on, in the operator's words (Portuguese, for the log); none when
// it shows all of it as the layer relies on.
std::optional<std::string> firstDifference(const Record &record);

} // namespace zelto::journalprobe

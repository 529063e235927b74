#pragma once

// Whether the workload's transactions spilled their page cache into the
// database file before their commit, told by the order of the writes in the
// log of libzelto_iorecord.so: a transaction spills when it writes the file
// and then its journal again before the file's sync (SQLite syncs the
// journal, writes the pages it could not keep, and goes on journaling).

#include "cutmodel.h"

#include <string>
#include <vector>

namespace zelto::powercut {

// The transactions on `database` (its name in the log) that wrote the file
// before their commit: each counted once, however often it spilled.
int spilledTransactions(const std::vector<Record> &log, const std::string &database);

} // namespace zelto::powercut

#pragma once

// What the background writer's benchmarks share: the expansion maximum's
// load and a writer whose syncs the test support's disksyncs can slow or
// count.

#include "disksyncs.h"
#include "storage/eventlog/eventlog.h"
#include "storage/sqlite/database.h"

#include <QString>
#include <chrono>

namespace zelto::bench {

using Clock = std::chrono::steady_clock;

// The expansion maximum, 1600 rows/s over the twenty tables: this many rows
// every tick, as twenty expansion devices give.
inline constexpr int tickRows = 80;
inline constexpr auto tick = std::chrono::milliseconds(50);

// A writer whose thread disksyncs knows as the event writer's.
inline EventLog::WriterSettings markedWriter()
{
    EventLog::WriterSettings settings;
    settings.open = [](Database &database, const QString &file, const DatabaseOptions &options) {
        test::disksyncs::markWriterThread();
        database.open(file, options);
    };
    return settings;
}

} // namespace zelto::bench

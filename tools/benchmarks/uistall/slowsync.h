#pragma once

#include <atomic>

namespace zelto::uistall {

// --slow-sync: every disk sync of the event writer's thread takes this many
// milliseconds longer (0: none). The tool defines fsync and fdatasync itself,
// which SQLite calls too; the writer's thread marks itself with writerThread.
extern std::atomic<int> slowSyncMs;
extern thread_local bool writerThread;

} // namespace zelto::uistall

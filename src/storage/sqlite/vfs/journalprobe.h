#pragma once

// Whether the SQLite the program runs with keeps its rollback journal as the
// journal layer (journalvfs.h) relies on: the journal at the file's name
// with "-journal"; its header at the journal's start, opening with the mark
// of a journal to play back whenever the file is written (under the
// EXCLUSIVE lock only); its next header where the layer reckons it; nothing
// written to the journal once the lock that keeps readers out is asked for
// until SQLite syncs it; a commit's syncs in the layer's order (the
// journal's pages, its header, the file, the zeroed header); and the journal
// left beside the file with its header zeroed (journalchecks.h). SQLite
// promises none of it, so it is looked at on the SQLite itself, whatever
// its version.

#include <string>

namespace zelto::journalprobe {

struct Finding {
    enum class Kind {
        Holds,     // all of it is as the layer relies on
        Differs,   // something is not
        Unchecked, // the scratch file could not be made or written
    };
    Kind kind = Kind::Holds;
    // What differs, or why nothing could be looked at (in Portuguese, for
    // the log).
    std::string why;
};

// Looks now: a few transactions in the program's own settings
// (journal_mode=PERSIST, synchronous=FULL; one long enough to spill the
// page cache, which leaves a second header in the journal) on a scratch
// file in a temporary folder of its own (under QDir::tempPath(), removed
// after), opened through `vfs`: null, the one that records the layer's
// calls (journaltrace.h); a test names a file system of its own over that
// one, standing for another SQLite. One probe at a time in the process
// (another caller waits).
Finding probe(const char *vfs = nullptr);

// Whether the program's openings go through the journal layer: probe()
// found it holds. Probed at the first call, once per process (any thread;
// a caller meanwhile waits for it); where it does not hold, the openings go
// through the timed layer over the guards (timedvfs.h, guardedvfs.h) with
// SQLite's own journal handling, and the log (zelto.store) says so once.
bool layerHolds();

// For tests: layerHolds() forgets what it found, and its next call probes
// again, through `vfs` (as probe()).
void probeAgainThrough(const char *vfs);

} // namespace zelto::journalprobe

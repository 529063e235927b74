#pragma once

namespace zelto::timedvfs {

// The SQLite VFS the openings go through under SQLite's own journal
// handling (where the journal layer is not used: journalprobe.h): the
// guards' (guardedvfs.h), every sync of a file it opens timed for the thread
// that makes it (synctime.h), as the journal layer times its own, so that a
// slow disk is told as the disk's there too. Everything else is the guards'
// own. Registered the first time the name is asked for.
const char *name();

} // namespace zelto::timedvfs

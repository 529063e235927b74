#pragma once

// The journal's name set apart from the file with other names that stands
// there (guardedvfs.h): a new, empty file takes the name, and the other
// names keep the old file as it was.

#include <sys/stat.h>

namespace zelto::guardedvfs {

// What the file at the journal's name is, for the log's line.
enum class SetApartFrom {
    Journal,  // a journal with nothing to play back, of other names too
    Database, // the database itself by another name
};

// The file `seen` at the journal's name `path`, which holds nothing SQLite
// plays back (an emptied journal with other names, or the database itself:
// `from`), is set apart before anything is written to it, without being
// opened: a new, empty file of its permissions and of the owner of the
// database `database`, synced, takes the name by a rename while `seen`
// still stands there, and the folder is synced before the name is opened;
// the other names keep the old file as it was. Where it cannot be done (a
// folder that cannot be written, a full disk) or another file took the
// name meanwhile, the name is left as it is, to be looked at anew. Made
// under the lock SQLite holds for any open that may write the journal
// (RESERVED for a transaction, EXCLUSIVE to play a journal back).
void setApart(const char *path, const struct stat &seen, const struct stat &database, SetApartFrom from);

// Removes what a set-apart of `path` cut short (a power cut between the
// rename and the folder's sync) left beside it: the new files of the
// pattern setApart() names them by, of the database's owner or the
// program's (regular files, never followed through a link). Under the same
// lock as setApart(), which no other set-apart of the name holds meanwhile,
// in this process or another: every such file is one cut short. Looked for
// once a process and name.
void removeLeftovers(const char *path, const struct stat &database);

} // namespace zelto::guardedvfs

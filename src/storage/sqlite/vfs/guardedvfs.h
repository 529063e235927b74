#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace zelto::guardedvfs {

// The SQLite VFS every connection of the program opens its files through
// (named in the connection's URI: vfs=name()): SQLite's own "unix" VFS,
// whose every open of a file a connection asks for (the database, its
// journal, which SQLite opens read-only wherever it finds one, to see
// whether it must be rolled back, its WAL) takes only a regular file and
// never waits. Whatever stands at the name is looked at before the open:
// a named pipe, a device, a socket or a folder is refused as a file that
// cannot be opened (SQLITE_CANTOPEN) and never opened (an ordinary open
// would wait for a pipe's writer forever, or have a device's effects). The
// open itself cannot wait (O_NONBLOCK), never makes a terminal the
// process's (O_NOCTTY), and what it opened is looked at again: the same
// regular file as before it, or it is closed and refused (the database's
// own file, put at a companion's name meanwhile, is refused but never
// closed: see below), so nothing put at the name between the look and the
// open is read or written; where nothing stood, the open only makes a new
// file (O_EXCL). Once an open of a companion name is refused, the unix
// VFS's retry of it to read only is refused as well. The folder opens of
// SQLite's own syncs are left as they are.
//
// The companion names beside the database (its rollback journal, its WAL
// and the WAL's index "-shm", which SQLite opens from its shared-memory
// call, not from xOpen, for every connection of the process) must moreover
// hold a file of their own: one name only (not a symbolic link, nor a hard
// link, to the database or to any other file), not the database itself, and
// the user's whose the database is or the program's (another user's file
// is never written, cut short nor given to another owner). The WAL is not
// opened while its index's name is refused, so that a file in WAL mode
// whose index cannot be used is left exactly as it is.
//
// At the journal's name a regular file with other names (a hard-link copy
// of the folder, the database itself by a hard link, another file linked
// there) is no refusal where it holds nothing to play back: an emptied
// journal, its header zeroed as PERSIST leaves it, is read where it stands
// (SQLite's look for a journal to play back writes nothing), and the
// database itself is never opened by that name: SQLite's look is told no
// journal is there (xAccess), and an open to read it is refused without
// opening it, since closing any descriptor of the database's file drops
// every POSIX lock the process holds on it. Before an open that may write
// it, the name is set apart (setapart.h), so that nothing is ever written
// into it: a new, empty file takes the name, and the other names keep the
// old file as it was; the rows go on being stored, from the start on.
// Only where that cannot be done (a folder that cannot be written, a full
// disk) is the name refused, as a file with other names. A journal with
// other names that holds pages to play back (a write cut short, copied
// with `cp -al`; another database's journal under way, linked there) is
// refused by every open: SQLite would play it back into the file, and the
// other names would keep it, to be played back over the file again (or it
// is no journal of the file's at all).
//
// A journal that names a super-journal at its end (the journal of a
// transaction of several files, which the program never makes) is refused
// by every open, whatever its other names: after a playback SQLite deletes
// the file so named, which may be any file. Nor does the VFS open any file
// as a super-journal, nor delete any file but a journal or a WAL of a
// database it opened.
//
// Registered the first time the name is asked for, before the connection
// that names it opens; the unix VFS's open is taken over then, for every
// connection of the process (only the opens a connection of this VFS makes
// are checked, and every open of a WAL index).
const char *name();

// What stood at a companion name that the guard refused, as the last
// refusal on the calling thread met it (taken once, and only while the
// thing still stands there): SQLite's failure for it names no file. (At
// the journal's name, a hard link with nothing to play back only where it
// could not be set apart.)
enum class Thing {
    Folder,
    SymbolicLink,
    Pipe,
    Socket,
    Device,
    OtherNames,            // a hard link: a file with other names on the disk
    Database,              // the database itself by another name
    OtherUser,             // a file of another user
    PutMeanwhile,          // something put there between the look and the open
    JournalWithOtherNames, // a journal to play back, with other names on the disk
    SuperJournal,          // a journal that names a super-journal
};
struct Refusal {
    std::string path;
    Thing thing = Thing::OtherNames;
    // Thing::SuperJournal: the super-journal's name the journal holds.
    std::string superJournal = {};
    // Thing::JournalWithOtherNames: another name of the file, relative to
    // the folder above the journal's (otherNameNear, othername.h); empty
    // where none was found there.
    std::string otherName = {};
};
std::optional<Refusal> takeRefusal();

// Opens `path`, a file beside the database `database` (its journal), by the
// rule of a journal's open above, with open(2)'s `flags`: the descriptor,
// or -1 with errno set (EPERM for a file that is not one of its own).
int openCompanion(const char *path, int flags, const char *database);

// The database file the calling thread's last opening through the VFS
// opened (SQLite's descriptor of it and what it is), taken once: SQLite
// opens the database file within sqlite3_open_v2, on the opening's thread.
// None when that opening reused a descriptor SQLite kept open for the file.
struct OpenedFile {
    int descriptor = -1;
    dev_t device = 0;
    ino_t inode = 0;
};
std::optional<OpenedFile> takeOpenedDatabase();

} // namespace zelto::guardedvfs

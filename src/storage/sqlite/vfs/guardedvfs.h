#pragma once

#include <sys/types.h>

#include <optional>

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
// regular file as before it, or it is closed and refused, so nothing put at
// the name between the look and the open is read or written. A journal or
// a WAL must moreover be a file of its own: one name only (not a symbolic
// link, nor a hard link, to the database or to any other file) and not the
// database itself. The folder opens of SQLite's own syncs are left as they
// are.
//
// Registered the first time the name is asked for, before the connection
// that names it opens; the unix VFS's open is taken over then, for every
// connection of the process (only the opens a connection of this VFS makes
// are checked).
const char *name();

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

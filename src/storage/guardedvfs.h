#pragma once

#include <sys/types.h>

#include <optional>

namespace zelto::guardedvfs {

// The SQLite VFS every connection of the program opens its files through
// (named in the connection's URI: vfs=name()): SQLite's own "unix" VFS,
// whose every open of a file a connection asks for (the database, its
// journal, which SQLite opens read-only wherever it finds one, to see
// whether it must be rolled back) is one that cannot wait and takes only a
// regular file. A named pipe, a device, a socket or a folder standing at the
// name is refused as a file that cannot be opened (SQLITE_CANTOPEN): an
// ordinary open would wait for a pipe's writer forever, or read and write a
// device. The open itself is what is checked (it never waits, and the file
// it opened is the one looked at), so nothing put at the name between a
// look and the open gets through. The folder opens of SQLite's own syncs
// are left as they are.
//
// Registered the first time the name is asked for, before the connection
// that names it opens; the unix VFS's open is taken over then, for every
// connection of the process (only the opens a connection of this VFS makes
// are checked).
const char *name();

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

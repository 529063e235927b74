#pragma once

// The page map (pagemap.h) of the file a connection has open, read through
// that connection's own file in a read transaction of its own.

#include "storage/sqlite/check/pagemap.h"

#include <QSqlDatabase>

#include <functional>

namespace zelto {

// The page map of the main file open on `db`, which has no transaction
// open. It is read inside a read transaction of the connection's own (a
// read of sqlite_master, which takes SHARED and plays back a hot journal
// first, its statement kept unfinished to the end; while SHARED is held no
// other connection can write the file), and each b-tree sqlite_master
// names is walked: the schema's, the system's tables'
// (schema::requiredTables()) and their indexes' as the system's trees
// (PageTree::ours), every other one as another program's (a view, a
// trigger and a virtual table have no pages of their own). The pages are
// read through the connection's own file (SQLite's handle of it, through
// the program's VFS layers, a run of pages in one read), never through
// another descriptor of the file: closing one would drop the process's
// POSIX locks on it, the connection's SHARED among them. In WAL mode (kept
// so by another program) a reader keeps no writer out: the map holds the
// WAL's write lock as well (as SQLite's writer takes it, a writer that
// holds it waited for up to a few seconds, `whileWaiting` between two
// tries: it may throw to end the wait) and reads the pages as the
// connection's snapshot has them, each page the WAL holds from its latest
// frame there within the wal-index header's last frame (walsnapshot.h,
// SQLite's handle of the WAL), else from the file; where that header
// cannot be had or disagrees with the WAL, or the lock cannot be taken
// (no wal-index mapped, read-only), the file is not walked
// (PageMapVerdict::inWal). Another program's commit waits for the WAL's
// write lock the map's time, within its own busy timeout: no lock shows it
// waiting, and the map does not give way to it.
//
// `beforeEachRead` runs before each page read and may throw to end the walk
// (a stop asked for); the transaction ends before this returns or throws,
// on a connection interrupted meanwhile as well.
// Throws the failure of a statement (SQLITE_BUSY while another program
// holds the file, SQLITE_CORRUPT where SQLite finds the schema damaged) and
// of a read, as a StorageError.
PageMapVerdict connectionPageMap(const QSqlDatabase &db, const std::function<void()> &beforeEachRead,
                                 const std::function<void()> &whileWaiting = {});

} // namespace zelto

#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace zelto {

// The name of the SQLite file system the program's connections open their file
// through where the SQLite it runs with keeps its rollback journal as this one
// relies on (journalprobe.h; registered on first use; any thread): the one
// whose opens never wait (guardedvfs.h), except that a rollback journal already
// beside the file is opened without being created. SQLite syncs the folder at
// the first sync of every journal it opens to create, so that a journal it made
// is found after a power cut; a journal that was there already (kept between
// transactions, journal_mode=PERSIST) was found by that open, its name on disk
// since the transaction that made it synced, and the folder is left unsynced. A
// journal not there (another program's commit in DELETE mode removed it) is
// made before the transaction takes the file's lock (makeJournalAhead).
//
// A connection at synchronous=FULL that holds RESERVED and asks for the
// lock that keeps readers out (PENDING, EXCLUSIVE) has its journal synced
// first, readers still let in, and SQLite's next sync of the journal, with
// nothing written to it since, is skipped: a commit whose journal is whole
// by then (Transaction::commit sees to it) makes its four syncs with three
// of them under that lock, not four.
//
// The file as the connection knows it: its size and header are read as a
// connection takes its SHARED lock from none, and followed by its own writes
// and cuts. A file in a rollback journal mode shorter than the pages its
// header counts (cut inside its last page or more) is refused then, as
// damaged (SQLITE_CORRUPT), unless a journal with a header beside it is to
// be played back; and the first write of each EXCLUSIVE lock is refused, as
// damaged, where the file is shorter than known or its header not the one
// known: no other program's SQLite can have written it meanwhile, so another
// program cut or overwrote it under the transaction (zeroed it in place),
// and the pages the transaction did not write may be lost. Each refusal is
// told to the thread (takeDamageFound()).
//
// A connection may have the file read ahead, many pages in one read of the
// file, while it holds its lock (readahead.h: the start's check).
const char *journalVfsName();

// The same file system over the one named `below` in place of the guarded
// one (registered at the first call for that name, any thread; null where
// no file system has that name): the probe's (journaltrace.h), whose files
// below the layer make no sync of the disk.
const char *journalVfsOver(const char *below);

// Why the calling thread's last refusal of a damaged file refused it (in
// English, for the log), taken once.
std::optional<std::string> takeDamageFound();

// Makes the rollback journal of the database file `database` (its path)
// where nothing stands at the journal's name and no WAL is beside the file,
// as after another program's commit in DELETE mode: an empty file with the
// database's permissions and owner, its name made durable by a sync of the
// folder. Made before a transaction takes the file's write lock, so that
// the transaction opens the journal without creating it and syncs no
// folder while it holds the lock, which another program waits for. An
// empty journal is none that SQLite plays back. True when the journal (or
// the WAL) is there now; false where it could not be made (a folder that
// cannot be written): SQLite makes it, or fails, under the lock as ever.
bool makeJournalAhead(const char *database);
// Whether a commit on `database` needs no journal made: one stands at the
// journal's name, or a WAL beside the file (another program keeps it in WAL
// mode, and commits go there).
bool journalReady(const char *database);

// While one lives on the calling thread, SQLite's removal of a rollback
// journal through that file system is skipped and told done when the
// journal is an emptied one (its header zeroed, as a commit in PERSIST mode
// leaves it), which no opening plays back: a connection whose journal
// leaves PERSIST (for the memory, TriesInMemory) would remove it, and its
// next commit would make it again, and sync the folder for it. A journal
// with a header (a hot journal the switch has just rolled back) is removed
// as SQLite asks, so that no opening plays it back again; what is no
// journal of the file's own (guardedvfs.h) is left as it is.
class JournalFileKept
{
public:
    JournalFileKept();
    ~JournalFileKept();
    JournalFileKept(const JournalFileKept &) = delete;
    JournalFileKept &operator=(const JournalFileKept &) = delete;
};

} // namespace zelto

#pragma once

namespace zelto {

// The name of the SQLite file system every connection of the program opens
// its file through (registered on first use; any thread): the one whose
// opens never wait (guardedvfs.h), except that a rollback journal already
// beside the file is opened without being created. SQLite syncs the folder at the first sync of every
// journal it opens to create, so that a journal it made is found after a
// power cut; a journal that was there already (kept between transactions,
// journal_mode=PERSIST) was found by that open, its name on disk since the
// transaction that made it synced, and the folder is left unsynced. A
// journal not there (another program's commit in DELETE mode removed it) is
// created, and the folder synced, as ever.
//
// A connection at synchronous=FULL that holds RESERVED and asks for the
// lock that keeps readers out (PENDING, EXCLUSIVE) has its journal synced
// first, readers still let in, and SQLite's next sync of the journal, with
// nothing written to it since, is skipped: a commit whose journal is whole
// by then (Transaction::commit sees to it) makes its four syncs with three
// of them under that lock, not four.
const char *journalVfsName();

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

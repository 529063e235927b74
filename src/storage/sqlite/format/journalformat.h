#pragma once

// What the bytes of a file at a journal's name are to SQLite's playback
// (its rollback journal's format, as its pager reads a journal it may play
// back): the mark a journal of pages to put back opens with, and the name
// of a super-journal (the journal of a transaction of several databases)
// that one may end with.

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>

namespace zelto::guardedvfs::journalbytes {

// Whether the file `fd` opens with a journal header's mark: a journal whose
// pages SQLite puts back into the database (a write cut short, or a
// transaction's under way). In any other file at the journal's name (an
// emptied journal, its header zeroed, or no journal at all) SQLite finds no
// page to put back. None when it cannot be read.
std::optional<bool> opensWithMark(int fd);

// The super-journal's name the file `fd` of `size` bytes ends with, as
// SQLite reads it before and after it plays a journal back (its last bytes:
// the name, its length and checksum, the mark; a length of `longest` bytes
// or more, or a checksum that does not add up, is no name): SQLite then
// looks for that file, and deletes it once no journal it names names it.
// None where it ends with no such name, or cannot be read.
std::optional<std::string> superJournalNamed(int fd, off_t size, std::size_t longest);

} // namespace zelto::guardedvfs::journalbytes

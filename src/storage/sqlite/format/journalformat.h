#pragma once

// SQLite's rollback journal as its pager writes and reads it, which SQLite
// does not promise to keep (journalprobe.h checks it against the SQLite the
// program runs with before the first opening): the mark a journal of pages
// to put back opens with, where its headers lie, what a commit in PERSIST
// mode leaves of it, and the name of a super-journal (the journal of a
// transaction of several databases) that one may end with.

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace zelto::journallayout {

// The bytes that open a journal's header: a journal that begins with them
// is one SQLite plays back (an interrupted write's, or the live one of a
// transaction); one whose first byte is zero, none. They end a
// super-journal's name in a journal too.
inline constexpr std::array<unsigned char, 8> kMark{0xd9, 0xd5, 0x05, 0xf9, 0x20, 0xa1, 0x63, 0xd7};
// The bytes a commit in PERSIST mode zeroes at the journal's start: what
// an emptied journal begins with.
inline constexpr std::size_t kEmptiedBytes = 28;
// The size of a journal header, and the step the headers are placed at,
// for a database file whose xDeviceCharacteristics() and xSectorSize()
// answer these: its sector size, 512 where the file system overwrites
// power-safely (as SQLite's pager takes it).
std::int64_t headerSize(int characteristics, int sectorSize);
// Where the next header goes after a transaction's journal writes that end
// at `end` (a stale one an earlier, longer transaction left may lie there):
// the first multiple of `headerSize` at or past it; 0 when nothing was
// written.
std::int64_t nextHeaderAt(std::int64_t end, std::int64_t headerSize);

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

} // namespace zelto::journallayout

#pragma once

#include <sqlite3.h>

#include <array>
#include <vector>

namespace zelto::readahead {

// The file control (sqlite3_file_control on "main", its argument an int:
// non-zero on, zero off) that has the file system of journalvfs.h read
// ahead the database file's pages for that connection (the start's check,
// which reads every b-tree of a large file in its order): each page read
// that no window holds is read with the pages after it, up to kWindowBytes
// in one read of the file, into the window used longest ago, and the
// pages read next from the windows. Off by default, and in WAL mode.
inline constexpr int kFileControl = 0x5a454c01;
inline constexpr int kWindowBytes = 64 * 1024;

// The windows of one connection's file. They hold what the file held while
// the connection held its lock (SHARED or more: no other connection writes
// the file then); forgotten as it takes that lock from none, and at every
// write or cut of its own.
class Windows
{
public:
    // The file's first bytes, read as the connection took its lock: SQLite's
    // own read of its header then is read from them.
    void hold(const std::array<unsigned char, 100> &header);
    // Reads `amount` bytes at `offset` of `file` (the file below, whose
    // size is `size`) into `buffer`: from a window, or into one with what
    // follows; as the file's own read (SQLite's answer) where that cannot be
    // (past the end, a failed read).
    int read(sqlite3_file *file, sqlite3_int64 size, void *buffer, int amount, sqlite3_int64 offset);
    void forget();

private:
    struct Window {
        sqlite3_int64 start = -1; // (none)
        std::vector<unsigned char> bytes;
        unsigned used = 0; // when last read from, on the windows' own count
    };
    static constexpr int kWindows = 2; // a table's pages and an index's, read by turns
    std::array<Window, kWindows> m_windows;
    std::array<unsigned char, 100> m_header{};
    bool m_headerHeld = false;
    unsigned m_reads = 0;
};

} // namespace zelto::readahead

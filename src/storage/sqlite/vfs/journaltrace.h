#pragma once

// What SQLite asks of the journal layer's files (journalvfs.h), call by
// call: a file system over the layer that passes every call on and keeps
// the steps of the database file and its rollback journal, from which the
// probe (journalprobe.h) reads how the SQLite it runs with keeps its
// journal. The layer under it is over a file system that makes no sync of
// the disk (a scratch file's): neither those SQLite asks for nor the
// layer's own, nor the folder's.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zelto::journaltrace {

enum class File { Database, Journal };
enum class Call { Read, Write, Truncate, Sync, Lock, Unlock };

// The first bytes of a journal: as many as an emptied one has zeroed.
using JournalStart = std::array<unsigned char, 28>;

struct Step {
    File file = File::Database;
    Call call = Call::Read;
    // A read's or a write's offset; the size a truncation leaves.
    std::int64_t offset = 0;
    // A read's or a write's bytes; a sync's flags; the level a lock or an
    // unlock leaves (only those that succeeded are kept).
    int amount = 0;
    // A write's first bytes (zeros past its end).
    JournalStart head{};
    // At a write of the database: the journal's first bytes as they stand
    // on the disk then; none when no journal is there.
    std::optional<JournalStart> journalOnDisk;
};

// The name of the file system that keeps the steps, over the journal
// layer's (registered at the first call; any thread).
const char *name();

// While one lives (one at a time in the process), the steps of the files
// opened through name() from then on are kept, in the order they were
// asked for: every write, truncation and sync of the database file and its
// journal, the database's locks and unlocks, and the journal's reads (the
// database's tell nothing of the journal).
class Recording
{
public:
    Recording();
    ~Recording();
    Recording(const Recording &) = delete;
    Recording &operator=(const Recording &) = delete;

    // How many steps so far.
    std::size_t size() const;
    std::vector<Step> steps() const;
    // The journal header size the layer reckons for the database opened
    // (journallayout::headerSize); 0 before it is opened.
    std::int64_t headerSize() const;
    // The name of each journal opened, in order, and the database's.
    std::vector<std::string> journalNames() const;
    std::string databaseName() const;
};

} // namespace zelto::journaltrace

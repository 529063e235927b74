#pragma once

// The log libzelto_iorecord.so writes: one record per call that changed a
// file of the recorded folder (or synced it, or the folder), in the order
// the calls took effect. A record is a RecordHeader, then nameSize bytes of
// name, then dataSize bytes of data. Names are the files' names inside the
// folder; the folder itself is the empty name.

#include <cstdint>

namespace zelto::iolog {

enum class Kind : std::uint32_t {
    // fd opened `name`; a: 1 when the call created the file; b: 1 when it
    // truncated it (O_TRUNC).
    Open = 1,
    Close = 2, // fd closed
    // fd written at offset a, b bytes (the data).
    Write = 3,
    Truncate = 4, // fd cut or extended to a bytes
    // fd synced (the file's data and what is needed to read it; the folder's
    // names when fd is the folder's); a: 1 for fdatasync.
    Sync = 5,
    Unlink = 6, // `name` removed
    // The first a bytes of the name are the old name, the rest the new one.
    Rename = 7,
    // `name` came into the folder from outside it (its bytes unknown).
    Appeared = 8,
    // The program's own words (zelto_iorecord_mark): what had returned by then.
    Mark = 9,
};

struct RecordHeader {
    std::uint32_t kind;
    std::int32_t fd;
    std::int64_t a;
    std::int64_t b;
    std::uint64_t sequence;
    std::uint32_t nameSize;
    std::uint32_t reserved;
    std::uint64_t dataSize;
};

} // namespace zelto::iolog

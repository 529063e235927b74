#pragma once

// The pages a WAL holds for a connection's snapshot of its file, read from
// SQLite's own formats (the wal-index header at the start of the -shm, the
// WAL's header and its frames' headers), with nothing of SQLite's own.

#include <QtGlobal>

#include <functional>
#include <optional>
#include <unordered_map>

struct sqlite3_file;

namespace zelto {

class WalSnapshot
{
public:
    // The snapshot of the file open as `db` (its wal-index mapped, SQLite's
    // xShmMap) whose WAL is `wal`, as the wal-index header has it: frames 1
    // to its last commit frame (mxFrame). Exact only while no writer may
    // append frames (the caller holds the WAL's write lock). Each page's
    // latest frame within them is listed (an entry per page the WAL holds,
    // as many as its frames at most), the frames' headers read a run of
    // them at a time, `beforeEachRead` before each read (it may throw). None
    // where that header cannot be had (no wal-index mapped, its two copies
    // unlike, not initialised) or disagrees with the WAL (its page size, its
    // salts, a frame of another generation within mxFrame). Throws the
    // failure of a read as a StorageError.
    static std::optional<WalSnapshot> of(sqlite3_file *db, sqlite3_file *wal,
                                         const std::function<void()> &beforeEachRead);

    // Whether the snapshot holds frames; without any the file's pages are
    // all its own.
    bool holdsFrames() const { return m_pageCount > 0; }
    // The database's size in pages within the snapshot (its last commit
    // frame's), 0 where it holds no frame.
    qint64 pageCount() const { return m_pageCount; }
    int pageSize() const { return m_pageSize; }
    // Where page `page`'s bytes begin in the WAL (its latest frame within
    // the snapshot), -1 where the file's own bytes stand.
    qint64 offsetOf(qint64 page) const;

private:
    int m_pageSize = 0;
    qint64 m_pageCount = 0;
    std::unordered_map<quint32, quint32> m_latestFrame; // page -> frame (from 1)
};

} // namespace zelto

#pragma once

// What ends the start's checks of the database file, and what they tell as
// they go: the stop any thread may ask for, their progress, and the
// program's own writer they let commit first.

#include "storage/sqlite/failure/storageerror.h"
#include "storage/sqlite/locks/ownwriterlock.h"

#include <QtGlobal>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

struct sqlite3;

namespace zelto {

// Ends the start's checks from any thread: the statement they run is
// interrupted at once (SQLITE_INTERRUPT), and none begins after it.
class StartCheckStop
{
public:
    void request();
    bool requested() const;
    // Blocks the calling thread for `limit`, or until the stop is
    // requested; whether it is.
    bool waitFor(std::chrono::milliseconds limit) const;

    // How far the check has got: the pieces done, of how many (0 of 0
    // until they are known), and the pages read from the file so far
    // (read again where a piece is read again), of the file's pages (0
    // until known). Any thread.
    struct Progress {
        int done = 0;
        int total = 0;
        qint64 pagesRead = 0;
        qint64 pages = 0;
    };
    void setProgress(int done, int total);
    // From now on the check lets the program's own event writer (`writer`)
    // commit first: a slice reads beside the writer's transaction until its
    // COMMIT is to ask for the lock that keeps readers out, ends then (the
    // COMMIT waits for it, OwnWriterLock::beginYieldingRead), and the next
    // begins once that transaction has ended (at most kWriterFirstWait
    // later), so that the writer's commit waits for a slice's read lock
    // only while a slice is still on one row (kYieldingReadsEnd at most).
    // Any thread.
    void letWriterFirst(std::shared_ptr<const OwnWriterLock> writer);
    static constexpr std::chrono::milliseconds kWriterFirstWait{5000};
    // Whether a slice under way is to end now for the writer.
    bool writerWaiting() const;
    // One slice, from its making to its end (its statements reset): made
    // once the writer's commit under way, if any, has ended, and waited for
    // by the writer's next COMMIT. On the check's thread.
    class Slice
    {
    public:
        explicit Slice(const StartCheckStop *stop);
        ~Slice();
        Slice(const Slice &) = delete;
        Slice &operator=(const Slice &) = delete;

    private:
        std::shared_ptr<const OwnWriterLock> m_writer;
    };
    void setPages(qint64 pages);
    // The pages the connection has read so far (its cache's misses); and
    // one page read apart from them (the page map's, through the file).
    void setPagesRead(qint64 pagesRead);
    void pageReadApart();
    Progress progress() const;

    // While one lives, request() interrupts the connection `handle`'s
    // statement (one requested before interrupts the first).
    class Interrupting
    {
    public:
        Interrupting(StartCheckStop *stop, sqlite3 *handle);
        ~Interrupting();
        Interrupting(const Interrupting &) = delete;
        Interrupting &operator=(const Interrupting &) = delete;

    private:
        StartCheckStop *m_stop;
    };

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_requestedChanged;
    bool m_requested = false;
    sqlite3 *m_handle = nullptr;
    Progress m_progress;
    qint64 m_cacheMisses = 0;
    qint64 m_readApart = 0;
    std::shared_ptr<const OwnWriterLock> m_writer;
};

// The failure of a check ended by its stop (SQLITE_INTERRUPT).
StorageError checkStopped();

} // namespace zelto

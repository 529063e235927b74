#pragma once

#include "storage/schema/eventrow.h"
#include "storage/schema/tables.h"
#include "storage/sqlite/database.h"
#include "storage/sqlite/ownwriterhold.h"

#include <QList>
#include <QString>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

class QObject;

namespace zelto {

// Rows of table k as stored on `database`, oldest first (Numero, Sequencial),
// at most mostEventRowsRead of them; throws StorageError. The program keeps
// a table at schema::eventTableRows rows; only another program's rows come near
// the bound, which keeps what one read costs in hand: past it the device's
// own rows (by the rule of the numbering and the trim: its Numero and a
// Sequencial of its order, eventtables::ownRowCondition) are read before
// any other, and the log names the table once.
inline constexpr int mostEventRowsRead = 10 * schema::eventTableRows;
QList<EventRow> readEventRows(const Database &database, int k);

// Reads one event table on a thread of its own, through a connection of its
// own that only reads, so that the thread that asks never waits for the
// database: neither for the event writer's commit (on a slow disk a reader
// waits while the writer commits) nor for another program's lock. Each
// read() gets a number; the rows (or the failure) come back to `done` on the
// thread of `context` through its event loop, in the order asked. A read
// asked while another still waits to start, or waits for a lock, takes its
// place: only the newest is done, and its result carries its number.
//
// A read waits for another program's lock at most `lockWait`, in short
// slices, so that destroying the reader (which stops its thread) waits at
// most one slice; a read in progress is interrupted (Database::interruptWhen)
// and waited for only to its next check. Given the program's own event
// writer (`ownWriter`, its EventWriter::ownLock), a lock that writer holds
// is its commit, however long the disk takes to sync it: the read waits for
// that transaction to end as the window's steps do (OwnWriterHold, in the
// same slices, the writer's next transaction held off until the read is
// done), without counting it against lockWait, and reads then. Only another
// program's lock is told as busy. `context` must outlive the reader.
class EventTableReader
{
public:
    struct Result {
        std::uint64_t request = 0;
        QList<EventRow> rows;
        QString error;     // empty when the read worked; otherwise in Portuguese, for the operator
        bool busy = false; // it failed on another connection's lock
        bool ok() const { return error.isEmpty(); }
    };
    using Done = std::function<void(const Result &)>;
    // Called on the reader's thread whenever a try met a lock (another
    // program's or the writer's) and the read waits a slice before its next
    // try (tests).
    using LockSlice = std::function<void()>;

    static constexpr std::chrono::milliseconds lockWait{1000};
    // How long a read waits for one transaction of the program's own writer:
    // no commit of a slow disk comes near it; only a writer that never ends
    // its transaction (a disk that never finishes a write) is told, as the
    // program's own busy writer.
    static constexpr std::chrono::milliseconds ownWriterWait = OwnWriterHold::beyondAnyCommit;

    EventTableReader(const QString &file, int k, QObject *context, Done done,
                     std::shared_ptr<const OwnWriterLock> ownWriter = {}, LockSlice onLockSlice = {});
    ~EventTableReader();
    EventTableReader(const EventTableReader &) = delete;
    EventTableReader &operator=(const EventTableReader &) = delete;

    // Asks for a read of the table as it is then; returns its number.
    std::uint64_t read();

private:
    void run();
    Result readOnce(Database &database);
    bool holdOwnWriterOff(Database &database, std::optional<OwnWriterHold> &hold, Result &result);

    const QString m_file;
    const int m_k;
    QObject *const m_context;
    Done m_done;
    const std::shared_ptr<const OwnWriterLock> m_ownWriter;
    const LockSlice m_onLockSlice;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::uint64_t m_asked = 0; // the newest read asked
    std::uint64_t m_taken = 0; // the newest read started
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

} // namespace zelto

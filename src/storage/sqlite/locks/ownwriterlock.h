#pragma once

#include <QPointer>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

class QSqlDriver;

namespace zelto {

// Whether the program's own event writer holds the database's write lock:
// from the BEGIN of one of its transactions that took the lock to the end of
// its COMMIT (the check after it included: its connection holds no lock of
// the file once this says so) or ROLLBACK. The writer's connection says so through every
// Transaction on it (Database::announceTransactionsTo); the program's other
// connections to the file wait for it (Database::waitForOwnWriter). Any thread.
class OwnWriterLock
{
public:
    OwnWriterLock() = default;
    // The writer's COMMIT waits for the yielding reads under way at most
    // `yieldingReadsEnd` instead of kYieldingReadsEnd (a test that must not
    // depend on how soon the machine lets a read come to its end).
    explicit OwnWriterLock(std::chrono::milliseconds yieldingReadsEnd) : m_yieldingReadsEnd(yieldingReadsEnd) {}

    bool held() const;
    // Waits until the writer holds the lock no more, at most until
    // `deadline`; false when it still holds it then.
    bool waitForRelease(std::chrono::steady_clock::time_point deadline) const;

    // The reads of the program's that let the writer commit first (the
    // start's check's slices), each from beginYieldingRead() to
    // endYieldingRead() (its statements reset, its read lock let go). The
    // writer's COMMIT asks for the lock that keeps readers out only once the
    // reads under way have ended (it waits for them at most
    // kYieldingReadsEnd: a read still on one row then holds the COMMIT up
    // as another reader's lock does); a
    // read begins once the COMMIT under way has ended, at most at
    // `deadline` (false then). Before the COMMIT, the writer's transaction
    // keeps no read out. committing(): whether the writer's COMMIT waits or
    // runs, from its asking to the end of its transaction: a read under way
    // is to end now.
    bool beginYieldingRead(std::chrono::steady_clock::time_point deadline) const;
    void endYieldingRead() const;
    bool committing() const { return m_committing.load(); }
    static constexpr std::chrono::milliseconds kYieldingReadsEnd{500};

    // Another connection of the program keeps the writer out of the file for a
    // step of its own (OwnWriterHold): from holdOff() to the matching
    // endHoldOff() the writer begins no transaction: it waits before its BEGIN
    // at most holdOffLimit for a step to begin (or a reader's hold to end), and
    // for a step that runs (beginOwnStep) as long as it runs; the writer's stop
    // (writerStopping()) ends either wait. waitForQuiet() waits for the
    // transaction the writer is in or beginning to end; true once it has, false
    // at `deadline`.
    void holdOff() const;
    void endHoldOff() const;
    bool waitForQuiet(std::chrono::steady_clock::time_point deadline) const;
    static constexpr std::chrono::milliseconds holdOffLimit{2000};
    // The writer is asked to stop: it waits for no step's hold from now on.
    void writerStopping();

    // The step a hold-off waited for runs: beginOwnStep() turns one
    // holdOff() into a step of the program's own, which the writer waits for
    // however long it takes (a save whose syncs a slow disk drags out; only
    // its stop, writerStopping(), ends that wait), never
    // taking its lock for another program's; endOwnStep() ends it. Any
    // thread may end the step, the one that runs it: a thread that answers
    // its events meanwhile (the exit's wait for the writer among them) never
    // keeps the writer out. A step's statements end by themselves (each
    // waits for another program's lock at most the connection's busy
    // timeout).
    void beginOwnStep() const;
    void endOwnStep() const;
    // Called within a step whose operator's action goes on with another
    // step soon (the log password's read, then the registration window's
    // read of the registry): from the end of this step to the beginning of
    // the next, the writer is held off as by holdOff(), so that the next
    // step need not wait for a transaction begun in between. The writer
    // waits for that at most holdOffLimit, as for any hold-off; one that no
    // step took by then is dropped, and so is one the caller gives up
    // (dropKeptOut(), harmless when a step took it already).
    void keepOutUntilNextStep() const;
    void dropKeptOut() const;

    // How many statements of the program's other connections met the
    // writer's lock and waited for it (Database::waitForOwnWriter). A step
    // made under OwnWriterHold never does.
    int waitsForRelease() const { return m_waitsForRelease.load(); }

private:
    friend class Transaction;
    friend class Database;
    friend struct OwnWriterBusyWait;
    void enter();
    // As the writer's connection is opened (its opening reads the file, and
    // rolls back a journal an interrupted write left): waits while a step of
    // the program's own runs, as enter() does, then holds the lock, as a
    // transaction does, until release() once the opening is over.
    void opening();
    void take();
    // The writer's COMMIT is to ask for its lock (Transaction::commit).
    void commitBegins();
    void left();
    void release();
    void waitedFor() const { ++m_waitsForRelease; }

    const std::chrono::milliseconds m_yieldingReadsEnd{kYieldingReadsEnd};
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_released;
    int m_held = 0;
    int m_entering = 0;                    // between the check for a hold-off and the BEGIN's end
    std::atomic<bool> m_committing{false}; // (set under the mutex)
    mutable int m_yieldingReads = 0;
    mutable int m_holdOffs = 0;
    bool m_stopping = false;
    mutable int m_ownSteps = 0;
    mutable int m_keptUntilStep = 0; // hold-offs of keepOutUntilNextStep() that no step took yet
    mutable std::atomic<int> m_waitsForRelease{0};
};

// How a connection that waits for the program's own writer waits for a lock
// (SQLite's busy handler). SQLite calls it each time a statement meets a
// lock, with the number of calls for that lock so far; the answer says
// whether to try again.
struct OwnWriterBusyWait {
    using Clock = std::chrono::steady_clock;

    std::shared_ptr<const OwnWriterLock> writer;
    std::chrono::milliseconds budget{0};       // for the other locks: the busy timeout
    std::chrono::milliseconds writerBudget{0}; // for one transaction of the writer's
    QPointer<QSqlDriver> driver;
    // The lock met now.
    std::chrono::milliseconds waited{0}; // for the other locks
    int steps = 0;
    Clock::time_point writerDeadline;
    // While set, a lock met fails at once, whoever holds it (a read tried
    // beside the writer's transaction: Database::failLocksAtOnce).
    bool atOnce = false;

    static int wait(void *self, int calls) { return static_cast<OwnWriterBusyWait *>(self)->next(calls) ? 1 : 0; }

    bool next(int calls);
    // Tells the failure that follows (sql::failure) whose lock it met.
    void mark(bool ownWriter);
};

namespace sql {
// Set on a connection's driver while the lock its statement met last was the
// program's own event writer's, held for longer than the connection waits
// for it (Database::waitForOwnWriter).
inline constexpr const char *kOwnWriterOutlasted = "zeltoOwnWriterOutlasted";
} // namespace sql

} // namespace zelto

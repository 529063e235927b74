#pragma once

// The values the event writer takes and hands back: the rows it is given,
// how it works, what it tells of the store's state, what a commit changed
// and what the exit gives up.

#include <QDateTime>
#include <QList>
#include <QString>
#include <chrono>
#include <cstdint>
#include <functional>

namespace zelto {

class Database;
struct DatabaseOptions;

// One event row on its way to table k, as the writer receives it.
struct PendingEventRow {
    int k = 0;
    QString tipo, local, host;
    quint16 porta = 0;
    QString serie, apelido;
    QDateTime at;
    // Rows of the table left out of the queue just ahead of this one:
    // its Sequencial goes up by as many.
    int skipped = 0;
};

// How the background writer works; the defaults are the program's.
struct EventWriterSettings {
    // How long one attempt waits for another connection's lock. The
    // writer retries anyway, so this only decides when the operator is
    // told that rows are waiting. The wait is made of short slices, so that
    // stopping the writer never waits out a whole one.
    int busyTimeoutMs = 5000;
    // Most entries of one batch: a batch takes what is queued up to this
    // bound, so that the writer keeps pace with a disk whose syncs are slow
    // (a commit costs a sync whatever it holds) while one attempt's cost
    // stays in hand.
    int batchLimit = 5000;
    // Most rows of a table that refuses its rows tried in one attempt (and
    // never more than batchLimit): what a retry of such a table costs.
    int refusedRowsLimit = 200;
    // Pause after a failed attempt: the first, then doubled after every
    // further failure up to the longest.
    std::chrono::milliseconds firstPause{100};
    std::chrono::milliseconds longestPause{3000};
    // How long the exit waits for the entries still queued.
    std::chrono::milliseconds stopWait{10000};
    // How long a device deletion waits while the writer meets another
    // connection's lock before it is refused as busy: its window waits for
    // the answer.
    std::chrono::milliseconds removeWait{200};
    // Opens the writer's connection; by default Database::open with the
    // options given (their busy timeout is one slice of the wait above).
    // Runs on the writer's thread.
    std::function<void(Database &, const QString &file, const DatabaseOptions &)> open;
    // Runs on the writer's thread with every entry of a batch written and
    // the transaction still open, just before the commit; throwing there
    // fails the batch like a failed commit.
    std::function<void(int entries)> beforeCommit;
};

// A change in the state of the store, as the background writer sees it.
// Tables are given as bits, bit k - 1 for table k (EventCommit::bit).
struct EventStoreState {
    // Waiting: entries cannot be stored now (`cause`, in Portuguese, says
    // why): `pending` rows wait, and the clears of the tables in `clears`.
    // Sent once per cause until everything that waited is done.
    // GivenUp: rows of table `k` were given up, refused by their table
    // (`cause`, in a few words) while it accepted the rows after them;
    // `pending` says how many in this commit. Sent once per table and cause
    // while the writer runs: the writer cannot tell that such a refusal has
    // ended, as the rows it refuses may simply not come. Sent again, at most
    // once per commit, when rows of a refusal already told are given up once
    // no wait is told (or a failure of the whole batch is over): then
    // `givenUpSoFar` counts them all.
    // LetGo: storing works, but more slowly than the rows come: the
    // queue's bound let go `pending` rows of the tables in `tables` since
    // this was last told (`cause` says why). Told at once, then at most once
    // per commit while rows go on being let go; not while a wait is told
    // (its end counts them).
    // Stored: everything that waited is done; the fields below say what
    // became of it. A GivenUp that came with the end of the wait (`ended`)
    // says that too, instead of a Stored of its own.
    enum class Kind { Waiting, GivenUp, LetGo, Stored };
    Kind kind = Kind::Waiting;
    QString cause;
    int pending = 0;
    std::uint32_t clears = 0;
    int k = 0;
    // A GivenUp sent again: every row of table `k` given up while the writer
    // runs (the count the exit takes them in with); 0 the first time.
    int givenUpSoFar = 0;
    // Waiting because tables refuse their rows: those tables (one fault
    // met by several tables is one state naming them); 0 for a failure of
    // the whole store.
    std::uint32_t tables = 0;
    // The rest of the picture when this was told: the other tables that
    // still hold rows back, by cause (in a few words, with the database's
    // own reason), so that a newer notice never hides an older wait.
    struct Held {
        std::uint32_t tables = 0;
        QString cause;
        int rows = 0;
    };
    QList<Held> held;
    // And the tables whose rows were given up since everything was last
    // stored, by cause (in a few words), with how many rows; for a GivenUp,
    // the other tables only. Empty for a Stored: its count says it all.
    struct GivenUpRows {
        std::uint32_t tables = 0;
        QString cause;
        int rows = 0;
    };
    QList<GivenUpRows> givenUp;
    // The end of a wait: what became of the entries while it lasted.
    bool ended = false;
    int stored = 0;            // rows stored
    int unstored = 0;          // rows given up or let go by the queue's bound (for a GivenUp, those it does not tell)
    std::uint32_t cleared = 0; // tables cleared
    std::uint32_t removed = 0; // devices deleted with rows of theirs that waited
};
using EventStoreListener = std::function<void(const EventStoreState &)>;

// The event tables one commit changed: bit k - 1 stands for table k.
struct EventCommit {
    std::uint32_t tables = 0;  // rows appended (with their trim), cleared, or their device deleted
    std::uint32_t cleared = 0; // cleared, or their device deleted
    static std::uint32_t bit(int k) { return k >= 1 && k <= 32 ? 1u << (k - 1) : 0u; }
    bool changed(int k) const { return (tables & bit(k)) != 0; }
    bool wasCleared(int k) const { return (cleared & bit(k)) != 0; }
    EventCommit &operator|=(const EventCommit &other)
    {
        tables |= other.tables;
        cleared |= other.cleared;
        return *this;
    }
};
using EventCommitHook = std::function<void(const EventCommit &)>;

// What the background writer had to give up when it was stopped.
struct UnstoredEvents {
    int rows = 0;   // event rows
    int clears = 0; // clears of a table and device deletions
    int queued = 0; // of the rows, those still queued (the others left the queue unstored)
    bool any() const { return rows > 0 || clears > 0; }
    // What the operator and the log are told: "N eventos não puderam
    // ser gravados no banco de dados.", then the clears not done.
    QString text() const;
};

// The end of a device deletion: `error` is empty when it was done (or no
// device had that number), otherwise it says in Portuguese why nothing was
// deleted.
using DeviceRemoveDone = std::function<void(const QString &error)>;

} // namespace zelto

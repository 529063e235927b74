#pragma once

// The values the event writer takes and hands back: the rows it is given,
// how it works, the store's state, what a commit changed
// and what the exit gives up.

#include "core/devicenumber.h"

#include <QDateTime>
#include <QList>
#include <QString>
#include <array>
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
    // (a commit costs its four syncs whatever it holds: with each 1 s
    // longer, the expansion maximum queues 6,400 rows meanwhile) while one
    // attempt's cost stays in hand (half the queue's bound at most).
    int batchLimit = 10000;
    // Most rows a table that refuses its rows refuses in one attempt before
    // the rest of its rows wait (and never more than batchLimit tried): what
    // a retry of such a table costs. The rows it accepts meanwhile do not
    // count, so a table that refuses some of its rows keeps the pace of the
    // others however many a slow disk's batch holds.
    int refusedRowsLimit = 200;
    // Most time one transaction spends on the healthy tables' rows (once one
    // is written): the rest wait for the next. The lock is held for that and
    // the commit's four syncs, so that another program's statement waiting
    // for it (SQLite's busy wait, 5 s for one) gets in on a disk that makes
    // each sync a second longer.
    std::chrono::milliseconds batchTime{500};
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

// Why entries of the store are held back or lost: what kind of cause it is
// (the words are chosen by it, never by the text), the cause in a few
// Portuguese words (databaseFailureCause: "o disco está cheio", "tabela
// Vek_EquiMov5 não encontrada …", "erro no banco de dados") and the
// database's own words beside it (a trigger's message, the constraint that
// failed, the driver's text of an error with no usual cause), empty when the
// cause says it all.
struct StoreWhy {
    enum class Kind {
        Other,        // a message of the program's own, not the database's
        Busy,         // another program's lock
        OwnWriter,    // the program's own writer's lock, held past the wait
        ReadOnly,     // a read-only file or folder
        Full,         // a full disk
        Disk,         // a failing disk
        CantOpen,     // a file that cannot be opened
        Damaged,      // a damaged file, or a damaged page of one table
        MissingTable, // a table another program dropped
        Refused,      // the database's own reason: a trigger, a constraint, an error with no usual cause
        SlowDisk,     // the disk does not keep up with the rows
        SlowTable,    // one table's statements (`tables`) slow every table's rows down: a slow trigger
        HeldBack,     // the tries of the tables that refuse their rows (`tables`) hold the others back
        FileEmptied,  // the whole file cut to nothing under the program
        Many,         // "outros motivos": causes past a table's bound, counted as one
    };
    QString cause;
    QString reason;
    Kind kind = Kind::Other;
    // HeldBack: the tables whose refusals hold the others back (bit k - 1
    // for table k); SlowTable: the table that slows them; 0 otherwise.
    std::uint32_t tables = 0;
    bool operator==(const StoreWhy &) const = default;
};

// The state of the store as the background writer sees it after an attempt:
// one value, handed out whole, from which what the operator is told is
// worked out (storeWords) with no memory of what was told before. Tables
// are k = 1 … tableCount, tables[k - 1].
struct StoreState {
    static constexpr int tableCount = MaxDevices;

    // A fault of the whole file (another program's lock, a read-only, full
    // or failing disk, a file that cannot be opened or was emptied under
    // the program): nothing is stored while it lasts, and every table's
    // entries wait behind it. Empty cause: none.
    StoreWhy fault;
    // While the writer's batches run long (the one under way past
    // StoreRecord::kTellAfter, or the last one took as long): the rows queued
    // wait for the writer's pace, slowed by this cause (a table whose
    // statements take the batches' time, or the file: its syncs, its
    // commit), and `paceTables` says whose (bit k - 1 for table k). Empty
    // cause: none.
    StoreWhy pace;
    std::uint32_t paceTables = 0;

    // Rows of a table that left the queue unstored for one cause; `evento`,
    // the Evento every one of them had ("Saida"), empty when they differ.
    struct Loss {
        StoreWhy why;
        bool waiting = false; // let go while they waited (not for the disk's pace)
        int rows = 0;
        QString evento;
        bool operator==(const Loss &) const = default;
    };
    // Losses by cause, in the order their causes first came. Past
    // maxLossCauses - 1 causes, further ones are counted as one,
    // "outros motivos" (one for rows let go while they waited, one for the
    // rest, as long as the bound leaves room for both): a table's losses
    // never hold more than maxLossCauses.
    using Losses = QList<Loss>;
    static constexpr int maxLossCauses = 8;
    // Adds `rows` (of Evento `evento`) to the loss of that cause, or a new
    // one.
    static void addLoss(Losses &losses, const StoreWhy &why, bool waiting, int rows, const QString &evento = {});
    static int rowsOf(const Losses &losses);

    struct Table {
        // While the state is draining: rows of the table in the queue,
        // whatever holds them (being written, behind a cause, or next in
        // line); 0 otherwise.
        int queued = 0;
        // Of those, the rows that wait: behind the fault, or behind the
        // table's refusal of its rows (`refusal`, empty cause while it
        // accepts them).
        int waiting = 0;
        StoreWhy refusal;
        // The table refuses some of its rows and stores others, from its
        // first refusal until it has stored rows of every Evento it refused
        // (writer::RefusedKinds), between its batches too: it gives rows up
        // (or a refused one waits for the next row), and `refusedEvento` is
        // the one Evento it refuses ("Saida"), empty when they are several
        // or it refuses only some rows of one.
        bool givingUp = false;
        QString refusedEvento;
        // A clear of the table, or the deletion of its device, waits.
        bool clearWaits = false;
        bool removalWaits = false;
        // Since everything was last stored, by cause: rows given up (refused
        // by the table while it accepted the rows after them); rows the
        // queue's bound let go (the table keeps only its last rows), as the
        // disk does not keep up or while they waited behind the cause.
        Losses givenUp;
        Losses letGo;
        // Since everything was last stored: the table was cleared, or its
        // device deleted, after entries of it waited.
        bool cleared = false;
        bool removed = false;
        bool operator==(const Table &) const = default;
    };
    std::array<Table, tableCount> tables{};

    // Since everything was last stored: something waited (`waited`), and
    // rows were stored meanwhile (`stored`: by the attempt that found the
    // wait, or later). `draining`: nothing waits behind a cause
    // any more, but rows queued while something did, or until the queue's
    // bound last let rows go, are still to be stored (`queued` says whose).
    bool waited = false;
    bool stored = false;
    bool draining = false;
    // While entries wait: rows of a table none of whose entries wait were
    // stored lately (by an attempt of the last StoreRecord::kStoringHeld),
    // so that the other devices' rows are in fact being stored.
    bool storing = false;
    // The exit's count of rows that left the queue unstored (given up or
    // let go) since the writer started: what UnstoredEvents::rows gives once
    // everything queued is stored. Those since everything was last stored
    // are lostSince().
    int lost = 0;

    const Table &table(int k) const { return tables[static_cast<std::size_t>(k - 1)]; }
    Table &table(int k) { return tables[static_cast<std::size_t>(k - 1)]; }
    // Whether entries wait (rows, clears, deletions), or rows that waited
    // are still being stored.
    bool waits() const;
    // Whether the trouble goes on: entries wait (or wait for the writer's
    // pace), or a table gives rows up.
    // A record ends only once it does not.
    bool ongoing() const;
    // Whether something happened since everything was last stored that the
    // operator is told of: a wait, rows given up or let go.
    bool troubled() const;
    // The rows given up and let go since everything was last stored.
    int lostSince() const;
    bool operator==(const StoreState &) const = default;
};
using EventStoreListener = std::function<void(const StoreState &)>;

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

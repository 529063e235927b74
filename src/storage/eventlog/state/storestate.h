#pragma once

// The store's state as the event writer sees it: one value, from which what
// the operator is told is worked out (storewords.h).

#include "core/devicenumber.h"

#include <QDateTime>
#include <QList>
#include <QString>

#include <array>
#include <cstdint>
#include <functional>

namespace zelto {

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
        Checking,     // the start's check of the file reads on: nothing is written before it finds the file sound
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
        // The same known only from the rows it refused earlier (its later
        // rows were stored without a refusal): when it last refused, on the
        // operator's clock; told in the past, and no part of what goes on.
        // Invalid otherwise.
        QDateTime refusedAt;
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
    // The most rows of one table the writer's queue holds (its bound): the
    // rows `letGo` are the oldest past it.
    int queueBound = 0;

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

} // namespace zelto

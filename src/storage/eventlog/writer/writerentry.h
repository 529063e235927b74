#pragma once

// What the event writer's pieces share: an entry of its queue and the
// tables as bits. Not for use outside the writer.

#include "core/devicenumber.h"
#include "storage/eventlog/rows/rowvalues.h"

#include <QPointer>
#include <bitset>
#include <chrono>
#include <cstdint>
#include <list>

class QObject;

namespace zelto::writer {

// Event tables, one per device number.
constexpr int tableCount = MaxDevices;
// Tables 1 … tableCount, and 0 for deletions of a device without one.
constexpr int groupCount = tableCount + 1;
using Tables = std::bitset<groupCount>;
using Clock = std::chrono::steady_clock;

inline std::size_t at(int t)
{
    return static_cast<std::size_t>(t);
}

struct Entry {
    enum class Kind { Row, Clear, Remove };
    // What the attempt in progress did with the entry (writer's thread):
    // done, refused (a deletion), given up (a row its table refused while
    // it accepted a later one), waiting behind its table's refusal, or not
    // tried in this batch.
    enum class State { Done, Refused, GivenUp, Waiting, Untried };
    Kind kind = Kind::Row;
    std::uint64_t id = 0;
    PendingEventRow row; // Row: the row; Clear and Remove: row.k is the table
    QString numero;      // Remove
    QPointer<QObject> context;
    DeviceRemoveDone done;
    // When it was queued: a row's wait, should the queue's bound let it go;
    // a deletion's, for its answer.
    Clock::time_point queuedAt;
    // Clear: the rows of its table queued before it that it made moot
    // (they left the queue). Should it never be done, they never reached
    // the table, and the exit counts them.
    int mootRows = 0;
    State state = State::Untried;
    // Refused by its table in the attempt in progress, and why: an entry
    // whose refusal ended the whole transaction is not tried again when
    // the batch is written anew.
    bool refused = false;
    QString failure;
    int code = 0;
    QString reason; // the database's own words for the refusal
    // A row its table refused at its last try, waiting since (with the
    // failure above).
    bool refusedBefore = false;
    // In the attempt in progress: refused again beside the later rows of
    // its table accepted, in one transaction (it may be given up); or
    // refused in an earlier transaction and then accepted when tried once
    // more (tried again in order, and waits should it be refused again).
    bool proven = false;
    bool retried = false;
    // A deletion done in the attempt in progress found its device, and
    // deleted its table's rows with it: another program may have deleted
    // the device first, and then nothing was deleted.
    bool foundDevice = false;

    bool isRow() const { return kind == Kind::Row; }
    // Done, the entry deleted the rows of its table: a clear, or a deletion
    // that found its device.
    bool wipedTable() const { return kind == Kind::Clear || (kind == Kind::Remove && foundDevice); }
    // After its batch's commit: whether the entry leaves the queue with it (a
    // row stored or given up, a clear done). A deletion stays to be
    // answered; the others wait for a later batch.
    bool leaves() const { return (state == State::Done && kind != Kind::Remove) || state == State::GivenUp; }
    int table() const { return row.k; }
};
using Queue = std::list<Entry>;

// The first refusal of a table's entries in the batch being written.
struct Refusal {
    bool any = false;
    QString failure;
    int code = 0;
    QString reason;
};

} // namespace zelto::writer

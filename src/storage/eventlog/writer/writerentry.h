#pragma once

// What the event writer's pieces share: an entry of its queue and the
// tables as bits. Not for use outside the writer.

#include "core/devicenumber.h"
#include "storage/eventlog/rows/rowvalues.h"

#include <QPointer>
#include <bitset>
#include <chrono>
#include <cstdint>
#include <limits>
#include <list>
#include <memory>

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

// A row as the queue keeps it (24 bytes): its table, its texts shared with
// the rows of its table queued before it that carry the same
// (WriterQueue::pushRow), its date and time as it is stored (the local time
// of its event, in milliseconds), and the rows left out ahead of it.
struct QueuedRow {
    static constexpr qint64 noTime = std::numeric_limits<qint64>::min(); // (an invalid QDateTime)
    int k = 0;                                                           // Clear and Remove: their table
    int skipped = 0;
    qint64 localMs = noTime;
    QExplicitlySharedDataPointer<const EventRowTexts> texts;

    QueuedRow() = default;
    QueuedRow(const PendingEventRow &row); // (texts shared with no other row)
    const QString &tipo() const;
    const QString &local() const;
};

struct Entry {
    enum class Kind : std::uint8_t { Row, Clear, Remove };
    // What the attempt in progress did with the entry (writer's thread):
    // done, refused (a deletion), given up (a row its table refused while
    // it accepted a later one), waiting behind its table's refusal, or not
    // tried in this batch.
    enum class State : std::uint8_t { Done, Refused, GivenUp, Waiting, Untried };
    Kind kind = Kind::Row;
    State state = State::Untried;
    // Refused by its table in the attempt in progress, and why (code here,
    // the texts in failure() and reason()): an entry whose refusal ended
    // the whole transaction is not tried again when the batch is written
    // anew.
    bool refused = false;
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
    int code = 0;
    // Clear: the rows of its table queued before it that it made moot
    // (they left the queue). Should it never be done, they never reached
    // the table, and the exit counts them.
    int mootRows = 0;
    std::uint64_t id = 0;
    // When it was queued: a row's wait, should the queue's bound let it go;
    // a deletion's, for its answer.
    Clock::time_point queuedAt;
    QueuedRow row; // Row: the row; Clear and Remove: row.k is the table

    // A deletion's device, and whom it answers (`done` on the thread of
    // `context`, while it lives).
    void setRemoval(const QString &numero, QObject *context, DeviceRemoveDone done);
    const QString &numero() const;
    QObject *context() const;
    const DeviceRemoveDone &done() const;
    // The database's result and words for the entry's refusal by its
    // table, and its own words (the reason).
    void setRefusal(const QString &failure, int refusedCode, const QString &reason);
    const QString &failure() const;
    const QString &reason() const;

    bool isRow() const { return kind == Kind::Row; }
    // Done, the entry deleted the rows of its table: a clear, or a deletion
    // that found its device.
    bool wipedTable() const { return kind == Kind::Clear || (kind == Kind::Remove && foundDevice); }
    // After its batch's commit: whether the entry leaves the queue with it (a
    // row stored or given up, a clear done). A deletion stays to be
    // answered; the others wait for a later batch.
    bool leaves() const { return (state == State::Done && kind != Kind::Remove) || state == State::GivenUp; }
    int table() const { return row.k; }

private:
    // What few entries carry (a deletion's, a refusal's texts), apart, so
    // that a queued row takes 64 bytes.
    struct Detail {
        QString numero;
        QPointer<QObject> context;
        DeviceRemoveDone done;
        QString failure;
        QString reason;
    };
    // Copied with its entry.
    class DetailPtr
    {
    public:
        DetailPtr() = default;
        DetailPtr(const DetailPtr &other) : m_p(other.m_p ? std::make_unique<Detail>(*other.m_p) : nullptr) {}
        DetailPtr(DetailPtr &&) noexcept = default;
        DetailPtr &operator=(const DetailPtr &other)
        {
            m_p = other.m_p ? std::make_unique<Detail>(*other.m_p) : nullptr;
            return *this;
        }
        DetailPtr &operator=(DetailPtr &&) noexcept = default;
        ~DetailPtr() = default;
        const Detail *get() const { return m_p.get(); }
        Detail &made()
        {
            if (!m_p)
                m_p = std::make_unique<Detail>();
            return *m_p;
        }

    private:
        std::unique_ptr<Detail> m_p;
    };
    DetailPtr m_detail;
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

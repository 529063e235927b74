#pragma once

#include "storage/eventlog/writer/writerentry.h"
#include "storage/eventlog/writer/writersettings.h"

#include <QHash>

#include <algorithm>
#include <array>
#include <deque>
#include <utility>

namespace zelto::writer {

class TableRefusals;
struct AttemptOutcome;

// The writer's entries in queue order, with their ids: those waiting for a
// batch and the batch being written. It keeps each table's bound (at most
// queuedRowsPerTable rows of a table after its last clear or deletion, not
// counting the batch being written) and counts the rows that left it
// unstored. A queued row is an entry of 64 bytes in a list node (96 bytes
// with the allocator's), 8 more in its table's index of the rows the bound
// may let go and 8 in the window's marks (QueuedRows): 112 bytes, 21 MB at
// the bound of twenty tables. Its texts are shared with the rows of its
// table queued before it that carry the same (a device's own, each of its
// channels' edges), kTextsKept sets of texts at most a table beside those
// of the rows queued. Not locked: the writer's lock guards it.
class WriterQueue
{
public:
    // (`rowsPerTable`: the bound, queuedRowsPerTable at most.)
    explicit WriterQueue(int rowsPerTable = queuedRowsPerTable)
        : m_rowsPerTable(std::clamp(rowsPerTable, 1, queuedRowsPerTable))
    {
    }

    // Queues a row (stamped as queued now, unless it says when it was);
    // returns how many rows the table's bound let go.
    int pushRow(Entry entry);
    // Queues a clear of entry.row.k; the rows of the table queued before
    // it leave at once, moot (the clear keeps their count).
    void pushClear(Entry entry);
    // Queues a device deletion; the rows queued before it stay (should it
    // fail they are still to be stored), those after it start the table's
    // bound afresh.
    void pushRemove(Entry entry);

    // Moves the next batch into writing(): the oldest entries up to
    // `limit`, passing over those of refusing tables whose try is not due,
    // and taking every entry of those whose try is (`apart`). True when the
    // batch holds an entry.
    bool takeBatch(const TableRefusals &tables, Tables apart, int limit);
    // The entries of the batch left in writing() go back to their places;
    // returns how many rows the bound let go then.
    int returnBatch();
    // The same without applying the bound (reindex() does).
    void mergeBatch();
    // The rows that may still be let go, worked out anew (after deletions
    // left the queue); returns how many the bound let go.
    int reindex();

    // After the batch's commit, from its outcome: the entries that left with
    // it go (Entry::leaves), and its rows stored and given up are counted
    // (those given up leave unstored).
    void settleBatch(const AttemptOutcome &outcome);

    // The bound: the most rows of one table the queue holds.
    int rowsPerTable() const { return static_cast<int>(m_rowsPerTable); }

    Queue &waiting() { return m_waiting; }
    const Queue &waiting() const { return m_waiting; }
    Queue &writing() { return m_writing; }
    const Queue &writing() const { return m_writing; }
    std::size_t size() const { return m_waiting.size() + m_writing.size(); }
    bool empty() const { return m_waiting.empty() && m_writing.empty(); }

    // The id of the last entry queued (0 before the first), and of the
    // oldest entry not done yet, of table k or of any table when k is -1.
    std::uint64_t lastId() const { return m_lastId; }
    std::uint64_t oldestUnfinished(int k = -1) const;
    // Rows queued or being written; whether one of table k is.
    int unstoredRows() const { return m_unstoredRows; }
    bool hasUnstoredRows(int k) const;
    // Whether every table's rows not stored yet (the batch being written as
    // well as those waiting) are kRowsThatCanWait at most (12.5 s of the
    // expansion maximum's 80 rows a second): beside another program the
    // writer leaves it the file for up to a few seconds after a commit, and
    // an attempt waits 5 s at most (another program let in first), in which
    // that maximum queues 400 rows more of a table; none comes near the
    // queue's bound (two minutes of them).
    static constexpr int kRowsThatCanWait = 1000;
    bool rowsCanWait() const;
    // What never reached its table: the rows still queued, those that left
    // unstored, those made moot by a clear not done, and the clears and
    // deletions not done.
    UnstoredEvents left() const;
    // Rows that left the queue unstored (let go or given up) so far.
    int lostRows() const { return m_lostRows; }
    // Per table, the rows the bound let go since this was last called, and
    // when the oldest of them was queued (how long they waited).
    struct LetGo {
        int rows = 0;
        Clock::time_point oldestQueuedAt = Clock::time_point::max();
    };
    std::array<LetGo, groupCount> takeLetGo() { return std::exchange(m_letGo, {}); }

private:
    Queue::iterator enqueue(Entry entry);
    int dropMoot(int k);
    int keepLastRows(std::deque<Queue::iterator> &rows);
    void shareTexts(QueuedRow &row);
    static constexpr qsizetype kTextsKept = 256;
    std::deque<Queue::iterator> &droppable(int k) { return m_droppableRows[at(k - 1)]; }

    std::size_t m_rowsPerTable;
    // Entries waiting for a batch, oldest first.
    Queue m_waiting;
    // The batch being written: out of the queue and untouched by the other
    // threads until its transaction ends.
    Queue m_writing;
    // Per table, the queued rows that may still be dropped, oldest first:
    // those after the table's last clear or deletion, not being written.
    std::array<std::deque<Queue::iterator>, tableCount> m_droppableRows;
    int m_unstoredRows = 0;
    // Rows that left the queue without reaching their table: let go by the
    // bound, or given up as their table refused them.
    int m_lostRows = 0;
    std::array<LetGo, groupCount> m_letGo{};
    // Per table, the texts of its rows queued lately, by their Status (none
    // once the queue is empty after a commit).
    std::array<QHash<QString, QExplicitlySharedDataPointer<const EventRowTexts>>, tableCount> m_texts;
    std::uint64_t m_lastId = 0;
};

} // namespace zelto::writer

#include "storage/eventlog/writer/writerqueue.h"

#include "storage/eventlog/writer/attemptoutcome.h"
#include "storage/eventlog/writer/tablerefusals.h"

#include <algorithm>

namespace zelto::writer {

int WriterQueue::pushRow(Entry entry)
{
    if (entry.queuedAt == Clock::time_point{})
        entry.queuedAt = Clock::now();
    const int k = entry.table();
    shareTexts(entry.row);
    const Queue::iterator it = enqueue(std::move(entry));
    auto &rows = droppable(k);
    rows.push_back(it);
    ++m_unstoredRows;
    return keepLastRows(rows);
}

void WriterQueue::pushClear(Entry entry)
{
    // The rows of the table queued before the clear would be deleted by
    // it: they go now (those being written go with their batch).
    entry.mootRows = dropMoot(entry.table());
    enqueue(std::move(entry));
}

void WriterQueue::pushRemove(Entry entry)
{
    const int k = entry.table();
    enqueue(std::move(entry));
    if (k > 0)
        droppable(k).clear();
}

Queue::iterator WriterQueue::enqueue(Entry entry)
{
    entry.id = ++m_lastId;
    m_waiting.push_back(std::move(entry));
    return std::prev(m_waiting.end());
}

// Drops the queued rows of table k that a clear queued now makes moot;
// returns how many, which the clear keeps.
int WriterQueue::dropMoot(int k)
{
    auto &rows = droppable(k);
    const int dropped = static_cast<int>(rows.size());
    for (const Queue::iterator &row : rows)
        m_waiting.erase(row);
    m_unstoredRows -= dropped;
    rows.clear();
    return dropped;
}

void WriterQueue::settleBatch(const AttemptOutcome &outcome)
{
    m_writing.remove_if([](const Entry &entry) { return entry.leaves(); });
    m_unstoredRows -= outcome.rowsStored + outcome.rowsGivenUp;
    m_lostRows += outcome.rowsGivenUp;
    // (With nothing queued, the texts kept for sharing go too: the program's
    // size at rest is that of the rows queued.)
    if (empty())
        for (auto &known : m_texts)
            known.clear();
}

int WriterQueue::returnBatch()
{
    if (m_writing.empty())
        return 0;
    mergeBatch();
    return reindex();
}

void WriterQueue::mergeBatch()
{
    m_waiting.merge(m_writing, [](const Entry &a, const Entry &b) { return a.id < b.id; });
}

int WriterQueue::reindex()
{
    for (auto &rows : m_droppableRows)
        rows.clear();
    for (auto it = m_waiting.begin(); it != m_waiting.end(); ++it) {
        switch (it->kind) {
        case Entry::Kind::Row:
            droppable(it->table()).push_back(it);
            break;
        case Entry::Kind::Clear:
            it->mootRows += dropMoot(it->table());
            break;
        case Entry::Kind::Remove:
            if (it->table() > 0)
                droppable(it->table()).clear();
            break;
        }
    }
    int letGo = 0;
    for (auto &rows : m_droppableRows)
        letGo += keepLastRows(rows);
    return letGo;
}

// The row takes the texts of the row of its table queued before it with
// the same Status, where they are all the same: a device's rows share a few
// texts (its own, each of its channels' edges), kTextsKept at most a table.
void WriterQueue::shareTexts(QueuedRow &row)
{
    if (!row.texts || row.k < 1 || row.k > tableCount)
        return;
    auto &known = m_texts[at(row.k - 1)];
    const auto found = known.find(row.texts->local);
    if (found == known.end()) {
        if (known.size() >= kTextsKept)
            known.clear();
        known.insert(row.texts->local, row.texts);
    } else if (*found.value() == *row.texts) {
        row.texts = found.value();
    } else {
        found.value() = row.texts;
    }
}

// The table keeps its last rows queued, up to the bound: an older one goes
// now, and the next row of the table takes its number; the exit counts it as
// not stored.
int WriterQueue::keepLastRows(std::deque<Queue::iterator> &rows)
{
    int lost = 0;
    while (rows.size() > m_rowsPerTable) {
        const Queue::iterator oldest = rows.front();
        LetGo &letGo = m_letGo[at(oldest->table())];
        ++letGo.rows;
        letGo.oldestQueuedAt = std::min(letGo.oldestQueuedAt, oldest->queuedAt);
        rows.pop_front();
        rows.front()->row.skipped += oldest->row.skipped + 1;
        m_waiting.erase(oldest);
        --m_unstoredRows;
        ++m_lostRows;
        ++lost;
    }
    return lost;
}

bool WriterQueue::takeBatch(const TableRefusals &tables, Tables apart, int limit)
{
    int n = 0;
    for (auto it = m_waiting.begin(); it != m_waiting.end();) {
        const int t = it->table();
        if (tables.refusing(t)) {
            if (!apart.test(at(t))) {
                ++it;
                continue;
            }
        } else if (n < limit) {
            ++n;
        } else if (apart.any()) {
            ++it;
            continue;
        } else {
            break;
        }
        if (it->isRow()) {
            auto &rows = droppable(t);
            if (!rows.empty() && rows.front() == it)
                rows.pop_front();
        }
        m_writing.splice(m_writing.end(), m_waiting, it++);
    }
    return !m_writing.empty();
}

std::uint64_t WriterQueue::oldestUnfinished(int k) const
{
    // Each list is in queue order, but a refusing table's entries may wait
    // in the queue while later ones are written: the older of both firsts.
    std::uint64_t oldest = m_lastId + 1;
    for (const Queue *entries : {&m_writing, &m_waiting})
        for (const Entry &entry : *entries)
            if (k < 0 || entry.table() == k) {
                oldest = std::min(oldest, entry.id);
                break;
            }
    return oldest;
}

bool WriterQueue::rowsCanWait() const
{
    // The batch in hand counts with the rows waiting behind it: taken out of
    // the queue, its rows are not among those the bound may let go, but they
    // are the oldest the table waits for.
    std::array<std::size_t, tableCount> rows{};
    for (std::size_t t = 0; t < rows.size(); ++t)
        rows[t] = m_droppableRows[t].size();
    for (const Entry &entry : m_writing)
        if (entry.isRow() && entry.table() >= 1 && entry.table() <= tableCount)
            ++rows[at(entry.table() - 1)];
    return std::all_of(rows.begin(), rows.end(), [](std::size_t n) { return n <= std::size_t{kRowsThatCanWait}; });
}

bool WriterQueue::hasUnstoredRows(int k) const
{
    for (const Queue *entries : {&m_writing, &m_waiting})
        for (const Entry &entry : *entries)
            if (entry.isRow() && entry.table() == k)
                return true;
    return false;
}

UnstoredEvents WriterQueue::left() const
{
    UnstoredEvents left;
    left.queued = m_unstoredRows;
    left.rows = m_unstoredRows + m_lostRows;
    for (const Entry &entry : m_waiting) {
        left.clears += entry.isRow() ? 0 : 1;
        left.rows += entry.mootRows;
    }
    return left;
}

} // namespace zelto::writer

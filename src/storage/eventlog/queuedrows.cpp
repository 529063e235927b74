/*
 * Remembers the queue ids of each table's rows in rising order, so that the rows still waiting can
 * be counted by binary search. queued() adds ids and now and then drops those done; waitingUpTo()
 * drops them before it counts.
 */
#include "storage/eventlog/queuedrows.h"

#include <algorithm>

namespace zelto {

void QueuedRows::queued(int k, std::uint64_t id, const std::function<bool(std::uint64_t)> &doneUpTo)
{
    if (k < 1 || k > tableCount)
        return;
    const auto t = static_cast<std::size_t>(k - 1);
    std::deque<std::uint64_t> &ids = m_ids[t];
    ids.push_back(id);
    if (ids.size() > kept)
        ids.pop_front();
    // Without `doneUpTo` the counter stands still.
    if (doneUpTo && ++m_sinceForgot[t] >= kForgetEvery) {
        m_sinceForgot[t] = 0;
        forgetDone(ids, doneUpTo);
    }
}

std::size_t QueuedRows::remembered(int k) const
{
    return k < 1 || k > tableCount ? 0 : m_ids[static_cast<std::size_t>(k - 1)].size();
}

// The ids done come first: the first not done is found by halves.
void QueuedRows::forgetDone(std::deque<std::uint64_t> &ids, const std::function<bool(std::uint64_t)> &doneUpTo)
{
    // With ids 4, 7, 9 and all done up to 8, only 9 stays.
    ids.erase(ids.begin(), std::partition_point(ids.begin(), ids.end(), doneUpTo));
}

int QueuedRows::waitingUpTo(int k, std::uint64_t mark, const std::function<bool(std::uint64_t)> &doneUpTo)
{
    if (k < 1 || k > tableCount)
        return 0;
    std::deque<std::uint64_t> &ids = m_ids[static_cast<std::size_t>(k - 1)];
    forgetDone(ids, doneUpTo);
    // An id equal to `mark` counts: of 9, 12, 15 with mark 12, two wait.
    return static_cast<int>(std::upper_bound(ids.begin(), ids.end(), mark) - ids.begin());
}

} // namespace zelto

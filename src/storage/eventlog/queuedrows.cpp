#include "storage/eventlog/queuedrows.h"

#include <algorithm>

namespace zelto {

void QueuedRows::queued(int k, std::uint64_t id)
{
    if (k < 1 || k > tableCount)
        return;
    std::deque<std::uint64_t> &ids = m_ids[static_cast<std::size_t>(k - 1)];
    ids.push_back(id);
    if (ids.size() > kept)
        ids.pop_front();
}

int QueuedRows::waitingUpTo(int k, std::uint64_t mark, const std::function<bool(std::uint64_t)> &doneUpTo)
{
    if (k < 1 || k > tableCount)
        return 0;
    std::deque<std::uint64_t> &ids = m_ids[static_cast<std::size_t>(k - 1)];
    // The ids done come first: the first not done is found by halves.
    ids.erase(ids.begin(), std::partition_point(ids.begin(), ids.end(), doneUpTo));
    return static_cast<int>(std::upper_bound(ids.begin(), ids.end(), mark) - ids.begin());
}

} // namespace zelto

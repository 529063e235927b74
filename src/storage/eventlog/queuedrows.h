#pragma once

#include "core/devicenumber.h"
#include "storage/eventlog/writer/writersettings.h"

#include <array>
#include <cstdint>
#include <deque>
#include <functional>

namespace zelto {

// The queue ids of the event rows of each table queued for the background
// writer, the newest `kept` of each, as many as the writer's queue holds of a
// table (older ones have left the queue: done, or let go by its bound). Kept on the thread that queues
// the rows, so that a window can count the rows of its table queued before a
// moment that are still to come.
class QueuedRows
{
public:
    static constexpr int tableCount = MaxDevices;
    static constexpr auto kept = static_cast<std::size_t>(queuedRowsPerTable);

    // Row `id` of table k (1 … tableCount) was queued, after every row
    // given before.
    void queued(int k, std::uint64_t id);
    // How many of the rows of table k queued up to `mark` are not done.
    // `doneUpTo(id)` says whether every entry of the table up to `id` is
    // done (stored, given up or made moot): once true, it stays true, and
    // it is true for every id below one it is true for. The rows found done
    // are forgotten.
    int waitingUpTo(int k, std::uint64_t mark, const std::function<bool(std::uint64_t)> &doneUpTo);

private:
    std::array<std::deque<std::uint64_t>, tableCount> m_ids;
};

} // namespace zelto

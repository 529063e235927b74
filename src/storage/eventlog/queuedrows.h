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
// moment that are still to come. The ids done are forgotten as rows are
// queued, every kForgetEvery rows of a table: at rest, with nothing
// queued, a table's ids take a few hundred bytes, not the queue's bound.
class QueuedRows
{
public:
    static constexpr int tableCount = MaxDevices;
    static constexpr auto kept = static_cast<std::size_t>(queuedRowsPerTable);
    static constexpr std::size_t kForgetEvery = 64;

    // Row `id` of table k (1 … tableCount) was queued, after every row
    // given before; `doneUpTo` as for waitingUpTo (none: nothing is
    // forgotten but past `kept`).
    void queued(int k, std::uint64_t id, const std::function<bool(std::uint64_t)> &doneUpTo = {});
    // How many ids of table k are remembered.
    std::size_t remembered(int k) const;
    // How many of the rows of table k queued up to `mark` are not done.
    // `doneUpTo(id)` says whether every entry of the table up to `id` is
    // done (stored, given up or made moot): once true, it stays true, and
    // it is true for every id below one it is true for. The rows found done
    // are forgotten.
    int waitingUpTo(int k, std::uint64_t mark, const std::function<bool(std::uint64_t)> &doneUpTo);

private:
    static void forgetDone(std::deque<std::uint64_t> &ids, const std::function<bool(std::uint64_t)> &doneUpTo);

    std::array<std::deque<std::uint64_t>, tableCount> m_ids;
    std::array<std::size_t, tableCount> m_sinceForgot{};
};

} // namespace zelto

/*
 * Answers from one state value whether entries wait, whether the trouble goes on and whether there
 * is anything to tell, each question taking in the one before. Lost rows are merged by cause into
 * a list of bounded length, and their counts are summed from it.
 */
#include "storage/eventlog/state/storestate.h"

#include <algorithm>

namespace zelto {

bool StoreState::waits() const
{
    if (!fault.cause.isEmpty() || draining || paceTables != 0)
        return true;
    for (const Table &t : tables)
        if (t.waiting > 0 || t.clearWaits || t.removalWaits)
            return true;
    return false;
}

bool StoreState::ongoing() const
{
    return waits() || std::any_of(tables.begin(), tables.end(), [](const Table &t) { return t.givingUp; });
}

bool StoreState::troubled() const
{
    if (waited || ongoing())
        return true;
    // Losses count even when nothing waits any more, so an ended occurrence can still be told.
    for (const Table &t : tables)
        if (!t.givenUp.isEmpty() || !t.letGo.isEmpty())
            return true;
    return false;
}

void StoreState::addLoss(Losses &losses, const StoreWhy &why, bool waiting, int rows, const QString &evento)
{
    if (rows <= 0)
        return;
    const auto add = [&](const StoreWhy &cause) {
        for (Loss &loss : losses)
            if (loss.why == cause && loss.waiting == waiting) {
                loss.rows += rows;
                // The Evento stands only while all the rows share it: once cleared, it stays empty
                // whatever comes later.
                if (loss.evento != evento)
                    loss.evento.clear();
                return true;
            }
        return false;
    };
    if (add(why))
        return;
    // Another program's triggers can give every row a reason of its own:
    // past the bound, the causes are told as one.
    if (losses.size() < maxLossCauses - 1) {
        // Of the 8 places, the first 7 take causes as they come; the last is left for the shared
        // entry.
        losses.append(Loss{why, waiting, rows, evento});
        return;
    }
    const StoreWhy others{QStringLiteral("outros motivos"), QString(), StoreWhy::Kind::Many};
    if (add(others))
        return;
    if (losses.size() < maxLossCauses) {
        losses.append(Loss{others, waiting, rows, evento});
        return;
    }
    // Full with the other kind's "outros motivos": the bound holds, and
    // these rows are counted there.
    for (Loss &loss : losses)
        if (loss.why == others) {
            // `waiting` is not compared here: the rows come under the flag the entry already has.
            loss.rows += rows;
            loss.evento.clear();
            return;
        }
}

int StoreState::lostSince() const
{
    int rows = 0;
    for (const Table &t : tables)
        rows += rowsOf(t.givenUp) + rowsOf(t.letGo);
    return rows;
}

int StoreState::rowsOf(const Losses &losses)
{
    int rows = 0;
    for (const Loss &loss : losses)
        rows += loss.rows;
    return rows;
}

} // namespace zelto

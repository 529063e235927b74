#pragma once

#include "storage/writerentry.h"

#include <QSet>
#include <QString>
#include <optional>
#include <vector>

namespace zelto::writer {

class TableRefusals;
class WriterQueue;

// What the operator and the log are told of the store: once per cause
// while entries wait, once per table and cause of the rows given up, and
// what became of everything that waited once it is done. It is given what
// each attempt did and works out the states to hand to the listener. Not
// locked: the writer's lock guards it.
class StoreTelling
{
public:
    // While a wait is told: what became of the entries since.
    void rowsLetGo(int rows);
    void rowStored();
    void tableCleared(int k);
    void deviceRemovedWithRows(int k);
    // A row its table refused while it accepted a later one left the
    // queue: logged once per table and cause, and told by afterCommit().
    void rowGivenUp(const Entry &entry);
    bool waitTold() const { return m_troubleReported; }

    // After a commit: `refused` holds, for every table that refused rows
    // and accepted none in the batch, its first refusal (other tables'
    // are empty); `refusing`, whether any table refused rows. Returns what
    // the operator is told, in order.
    std::vector<EventStoreState> afterCommit(const std::array<Refusal, groupCount> &refused, bool refusing,
                                             TableRefusals &tables, const WriterQueue &queue);
    // After a failed attempt: what the operator is told, when something
    // waits and its cause was not told yet.
    std::optional<EventStoreState> afterFailure(const QString &failure, int code, const WriterQueue &queue);

private:
    struct GivenUp {
        int k = 0;
        QString cause; // tableRefusalCause
        QString words; // the cause in a few words
        int rows = 0;
    };
    void tellGivenUp(std::vector<EventStoreState> &told);
    void tellRefusals(std::vector<EventStoreState> &told, const std::array<Refusal, groupCount> &refused,
                      TableRefusals &tables, const WriterQueue &queue);
    std::optional<EventStoreState> recovered(const WriterQueue &queue);
    static EventStoreState waitingState(const QString &cause, int t, const WriterQueue &queue);
    static void logWaiting(const EventStoreState &state, int t, const QString &failure);

    // The rows given up in the commit being settled, by table and cause.
    std::vector<GivenUp> m_givenUp;
    // "table: cause" of the rows given up, each logged once.
    QSet<QString> m_givenUpLogged;
    // While rows wait after a failure: the causes already reported, and
    // once storing works again, the last entry queued by then, which must
    // be done before the operator is told the rows are stored.
    bool m_troubleReported = false;
    std::uint64_t m_recoveryLastId = 0;
    QSet<QString> m_reportedCauses;
    // A failure of a whole batch was told, and no commit came since.
    bool m_batchFailureTold = false;
    // While rows wait after a failure: what became of the entries since,
    // told when the wait ends.
    struct Spell {
        int stored = 0;
        int unstored = 0;
        std::uint32_t cleared = 0;
        std::uint32_t removed = 0;
    };
    Spell m_spell;
    // The tables' refusals (tableRefusalCause) whose given-up rows the
    // operator was told of: told once while the writer runs, and no longer
    // told as waiting either.
    QSet<QString> m_givenUpTold;
};

} // namespace zelto::writer

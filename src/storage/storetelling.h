#pragma once

#include "storage/writerentry.h"

#include <QSet>
#include <QString>
#include <array>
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
    // While a wait is told: what became of the entries since (rows let go
    // by the queue's bound, stored, logs cleared, devices deleted).
    void rowsLetGo(int rows);
    void rowStored();
    void tableCleared(int k);
    void deviceRemovedWithRows(int k);
    // A row its table refused while it accepted a later one left the
    // queue: logged once per table and cause, and told by afterCommit().
    void rowGivenUp(const Entry &entry);
    bool waitTold() const { return m_troubleReported; }
    // What the last try of table t did, after rowGivenUp() for its rows:
    // it refused an entry (it gave rows up, or rows wait), or it accepted
    // rows and refused none (or its device was deleted). A table whose last
    // try refused an entry may go on refusing: the end of a wait is not told
    // while one does, so that what it says is not made short by the rows
    // the table gives up after it.
    void tableRefused(int t);
    void tableAccepted(int t, bool removed);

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
    // A table's rows given up, and their cause in a few words.
    struct TableGivenUp {
        QString words;
        int rows = 0;
    };
    // The tables told as waiting, by cause in a few words.
    struct Wait {
        std::uint32_t tables = 0;
        QString words;
        QString failure; // the driver's text, for the log
    };
    struct Waits : std::vector<Wait> {
        void add(int t, const QString &words, const QString &failure);
    };
    void tellGivenUp(std::vector<EventStoreState> &told);
    void tellGivenUpAgain(std::vector<EventStoreState> &told) const;
    EventStoreState givenUpAgain(int t, const QString &words, int rows) const;
    void widenToEveryTable(Waits &waits, const TableRefusals &tables, const WriterQueue &queue) const;
    void tellWaits(std::vector<EventStoreState> &told, const Waits &waits, const WriterQueue &queue, bool log);
    void addPicture(std::vector<EventStoreState> &told, const TableRefusals &tables, const WriterQueue &queue) const;
    using TablesGivenUp = std::array<TableGivenUp, groupCount>;
    static QList<EventStoreState::GivenUpRows> byCause(const TablesGivenUp &givenUp, std::uint32_t except);
    static std::uint32_t holdingTables(const TableRefusals &tables, const WriterQueue &queue);
    void tellLostTables(std::vector<EventStoreState> &told, const TableRefusals &tables, const WriterQueue &queue);
    void tellRefusals(std::vector<EventStoreState> &told, const std::array<Refusal, groupCount> &refused,
                      TableRefusals &tables, const WriterQueue &queue);
    std::optional<EventStoreState> recovered(const WriterQueue &queue);
    static EventStoreState waitingState(const QString &cause, std::uint32_t tables, const WriterQueue &queue);
    static void logWaiting(const EventStoreState &state, const QString &failure);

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
    // The tables whose last try refused an entry (tableRefused).
    std::uint32_t m_troubled = 0;
    // The tables the last state told pictured as holding rows back (its own
    // and those it carried in `held`; 0 after a failure of the whole batch
    // or the end of a wait): a commit after which fewer of them do is told
    // as the new picture, though it brings no news of its own.
    std::uint32_t m_pictured = 0;
    // Per table, the rows given up since everything was last stored, and
    // their cause in a few words: told again once a failure of a whole
    // batch is over, so that its notice does not stay as the picture.
    std::array<TableGivenUp, groupCount> m_sinceStored;
    // Per table, every row given up while the writer runs: what a state
    // that tells them again counts, as the exit does.
    std::array<TableGivenUp, groupCount> m_givenUpSoFar;
    // The table whose news of rows given up, told the first time (it counts
    // none), is the last state told; 0 when that is another state.
    int m_newsOnScreen = 0;
    // The tables' refusals (tableRefusalCause) whose given-up rows the
    // operator was told of: told once while the writer runs, and no longer
    // told as waiting either.
    QSet<QString> m_givenUpTold;
};

} // namespace zelto::writer

#pragma once

#include "storage/writerentry.h"

#include <array>
#include <vector>

namespace zelto {

class Database;
namespace eventtables {
class TableAppenders;
}

namespace writer {

// One attempt at a batch of entries on an open connection: the healthy
// tables' entries together in one transaction, the entries of tables known
// to refuse their rows each in a savepoint of its own, and the tables whose
// refusals end the whole transaction in transactions of their own, a few
// tables to each. It leaves in each entry's state what became of it and
// knows which transactions were committed. No lock, no notices: it touches
// only the batch it is given and the database.
class BatchAttempt
{
public:
    // `apart`: the tables known to refuse their rows (their entries go in
    // savepoints); `onTheirOwn`: those whose refusals ended the transaction
    // in their last batch.
    BatchAttempt(Queue &batch, const EventWriterSettings &settings, Tables apart, Tables onTheirOwn);

    // Writes what of the batch is not committed yet: a try again after a
    // failure (another connection's lock) goes on with what is left. Throws
    // the StorageError of a transaction that failed; what was committed
    // before it stays done.
    void write(Database &database);

    // Whether the entry's transaction is committed; whether one of the
    // batch's transactions with an entry in it is.
    bool isCommitted(const Entry &entry) const;
    bool anyCommitted() const;
    // The tables written in transactions of their own, and those of them
    // whose transaction is committed.
    Tables onTheirOwn() const { return m_onTheirOwn; }
    Tables ownCommitted() const { return m_ownCommitted; }
    // The first refusal of table t's entries in the last transaction that
    // wrote them.
    const Refusal &refusal(int t) const { return m_refusals[at(t)]; }

    // Does the entry's work in the open transaction; true when it deleted
    // every row of its table. A row's Sequencial goes up by `carried` more.
    static bool apply(Database &database, eventtables::TableAppenders &tables, const Entry &entry, int carried = 0);

private:
    // Thrown inside a transaction when a refusal ended it: the transaction
    // is written anew, the refused entry no longer tried.
    struct TransactionEnded {
    };

    void writeTogether(Database &database);
    int writeInOrder(Database &database, eventtables::TableAppenders &tables, int &written);
    void writeOnTheirOwn(Database &database, Tables group);
    // One table's entries in writeApart, in order: those that wait behind
    // its refusal, and what they carry.
    struct TableRun {
        explicit TableRun(Refusal &first) : refusal(first) {}
        Refusal &refusal;
        bool blocked = false; // behind a clear the table refused, or a refusal that comes and goes
        int rowsTried = 0;
        bool refusedRows = false;    // rows refused since the last accepted one
        int carried = 0;             // the skipped rows of the rows refused since the last accepted one
        std::vector<Entry *> behind; // waiting entries of the table, in order
        // Of those, the rows refused in an earlier transaction of this
        // attempt: given up only once refused again beside the later rows
        // accepted.
        std::vector<Entry *> earlier;
        void wait(Entry &entry);
        void refuse(Entry &entry);
        void tookTable();
        void acceptedRow(std::vector<Entry *> &unproven);
    };
    enum class Tried { Accepted, TookTable, Refused };

    void writeApart(Database &database, eventtables::TableAppenders &tables, int t);
    bool passedOver(TableRun &run, Entry &entry) const;
    static Tried trySaved(Database &database, eventtables::TableAppenders &tables, Entry &entry, int carried);
    bool proveGivenUp(Database &database, eventtables::TableAppenders &tables);

    Queue &m_batch;
    const EventWriterSettings &m_settings;
    // The tables whose entries go apart, each in savepoints, and what each
    // refused.
    Tables m_apart;
    std::array<Refusal, groupCount> m_refusals;
    // The tables written each in a transaction of its own after the others
    // (their refusals end the whole transaction), and which transactions
    // are committed: the one of the other tables, and those of these.
    Tables m_onTheirOwn;
    bool m_togetherCommitted = false;
    Tables m_ownCommitted;
    // For the transaction being written: the rows given up in it on a
    // refusal met in an earlier one (proveGivenUp).
    std::vector<Entry *> m_unproven;
};

} // namespace writer
} // namespace zelto

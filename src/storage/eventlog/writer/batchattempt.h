#pragma once

#include "storage/eventlog/writer/attemptoutcome.h"
#include "storage/eventlog/writer/tablepace.h"
#include "storage/eventlog/writer/writerentry.h"
#include "storage/eventlog/writer/writersettings.h"

#include <array>
#include <atomic>
#include <functional>
#include <optional>
#include <vector>

namespace zelto {

class Database;
class StorageError;
namespace eventtables {
class TableAppenders;
}

namespace writer {

// One attempt at a batch of entries on an open connection, in one
// transaction committed once: the healthy tables' entries in order (for at
// most batchTime once `keepPace` of them are written, and longestBatchTime
// however many), the entries of tables known to
// refuse their rows each in a savepoint of its own, and those of the tables
// whose refusals end the whole transaction as probes (transactions always
// rolled back, the journal in memory) found each of them beforehand, at most
// refusedRowsLimit rows of such a table per attempt. It leaves in
// each entry's state what became of it and knows whether the transaction
// was committed. No lock, no notices: it touches only the batch it is given
// and the database.
class BatchAttempt
{
public:
    // `apart`: the tables known to refuse their rows (their entries go in
    // savepoints); `probedFirst`: those whose refusals ended the transaction
    // in their last batch (their entries are probed first, in transactions
    // always rolled back); `keepPace`: how many entries the time bound never
    // cuts the healthy tables' entries below (at least those queued while
    // the batch before was written: a batch that takes fewer lets the queue
    // grow, whatever each row costs), until `stopping` is set: the writer is
    // asked to end, and from then on, once batchTime has passed since the
    // try began, no entry is tried (but one in order, once), whatever the
    // pass: in order, a refusing table's entries apart, the tries in memory
    // and the probes. The entries left are untried and stay queued, so that
    // its last attempt ends within batchTime of writing, one entry and one
    // commit, however many entries it took and however slowly its tables
    // refuse them.
    BatchAttempt(Queue &batch, const EventWriterSettings &settings, Tables apart, Tables probedFirst, int keepPace = 1,
                 const std::atomic<bool> *stopping = nullptr);

    // Writes the batch unless it is committed already: a try again after a
    // failure (another connection's lock) writes it anew. Throws the
    // StorageError of a transaction that failed; nothing of the batch is
    // done then. The rows go through `statements`, the tables' statements
    // on `database`, which a writer keeps from one batch to the next: made
    // for every table of every batch, they took more of the writer's time
    // than the rows they wrote.
    void write(Database &database, eventtables::TableAppenders &statements);
    // The same through statements made for this batch only.
    void write(Database &database);

    // Asked while the commit waits for the file's readers (another
    // connection's read lock that outlasted the connection's busy wait),
    // with the transaction let go (Transaction::commit), with the busy
    // failure: true waits on; false, or none given, ends the wait. Either
    // way the try fails, and a try again writes the batch anew.
    using ReadersWait = std::function<bool(const StorageError &busy)>;
    void waitForReadersWith(ReadersWait wait) { m_readersWait = std::move(wait); }

    // Whether the batch's transaction is committed.
    bool committed() const { return m_committed; }
    // The tables whose refusals end the transaction (probed before the
    // transaction that commits).
    Tables probedFirst() const { return m_probedFirst; }
    // What became of the committed batch: `run`, the commit as the writer
    // saw it (committed, how long it held the lock, the file found emptied),
    // with what the attempt left in each entry's state.
    AttemptOutcome outcome(AttemptOutcome run) const;
    // The same read from `batch` as an attempt left it, its tables' first
    // refusals in `refusals` (and those probed first, and the pace, in
    // `run`): the one rule of what each entry's end makes of the outcome.
    static AttemptOutcome outcomeOf(AttemptOutcome run, const Queue &batch,
                                    const std::array<Refusal, groupCount> &refusals);

    // Does the entry's work in the open transaction; true when it deleted
    // every row of its table. A row's Sequencial goes up by `carried` more.
    static bool apply(Database &database, eventtables::TableAppenders &tables, const Entry &entry, int carried = 0);

private:
    // Thrown inside a transaction when a refusal ended it (the transaction
    // is written anew, the refused entry no longer tried), or when a probe
    // is to be written anew.
    struct TransactionEnded {
    };

    void writeTogether(Database &database, eventtables::TableAppenders &tables);
    bool writeApartInTransaction(Database &database, eventtables::TableAppenders &tables, int t, Tables &probed);
    void findRefusals(Database &database, eventtables::TableAppenders &tables);
    // Where writing in order stops: at `until` (none: never) once
    // `atLeast` entries are written, and at `longest` once one is; once the
    // writer is stopping, at the attempt's stop bound (stopCut) once one is.
    struct InOrderBound {
        std::optional<Clock::time_point> until;
        int atLeast = 1;
        const BatchAttempt *attempt = nullptr;
        std::optional<Clock::time_point> longest;
        int written = 0;
        bool reached() const;
    };
    // Whether the writer is stopping and the attempt's time bound
    // (batchTime from the start of its try) has passed: from then on it
    // tries no entry more but one in order, in any of its passes.
    bool stopCut() const;
    bool writeInOrder(Database &database, eventtables::TableAppenders &tables, Tables &setApart, InOrderBound bound);
    enum class InOrder { Written, SetApart, WrittenAnew, Ended };
    InOrder writeTableInOrder(Database &database, eventtables::TableAppenders &tables,
                              const std::vector<Entry *> &entries, InOrderBound &bound);
    void probe(Database &database, eventtables::TableAppenders &tables, int t);
    std::uint64_t settledRows(int t) const;
    // One table's entries in writeApart, in order: those that wait behind
    // its refusal, and what they carry.
    struct TableRun {
        explicit TableRun(Refusal &first) : refusal(first) {}
        Refusal &refusal;
        bool blocked = false; // behind a clear the table refused, or a refusal that comes and goes
        int rowsTried = 0;
        int rowsRefused = 0;         // of those tried, the rows the table refused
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
    bool withhold(const StorageError &error);

    Queue &m_batch;
    const EventWriterSettings &m_settings;
    // The tables whose entries go apart, each in savepoints, and what each
    // refused.
    Tables m_apart;
    std::array<Refusal, groupCount> m_refusals;
    // The tables whose refusals end the whole transaction, probed before the
    // transaction that commits; whether it is committed.
    Tables m_probedFirst;
    bool m_committed = false;
    ReadersWait m_readersWait;
    // The time bound cuts the entries in order no shorter than this, until
    // the writer is stopping; then every pass ends at m_stopAt.
    int m_keepPace = 1;
    const std::atomic<bool> *m_stopping = nullptr;
    Clock::time_point m_stopAt;
    // The tables whose refusal failed the commit (a damaged page of theirs):
    // their entries wait untried for the rest of the attempt, with why.
    Tables m_withheld;
    std::array<Refusal, groupCount> m_withheldWhy;
    // For the transaction being written: the rows given up in it on a
    // refusal met in an earlier one (proveGivenUp), and whether it is a
    // probe.
    std::vector<Entry *> m_unproven;
    bool m_probing = false;
    // The rows written in order in the transaction being written: what they
    // cost, per table.
    BatchPace m_pace;
    // In a probe: the rows of its table up to this id are taken as the probe
    // before found them (settledRows).
    std::uint64_t m_probeSettled = 0;
};

} // namespace writer
} // namespace zelto

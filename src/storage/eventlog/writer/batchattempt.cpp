#include "storage/eventlog/writer/batchattempt.h"

#include "storage/devices/devicerow.h"
#include "storage/eventlog/tables/eventtables.h"
#include "storage/eventlog/writer/refusedkinds.h"
#include "storage/sqlite/database.h"
#include "storage/sqlite/failure/dberror.h"
#include "storage/sqlite/failure/sqlitecode.h"
#include "storage/sqlite/locks/synctime.h"
#include "storage/sqlite/statements.h"
#include "storage/sqlite/transaction.h"

#include <QScopedValueRollback>

#include <algorithm>
#include <utility>

namespace zelto::writer {

namespace {

// Whether only the table written to refused the statement.
bool refusedByTable(const StorageError &error)
{
    return sqlite::failsOneTable(error.code());
}

// Rolls the transaction back to the savepoint and releases it; false when
// the transaction is gone (a refusal ended it).
bool rolledBackTo(Database &database, eventtables::TableAppenders &tables, const QString &savepoint)
{
    if (!database.inTransaction())
        return false;
    try {
        tables.run(QStringLiteral("ROLLBACK TO ") + savepoint);
        tables.run(QStringLiteral("RELEASE ") + savepoint);
    } catch (const StorageError &ended) {
        if (!refusedByTable(ended))
            throw;
        return false;
    }
    return true;
}

} // namespace

using eventtables::deleteRows;
using eventtables::TableAppenders;

BatchAttempt::BatchAttempt(Queue &batch, const EventWriterSettings &settings, Tables apart, Tables probedFirst,
                           int keepPace, const std::atomic<bool> *stopping)
    : m_batch(batch), m_settings(settings), m_apart(apart), m_probedFirst(probedFirst),
      m_keepPace(std::max(1, keepPace)), m_stopping(stopping)
{
}

bool BatchAttempt::stopCut() const
{
    return m_stopping && m_stopping->load() && Clock::now() >= m_stopAt;
}

bool BatchAttempt::InOrderBound::reached() const
{
    if (attempt && attempt->m_stopping && attempt->m_stopping->load())
        return written >= 1 && attempt->stopCut();
    const auto now = Clock::now();
    return (until && written >= atLeast && now >= *until) || (longest && written >= 1 && now >= *longest);
}

// Does the entry's work in the open transaction; true when it deleted
// every row of its table. A row's Sequencial goes up by `carried` more: the
// rows left out of the queue ahead of rows given up before it.
bool BatchAttempt::apply(Database &database, TableAppenders &tables, const Entry &entry, int carried)
{
    switch (entry.kind) {
    case Entry::Kind::Row: {
        static const EventRowTexts none;
        tables.append(entry.row.k, entry.row.texts ? *entry.row.texts : none, entry.row.localMs,
                      entry.row.skipped + carried);
        return false;
    }
    case Entry::Kind::Clear:
        deleteRows(database, entry.row.k);
        return true;
    case Entry::Kind::Remove:
        return DeviceTable(database).removeWithin(entry.numero()) && entry.row.k > 0;
    }
    return false;
}

// The batch's entries in one transaction, committed once. The tables whose
// refusals end the whole transaction are probed first (probe): their entries
// are tried in transactions that are always rolled back and never reach the
// disk (TriesInMemory: no sync, the file as the last commit left it), until
// what becomes of each is known, with the evidence for the rows given up; the
// transaction that commits then meets no such refusal, and the other tables'
// entries are written in it once. A try again after another connection's lock
// writes the batch anew. The batch is not touched by the other threads while it
// is written; each entry's state says what became of it. Once committed, the
// rows refused that wait are marked so for the table's next try.
void BatchAttempt::write(Database &database, TableAppenders &statements)
{
    if (m_committed)
        return;
    m_stopAt = Clock::now() + m_settings.batchTime;
    for (Entry &entry : m_batch) {
        entry.refused = false;
        entry.proven = false;
        entry.retried = false;
    }
    writeTogether(database, statements);
    m_committed = true;
    for (Entry &entry : m_batch)
        if (entry.state == Entry::State::Waiting && entry.refused)
            entry.refusedBefore = true;
}

void BatchAttempt::write(Database &database)
{
    TableAppenders statements(database);
    write(database, statements);
}

AttemptOutcome BatchAttempt::outcome(AttemptOutcome run) const
{
    run.probedFirst = m_probedFirst;
    run.pace = m_pace;
    return outcomeOf(std::move(run), m_batch, m_refusals);
}

namespace {

// What one entry's end makes of the outcome (`mooted`: its table's rows
// deleted by a clear or deletion after them, `wipedUpTo` the last such one).
void addEnd(AttemptOutcome &outcome, const Entry &entry, std::uint64_t wipedUpTo, Tables &mooted)
{
    const std::size_t t = at(entry.table());
    if (entry.refused)
        outcome.refusedSome.set(t);
    switch (entry.state) {
    case Entry::State::Done:
        if (entry.isRow() || entry.wipedTable()) {
            const std::uint32_t bit = EventCommit::bit(entry.table());
            outcome.commit.tables |= bit;
            if (!entry.isRow())
                outcome.commit.cleared |= bit;
        }
        if (entry.isRow()) {
            ++outcome.rowsStored;
            outcome.accepted.set(t);
            RefusedKinds::addOnce(outcome.storedEventos[t], entry.row.tipo());
            ++outcome.storedRows[t];
            if (entry.id < wipedUpTo)
                mooted.set(t);
            else
                ++outcome.stored;
        } else if (entry.kind == Entry::Kind::Remove) {
            // (A deletion that found no device changed nothing.)
            if (entry.foundDevice)
                outcome.removed.set(t);
        } else {
            outcome.cleared.set(t);
        }
        return;
    case Entry::State::GivenUp:
        ++outcome.rowsGivenUp;
        RefusedKinds::addOnce(outcome.refusedEventos[t], entry.row.tipo());
        StoreState::addLoss(outcome.givenUp[t], whyOf(entry.failure(), entry.code, entry.reason()), false, 1,
                            entry.row.tipo());
        return;
    case Entry::State::Waiting:
        outcome.refusing.set(t);
        if (entry.refused && entry.isRow())
            RefusedKinds::addOnce(outcome.refusedEventos[t], entry.row.tipo());
        return;
    case Entry::State::Refused:
    case Entry::State::Untried:
        return;
    }
}

} // namespace

// What became of each entry of the committed batch: the rows stored and
// given up, the tables that stored rows, refused some, wait behind their
// refusal, were cleared or had their device deleted, and what the commit
// changed.
AttemptOutcome BatchAttempt::outcomeOf(AttemptOutcome run, const Queue &batch,
                                       const std::array<Refusal, groupCount> &refusals)
{
    // Per table, the last clear or deletion done that deleted its rows: the
    // rows of the table before it in the batch are deleted with it, not
    // stored.
    std::array<std::uint64_t, groupCount> wipedUpTo{};
    for (const Entry &entry : batch) {
        run.inBatch.set(at(entry.table()));
        if (entry.state == Entry::State::Done && entry.wipedTable())
            wipedUpTo[at(entry.table())] = entry.id;
    }
    Tables mooted;
    for (const Entry &entry : batch)
        addEnd(run, entry, wipedUpTo[at(entry.table())], mooted);
    for (int t = 0; t < groupCount; ++t) {
        // A device deleted while rows of it waited: they were in this batch
        // before the deletion (a refusing table's batch holds all its
        // entries), which deleted them. A table that refuses its rows with
        // none of them queued (its waiting rows cleared) had none waiting.
        if (run.removed.test(at(t)) && mooted.test(at(t)))
            run.removedWithRows.set(at(t));
        if (const Refusal &refusal = refusals[at(t)]; run.refusing.test(at(t)) && refusal.any)
            run.refusal[at(t)] = whyOf(refusal.failure, refusal.code, refusal.reason);
    }
    return run;
}

// The batch in one transaction: the tables set apart (those known to refuse
// their rows) and those whose refusals end the transaction first, each entry
// in a savepoint of its own, then the others in order (for at most
// batchTime). A table that refuses an entry in order by a refusal that ends
// only the statement is set apart there and then, its rows in order rolled
// back and written apart, each in a savepoint, in the same transaction: the
// transaction goes on. A refusal that ends the
// whole transaction has every table's entries tried first in memory
// (findRefusals: no sync), which sets apart in one pass every table that
// refuses and finds those whose refusals end the transaction, probed then;
// the transaction written anew then meets none of them. So a transaction
// meant to commit is ended at most once by a refusal, however many tables
// refuse, unless a refusal comes or goes between the tries and the
// transaction (another program changed a table). The journal goes to memory
// once for all the tries of a pass.
void BatchAttempt::writeTogether(Database &database, TableAppenders &tables)
{
    Tables probed;
    bool tryInMemoryFirst = false;
    for (;;) {
        if (m_batch.empty())
            return;
        if (tryInMemoryFirst || (m_probedFirst & ~probed).any()) {
            const TriesInMemory tries(database);
            if (std::exchange(tryInMemoryFirst, false))
                findRefusals(database, tables);
            for (int t = 0; t < groupCount; ++t)
                if (m_probedFirst.test(at(t)) && !probed.test(at(t)))
                    probe(database, tables, t);
            probed = m_probedFirst;
        }
        for (Entry &entry : m_batch)
            entry.state = Entry::State::Untried;
        m_refusals = {};
        m_unproven.clear();
        m_pace = {};
        Transaction transaction(database);
        bool ended = false;
        for (int t = 0; t < groupCount && !ended; ++t)
            if (m_apart.test(at(t)) || m_probedFirst.test(at(t)))
                ended = !writeApartInTransaction(database, tables, t, probed);
        Tables setApart;
        if (!ended
            && !writeInOrder(
                database, tables, setApart,
                InOrderBound{Clock::now() + m_settings.batchTime, m_keepPace, this,
                             Clock::now() + std::max(m_settings.batchTime, m_settings.longestBatchTime)})) {
            m_apart |= setApart;
            // Ended by a refusal, or written anew without a table whose
            // refusal may fail the others (rolled back as the transaction
            // goes out of scope).
            tryInMemoryFirst = database.inTransaction() ? tryInMemoryFirst : true;
            continue;
        }
        for (int t = 0; t < groupCount && !ended; ++t)
            if (setApart.test(at(t)))
                ended = !writeApartInTransaction(database, tables, t, probed);
        if (ended) {
            tryInMemoryFirst = true;
            continue; // the transaction is gone: nothing of this pass stays
        }
        if (proveGivenUp(database, tables))
            continue;
        if (m_settings.beforeCommit)
            m_settings.beforeCommit(static_cast<int>(m_batch.size()));
        try {
            transaction.commit(m_readersWait);
        } catch (const StorageError &error) {
            if (!withhold(error))
                throw;
            continue; // rolled back as the transaction goes out of scope
        }
        return;
    }
}

// Table t's entries apart in the open transaction (writeApart); false when
// a refusal ended the transaction: the table is probed first from then on,
// anew (its refusal is not what a probe before found).
bool BatchAttempt::writeApartInTransaction(Database &database, TableAppenders &tables, int t, Tables &probed)
{
    try {
        writeApart(database, tables, t);
    } catch (const TransactionEnded &) {
        m_probedFirst.set(at(t));
        probed.reset(at(t));
        return false;
    }
    return true;
}

// Tries every entry of the tables neither set apart nor probed first, in
// order, in transactions that are always rolled back (the journal in
// memory): a table that refuses one is set apart, and one whose refusal
// ended the transaction is probed first; the next transaction goes on from
// the entry after it, the entries done before it (in it, or in the
// transaction meant to commit that a refusal ended) taken as they were.
// Every refusing table is so found in one pass over the batch; once the
// stop cuts the attempt (stopCut), the tables not reached are left to the
// transaction that commits.
void BatchAttempt::findRefusals(Database &database, TableAppenders &tables)
{
    while (!stopCut()) {
        Transaction transaction(database);
        Tables setApart;
        const bool kept = writeInOrder(database, tables, setApart, InOrderBound{std::nullopt, 1, this, std::nullopt});
        m_apart |= setApart;
        if (kept)
            return; // rolled back as the transaction goes out of scope
    }
}

// A commit that failed for a table's own trouble (a damaged page of a table
// that refused its entries in the transaction with the same result): the
// tables that refused so are withheld, their entries waiting untried, and
// the batch is written anew without them, so that one table's damage never
// holds back the others. False when no table is left to withhold: the
// failure is the whole file's.
bool BatchAttempt::withhold(const StorageError &error)
{
    if (!refusedByTable(error))
        return false;
    bool any = false;
    for (int t = 0; t < groupCount; ++t) {
        const Refusal &refusal = m_refusals[at(t)];
        if (m_withheld.test(at(t)) || !refusal.any || sqlite::primary(refusal.code) != sqlite::primary(error.code()))
            continue;
        m_withheld.set(at(t));
        m_withheldWhy[at(t)] = refusal;
        any = true;
    }
    return any;
}

// The entries of the tables neither set apart nor probed first, each
// table's in order in a savepoint of the table's own (the tables do not
// touch one another's rows), but those done already in this pass; until
// `bound` is reached (the rest wait untried for the next batch: another
// program waiting for the file gets in between two commits). A
// table that refuses one is set apart (`setApart`): its savepoint is rolled
// back, its entries left untried, and the other tables go on. False when
// the transaction is to be written anew: a refusal ended it (its table is
// then probed first, the entry known refused), or one that may have failed
// the statements after it (`setApart` holds its table).
bool BatchAttempt::writeInOrder(Database &database, TableAppenders &tables, Tables &setApart, InOrderBound bound)
{
    std::array<std::vector<Entry *>, groupCount> byTable;
    for (Entry &entry : m_batch) {
        const std::size_t t = at(entry.table());
        if (!m_apart.test(t) && !m_probedFirst.test(t) && entry.state != Entry::State::Done)
            byTable[t].push_back(&entry);
    }
    for (int t = 0; t < groupCount; ++t) {
        if (byTable[at(t)].empty())
            continue;
        if (bound.reached())
            return true;
        switch (writeTableInOrder(database, tables, byTable[at(t)], bound)) {
        case InOrder::Written:
            break;
        case InOrder::SetApart:
            setApart.set(at(t));
            break;
        case InOrder::WrittenAnew:
            setApart.set(at(t));
            return false;
        case InOrder::Ended:
            m_probedFirst.set(at(t));
            return false;
        }
    }
    return true;
}

// One table's entries of writeInOrder in a savepoint: written (up to
// `bound`); set apart when the table refused one (the savepoint rolled back,
// the entries untried; written anew when the refusal may fail the other
// tables' statements too); or the whole transaction ended by the refusal
// (the entry marked refused).
BatchAttempt::InOrder BatchAttempt::writeTableInOrder(Database &database, TableAppenders &tables,
                                                      const std::vector<Entry *> &entries, InOrderBound &bound)
{
    tables.run(QStringLiteral("SAVEPOINT tableInOrder"));
    for (Entry *entry : entries) {
        if (bound.reached())
            break;
        const std::size_t t = at(entry->table());
        try {
            // (The disk's syncs SQLite makes in a statement, as its cache
            // spills, are the file's time, not the table's.)
            const auto began = Clock::now();
            const auto syncedBefore = synctime::onThisThread();
            entry->foundDevice = apply(database, tables, *entry);
            m_pace.spent[t] += Clock::now() - began - (synctime::onThisThread() - syncedBefore);
            m_pace.rows[t] += entry->isRow() ? 1 : 0;
        } catch (const StorageError &error) {
            if (!refusedByTable(error))
                throw;
            if (rolledBackTo(database, tables, QStringLiteral("tableInOrder"))) {
                for (Entry *undone : entries)
                    undone->state = Entry::State::Untried;
                m_pace.rows[t] = 0; // (its rows go apart: none written in order)
                m_pace.spent[t] = {};
                // A trigger's or a constraint's refusal leaves the rest of
                // the transaction as it was; another (a damaged page) may
                // fail the other tables' statements after it as well.
                return sqlite::primary(error.code()) == sqlite::Constraint ? InOrder::SetApart : InOrder::WrittenAnew;
            }
            entry->refused = true;
            entry->setRefusal(error.message(), error.code(), error.reason());
            return InOrder::Ended;
        }
        entry->state = Entry::State::Done;
        ++bound.written;
    }
    tables.run(QStringLiteral("RELEASE tableInOrder"));
    return InOrder::Written;
}

// The entries of table t, whose refusals end the whole transaction, each in
// a savepoint, in transactions that are always rolled back: each refusal
// that ends one has the next written without that entry (and without
// writing again the rows before it, settledRows), and a row given up on such
// a refusal is tried once more right after the first later row accepted
// (proveGivenUp), until a transaction meets no such refusal. The entries'
// flags then say what became of each, with the evidence of one transaction
// for the rows given up, for the transaction that commits; nothing is
// committed here. Once the stop cuts the attempt (stopCut), no probe more is
// begun, and the one under way tries no entry more.
void BatchAttempt::probe(Database &database, TableAppenders &tables, int t)
{
    const QScopedValueRollback probing(m_probing, true);
    for (bool first = true; !stopCut(); first = false) {
        m_probeSettled = first ? 0 : settledRows(t);
        for (Entry &entry : m_batch)
            if (entry.table() == t)
                entry.state = Entry::State::Untried;
        m_refusals[at(t)] = {};
        m_unproven.clear();
        Transaction transaction(database);
        try {
            writeApart(database, tables, t);
        } catch (const TransactionEnded &) {
            continue; // the entry is known refused now, or tried again
        }
        if (!proveGivenUp(database, tables))
            return; // rolled back as the transaction goes out of scope
    }
}

// The id of the last of table t's first rows that the probe before found
// accepted, or gave up on its evidence (0 for none): the next probe takes
// them as they were and writes only the rows after them, so that a refusal
// costs the rows since the last one, not every row of the table again.
// What the probes found accepted, the transaction that commits writes in
// order; a refusal it meets there after all has the table probed anew.
std::uint64_t BatchAttempt::settledRows(int t) const
{
    std::uint64_t last = 0;
    for (const Entry &entry : m_batch) {
        if (entry.table() != t)
            continue;
        if (!entry.isRow() || !(entry.state == Entry::State::Done || (entry.refused && entry.proven)))
            break;
        last = entry.id;
    }
    return last;
}

// The batch's entries of table t, each in a savepoint. A row the table
// refuses waits until a later row of the table is accepted: then it is given
// up, as writing it alone would have been refused, and the accepted row is
// numbered as if the refused one had never been queued. From a clear the
// table refuses on, its rows wait untried; a clear or deletion of the table
// behind them is still tried, and once done the entries it makes moot are
// done with it. A deletion the table refuses is refused. At most a batch of
// rows is tried, and past it the rows up to the first the table accepts, so
// that rows refused with none accepted after them learn whether a later one
// is (those past the limit that the table refused at its last try count as
// refused again without a try, so that a retry that accepts none of its rows
// costs at most a batch of rows besides the new ones, and are tried once
// more only when a later row is accepted); the rows after them are left
// untried, while the
// clears and deletions behind them are still tried. An entry refused before
// in this attempt is not tried again. A refusal that ended the whole
// transaction throws TransactionEnded, the entry marked refused. Once the
// stop cuts the attempt (stopCut) no entry more is tried: the rest stay
// untried, queued.
void BatchAttempt::writeApart(Database &database, TableAppenders &tables, int t)
{
    if (m_withheld.test(at(t))) {
        const Refusal &why = m_refusals[at(t)] = m_withheldWhy[at(t)];
        for (Entry &entry : m_batch)
            if (entry.table() == t) {
                entry.state = entry.kind == Entry::Kind::Remove ? Entry::State::Refused : Entry::State::Waiting;
                entry.setRefusal(why.failure, why.code, why.reason);
            }
        return;
    }
    TableRun run(m_refusals[at(t)]);
    for (Entry &entry : m_batch) {
        // (Done already: written in order before the table refused an entry.)
        if (entry.table() != t || entry.state == Entry::State::Done || passedOver(run, entry))
            continue;
        if (entry.refused) { // refused in an earlier transaction of this attempt
            run.refuse(entry);
            // Accepted when tried once more, then refused again in order: the
            // refusal comes and goes, and the table's rows wait from here on.
            if (entry.retried && !entry.proven)
                run.blocked = true;
            else if (!entry.proven && entry.isRow())
                run.earlier.push_back(&entry);
            continue;
        }
        if (m_probing && entry.id <= m_probeSettled) { // accepted in the probe before
            entry.state = Entry::State::Done;
            run.acceptedRow(m_unproven);
            continue;
        }
        if (stopCut())
            return;
        switch (trySaved(database, tables, entry, run.carried)) {
        case Tried::Refused:
            ++run.rowsRefused;
            run.refuse(entry);
            break;
        case Tried::TookTable:
            run.tookTable();
            break;
        case Tried::Accepted:
            if (entry.isRow())
                run.acceptedRow(m_unproven);
            // A probe proves the rows given up at once, beside the row
            // accepted after them: its transaction goes no further than the
            // evidence needs.
            if (m_probing && !m_unproven.empty()) {
                if (proveGivenUp(database, tables))
                    throw TransactionEnded{};
                m_unproven.clear();
            }
            break;
        }
    }
}

// Whether the row is not tried in this pass: behind a clear the table
// refused (it waits), or past the limit of rows refused (or of the batch's
// rows tried) (left for a
// later batch, or counted as refused again when the table refused it at its
// last try and rows refused since wait for a row accepted). A row counted so
// is given up only as a row refused in an earlier transaction is: once
// tried again, and refused, beside a later row accepted (proveGivenUp);
// should that try find it accepted, it is tried in its order, so whether it
// is given up never depends on the limit.
bool BatchAttempt::passedOver(TableRun &run, Entry &entry) const
{
    if (!entry.isRow())
        return false;
    if (run.blocked) {
        run.wait(entry);
        return true;
    }
    if (run.rowsTried >= m_settings.batchLimit || run.rowsRefused >= m_settings.refusedRowsLimit) {
        if (!run.refusedRows) {
            // Left untried for a later batch, unless a clear or deletion
            // behind it makes it moot.
            run.behind.push_back(&entry);
            return true;
        }
        if (entry.refusedBefore && !entry.retried) {
            run.refuse(entry);
            if (!entry.proven)
                run.earlier.push_back(&entry);
            return true;
        }
    }
    ++run.rowsTried;
    return false;
}

// Tries the entry in a savepoint of its own: accepted, it is done. A refusal by its table marks
// the entry refused, with why, and rolls the savepoint back; one that ended
// the whole transaction (a trigger's RAISE(ROLLBACK), a constraint ON
// CONFLICT ROLLBACK, which take the savepoints with it) throws
// TransactionEnded.
BatchAttempt::Tried BatchAttempt::trySaved(Database &database, TableAppenders &tables, Entry &entry, int carried)
{
    tables.run(QStringLiteral("SAVEPOINT entry"));
    bool tookTable = false;
    try {
        tookTable = apply(database, tables, entry, carried);
    } catch (const StorageError &error) {
        if (!refusedByTable(error))
            throw;
        entry.refused = true;
        entry.setRefusal(error.message(), error.code(), error.reason());
        if (!rolledBackTo(database, tables, QStringLiteral("entry")))
            throw TransactionEnded{};
        return Tried::Refused;
    }
    tables.run(QStringLiteral("RELEASE entry"));
    entry.state = Entry::State::Done;
    entry.foundDevice = tookTable;
    return tookTable ? Tried::TookTable : Tried::Accepted;
}

void BatchAttempt::TableRun::wait(Entry &entry)
{
    entry.state = Entry::State::Waiting;
    behind.push_back(&entry);
}

// The entry waits behind the table's refusal (a deletion is refused); the
// table's first refusal in the pass is kept.
void BatchAttempt::TableRun::refuse(Entry &entry)
{
    if (entry.kind == Entry::Kind::Remove) {
        entry.state = Entry::State::Refused;
        return;
    }
    if (!refusal.any)
        refusal = {true, entry.failure(), entry.code, entry.reason()};
    wait(entry);
    if (entry.kind == Entry::Kind::Clear) {
        blocked = true;
    } else {
        carried += entry.row.skipped;
        refusedRows = true;
    }
}

// A clear or deletion of the table was done: what waited behind is moot.
void BatchAttempt::TableRun::tookTable()
{
    for (Entry *moot : behind)
        moot->state = Entry::State::Done;
    behind.clear();
    earlier.clear();
    blocked = false;
    carried = 0;
    refusedRows = false;
}

// The table accepted a row: those it refused before it are given up, those
// refused in an earlier transaction only once refused again (`unproven`).
void BatchAttempt::TableRun::acceptedRow(std::vector<Entry *> &unproven)
{
    for (Entry *refused : behind)
        refused->state = Entry::State::GivenUp;
    unproven.insert(unproven.end(), earlier.begin(), earlier.end());
    behind.clear();
    earlier.clear();
    carried = 0;
    refusedRows = false;
}

// Before a commit: the rows given up in this transaction on a refusal met
// in an earlier one (that refusal ended its transaction, and with it the
// writer's lock, so it may have been lifted since) are tried once more, each
// in a savepoint after everything else of the transaction. One refused now,
// beside the later rows of its table accepted, is given up on evidence of
// this transaction; one accepted has the rows of its table refused earlier
// tried again in order. True when the transaction is to be written anew:
// the refusal ended it, or a row was accepted.
bool BatchAttempt::proveGivenUp(Database &database, TableAppenders &tables)
{
    for (Entry *entry : m_unproven) {
        tables.run(QStringLiteral("SAVEPOINT probe"));
        try {
            apply(database, tables, *entry);
        } catch (const StorageError &error) {
            if (!refusedByTable(error))
                throw;
            entry->proven = true;
            entry->setRefusal(error.message(), error.code(), error.reason());
            if (!rolledBackTo(database, tables, QStringLiteral("probe")))
                return true;
            continue;
        }
        tables.run(QStringLiteral("ROLLBACK TO probe"));
        tables.run(QStringLiteral("RELEASE probe"));
        for (Entry *other : m_unproven)
            if (other->row.k == entry->row.k && !other->proven) {
                other->refused = false;
                other->retried = true;
            }
        return true;
    }
    return false;
}

} // namespace zelto::writer

#include "storage/batchattempt.h"

#include "storage/database.h"
#include "storage/dberror.h"
#include "storage/devicerow.h"
#include "storage/eventtables.h"
#include "storage/sqlitecode.h"
#include "storage/sqlutil.h"

#include <algorithm>

namespace zelto::writer {

namespace {

// Tables whose refusals end the whole transaction are written a few to a
// transaction, up to about this many entries: such a refusal has at most
// these written again, and a batch of them costs a commit (a disk sync) for
// every so many entries.
constexpr int kOnTheirOwnEntries = 32;

// Whether only the table written to refused the statement.
bool refusedByTable(const StorageError &error)
{
    return sqlite::failsOneTable(error.code());
}

void execute(Database &database, const QString &statement)
{
    QSqlQuery query = sql::prepare(database, statement);
    sql::exec(query);
}

// Rolls the transaction back to the savepoint and releases it; false when
// the transaction is gone (a refusal ended it).
bool rolledBackTo(Database &database, const QString &savepoint)
{
    if (!database.inTransaction())
        return false;
    try {
        execute(database, QStringLiteral("ROLLBACK TO ") + savepoint);
        execute(database, QStringLiteral("RELEASE ") + savepoint);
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

BatchAttempt::BatchAttempt(Queue &batch, const EventWriterSettings &settings, Tables apart, Tables onTheirOwn)
    : m_batch(batch), m_settings(settings), m_apart(apart), m_onTheirOwn(onTheirOwn)
{
}

// Does the entry's work in the open transaction; true when it deleted
// every row of its table. A row's Sequencial goes up by `carried` more: the
// rows left out of the queue ahead of rows given up before it.
bool BatchAttempt::apply(Database &database, TableAppenders &tables, const Entry &entry, int carried)
{
    switch (entry.kind) {
    case Entry::Kind::Row:
        if (carried == 0) {
            tables.append(entry.row);
        } else {
            PendingEventRow row = entry.row;
            row.skipped += carried;
            tables.append(row);
        }
        return false;
    case Entry::Kind::Clear:
        deleteRows(database, entry.row.k);
        return true;
    case Entry::Kind::Remove:
        return DeviceTable(database).removeWithin(entry.numero) && entry.row.k > 0;
    }
    return false;
}

// The batch's entries in as few transactions as the tables allow. Entries of
// different tables do not touch each other, so they may be committed apart:
// first every table but those whose refusals end the whole transaction, in
// one transaction, then those tables in transactions of their own, a few
// tables to each (up to kOnTheirOwnEntries entries), where such a refusal
// costs only those entries written again. What is committed stays done
// should a later transaction of the batch fail; a try again after another
// connection's lock goes on with what is left. The batch is not touched by
// the other threads while it is written; each entry's state says what became
// of it.
void BatchAttempt::write(Database &database)
{
    if (!m_togetherCommitted) {
        for (Entry &entry : m_batch) {
            entry.refused = false;
            entry.proven = false;
            entry.retried = false;
        }
        writeTogether(database);
        m_togetherCommitted = true;
    }
    std::array<int, groupCount> entries{};
    for (const Entry &entry : m_batch)
        ++entries[static_cast<std::size_t>(entry.row.k)];
    Tables group;
    int grouped = 0;
    for (int t = 0; t < groupCount; ++t) {
        const auto i = static_cast<std::size_t>(t);
        if (m_onTheirOwn.test(i) && !m_ownCommitted.test(i) && entries[i] > 0) {
            group.set(i);
            grouped += entries[i];
        }
        if (group.any() && (grouped >= kOnTheirOwnEntries || t == groupCount - 1)) {
            writeOnTheirOwn(database, group);
            m_ownCommitted |= group;
            group.reset();
            grouped = 0;
        }
    }
}

// The entries of every table not written on its own, in one transaction.
// The tables set apart (those known to refuse their rows) are written first,
// each entry in a savepoint of its own, then the others in order. A table
// that refuses an entry for the first time is set apart and the transaction
// written again; a table whose refusal ended the whole transaction is left to
// a transaction of its own and the transaction written again without it. So
// the transaction is written again at most twice per table.
void BatchAttempt::writeTogether(Database &database)
{
    const auto together = [this](const Entry &entry) {
        return !m_onTheirOwn.test(static_cast<std::size_t>(entry.row.k));
    };
    for (;;) {
        if (std::none_of(m_batch.begin(), m_batch.end(), together))
            return;
        for (Entry &entry : m_batch)
            entry.state = Entry::State::Untried;
        m_refusals = {};
        m_unproven.clear();
        Transaction transaction(database);
        TableAppenders tables(database);
        bool ended = false;
        for (int t = 0; t < groupCount && !ended; ++t) {
            const auto i = static_cast<std::size_t>(t);
            if (!m_apart.test(i) || m_onTheirOwn.test(i))
                continue;
            try {
                writeApart(database, tables, t);
            } catch (const TransactionEnded &) {
                m_onTheirOwn.set(i);
                ended = true; // the transaction is gone: nothing of this pass stays
            }
        }
        if (ended)
            continue;
        int written = 0;
        if (const int refusing = writeInOrder(database, tables, written); refusing >= 0) {
            m_apart.set(at(refusing));
            continue; // rolled back as the transaction goes out of scope
        }
        if (proveGivenUp(database, tables))
            continue;
        if (m_settings.beforeCommit)
            m_settings.beforeCommit(written);
        transaction.commit();
        return;
    }
}

// The entries of the tables neither set apart nor on their own, in order,
// after those set apart; `written` counts the entries of the transaction.
// Returns the first table that refuses one (-1 for none): it is to be set
// apart, and written on its own should its refusal have ended the
// transaction (the entry is then known refused).
int BatchAttempt::writeInOrder(Database &database, TableAppenders &tables, int &written)
{
    for (Entry &entry : m_batch) {
        const std::size_t t = at(entry.table());
        if (m_onTheirOwn.test(t)) // (each table set apart below both)
            continue;
        ++written;
        if (m_apart.test(t))
            continue;
        try {
            apply(database, tables, entry);
        } catch (const StorageError &error) {
            if (!refusedByTable(error))
                throw;
            if (!database.inTransaction()) {
                m_onTheirOwn.set(t);
                entry.refused = true;
                entry.failure = error.message();
                entry.code = error.code();
                entry.reason = error.reason();
            }
            return entry.table();
        }
        entry.state = Entry::State::Done;
    }
    return -1;
}

// The entries of the tables of `group`, whose refusals end the whole
// transaction, in a transaction of their own, each entry in a savepoint.
// Each refusal that ends the transaction has it written again without that
// entry: at most once per entry of these tables in the batch. Should the
// transaction fail otherwise, nothing of these tables is done in this
// attempt.
void BatchAttempt::writeOnTheirOwn(Database &database, Tables group)
{
    const auto inGroup = [&](const Entry &entry) { return group.test(static_cast<std::size_t>(entry.row.k)); };
    const auto reset = [&] {
        for (Entry &entry : m_batch)
            if (inGroup(entry))
                entry.state = Entry::State::Untried;
        for (int t = 0; t < groupCount; ++t)
            if (group.test(static_cast<std::size_t>(t)))
                m_refusals[static_cast<std::size_t>(t)] = {};
        m_unproven.clear();
    };
    try {
        for (;;) {
            reset();
            Transaction transaction(database);
            TableAppenders tables(database);
            try {
                for (int t = 0; t < groupCount; ++t)
                    if (group.test(static_cast<std::size_t>(t)))
                        writeApart(database, tables, t);
            } catch (const TransactionEnded &) {
                continue; // the entry is known refused now
            }
            if (proveGivenUp(database, tables))
                continue;
            if (m_settings.beforeCommit)
                m_settings.beforeCommit(static_cast<int>(std::count_if(m_batch.begin(), m_batch.end(), inGroup)));
            transaction.commit();
            return;
        }
    } catch (...) {
        reset();
        throw;
    }
}

// Whether the entry's transaction is committed in the attempt in progress
// (writer's thread).
bool BatchAttempt::isCommitted(const Entry &entry) const
{
    const auto t = static_cast<std::size_t>(entry.row.k);
    return m_onTheirOwn.test(t) ? m_ownCommitted.test(t) : m_togetherCommitted;
}

// Whether a transaction of the batch being written is committed, with an
// entry in it (writer's thread).
bool BatchAttempt::anyCommitted() const
{
    return std::any_of(m_batch.begin(), m_batch.end(), [this](const Entry &entry) { return isCommitted(entry); });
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
// refused again without a try, so that a retry costs at most a batch of rows
// besides the new ones); the rows after them are left untried, while the
// clears and deletions behind them are still tried. An entry refused before
// in this attempt is not tried again. A refusal that ended the whole
// transaction throws TransactionEnded, the entry marked refused.
void BatchAttempt::writeApart(Database &database, TableAppenders &tables, int t)
{
    TableRun run(m_refusals[at(t)]);
    for (Entry &entry : m_batch) {
        if (entry.table() != t || passedOver(run, entry))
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
        switch (trySaved(database, tables, entry, run.carried)) {
        case Tried::Refused:
            run.refuse(entry);
            break;
        case Tried::TookTable:
            run.tookTable();
            break;
        case Tried::Accepted:
            if (entry.isRow())
                run.acceptedRow(m_unproven);
            break;
        }
    }
}

// Whether the row is not tried in this pass: behind a clear the table
// refused (it waits), or past the batch's limit of rows tried (left for a
// later batch, or counted as refused again when the table refused it at its
// last try and rows refused since wait for a row accepted).
bool BatchAttempt::passedOver(TableRun &run, Entry &entry) const
{
    if (!entry.isRow())
        return false;
    if (run.blocked) {
        run.wait(entry);
        return true;
    }
    if (run.rowsTried >= std::min(m_settings.batchLimit, m_settings.refusedRowsLimit)) {
        if (!run.refusedRows) {
            // Left untried for a later batch, unless a clear or deletion
            // behind it makes it moot.
            run.behind.push_back(&entry);
            return true;
        }
        if (entry.refusedBefore) {
            run.refuse(entry);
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
    execute(database, QStringLiteral("SAVEPOINT entry"));
    bool tookTable = false;
    try {
        tookTable = apply(database, tables, entry, carried);
    } catch (const StorageError &error) {
        if (!refusedByTable(error))
            throw;
        entry.refused = true;
        entry.failure = error.message();
        entry.code = error.code();
        entry.reason = error.reason();
        if (!rolledBackTo(database, QStringLiteral("entry")))
            throw TransactionEnded{};
        return Tried::Refused;
    }
    execute(database, QStringLiteral("RELEASE entry"));
    entry.state = Entry::State::Done;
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
        refusal = {true, entry.failure, entry.code, entry.reason};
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
        execute(database, QStringLiteral("SAVEPOINT probe"));
        try {
            apply(database, tables, *entry);
        } catch (const StorageError &error) {
            if (!refusedByTable(error))
                throw;
            entry->proven = true;
            entry->failure = error.message();
            entry->code = error.code();
            entry->reason = error.reason();
            if (!rolledBackTo(database, QStringLiteral("probe")))
                return true;
            continue;
        }
        execute(database, QStringLiteral("ROLLBACK TO probe"));
        execute(database, QStringLiteral("RELEASE probe"));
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

#include "storage/sqlite/check/slicedindex.h"

#include "storage/sqlite/check/checkstop.h"
#include "storage/sqlite/failure/sqlfailure.h"
#include "storage/sqlite/failure/sqlitecode.h"
#include "storage/sqlite/failure/storageerror.h"

#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace zelto::slicedindex {

namespace {

using Clock = std::chrono::steady_clock;

QString quotedName(QString name)
{
    return QLatin1Char('"') + name.replace(QLatin1Char('"'), QLatin1String("\"\"")) + QLatin1Char('"');
}

StorageError checkFailure(int code, const QString &message)
{
    return StorageError(QStringLiteral("Não foi possível verificar o banco de dados."), code, message);
}

// A prepared statement, finalized with its owner.
class Statement
{
public:
    Statement(sqlite3 *handle, const QString &sql)
    {
        const QByteArray text = sql.toUtf8();
        if (sqlite3_prepare_v2(handle, text.constData(), -1, &m_statement, nullptr) != SQLITE_OK)
            throw checkFailure(sqlite3_extended_errcode(handle), QString::fromUtf8(sqlite3_errmsg(handle)));
    }
    ~Statement() { sqlite3_finalize(m_statement); }
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;
    sqlite3_stmt *get() const { return m_statement; }

private:
    sqlite3_stmt *m_statement = nullptr;
};

// A copy of a value read, kept past its statement's next step.
class KeptValue
{
public:
    explicit KeptValue(sqlite3_value *value) : m_value(sqlite3_value_dup(value)) {}
    ~KeptValue() { sqlite3_value_free(m_value); }
    KeptValue(KeptValue &&other) noexcept : m_value(std::exchange(other.m_value, nullptr)) {}
    KeptValue &operator=(KeptValue &&other) noexcept
    {
        std::swap(m_value, other.m_value);
        return *this;
    }
    KeptValue(const KeptValue &) = delete;
    KeptValue &operator=(const KeptValue &) = delete;
    sqlite3_value *get() const { return m_value; }

private:
    sqlite3_value *m_value = nullptr;
};

// Whether two values are the same value of the same type, byte for byte.
bool sameValue(sqlite3_value *a, sqlite3_value *b)
{
    const int type = sqlite3_value_type(a);
    if (type != sqlite3_value_type(b))
        return false;
    switch (type) {
    case SQLITE_INTEGER:
        return sqlite3_value_int64(a) == sqlite3_value_int64(b);
    case SQLITE_FLOAT:
        return sqlite3_value_double(a) == sqlite3_value_double(b);
    case SQLITE_NULL:
        return true;
    default: {
        const int size = sqlite3_value_bytes(a);
        return size == sqlite3_value_bytes(b) && std::memcmp(sqlite3_value_blob(a), sqlite3_value_blob(b), size) == 0;
    }
    }
}

// How a slice ended: the scan read to its end, or the slice's bound came
// first, or it met another program's lock (nothing of it counts).
enum class SliceEnd { Done, More, MetLock };

// What a step's answer `rc` other than a row means for the slice: damage
// (the fault in `fault`), a lock to wait for, or a failure thrown.
SliceEnd settled(const Reading &reading, int rc, const QString &what, std::optional<QString> &fault)
{
    if (rc == SQLITE_DONE)
        return SliceEnd::Done;
    const QString message = QString::fromUtf8(sqlite3_errmsg(reading.handle));
    if (sqlite::primary(rc) == sqlite::Corrupt) {
        fault = QStringLiteral("%1: %2").arg(what, message);
        return SliceEnd::Done;
    }
    if (reading.stop && reading.stop->requested())
        throw checkStopped();
    if (StorageError::isBusyCode(rc) && reading.waitForOthers)
        return SliceEnd::MetLock;
    throw checkFailure(rc, message);
}

// The slice's bound: its time, or its rows.
class Bound
{
public:
    explicit Bound(const Reading &reading)
        : m_bound(reading.bound), m_stop(reading.stop), m_ends(Clock::now() + m_bound.time)
    {
    }
    // (The program's own writer waiting to commit ends the slice too.)
    bool reached()
    {
        return (m_bound.rows > 0 && ++m_rows >= m_bound.rows) || Clock::now() >= m_ends
               || (m_stop && m_stop->writerWaiting());
    }

private:
    const SliceBound m_bound;
    const StartCheckStop *const m_stop;
    const Clock::time_point m_ends;
    int m_rows = 0;
};

// Reads slice after slice (`slice` reads one, from where the one before
// ended, and resets its statements) until the scan is done or finds a
// fault; a slice that met another program's lock is read again once that
// program is done.
std::optional<QString> inSlices(const Reading &reading, const std::function<SliceEnd(std::optional<QString> &)> &slice)
{
    for (;;) {
        if (reading.stop && reading.stop->requested())
            throw checkStopped();
        std::optional<QString> fault;
        SliceEnd end = SliceEnd::More;
        {
            const StartCheckStop::Slice under(reading.stop);
            end = slice(fault);
        }
        if (fault || end == SliceEnd::Done)
            return fault;
        if (end == SliceEnd::MetLock)
            reading.waitForOthers();
    }
}

// "c1 COLLATE x, c2 COLLATE y": the key's columns as the index orders them.
QStringList collated(const IndexKey &key)
{
    QStringList columns;
    for (qsizetype i = 0; i < key.columns.size(); ++i)
        columns << QStringLiteral("%1 COLLATE %2").arg(key.columns[i], key.collations[i]);
    return columns;
}

// "c1 COLLATE x IS ?1 AND c1 COLLATE BINARY IS ?1 AND … AND rowid = ?n":
// the key's values looked up as the index orders them, and found byte for
// byte (a value its collation takes for another is another), as the
// digests of the comparison in one statement tell them apart.
QString keyMatches(const IndexKey &key)
{
    QStringList terms;
    const QStringList columns = collated(key);
    for (qsizetype i = 0; i < columns.size(); ++i)
        terms
            << QStringLiteral("%1 IS ?%3 AND %2 COLLATE \"BINARY\" IS ?%3").arg(columns[i], key.columns[i]).arg(i + 1);
    terms << QStringLiteral("%1 = ?%2").arg(key.rowid).arg(key.columns.size() + 1);
    return terms.join(QStringLiteral(" AND "));
}

// Each row of the table has its entry in the index: the rows read by rowid
// in slices, each row's entry looked up while the slice reads (one state).
// A slice begins at the rowid the one before ended at (that row, read
// already, left out once), so that a rowid not past the one before is
// damage whether or not a slice's edge stands between the two.
std::optional<QString> rowsHaveEntries(const Reading &reading, const QString &table, const QString &index,
                                       const IndexKey &key)
{
    const Statement rows(reading.handle, QStringLiteral("SELECT %1, %2 FROM %3 NOT INDEXED WHERE %1 >= ?1 ORDER BY %1")
                                             .arg(key.rowid, key.columns.join(QLatin1Char(',')), quotedName(table)));
    const Statement entry(reading.handle, QStringLiteral("SELECT 1 FROM %1 INDEXED BY %2 WHERE %3")
                                              .arg(quotedName(table), quotedName(index), keyMatches(key)));
    const int keyColumns = int(key.columns.size());
    std::optional<sqlite3_int64> before; // the rowid read last (none yet)
    return inSlices(reading, [&](std::optional<QString> &fault) {
        sqlite3_bind_int64(rows.get(), 1, before.value_or(std::numeric_limits<sqlite3_int64>::min()));
        Bound bound(reading);
        SliceEnd end = SliceEnd::More;
        int rc = SQLITE_OK;
        std::optional<sqlite3_int64> last = before;
        bool itself = before.has_value();
        while ((rc = sqlite3_step(rows.get())) == SQLITE_ROW) {
            const sqlite3_int64 rowid = sqlite3_column_int64(rows.get(), 0);
            if (std::exchange(itself, false) && rowid == *before)
                continue;
            if (last && rowid <= *last) {
                fault = QStringLiteral("table %1: rowid %2 out of order").arg(table).arg(rowid);
                end = SliceEnd::Done;
                break;
            }
            for (int c = 0; c < keyColumns; ++c)
                sqlite3_bind_value(entry.get(), c + 1, sqlite3_column_value(rows.get(), c + 1));
            sqlite3_bind_value(entry.get(), keyColumns + 1, sqlite3_column_value(rows.get(), 0));
            const int found = sqlite3_step(entry.get());
            sqlite3_reset(entry.get());
            if (found != SQLITE_ROW) {
                end = found == SQLITE_DONE ? (fault = QStringLiteral("index %1 holds no entry for row %2 of %3")
                                                          .arg(index, QString::number(rowid), table),
                                              SliceEnd::Done)
                                           : settled(reading, found, QStringLiteral("index %1").arg(index), fault);
                break;
            }
            last = rowid;
            if (bound.reached())
                break;
        }
        if (rc != SQLITE_ROW && end == SliceEnd::More)
            end = settled(reading, rc, QStringLiteral("table %1").arg(table), fault);
        sqlite3_reset(rows.get());
        if (end != SliceEnd::MetLock)
            before = last;
        return end;
    });
}

// The values of the row `statement` stands on: its first `columns`.
std::vector<KeptValue> keptRow(sqlite3_stmt *statement, int columns)
{
    std::vector<KeptValue> values;
    values.reserve(std::size_t(columns));
    for (int c = 0; c < columns; ++c)
        values.emplace_back(sqlite3_column_value(statement, c));
    return values;
}

std::vector<KeptValue> copied(const std::vector<KeptValue> &values)
{
    std::vector<KeptValue> copy;
    copy.reserve(values.size());
    for (const KeptValue &value : values)
        copy.emplace_back(value.get());
    return copy;
}

// Whether the row `statement` stands on holds the same values as `before`
// in its first `columns` (none: no row before it).
bool sameEntry(const std::vector<KeptValue> &before, sqlite3_stmt *statement, int columns)
{
    if (before.empty())
        return false;
    for (int c = 0; c < columns; ++c)
        if (!sameValue(before[c].get(), sqlite3_column_value(statement, c)))
            return false;
    return true;
}

// A column of the order an index's entries are read in: as a statement
// names it (collated as the index orders it; the rowid), its direction,
// and whether SQLite reads one entry at most where it is matched by
// equality (the rowid; the last column of a unique key): then it is
// matched alike as a range of one value instead, so that an entry twice is
// read twice.
struct OrderTerm {
    QString term;
    bool descending = false;
    bool readsOne = false;
};

// The entries of an index (a table without rowid's rows among them: its
// primary key's) from one entry on, in the index's order, as ranges that
// are each one indexed read of it: first the entries alike that one in
// every term (itself among them), then, for each term from the last to the
// first, those alike it in the terms before and past it in that term. Past
// a NULL (first in an ascending term's order) is from the term's least
// value that is not NULL, looked up in the same statement; a descending
// term holds none (a primary key's). Without an entry to begin at, the
// whole index is one range. Each row read holds the terms' values first,
// then the rest of `columns`.
class KeyRanges
{
public:
    KeyRanges(sqlite3 *handle, const QString &columns, QString from, std::vector<OrderTerm> terms)
        : m_handle(handle), m_select(QStringLiteral("SELECT %1 FROM %2").arg(columns, from)), m_from(std::move(from)),
          m_terms(std::move(terms))
    {
    }
    int terms() const { return int(m_terms.size()); }
    // Whether `range` (0 to terms(): those alike first) is the last past
    // `after` (none: the whole index is).
    bool last(const std::vector<KeptValue> &after, int range) const { return after.empty() || range == terms(); }
    // The statement of `range` past `after`, its values bound; none where
    // that range holds nothing.
    sqlite3_stmt *range(const std::vector<KeptValue> &after, int range)
    {
        const std::optional<QString> text = sql(after, range);
        if (!text)
            return nullptr;
        std::unique_ptr<Statement> &statement = m_statements[*text];
        if (!statement)
            statement = std::make_unique<Statement>(m_handle, *text);
        const int bound = std::min(sqlite3_bind_parameter_count(statement->get()), int(after.size()));
        for (int i = 0; i < bound; ++i)
            sqlite3_bind_value(statement->get(), i + 1, after[i].get());
        return statement->get();
    }

private:
    static bool isNull(const KeptValue &value) { return sqlite3_value_type(value.get()) == SQLITE_NULL; }
    // "t1 IS ?1 AND … AND tk IS ?k": alike `after` in the first `k` terms.
    QString alike(const std::vector<KeptValue> &after, int k) const
    {
        QStringList matches;
        for (int i = 0; i < k; ++i)
            matches << (m_terms[i].readsOne && !isNull(after[i]) ? QStringLiteral("%1 >= ?%2 AND %1 <= ?%2")
                                                                 : QStringLiteral("%1 IS ?%2"))
                           .arg(m_terms[i].term)
                           .arg(i + 1);
        return matches.join(QStringLiteral(" AND "));
    }
    // The order of the terms from `from` on.
    QString ordered(int from) const
    {
        QStringList order;
        for (int i = from; i < terms(); ++i)
            order << m_terms[i].term + QLatin1String(m_terms[i].descending ? " DESC" : "");
        return order.join(QLatin1Char(','));
    }
    std::optional<QString> sql(const std::vector<KeptValue> &after, int range) const
    {
        if (after.empty())
            return QStringLiteral("%1 ORDER BY %2").arg(m_select, ordered(0));
        if (range == 0)
            return QStringLiteral("%1 WHERE %2").arg(m_select, alike(after, terms()));
        const int past = terms() - range;
        const OrderTerm &term = m_terms[past];
        if (isNull(after[past]) && term.descending)
            return std::nullopt;
        const QString prefix = past > 0 ? alike(after, past) : QString();
        const QString beyond =
            isNull(after[past])
                ? QStringLiteral("%1 >= (SELECT min(%1) FROM %2%3)")
                      .arg(term.term, m_from, past > 0 ? QLatin1String(" WHERE ") + prefix : QString())
                : QStringLiteral("%1 %2 ?%3").arg(term.term, QLatin1String(term.descending ? "<" : ">")).arg(past + 1);
        // (Ordered from a term matched as a range on, so that the index's
        // order is the statement's.)
        int orderFrom = 0;
        while (orderFrom < past && !(m_terms[orderFrom].readsOne && !isNull(after[orderFrom])))
            ++orderFrom;
        return QStringLiteral("%1 WHERE %2%3 ORDER BY %4")
            .arg(m_select, past > 0 ? prefix + QLatin1String(" AND ") : QString(), beyond, ordered(orderFrom));
    }

    sqlite3 *const m_handle;
    const QString m_select;
    const QString m_from;
    const std::vector<OrderTerm> m_terms;
    // Prepared as first needed, by their text.
    std::map<QString, std::unique_ptr<Statement>> m_statements;
};

// What a row read in key order is to the scan: none, read (on to the next);
// else how the slice ends (the fault set where it found one). With the row
// read before it (none before the first).
using EachRow = std::function<std::optional<SliceEnd>(sqlite3_stmt *row, const std::vector<KeptValue> &before,
                                                      std::optional<QString> &fault)>;

// Reads the rows `ranges` gives in slices, each of one range's statement,
// `each` told of each row in turn but one: the row the slice before was cut
// at, which comes first among those alike it (read already; another alike
// it is one more). A slice ends at its bound (the next begins at the row
// it ended at), at the end of its range (the next reads the next range) or
// as `each` ends it.
std::optional<QString> inKeyOrder(const Reading &reading, KeyRanges &ranges, const QString &what, const EachRow &each)
{
    const int terms = ranges.terms();
    std::vector<KeptValue> after; // where the ranges begin (none: the whole index)
    int range = 0;
    std::vector<KeptValue> before; // the row read last (none yet)
    return inSlices(reading, [&](std::optional<QString> &fault) {
        sqlite3_stmt *rows = ranges.range(after, range);
        SliceEnd end = SliceEnd::More;
        int rc = SQLITE_DONE;
        std::vector<KeptValue> last;
        if (rows) {
            Bound bound(reading);
            bool itself = range == 0 && !after.empty();
            while ((rc = sqlite3_step(rows)) == SQLITE_ROW) {
                if (itself && sameEntry(after, rows, terms)) {
                    itself = false;
                    last = keptRow(rows, terms);
                    continue;
                }
                if (const std::optional<SliceEnd> ended = each(rows, last.empty() ? before : last, fault)) {
                    end = *ended;
                    break;
                }
                last = keptRow(rows, terms);
                if (bound.reached())
                    break;
            }
            if (rc != SQLITE_ROW && rc != SQLITE_DONE)
                end = settled(reading, rc, what, fault);
            sqlite3_reset(rows);
        }
        if (end != SliceEnd::More)
            return end;
        if (!last.empty())
            before = std::move(last);
        if (rc == SQLITE_ROW) {
            after = copied(before);
            range = 0;
            return SliceEnd::More;
        }
        if (ranges.last(after, range))
            return SliceEnd::Done;
        ++range;
        return SliceEnd::More;
    });
}

// Each entry of the index names a row of the table with its values, and no
// two entries are alike: the entries read in the index's order in slices,
// each one's row looked up while the slice reads (one state).
std::optional<QString> entriesHaveRows(const Reading &reading, const QString &table, const QString &index,
                                       const IndexKey &key)
{
    std::vector<OrderTerm> terms;
    for (const QString &column : collated(key))
        terms.push_back({column});
    terms.back().readsOne = key.unique;
    terms.push_back({key.rowid, false, true});
    KeyRanges ranges(reading.handle, QStringLiteral("%1,%2").arg(key.columns.join(QLatin1Char(',')), key.rowid),
                     QStringLiteral("%1 INDEXED BY %2").arg(quotedName(table), quotedName(index)), std::move(terms));
    const Statement row(
        reading.handle,
        QStringLiteral("SELECT 1 FROM %1 NOT INDEXED WHERE %2").arg(quotedName(table), keyMatches(key)));
    const int columns = ranges.terms();
    return inKeyOrder(
        reading, ranges, QStringLiteral("index %1").arg(index),
        [&](sqlite3_stmt *entries, const std::vector<KeptValue> &before,
            std::optional<QString> &fault) -> std::optional<SliceEnd> {
            const QString rowid = QString::number(sqlite3_column_int64(entries, columns - 1));
            if (sameEntry(before, entries, columns)) {
                fault = QStringLiteral("index %1 holds the entry of row %2 of %3 twice").arg(index, rowid, table);
                return SliceEnd::Done;
            }
            for (int c = 0; c < columns; ++c)
                sqlite3_bind_value(row.get(), c + 1, sqlite3_column_value(entries, c));
            const int found = sqlite3_step(row.get());
            sqlite3_reset(row.get());
            if (found == SQLITE_ROW)
                return std::nullopt;
            if (found != SQLITE_DONE)
                return settled(reading, found, QStringLiteral("table %1").arg(table), fault);
            fault = QStringLiteral("index %1 holds an entry for row %2, which is not a row of %3 with "
                                   "its values")
                        .arg(index, rowid, table);
            return SliceEnd::Done;
        });
}

} // namespace

std::optional<IndexKey> sliceableKey(const QSqlDatabase &db, const QString &table, const QString &index,
                                     const QString &rowid)
{
    if (rowid.isEmpty())
        return std::nullopt;
    QSqlQuery query(db);
    query.prepare(QStringLiteral("SELECT e.cid, e.name, e.desc, e.coll, coalesce(c.hidden, 0) FROM "
                                 "pragma_index_xinfo(?) AS e LEFT JOIN pragma_table_xinfo(?) AS c ON c.cid = e.cid "
                                 "WHERE e.key ORDER BY e.seqno"));
    query.addBindValue(index);
    query.addBindValue(table);
    if (!query.exec())
        throw sql::failure(query.lastError(), db.driver());
    IndexKey key;
    key.rowid = rowid;
    while (query.next()) {
        if (query.value(0).toInt() < 0 || query.value(2).toBool() || query.value(4).toInt() == 2)
            return std::nullopt;
        key.columns << quotedName(query.value(1).toString());
        key.collations << quotedName(query.value(3).toString());
    }
    if (key.columns.isEmpty())
        return std::nullopt;
    QSqlQuery unique(db);
    unique.prepare(QStringLiteral("SELECT \"unique\" FROM pragma_index_list(?) WHERE name = ?"));
    unique.addBindValue(table);
    unique.addBindValue(index);
    if (!unique.exec())
        throw sql::failure(unique.lastError(), db.driver());
    key.unique = unique.next() && unique.value(0).toBool();
    return key;
}

std::optional<QString> indexUnlikeItsTable(const Reading &reading, const QString &table, const QString &index,
                                           const IndexKey &key)
{
    if (std::optional<QString> fault = rowsHaveEntries(reading, table, index, key))
        return fault;
    return entriesHaveRows(reading, table, index, key);
}

std::optional<PrimaryKey> primaryKeyWithoutRowid(const QSqlDatabase &db, const QString &table)
{
    // (The index of a rowid table's primary key names the rowid, cid -1.)
    QSqlQuery query(db);
    query.prepare(QStringLiteral("SELECT l.name, e.cid, e.name, e.desc, e.coll, e.key FROM pragma_index_list(?) AS l, "
                                 "pragma_index_xinfo(l.name) AS e WHERE l.origin = 'pk' ORDER BY e.seqno"));
    query.addBindValue(table);
    if (!query.exec())
        throw sql::failure(query.lastError(), db.driver());
    PrimaryKey key;
    while (query.next()) {
        if (query.value(1).toInt() < 0)
            return std::nullopt;
        key.index = query.value(0).toString();
        if (!query.value(5).toBool())
            continue;
        key.columns << quotedName(query.value(2).toString());
        key.collations << quotedName(query.value(4).toString());
        key.descending << query.value(3).toBool();
    }
    if (key.columns.isEmpty())
        return std::nullopt;
    return key;
}

std::optional<QString> damageInRows(const Reading &reading, const QString &table, const PrimaryKey &key,
                                    const QString &columns)
{
    std::vector<OrderTerm> terms;
    for (qsizetype i = 0; i < key.columns.size(); ++i)
        terms.push_back({QStringLiteral("%1 COLLATE %2").arg(key.columns[i], key.collations[i]), key.descending[i]});
    terms.back().readsOne = true;
    KeyRanges ranges(reading.handle, QStringLiteral("%1,%2").arg(key.columns.join(QLatin1Char(',')), columns),
                     QStringLiteral("%1 INDEXED BY %2").arg(quotedName(table), quotedName(key.index)),
                     std::move(terms));
    return inKeyOrder(
        reading, ranges, QStringLiteral("table %1").arg(table),
        [](sqlite3_stmt *row, const std::vector<KeptValue> &, std::optional<QString> &) -> std::optional<SliceEnd> {
            for (int c = 0; c < sqlite3_column_count(row); ++c)
                (void)sqlite3_column_blob(row, c);
            return std::nullopt;
        });
}

} // namespace zelto::slicedindex

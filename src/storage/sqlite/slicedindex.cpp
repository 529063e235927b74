#include "storage/sqlite/slicedindex.h"

#include "storage/sqlite/checkstop.h"
#include "storage/sqlite/sqlfailure.h"
#include "storage/sqlite/sqlitecode.h"
#include "storage/sqlite/storageerror.h"

#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

#include <sqlite3.h>

#include <cstring>
#include <limits>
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
// ended) until the scan is done or finds a fault; a slice that met another
// program's lock is read again once that program is done.
std::optional<QString> inSlices(const Reading &reading, const std::function<SliceEnd(std::optional<QString> &)> &slice)
{
    for (;;) {
        if (reading.stop && reading.stop->requested())
            throw checkStopped();
        if (reading.stop)
            reading.stop->waitForWriter();
        std::optional<QString> fault;
        const SliceEnd end = slice(fault);
        if (fault || end == SliceEnd::Done)
            return fault;
        if (end == SliceEnd::MetLock)
            reading.waitForOthers();
    }
}

// Binds the key's values (`values`, the rowid last) to `statement` from
// parameter 1 on.
void bindKey(sqlite3_stmt *statement, const std::vector<KeptValue> &values)
{
    for (std::size_t i = 0; i < values.size(); ++i)
        sqlite3_bind_value(statement, int(i) + 1, values[i].get());
}

// "c1 COLLATE x, c2 COLLATE y": the key's columns as the index orders them.
QStringList collated(const IndexKey &key)
{
    QStringList columns;
    for (qsizetype i = 0; i < key.columns.size(); ++i)
        columns << QStringLiteral("%1 COLLATE %2").arg(key.columns[i], key.collations[i]);
    return columns;
}

// "c1 COLLATE x IS ?1 AND … AND rowid = ?n": the key's values looked up.
QString keyMatches(const IndexKey &key)
{
    QStringList terms;
    const QStringList columns = collated(key);
    for (qsizetype i = 0; i < columns.size(); ++i)
        terms << QStringLiteral("%1 IS ?%2").arg(columns[i]).arg(i + 1);
    terms << QStringLiteral("%1 = ?%2").arg(key.rowid).arg(key.columns.size() + 1);
    return terms.join(QStringLiteral(" AND "));
}

// Each row of the table has its entry in the index: the rows read by rowid
// in slices, each row's entry looked up while the slice reads (one state).
std::optional<QString> rowsHaveEntries(const Reading &reading, const QString &table, const QString &index,
                                       const IndexKey &key)
{
    const Statement rows(reading.handle, QStringLiteral("SELECT %1, %2 FROM %3 NOT INDEXED WHERE %1 > ?1 ORDER BY %1")
                                             .arg(key.rowid, key.columns.join(QLatin1Char(',')), quotedName(table)));
    const Statement entry(reading.handle, QStringLiteral("SELECT 1 FROM %1 INDEXED BY %2 WHERE %3")
                                              .arg(quotedName(table), quotedName(index), keyMatches(key)));
    const int keyColumns = int(key.columns.size());
    sqlite3_int64 after = std::numeric_limits<sqlite3_int64>::min();
    return inSlices(reading, [&](std::optional<QString> &fault) {
        sqlite3_bind_int64(rows.get(), 1, after);
        Bound bound(reading);
        SliceEnd end = SliceEnd::More;
        int rc = SQLITE_OK;
        sqlite3_int64 last = after;
        while ((rc = sqlite3_step(rows.get())) == SQLITE_ROW) {
            for (int c = 0; c < keyColumns; ++c)
                sqlite3_bind_value(entry.get(), c + 1, sqlite3_column_value(rows.get(), c + 1));
            sqlite3_bind_value(entry.get(), keyColumns + 1, sqlite3_column_value(rows.get(), 0));
            const int found = sqlite3_step(entry.get());
            sqlite3_reset(entry.get());
            if (found != SQLITE_ROW) {
                end = found == SQLITE_DONE
                          ? (fault = QStringLiteral("index %1 holds no entry for row %2 of %3")
                                         .arg(index, QString::number(sqlite3_column_int64(rows.get(), 0)), table),
                             SliceEnd::Done)
                          : settled(reading, found, QStringLiteral("index %1").arg(index), fault);
                break;
            }
            last = sqlite3_column_int64(rows.get(), 0);
            if (bound.reached())
                break;
        }
        if (rc != SQLITE_ROW && end == SliceEnd::More)
            end = settled(reading, rc, QStringLiteral("table %1").arg(table), fault);
        sqlite3_reset(rows.get());
        if (end != SliceEnd::MetLock)
            after = last;
        return end;
    });
}

// The statements that read the index's entries in its order (the first
// slice; the next, after the last entry read) and look an entry's row up in
// the table with the entry's values.
class EntryStatements
{
public:
    EntryStatements(const Reading &reading, const QString &table, const QString &index, const IndexKey &key)
        : m_order(collated(key) << key.rowid),
          m_first(reading.handle, QStringLiteral("%1 ORDER BY %2").arg(entries(table, index, key), ordered())),
          m_next(reading.handle, QStringLiteral("%1 WHERE (%2) > (%3) ORDER BY %2")
                                     .arg(entries(table, index, key), ordered(), placeholders())),
          m_row(reading.handle,
                QStringLiteral("SELECT 1 FROM %1 NOT INDEXED WHERE %2").arg(quotedName(table), keyMatches(key)))
    {
    }
    // The key's columns, the rowid last.
    int columns() const { return int(m_order.size()); }
    sqlite3_stmt *entriesAfter(const std::vector<KeptValue> &after) const
    {
        sqlite3_stmt *entries = after.empty() ? m_first.get() : m_next.get();
        bindKey(entries, after);
        return entries;
    }
    sqlite3_stmt *row() const { return m_row.get(); }

private:
    static QString entries(const QString &table, const QString &index, const IndexKey &key)
    {
        return QStringLiteral("SELECT %1, %2 FROM %3 INDEXED BY %4")
            .arg(key.columns.join(QLatin1Char(',')), key.rowid, quotedName(table), quotedName(index));
    }
    QString ordered() const { return m_order.join(QLatin1Char(',')); }
    QString placeholders() const
    {
        QStringList marks;
        for (qsizetype i = 1; i <= m_order.size(); ++i)
            marks << QStringLiteral("?%1").arg(i);
        return marks.join(QLatin1Char(','));
    }

    const QStringList m_order;
    const Statement m_first;
    const Statement m_next;
    const Statement m_row;
};

// Whether the entry `entries` stands on holds the same values as `before`
// (none: no entry before it), the rowid among them.
bool sameEntry(const std::vector<KeptValue> &before, sqlite3_stmt *entries, int columns)
{
    if (before.empty())
        return false;
    for (int c = 0; c < columns; ++c)
        if (!sameValue(before[c].get(), sqlite3_column_value(entries, c)))
            return false;
    return true;
}

// Each entry of the index names a row of the table with its values, and no
// two entries are alike: the entries read in the index's order in slices,
// each one's row looked up while the slice reads (one state).
std::optional<QString> entriesHaveRows(const Reading &reading, const QString &table, const QString &index,
                                       const IndexKey &key)
{
    const EntryStatements statements(reading, table, index, key);
    const int columns = statements.columns();
    sqlite3_stmt *row = statements.row();
    std::vector<KeptValue> after; // the last entry read (none yet)
    return inSlices(reading, [&](std::optional<QString> &fault) {
        sqlite3_stmt *entries = statements.entriesAfter(after);
        Bound bound(reading);
        SliceEnd end = SliceEnd::More;
        int rc = SQLITE_OK;
        std::vector<KeptValue> last;
        while ((rc = sqlite3_step(entries)) == SQLITE_ROW) {
            const QString rowid = QString::number(sqlite3_column_int64(entries, columns - 1));
            if (sameEntry(last.empty() ? after : last, entries, columns)) {
                fault = QStringLiteral("index %1 holds the entry of row %2 of %3 twice").arg(index, rowid, table);
                end = SliceEnd::Done;
                break;
            }
            for (int c = 0; c < columns; ++c)
                sqlite3_bind_value(row, c + 1, sqlite3_column_value(entries, c));
            const int found = sqlite3_step(row);
            sqlite3_reset(row);
            if (found != SQLITE_ROW) {
                end = found == SQLITE_DONE ? (fault = QStringLiteral("index %1 holds an entry for row %2, which is "
                                                                     "not a row of %3 with its values")
                                                          .arg(index, rowid, table),
                                              SliceEnd::Done)
                                           : settled(reading, found, QStringLiteral("table %1").arg(table), fault);
                break;
            }
            last.clear();
            for (int c = 0; c < columns; ++c)
                last.emplace_back(sqlite3_column_value(entries, c));
            if (bound.reached())
                break;
        }
        if (rc != SQLITE_ROW && end == SliceEnd::More)
            end = settled(reading, rc, QStringLiteral("index %1").arg(index), fault);
        sqlite3_reset(entries);
        if (end != SliceEnd::MetLock && !last.empty())
            after = std::move(last);
        return end;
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
    return key;
}

std::optional<QString> indexUnlikeItsTable(const Reading &reading, const QString &table, const QString &index,
                                           const IndexKey &key)
{
    if (std::optional<QString> fault = rowsHaveEntries(reading, table, index, key))
        return fault;
    return entriesHaveRows(reading, table, index, key);
}

} // namespace zelto::slicedindex

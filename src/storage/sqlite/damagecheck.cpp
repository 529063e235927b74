#include "storage/sqlite/damagecheck.h"

#include "storage/schema/tables.h"
#include "storage/sqlite/sqlfailure.h"
#include "storage/sqlite/storageerror.h"

#include <QFileInfo>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

#include <sqlite3.h>

#include <bit>
#include <cmath>
#include <cstring>

namespace zelto {

void StartCheckStop::request()
{
    const std::lock_guard lock(m_mutex);
    m_requested = true;
    if (m_handle)
        sqlite3_interrupt(m_handle);
}

bool StartCheckStop::requested() const
{
    const std::lock_guard lock(m_mutex);
    return m_requested;
}

StartCheckStop::Interrupting::Interrupting(StartCheckStop *stop, sqlite3 *handle) : m_stop(stop)
{
    if (!m_stop)
        return;
    const std::lock_guard lock(m_stop->m_mutex);
    m_stop->m_handle = handle;
    if (m_stop->m_requested && handle)
        sqlite3_interrupt(handle);
}

StartCheckStop::Interrupting::~Interrupting()
{
    if (!m_stop)
        return;
    const std::lock_guard lock(m_stop->m_mutex);
    m_stop->m_handle = nullptr;
}

namespace {

// SQLite forgets an interrupt that comes while no statement of the
// connection runs (between two of the checks' statements): one kept
// running for the checks' whole length makes each later statement heed it.
class StatementKeptRunning
{
public:
    explicit StatementKeptRunning(sqlite3 *handle)
    {
        if (handle && sqlite3_prepare_v2(handle, "SELECT 1", -1, &m_statement, nullptr) == SQLITE_OK)
            sqlite3_step(m_statement);
    }
    ~StatementKeptRunning() { sqlite3_finalize(m_statement); }
    StatementKeptRunning(const StatementKeptRunning &) = delete;
    StatementKeptRunning &operator=(const StatementKeptRunning &) = delete;

private:
    sqlite3_stmt *m_statement = nullptr;
};

StorageError interrupted()
{
    return StorageError(QStringLiteral("A verificação do banco de dados foi interrompida."), SQLITE_INTERRUPT,
                        QStringLiteral("the start's checks were stopped"));
}

// SQLite's quick check never compares a table with its indexes; the first
// fault it finds is enough.
std::optional<QString> quickCheckFault(const QSqlDatabase &db)
{
    QSqlQuery query(db);
    if (!query.exec(QStringLiteral("PRAGMA quick_check(1)")))
        throw sql::failure(query.lastError(), db.driver());
    const QString verdict = query.next() ? query.value(0).toString() : QString();
    if (verdict == QLatin1String("ok"))
        return std::nullopt;
    return verdict;
}

// The digest of a set of entries (zelto_entries(value, ...), an aggregate):
// the sum, modulo 2^64, of a hash of each entry's values in their order. The
// same entries in any order give the same digest; an entry that differs in
// any value (another table's, a row's key changed) gives another. A number
// hashes as its value, whether stored as an integer or a real.
constexpr const char *kDigestFunction = "zelto_entries";

quint64 mixed(quint64 x)
{
    // splitmix64's finaliser
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    x ^= x >> 31;
    return x;
}

quint64 bytesHash(quint64 tag, const void *bytes, int size)
{
    quint64 h = 0xcbf29ce484222325ULL ^ tag; // FNV-1a
    const auto *p = static_cast<const unsigned char *>(bytes);
    for (int i = 0; i < size; ++i)
        h = (h ^ p[i]) * 0x100000001b3ULL;
    return mixed(h);
}

quint64 valueHash(sqlite3_value *value)
{
    switch (sqlite3_value_type(value)) {
    case SQLITE_INTEGER:
        return mixed(quint64(sqlite3_value_int64(value)) ^ 0x1);
    case SQLITE_FLOAT: {
        const double real = sqlite3_value_double(value);
        if (std::trunc(real) == real && std::fabs(real) < 9.2e18)
            return mixed(quint64(qint64(real)) ^ 0x1);
        return mixed(std::bit_cast<quint64>(real) ^ 0x2);
    }
    case SQLITE_TEXT:
        return bytesHash(3, sqlite3_value_text(value), sqlite3_value_bytes(value));
    case SQLITE_BLOB:
        return bytesHash(4, sqlite3_value_blob(value), sqlite3_value_bytes(value));
    default:
        return mixed(0x5);
    }
}

void digestStep(sqlite3_context *context, int count, sqlite3_value **values)
{
    auto *sum = static_cast<quint64 *>(sqlite3_aggregate_context(context, sizeof(quint64)));
    if (!sum)
        return;
    quint64 entry = 0x9e3779b97f4a7c15ULL;
    for (int i = 0; i < count; ++i)
        entry = mixed(entry ^ valueHash(values[i]));
    *sum += entry;
}

void digestFinal(sqlite3_context *context)
{
    const auto *sum = static_cast<const quint64 *>(sqlite3_aggregate_context(context, 0));
    sqlite3_result_int64(context, sum ? qint64(*sum) : 0);
}

QString quotedName(QString name)
{
    return QLatin1Char('"') + name.replace(QLatin1Char('"'), QLatin1String("\"\"")) + QLatin1Char('"');
}

// What an entry of `index` holds, as columns of its table: each column of
// its key, then what names the row (the rowid, or the primary key of a
// table without one). None for an index on an expression.
std::optional<QStringList> entryColumns(const QSqlDatabase &db, const QString &index)
{
    QSqlQuery query(db);
    query.prepare(QStringLiteral("SELECT cid, name FROM pragma_index_xinfo(?) ORDER BY seqno"));
    query.addBindValue(index);
    if (!query.exec())
        throw sql::failure(query.lastError(), db.driver());
    QStringList columns;
    while (query.next()) {
        const int cid = query.value(0).toInt();
        if (cid == -2)
            return std::nullopt;
        columns << (cid == -1 ? QStringLiteral("rowid") : quotedName(query.value(1).toString()));
    }
    return columns;
}

// The quick check never compares a table with its indexes: one whose index
// lacks rows, or holds another table's entries (another program's damage, a
// weaker filesystem's cut), passes it, and a key looked up in the index
// misses rows the table holds, or finds rows it does not. Each index of the
// system's tables (but a partial one) holds an entry for each of its table's
// rows and no other: the table's rows and the index's entries, each read in
// one pass, counted and digested alike (an index on an expression only
// counted). Throws the statement's failure.
std::optional<QString> indexUnlikeItsTable(const QSqlDatabase &db, StartCheckStop *stop)
{
    // (Another program may name its own index on a table of ours anyhow.)
    QStringList names;
    for (const QString &table : schema::requiredTables())
        names << QStringLiteral("'%1'").arg(table.toLower());
    QSqlQuery indexes(db);
    if (!indexes.exec(QStringLiteral("SELECT m.name, l.name FROM sqlite_master AS m, pragma_index_list(m.name) AS l "
                                     "WHERE m.type = 'table' AND lower(m.name) IN (%1) AND l.partial = 0")
                          .arg(names.join(QLatin1Char(',')))))
        throw sql::failure(indexes.lastError(), db.driver());
    QList<std::pair<QString, QString>> found;
    while (indexes.next())
        found.append({indexes.value(0).toString(), indexes.value(1).toString()});
    indexes = QSqlQuery();
    for (const auto &[table, index] : found) {
        if (stop && stop->requested())
            throw interrupted();
        const std::optional<QStringList> columns = entryColumns(db, index);
        const QString digest = columns ? QStringLiteral("%1(%2)").arg(QLatin1String(kDigestFunction),
                                                                      columns->join(QLatin1Char(',')))
                                       : QStringLiteral("0");
        // One statement: the table and the index read as one state of the file.
        QSqlQuery both(db);
        if (!both.exec(QStringLiteral("SELECT r.n, e.n, r.d = e.d FROM (SELECT count(*) AS n, %3 AS d FROM %1 NOT "
                                      "INDEXED) AS r, (SELECT count(*) AS n, %3 AS d FROM %1 INDEXED BY %2) AS e")
                           .arg(quotedName(table), quotedName(index), digest))
            || !both.next())
            throw sql::failure(both.lastError(), db.driver());
        const qint64 rows = both.value(0).toLongLong();
        const qint64 entries = both.value(1).toLongLong();
        if (rows != entries)
            return QStringLiteral("index %1 holds %2 entries for the %3 rows of %4")
                .arg(index)
                .arg(entries)
                .arg(rows)
                .arg(table);
        if (!both.value(2).toBool())
            return QStringLiteral("index %1 holds entries that are not the rows of %2").arg(index, table);
    }
    return std::nullopt;
}

} // namespace

std::optional<QString> damageFound(const QSqlDatabase &db, StartCheckStop *stop)
{
    sqlite3 *handle = sql::sqliteHandle(db);
    if (!handle)
        throw StorageError(QStringLiteral("O banco de dados não está aberto."));
    if (sqlite3_create_function_v2(handle, kDigestFunction, -1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, nullptr,
                                   &digestStep, &digestFinal, nullptr)
        != SQLITE_OK)
        throw StorageError(QStringLiteral("Não foi possível verificar o banco de dados."), sqlite3_errcode(handle),
                           QString::fromUtf8(sqlite3_errmsg(handle)));
    const StartCheckStop::Interrupting interrupting(stop, handle);
    const StatementKeptRunning running(handle);
    if (stop && stop->requested())
        throw interrupted();
    if (std::optional<QString> fault = quickCheckFault(db))
        return fault;
    return indexUnlikeItsTable(db, stop);
}

} // namespace zelto

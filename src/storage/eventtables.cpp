/*
 * Stores pending events in per-table SQL tables kept to a fixed number of rows. Rows enter through
 * TableAppenders, which picks the TableAppender of the row's table; that one counts, trims,
 * numbers and inserts, in this order. Nothing here opens or commits a transaction, so the count
 * and the number found hold for the insert only inside the caller's.
 */
#include "storage/eventtables.h"

#include "storage/eventlog.h"
#include "storage/sqlutil.h"

namespace zelto::eventtables {

namespace {

// Field sizes of the event row.
constexpr int kNumSerieSize = 20;
constexpr int kEventoSize = 50;
constexpr int kIpSize = 100;
constexpr int kPortaSize = 20;
constexpr int kApelidoSize = 50;

} // namespace

QString quotedTable(int k)
{
    return sql::quoted(EventLog::tableName(k));
}

QString onEnding()
{
    return QStringLiteral(" - ON");
}

QString offEnding()
{
    return QStringLiteral(" - OFF");
}

QString cutKeeping(const QString &text, const QString &ending, int size)
{
    // The text must already end with `ending`, since its tail is removed by length alone. With
    // size 50 and " - ON" (5 characters), the front is cut to 45 and the ending put back.
    return sql::cut(text.left(text.size() - ending.size()), size - ending.size()) + ending;
}

QString fitStatus(const QString &status)
{
    if (status.size() <= EventLog::statusSize)
        return status;
    for (const QString &ending : {onEnding(), offEnding()})
        if (status.endsWith(ending))
            return cutKeeping(status, ending, EventLog::statusSize);
    return sql::cut(status, EventLog::statusSize);
}

TableAppender::TableAppender(Database &database, int k) : m_numero(EventLog::numeroOf(k))
{
    const QString name = quotedTable(k);
    // A table name cannot be a bound value, so it goes into the text already quoted; one arg()
    // fills every %1.
    m_count = sql::prepare(database, QStringLiteral("SELECT COUNT(*) FROM %1").arg(name));
    m_trim = sql::prepare(
        database,
        QStringLiteral(
            "DELETE FROM %1 WHERE rowid IN (SELECT rowid FROM %1 ORDER BY \"Numero\", \"Sequencial\" LIMIT ?)")
            .arg(name));
    m_last = sql::prepare(database,
                          QStringLiteral("SELECT MAX(\"Sequencial\") FROM %1 WHERE \"Numero\" = ?").arg(name));
    m_insert = sql::prepare(
        database,
        QStringLiteral("INSERT INTO %1 (\"Numero\", \"Sequencial\", \"Evento\", \"Status\", \"Data\", \"Hora\", "
                       "\"IP\", \"Porta\", \"NumSerie\", \"Apelido\") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)")
            .arg(name));
}

void TableAppender::append(const PendingEventRow &row)
{
    sql::exec(m_count);
    const qint64 n = m_count.next() ? m_count.value(0).toLongLong() : 0;
    m_count.finish();
    // Makes room for the row about to come: with n equal to maxRows one row goes, and a table over
    // the limit loses its whole excess at once.
    if (n >= EventLog::maxRows)
        sql::exec(m_trim, {n - (EventLog::maxRows - 1)});
    sql::exec(m_last, {m_numero});
    // MAX over no rows gives one NULL row, read as 0, so numbering starts at 1 in an emptied
    // table. Skipped rows leave a gap: last 7 and skipped 2 give 10.
    const qint64 sequencial = (m_last.next() ? m_last.value(0).toLongLong() : 0) + 1 + row.skipped;
    m_last.finish();
    // Values are bound by position and must keep the column order of the INSERT.
    sql::exec(m_insert, {
                            m_numero,
                            sequencial,
                            sql::cut(row.tipo, kEventoSize),
                            fitStatus(row.local),
                            row.at.date().toString(QStringLiteral("yyyy-MM-dd")),
                            row.at.time().toString(QStringLiteral("HH:mm:ss")),
                            sql::cut(row.host, kIpSize),
                            sql::cut(QString::number(row.porta), kPortaSize),
                            sql::cut(row.serie, kNumSerieSize),
                            sql::cut(row.apelido, kApelidoSize),
                        });
}

void TableAppenders::append(const PendingEventRow &row)
{
    auto at = m_tables.find(row.k);
    // Statements are prepared on a table's first row only, and the appender is built inside the
    // map.
    if (at == m_tables.end())
        at = m_tables.try_emplace(row.k, m_database, row.k).first;
    at->second.append(row);
}

void deleteRows(Database &database, int k)
{
    QSqlQuery query = sql::prepare(database, QStringLiteral("DELETE FROM %1").arg(quotedTable(k)));
    sql::exec(query);
}

} // namespace zelto::eventtables

#include "storage/eventlog/tables/eventtables.h"

#include "storage/eventlog/rows/rowvalues.h"
#include "storage/schema/tables.h"
#include "storage/sqlite/database.h"
#include "storage/sqlite/statements.h"
#include "storage/sqlite/storedvalues.h"

#include <QDate>

#include <limits>

namespace zelto::eventtables {

namespace {

// The first rows of the trim (Numero bound five times, then the count
// twice): the rows outside the device's order, those ownRowCondition()
// leaves out, in four ranges of the key (another device's number, a
// Sequencial below the first or beyond the last; a text and a blob sort
// beyond every number), then the device's oldest. Only the rows taken are
// sorted.
QString trimmed(const QString &table)
{
    return QStringLiteral("SELECT r FROM (SELECT rowid AS r, 0 AS o, 0 AS s FROM %1 WHERE \"Numero\" < ? "
                          "UNION ALL SELECT rowid, 0, 0 FROM %1 WHERE \"Numero\" > ? "
                          "UNION ALL SELECT rowid, 0, 0 FROM %1 WHERE \"Numero\" = ? AND \"Sequencial\" < %2 "
                          "UNION ALL SELECT rowid, 0, 0 FROM %1 WHERE \"Numero\" = ? AND \"Sequencial\" > %3 "
                          "UNION ALL SELECT * FROM (SELECT rowid, 1, \"Sequencial\" FROM %1 WHERE %4 "
                          "ORDER BY \"Sequencial\" LIMIT ?)) ORDER BY o, s LIMIT ?")
        .arg(table)
        .arg(schema::firstSequencial)
        .arg(schema::lastSequencial)
        .arg(ownRowCondition());
}

// A row's Data and Hora ("yyyy-MM-dd", "HH:mm:ss") from its local time in
// milliseconds since the epoch; empty for no time (QueuedRow::noTime).
// Written digit by digit: QDate's and QTime's formats parse their pattern
// at every row.
constexpr qint64 kDayMs = 86400000;
constexpr qint64 kEpochJulianDay = 2440588;

qint64 floorDiv(qint64 a, qint64 b)
{
    return a / b - (a % b != 0 && (a < 0) != (b < 0) ? 1 : 0);
}

QString dateText(qint64 localMs)
{
    if (localMs == std::numeric_limits<qint64>::min())
        return {};
    const QDate date = QDate::fromJulianDay(kEpochJulianDay + floorDiv(localMs, kDayMs));
    const int year = date.year();
    if (year < 0 || year > 9999)
        return date.toString(QStringLiteral("yyyy-MM-dd"));
    const int month = date.month(), day = date.day();
    const char text[10] = {char('0' + year / 1000),
                           char('0' + year / 100 % 10),
                           char('0' + year / 10 % 10),
                           char('0' + year % 10),
                           '-',
                           char('0' + month / 10),
                           char('0' + month % 10),
                           '-',
                           char('0' + day / 10),
                           char('0' + day % 10)};
    return QString::fromLatin1(text, 10);
}

QString timeText(qint64 localMs)
{
    if (localMs == std::numeric_limits<qint64>::min())
        return {};
    const qint64 seconds = (localMs - floorDiv(localMs, kDayMs) * kDayMs) / 1000;
    const int h = static_cast<int>(seconds / 3600), m = static_cast<int>(seconds / 60 % 60),
              sec = static_cast<int>(seconds % 60);
    const char text[8] = {char('0' + h / 10),   char('0' + h % 10),  ':', char('0' + m / 10), char('0' + m % 10), ':',
                          char('0' + sec / 10), char('0' + sec % 10)};
    return QString::fromLatin1(text, 8);
}

using FittedTexts = std::array<QString, 6>;

// A row's Evento, Status, IP, Porta, NumSerie and Apelido cut to their
// columns: made once for the texts the writer's queue shares between rows
// (EventRowTexts::fitted, on the writer's thread only), for every row given
// whole.
template <typename Texts>
FittedTexts fit(const Texts &row)
{
    return {sql::cut(row.tipo, schema::eventoSize),    fitStatus(row.local),
            sql::cut(row.host, schema::ipSize),        sql::cut(QString::number(row.porta), schema::portaSize),
            sql::cut(row.serie, schema::numSerieSize), sql::cut(row.apelido, schema::apelidoSize)};
}

FittedTexts fittedTexts(const PendingEventRow &row)
{
    return fit(row);
}

const FittedTexts &fittedTexts(const EventRowTexts &texts)
{
    if (!texts.fitted)
        texts.fitted = fit(texts);
    return *texts.fitted;
}

qint64 localMsOf(const QDateTime &at)
{
    return at.isValid() ? at.toMSecsSinceEpoch() + qint64{at.offsetFromUtc()} * 1000
                        : std::numeric_limits<qint64>::min();
}

const QString kColumns = QStringLiteral("\"Numero\", \"Sequencial\", \"NumSerie\", \"Evento\", \"Status\", \"Data\", "
                                        "\"Hora\", \"IP\", \"Porta\", \"Obs\", \"Apelido\"");

} // namespace

QString tableName(int k)
{
    const QString name = schema::eventTable(k);
    if (name.isEmpty())
        throw StorageError(QStringLiteral("Não existe tabela de eventos para o dispositivo %1.").arg(k));
    return name;
}

QString quotedTable(int k)
{
    return sql::quoted(tableName(k));
}

QString ownRowCondition()
{
    return QStringLiteral("\"Numero\" = ? AND \"Sequencial\" BETWEEN %1 AND %2")
        .arg(schema::firstSequencial)
        .arg(schema::lastSequencial);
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
    return sql::cut(text.left(text.size() - ending.size()), size - ending.size()) + ending;
}

QString fitStatus(const QString &status)
{
    if (status.size() <= schema::statusSize)
        return status;
    for (const QString &ending : {onEnding(), offEnding()})
        if (status.endsWith(ending))
            return cutKeeping(status, ending, schema::statusSize);
    return sql::cut(status, schema::statusSize);
}

TableAppender::TableAppender(Database &database, int k)
    : m_database(database), m_table(quotedTable(k)), m_numero(deviceNumberText(k))
{
    m_count = SteppedStatement(database, QStringLiteral("SELECT COUNT(*) FROM %1").arg(m_table));
    m_trim = SteppedStatement(database,
                              QStringLiteral("DELETE FROM %1 WHERE rowid IN (%2)").arg(m_table, trimmed(m_table)));
    // A real in the order (2.5) counts by its whole part: the next number
    // comes after it.
    m_last = SteppedStatement(database, QStringLiteral("SELECT CAST(\"Sequencial\" AS INTEGER) FROM %1 WHERE %2 "
                                                       "ORDER BY \"Sequencial\" DESC LIMIT 1")
                                            .arg(m_table, ownRowCondition()));
    m_insert = SteppedStatement(
        database,
        QStringLiteral("INSERT INTO %1 (\"Numero\", \"Sequencial\", \"Evento\", \"Status\", \"Data\", \"Hora\", "
                       "\"IP\", \"Porta\", \"NumSerie\", \"Apelido\") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)")
            .arg(m_table));
}

void TableAppender::append(const PendingEventRow &row)
{
    write(row, localMsOf(row.at), row.skipped);
}

void TableAppender::append(const EventRowTexts &texts, qint64 localMs, int skipped)
{
    write(texts, localMs, skipped);
}

template <typename Texts>
void TableAppender::write(const Texts &row, qint64 localMs, int skipped)
{
    const qint64 n = m_count.first().value_or(0);
    if (n >= schema::eventTableRows) {
        const qint64 rows = n - (schema::eventTableRows - 1);
        m_trim.exec({m_numero, m_numero, m_numero, m_numero, m_numero, rows, rows});
    }
    const qint64 after = qint64{1} + qMax(skipped, 0);
    qint64 last = lastOwnSequencial();
    if (last > schema::lastSequencial - after) {
        renumber();
        last = lastOwnSequencial();
    }
    const qint64 sequencial = qMin(last + after, schema::lastSequencial);
    const FittedTexts &fitted = fittedTexts(row);
    const QString date = dateText(localMs), time = timeText(localMs);
    m_insert.exec({m_numero, sequencial, fitted[0], fitted[1], date, time, fitted[2], fitted[3], fitted[4], fitted[5]});
}

// The device's highest Sequencial (its whole part); 0 when it has no row.
qint64 TableAppender::lastOwnSequencial()
{
    return m_last.first({m_numero}).value_or(0);
}

// The device's rows numbered 1, 2, … in their order; the rows outside it
// keep their numbers. The rows go out and come back with their new
// numbers, so that no new number meets an old one not yet changed.
void TableAppender::renumber()
{
    const QString copy = QStringLiteral("temp.\"zelto_renumbered\"");
    const auto run = [this](const QString &statement, std::initializer_list<QVariant> values = {}) {
        QSqlQuery query = sql::prepare(m_database, statement);
        sql::exec(query, values);
    };
    run(QStringLiteral("DROP TABLE IF EXISTS %1").arg(copy));
    run(QStringLiteral("CREATE TEMP TABLE \"zelto_renumbered\" AS SELECT %1 FROM %2 WHERE %3")
            .arg(kColumns, m_table, ownRowCondition()),
        {m_numero});
    run(QStringLiteral("DELETE FROM %1 WHERE %2").arg(m_table, ownRowCondition()), {m_numero});
    run(QStringLiteral("INSERT INTO %1 (%2) SELECT %3 FROM %4")
            .arg(m_table, kColumns,
                 QString(kColumns).replace(QStringLiteral("\"Sequencial\""),
                                           QStringLiteral("row_number() OVER (ORDER BY \"Sequencial\")")),
                 copy));
    run(QStringLiteral("DROP TABLE %1").arg(copy));
}

namespace {

// Around one row's statements: its table's watcher told before and after.
struct Watched {
    const std::function<void(int, bool)> &watch;
    int k;
    Watched(const std::function<void(int, bool)> &w, int table) : watch(w), k(table)
    {
        if (watch)
            watch(k, false);
    }
    ~Watched()
    {
        if (watch)
            watch(k, true);
    }
    Watched(const Watched &) = delete;
    Watched &operator=(const Watched &) = delete;
};

} // namespace

TableAppender &TableAppenders::of(int k)
{
    auto at = m_tables.find(k);
    if (at == m_tables.end())
        at = m_tables.try_emplace(k, m_database, k).first;
    return at->second;
}

void TableAppenders::append(const PendingEventRow &row)
{
    const Watched watched(m_watch, row.k);
    of(row.k).append(row);
}

void TableAppenders::append(int k, const EventRowTexts &texts, qint64 localMs, int skipped)
{
    const Watched watched(m_watch, k);
    of(k).append(texts, localMs, skipped);
}

void TableAppenders::run(const QString &statement)
{
    auto at = m_kept.find(statement);
    if (at == m_kept.end())
        at = m_kept.emplace(statement, sql::prepare(m_database, statement)).first;
    sql::exec(at->second);
}

void deleteRows(Database &database, int k)
{
    QSqlQuery query = sql::prepare(database, QStringLiteral("DELETE FROM %1").arg(quotedTable(k)));
    sql::exec(query);
}

bool fileEmptied(Database &database)
{
    QSqlQuery query(database.connection());
    return query.exec(QStringLiteral("SELECT COUNT(*) FROM sqlite_master")) && query.next()
           && query.value(0).toInt() == 0;
}

} // namespace zelto::eventtables

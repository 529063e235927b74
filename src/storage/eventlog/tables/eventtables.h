#pragma once

#include "storage/eventlog/tables/steppedstatement.h"

#include <QSqlQuery>
#include <QString>
#include <QtGlobal>
#include <functional>
#include <map>

namespace zelto {

class Database;
struct PendingEventRow;
struct EventRowTexts;

// Writing into the event tables inside the caller's transaction: the one
// place that trims and appends rows and deletes a table's rows, for the
// background writer and for the direct path alike.
namespace eventtables {

// "Vek_EquiMov1" … "Vek_EquiMov20"; throws StorageError for any other k.
QString tableName(int k);

// "\"Vek_EquiMov<k>\"", ready to go into a statement.
QString quotedTable(int k);

// The condition that a row of an event table is one of its device's own,
// in the device's order: its Numero is the device's (bound as the one
// parameter) and its Sequencial lies from firstSequencial to lastSequencial.
// The one rule of the numbering, the trim and the viewer's read; it finds
// its rows through the table's key.
QString ownRowCondition();

// The endings of an output or input event's Status.
QString onEnding();
QString offEnding();
// A text cut to `size` that keeps `ending` whole.
QString cutKeeping(const QString &text, const QString &ending, int size);
// The Status column: at most 50 characters, never losing an ON/OFF ending.
QString fitStatus(const QString &status);

// Trims and appends rows of one table; the statements are prepared once,
// for every row of the transactions on the connection while it lives.
//
// While the table holds 1000 rows or more, rows go until 999 are left:
// those outside the device's order first (another device's Numero, a
// Sequencial below firstSequencial or beyond lastSequencial), then the
// device's oldest (lowest Sequencial). The new row's Sequencial is the
// device's highest plus one (plus the row's `skipped`); when that
// would go beyond lastSequencial, the device's rows are first numbered
// again from 1 in their order, so that the numbering never stops. Every
// statement finds its rows through the table's key.
class TableAppender
{
public:
    TableAppender(Database &database, int k);
    void append(const PendingEventRow &row);
    // The same of a row given as its texts, its date and time as stored
    // (local milliseconds since the epoch) and its skipped rows.
    void append(const EventRowTexts &texts, qint64 localMs, int skipped);

private:
    template <typename Texts>
    void write(const Texts &texts, qint64 localMs, int skipped);
    qint64 lastOwnSequencial();
    void renumber();

    Database &m_database;
    QString m_table;
    QString m_numero;
    SteppedStatement m_count, m_trim, m_last, m_insert;
};

// The rows of the transactions on one connection, each through its
// table's statements, made at its first row, and the savepoints around
// them. Kept from one transaction to the next, they cost no prepare but the
// first; they go before the connection closes.
class TableAppenders
{
public:
    explicit TableAppenders(Database &database) : m_database(database) {}
    void append(const PendingEventRow &row);
    void append(int k, const EventRowTexts &texts, qint64 localMs, int skipped);
    // Runs a statement without values (SAVEPOINT, RELEASE, ROLLBACK TO of a
    // savepoint), prepared at its first run; throws StorageError.
    void run(const QString &statement);
    // `each` runs around every row's statements: before them (done false)
    // and after them, refused or not (done true), with the row's table.
    void watch(std::function<void(int table, bool done)> each) { m_watch = std::move(each); }

private:
    TableAppender &of(int k);
    std::function<void(int, bool)> m_watch;
    Database &m_database;
    std::map<int, TableAppender> m_tables;
    std::map<QString, QSqlQuery> m_kept;
};

// Deletes every row of table k.
void deleteRows(Database &database, int k);

// Whether the whole file was emptied under the connection (cut to nothing by
// another program): what tables found missing may be, a fault of the file,
// not of those tables.
bool fileEmptied(Database &database);

} // namespace eventtables
} // namespace zelto

#pragma once

#include <QSqlQuery>
#include <QString>
#include <map>

namespace zelto {

class Database;
struct PendingEventRow;

// Writing into the event tables inside the caller's transaction: the one
// place that trims and appends rows and deletes a table's rows, for the
// background writer and for the direct path alike.
namespace eventtables {

// "\"Vek_EquiMov<k>\"", ready to go into a statement.
QString quotedTable(int k);

// The endings of an output or input event's Status.
QString onEnding();
QString offEnding();
// A text cut to `size` that keeps `ending` whole.
QString cutKeeping(const QString &text, const QString &ending, int size);
// The Status column: at most 50 characters, never losing an ON/OFF ending.
QString fitStatus(const QString &status);

// Trims and appends rows of one table; the statements are prepared once
// for every row of a transaction.
class TableAppender
{
public:
    TableAppender(Database &database, int k);
    void append(const PendingEventRow &row);

private:
    QString m_numero;
    QSqlQuery m_count, m_trim, m_last, m_insert;
};

// The rows of one transaction, each through its table's statements.
class TableAppenders
{
public:
    explicit TableAppenders(Database &database) : m_database(database) {}
    void append(const PendingEventRow &row);

private:
    Database &m_database;
    std::map<int, TableAppender> m_tables;
};

// Deletes every row of table k.
void deleteRows(Database &database, int k);

} // namespace eventtables
} // namespace zelto

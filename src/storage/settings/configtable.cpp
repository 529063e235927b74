/*
 * Reads and writes the single setting Dt_Inicio in the row of lowest rowid; both methods pick the
 * row by that same order, so the value written is the one read next.
 */
#include "storage/settings/configtable.h"

#include "storage/sqlite/database.h"
#include "storage/sqlite/statements.h"
#include "storage/sqlite/storedvalues.h"
#include "storage/sqlite/transaction.h"

#include <QSqlQuery>

namespace zelto {

ConfigTable::ConfigTable(Database &database) : m_database(database) {}

QString ConfigTable::dtInicio() const
{
    QSqlQuery query = sql::prepare(m_database, QStringLiteral("SELECT %1 FROM \"VEK_CFG\" ORDER BY rowid LIMIT 1")
                                                   .arg(sql::rawText(QStringLiteral("Dt_Inicio"), dtInicioSize)));
    sql::exec(query);
    if (!query.next())
        return QString();
    return sql::readText(query.value(0), dtInicioSize);
}

void ConfigTable::setDtInicio(const QString &value)
{
    const QString stored = sql::cut(value, dtInicioSize);
    // Opened before the count, so that the choice between UPDATE and INSERT and the write itself
    // belong to one transaction.
    Transaction transaction(m_database);
    if (sql::scalar(m_database, QStringLiteral("SELECT COUNT(*) FROM \"VEK_CFG\"")) > 0) {
        // Without the rowid condition the UPDATE would change every row; further rows keep their
        // values.
        QSqlQuery update = sql::prepare(
            m_database, QStringLiteral("UPDATE \"VEK_CFG\" SET \"Dt_Inicio\" = ? "
                                       "WHERE rowid = (SELECT rowid FROM \"VEK_CFG\" ORDER BY rowid LIMIT 1)"));
        sql::exec(update, {stored});
    } else {
        // Columns not named here take their defaults.
        QSqlQuery insert = sql::prepare(m_database,
                                        QStringLiteral("INSERT INTO \"VEK_CFG\" (\"Dt_Inicio\") VALUES (?)"));
        sql::exec(insert, {stored});
    }
    transaction.commit();
}

} // namespace zelto

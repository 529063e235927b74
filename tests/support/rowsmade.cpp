#include "rowsmade.h"

#include "storage/eventlog/eventlog.h"
#include "storage/sqlite/database.h"

#include <QSqlQuery>
#include <exception>

namespace zelto::test {

namespace {

// The sum over the twenty event tables of `ofTable`'s one figure, its %1
// the table's number; a table that gives none counts 0.
qint64 sumOverTables(Database &db, const QString &ofTable)
{
    qint64 sum = 0;
    for (int k = 1; k <= EventLog::tableCount; ++k) {
        QSqlQuery q(db.connection());
        q.exec(ofTable.arg(k));
        sum += q.next() ? q.value(0).toLongLong() : 0;
    }
    return sum;
}

} // namespace

qint64 rowsMade(const QString &databasePath)
{
    try {
        Database db;
        db.open(databasePath);
        return sumOverTables(db, QStringLiteral("SELECT MAX(Sequencial) FROM Vek_EquiMov%1"));
    } catch (const std::exception &) {
        return -1;
    }
}

qint64 rowsStored(Database &db)
{
    return sumOverTables(db, QStringLiteral("SELECT COUNT(*) FROM Vek_EquiMov%1"));
}

qint64 fillEventTable(const QString &databasePath, int rows)
{
    Database db;
    db.open(databasePath);
    QSqlQuery q(db.connection());
    // (Put together, not by arg(): the printf format holds a "%01".)
    if (!q.exec(QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ")
                + QString::number(rows)
                + QStringLiteral(") INSERT INTO Vek_EquiMov1 (Numero, Sequencial, Obs) SELECT '01', i, "
                                 "printf('%0100d', i) FROM n"))
        || !q.exec(QStringLiteral("PRAGMA page_count")) || !q.next())
        return -1;
    return q.value(0).toLongLong();
}

} // namespace zelto::test

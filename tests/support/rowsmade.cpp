#include "rowsmade.h"

#include "storage/database.h"
#include "storage/eventlog.h"

#include <QSqlQuery>
#include <exception>

namespace zelto::test {

qint64 rowsMade(const QString &databasePath)
{
    try {
        Database db;
        db.open(databasePath);
        qint64 made = 0;
        for (int k = 1; k <= EventLog::tableCount; ++k) {
            QSqlQuery q(db.connection());
            q.exec(QStringLiteral("SELECT MAX(Sequencial) FROM Vek_EquiMov%1").arg(k));
            made += q.next() ? q.value(0).toLongLong() : 0;
        }
        return made;
    } catch (const std::exception &) {
        return -1;
    }
}

} // namespace zelto::test

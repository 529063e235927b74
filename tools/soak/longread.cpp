/*
 * Keeps a SQLite read transaction open for a set time, driven by two timers. The repeating m_again
 * calls begin(), which arms the single-shot m_end, whose timeout calls end(). They share one named
 * connection that start() opens, and need a running event loop to fire.
 */
#include "longread.h"

#include "storage/schema/tables.h"

#include <QSqlDatabase>
#include <QSqlQuery>

#include <utility>

namespace zelto::soak {

LongRead::LongRead(QString databasePath, int holdSeconds, int everySeconds)
    : m_path(std::move(databasePath)), m_connection(QStringLiteral("soak-long-read")), m_holdSeconds(holdSeconds),
      m_everySeconds(everySeconds)
{
    m_end.setSingleShot(true);
    QObject::connect(&m_end, &QTimer::timeout, &m_end, [this] { end(); });
    QObject::connect(&m_again, &QTimer::timeout, &m_again, [this] { begin(); });
}

LongRead::~LongRead()
{
    stop();
    if (QSqlDatabase::contains(m_connection)) {
        QSqlDatabase::database(m_connection, false).close();
        QSqlDatabase::removeDatabase(m_connection);
    }
}

bool LongRead::start()
{
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_connection);
        db.setDatabaseName(m_path);
        db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=5000"));
        if (!db.open())
            return false;
    }
    // Armed before the first begin(), so a refused first read is tried again at the next interval
    // even though start() returns false.
    if (m_everySeconds > 0)
        m_again.start(m_everySeconds * 1000);
    return begin();
}

bool LongRead::begin()
{
    if (m_reading)
        return true;
    QSqlDatabase db = QSqlDatabase::database(m_connection, false);
    QSqlQuery q(db);
    // (The SELECT takes the shared lock, held to the COMMIT; BEGIN alone
    // takes none.)
    m_reading = q.exec(QStringLiteral("BEGIN")) && q.exec(QStringLiteral("SELECT count(*) FROM sqlite_master"))
                && q.exec(QStringLiteral("SELECT * FROM %1 LIMIT 1").arg(schema::eventTable(1)));
    // Resets the SELECT, which could otherwise still be pending at COMMIT and keep the shared lock
    // past it.
    q.finish();
    if (!m_reading) {
        // BEGIN may have succeeded before a SELECT was refused; left open, that transaction would
        // make the next BEGIN fail.
        QSqlQuery(db).exec(QStringLiteral("ROLLBACK"));
        ++m_refused;
        return false;
    }
    m_end.start(m_holdSeconds * 1000);
    return true;
}

void LongRead::end()
{
    if (!m_reading)
        return;
    QSqlDatabase db = QSqlDatabase::database(m_connection, false);
    QSqlQuery(db).exec(QStringLiteral("COMMIT"));
    m_reading = false;
    ++m_held;
}

void LongRead::stop()
{
    m_again.stop();
    m_end.stop();
    end();
}

} // namespace zelto::soak

/*
 * Records event inserts through SQLite triggers, then turns the recorded rows into counts and
 * lags. installAudit must come first, since both readers query the table it creates. Each call
 * opens its own Database on the given path and turns a caught exception into a line on standard
 * error and a failure value.
 */
#include "audit.h"

#include "storage/schema/tables.h"
#include "storage/sqlite/database.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <vector>

namespace zelto::soak {

namespace {

bool run(Database &db, const QString &statement)
{
    QSqlQuery q(db.connection());
    if (q.exec(statement))
        return true;
    std::fprintf(stderr, "soak: %s: %s\n", qUtf8Printable(statement), qUtf8Printable(q.lastError().text()));
    return false;
}

// Converts to the Julian day that SQLite's julianday('now') stores, so the two compare directly:
// the epoch is day 2440587.5, and 43,200,000 ms, half a day, gives 2440588.0.
double julianOf(qint64 msSinceEpoch)
{
    return double(msSinceEpoch) / 86'400'000.0 + 2'440'587.5;
}

// Takes the nearest rank without interpolating: 200 lags and p 0.99 give lround(197.01), index
// 197. The input must be sorted ascending and not empty, because size() - 1 would wrap round on 0.
double percentile(const std::vector<double> &sorted, double p)
{
    const auto i = std::size_t(std::lround(p * double(sorted.size() - 1)));
    return sorted[std::min(i, sorted.size() - 1)];
}

} // namespace

bool installAudit(const QString &databasePath)
{
    try {
        Database db;
        db.open(databasePath);
        if (!run(db, QStringLiteral("CREATE TABLE audit_log(k INTEGER, seq INTEGER, at REAL, made TEXT)")))
            return false;
        for (int k = 1; k <= schema::eventTableCount; ++k) {
            const QString table = schema::eventTable(k);
            // A NULL Data or Hora makes the whole || expression NULL, so such a row is still
            // counted but has no lag.
            if (!run(db, QStringLiteral("CREATE TRIGGER audit_%1 AFTER INSERT ON %1 BEGIN "
                                        "INSERT INTO audit_log(k, seq, at, made) VALUES "
                                        "(%2, NEW.Sequencial, julianday('now'), NEW.Data || ' ' || NEW.Hora); END")
                             .arg(table)
                             .arg(k)))
                return false;
        }
        return true;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "soak: the audit could not be made: %s\n", e.what());
        return false;
    }
}

AuditFigures readAudit(const QString &databasePath, qint64 stopMs)
{
    AuditFigures f;
    try {
        Database db;
        db.open(databasePath);
        QSqlQuery q(db.connection());
        if (q.exec(QStringLiteral("SELECT COUNT(*) FROM audit_log")) && q.next())
            f.stored = q.value(0).toLongLong();
        if (stopMs > 0) {
            q.prepare(QStringLiteral("SELECT COUNT(*) FROM audit_log WHERE at <= ?"));
            q.addBindValue(julianOf(stopMs));
            if (q.exec() && q.next())
                f.storedByStop = q.value(0).toLongLong();
        }
        std::vector<double> lags;
        q.setForwardOnly(true);
        // The 'utc' modifier takes made as local time and converts it, since at is already UTC;
        // 86400 turns days into seconds. Text that SQLite can't parse yields NULL and is filtered
        // out, so timed can be below stored.
        if (q.exec(QStringLiteral("SELECT (at - julianday(made, 'utc')) * 86400.0 FROM audit_log "
                                  "WHERE julianday(made, 'utc') IS NOT NULL"))) {
            while (q.next())
                lags.push_back(q.value(0).toDouble());
        }
        if (!lags.empty()) {
            std::sort(lags.begin(), lags.end());
            f.timed = qint64(lags.size());
            f.lagP50 = percentile(lags, 0.50);
            f.lagP99 = percentile(lags, 0.99);
            f.lagMax = lags.back();
        }
    } catch (const std::exception &e) {
        std::fprintf(stderr, "soak: the audit could not be read: %s\n", e.what());
    }
    return f;
}

qint64 storedBetween(const QString &databasePath, qint64 fromMs, qint64 toMs)
{
    try {
        Database db;
        db.open(databasePath);
        QSqlQuery q(db.connection());
        // The start is excluded and the end included, so adjoining spans count no row twice.
        q.prepare(QStringLiteral("SELECT COUNT(*) FROM audit_log WHERE at > ? AND at <= ?"));
        q.addBindValue(julianOf(fromMs));
        q.addBindValue(julianOf(toMs));
        return q.exec() && q.next() ? q.value(0).toLongLong() : -1;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "soak: the audit could not be read: %s\n", e.what());
        return -1;
    }
}

} // namespace zelto::soak

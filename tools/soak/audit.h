#pragma once

#include <QString>
#include <QtGlobal>

namespace zelto::soak {

// Another program's audit of the event rows: the table
// audit_log(k, seq, at, made) and, on each of the twenty event tables, an
// AFTER INSERT trigger that adds one row to it per row inserted: the
// table's number, the row's Sequencial, the time of the INSERT
// (julianday('now'), to the millisecond, on the program's own connection
// and in its transaction, before the commit's syncs) and the time the row
// was made (its Data and Hora, whole seconds). The triggers run inside the
// program's own writes, as another program's would; a row that is trimmed
// later keeps its line in audit_log.
// Made before the program starts; false (and a line on standard error)
// when it could not be.
bool installAudit(const QString &databasePath);

struct AuditFigures {
    qint64 stored = -1;       // rows of audit_log
    qint64 storedByStop = -1; // of them, inserted before the program was sent SIGTERM
    qint64 timed = 0;         // rows with both times, those of the lag
    // From the row's making to its INSERT, in seconds. Hora holds whole
    // seconds and is taken as the start of its second: each figure is up
    // to 1 s longer than the true lag.
    double lagP50 = 0;
    double lagP99 = 0;
    double lagMax = 0;
};

// Read once the program has ended; `stopMs` the moment of SIGTERM, in ms
// since the epoch (0: none).
AuditFigures readAudit(const QString &databasePath, qint64 stopMs);

// The rows of audit_log inserted from `fromMs` to `toMs` (ms since the
// epoch), read once the program has ended; -1 when they could not be read.
qint64 storedBetween(const QString &databasePath, qint64 fromMs, qint64 toMs);

} // namespace zelto::soak

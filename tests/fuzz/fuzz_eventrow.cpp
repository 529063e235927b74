// An event table as another program may have written it: whatever its rows
// hold, the event-log read gives rows or fails with a StorageError; past its
// bound it gives the bound's rows, the device's own first; a row the program
// appends after them is stored and numbered after the greatest whole
// Sequencial, and the trim that makes room for it takes another program's
// rows before the device's own and leaves the table at its bound.
//
// The input gives one to three rows, value by value, then (when it goes on)
// how many further rows to add at once: a count of another program's rows
// of one kind, up to past the viewer's bound, and a count of rows of the
// device's own order. Those go into the table first, the input's rows
// after them.

#include "foreignrow.h"
#include "storage/eventlog/eventlog.h"
#include "storage/eventlog/tables/eventreader.h"
#include "storage/eventlog/tables/eventtables.h"
#include "storage/eventlog/rows/rowvalues.h"
#include "storage/sqlite/database.h"
#include "storage/sqlite/transaction.h"

using namespace zelto;

namespace {

const QStringList &eventColumns()
{
    static const QStringList columns{"Numero", "Sequencial", "NumSerie", "Evento", "Status", "Data",
                                     "Hora",   "IP",         "Porta",    "Obs",    "Apelido"};
    return columns;
}

qint64 count(fuzz::ForeignRows &rows, const QString &where)
{
    return rows.number(QStringLiteral("SELECT COUNT(*) FROM Vek_EquiMov1 WHERE %1").arg(where));
}

// The device's own rows, by the rule of the numbering, the trim and the
// viewer.
const QString kOwn = QStringLiteral("Numero = '01' AND Sequencial BETWEEN 1 AND 2147483647");

// Adds `foreign` rows of another program of the kind `kind` picks and `own`
// rows of the device's order (Status "propria", numbered from a million on),
// each lot in one statement.
void addRows(fuzz::ForeignRows &rows, int foreign, int kind, int own)
{
    static const char *const kinds[] = {
        "'01', 1 - n",          // the device's number, a Sequencial below its order
        "'00', n",              // another device's number, sorting first
        "'01', 2147483647 + n", // the device's number, beyond its order
        "'01', 'n' || n",       // the device's number, a text
        "X'3031', n",           // the device's number as bytes
    };
    const QString insert = QStringLiteral(
        "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c LIMIT %1) INSERT INTO Vek_EquiMov1 (Numero, "
        "Sequencial, Evento, Status) SELECT %2, 'Entrada', '%3' FROM c");
    if (foreign > 0)
        rows.run(insert.arg(foreign).arg(QLatin1String(kinds[kind % 5]), QStringLiteral("fora")));
    if (own > 0)
        rows.run(insert.arg(own).arg(QStringLiteral("'01', 1000000 + n"), QStringLiteral("propria")));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    fuzz::ForeignDatabase &db = fuzz::foreignDatabase();
    fuzz::ForeignRows &rows = db.rows;
    Database &database = db.database;

    fuzz::Input in(data, size);
    const int rowCount = 1 + in.byte() % 3;
    rows.write(QStringLiteral("Vek_EquiMov1"), eventColumns(), in, rowCount);
    // Up to 255 × 64 rows of another program's: past the viewer's bound.
    const int foreign = in.byte() * 64;
    const int kind = in.byte();
    const int own = in.byte();
    // The many rows go into the table before the input's few: a key of
    // megabytes among these (a long text) is then compared with each of the
    // few as it goes in, not with each of thousands (a case within the
    // fuzzer's time bound).
    const bool many = foreign > 0 || own > 0;
    if (many) {
        rows.run(QStringLiteral("CREATE TEMP TABLE input_rows AS SELECT * FROM Vek_EquiMov1"));
        rows.run(QStringLiteral("DELETE FROM Vek_EquiMov1"));
    }
    addRows(rows, foreign, kind, own);
    if (many) {
        rows.run(QStringLiteral("INSERT INTO Vek_EquiMov1 SELECT * FROM input_rows"));
        rows.run(QStringLiteral("DROP TABLE input_rows"));
    }

    const qint64 total = count(rows, QStringLiteral("1"));
    const qint64 ownBefore = count(rows, kOwn);
    // (Those of the device's order as the reader gives them: an input row
    // may say "propria" too, with any Sequencial.)
    const qint64 propria = count(
        rows,
        kOwn + QStringLiteral(" AND Status = 'propria' AND typeof(Sequencial) = 'integer' AND Sequencial > 1000000"));
    try {
        const QList<EventRow> read = readEventRows(database, 1);
        ZELTO_FUZZ_CHECK(read.size() == std::min<qint64>(total, mostEventRowsRead));
        // Within the bound no row of another program's keeps one of the
        // device's own out.
        if (ownBefore <= mostEventRowsRead) {
            qint64 seen = 0;
            for (const EventRow &row : read)
                seen += row.Status == QLatin1String("propria") && row.Sequencial > 1000000;
            ZELTO_FUZZ_CHECK(seen >= propria);
        }
    } catch (const StorageError &) {
    }
    // Whatever rows another program left, the device's next row is stored.
    PendingEventRow row;
    row.k = 1;
    row.tipo = QStringLiteral("Depois dos outros");
    row.local = QStringLiteral("fuzz");
    row.at = QDateTime(QDate(2026, 12, 19), QTime(10, 0));
    Transaction transaction(database);
    eventtables::TableAppender(database, 1).append(row);
    transaction.commit();
    bool found = false;
    for (const EventRow &stored : readEventRows(database, 1))
        found = found
                || (stored.Numero == QLatin1String("01") && stored.Evento == QLatin1String("Depois dos outros")
                    && stored.Sequencial >= 1);
    ZELTO_FUZZ_CHECK(found);
    // The row appended last is a number of the device's order past every
    // other of the device's numbers (a real by its whole part).
    ZELTO_FUZZ_CHECK(rows.holds(QStringLiteral(
        "SELECT n.Numero = '01' AND typeof(n.Sequencial) = 'integer' AND n.Sequencial BETWEEN 1 AND 2147483647 "
        "AND NOT EXISTS (SELECT 1 FROM Vek_EquiMov1 o WHERE o.rowid <> n.rowid AND o.Numero = '01' "
        "AND typeof(o.Sequencial) IN ('integer', 'real') AND o.Sequencial BETWEEN 1 AND 2147483647 "
        "AND CAST(o.Sequencial AS INTEGER) >= n.Sequencial) FROM Vek_EquiMov1 n ORDER BY n.rowid DESC LIMIT 1")));
    // The trim leaves the table at its bound, and takes another program's
    // rows before the device's own.
    ZELTO_FUZZ_CHECK(count(rows, QStringLiteral("1")) <= EventLog::maxRows);
    ZELTO_FUZZ_CHECK(count(rows, kOwn) == std::min<qint64>(ownBefore, EventLog::maxRows - 1) + 1);
    return 0;
}

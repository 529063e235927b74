// An event table as another program may have written it: whatever its rows
// hold, the event-log read gives rows or fails with a StorageError, and a
// row the program appends after them is stored and numbered after the
// greatest whole Sequencial.

#include "foreignrow.h"
#include "storage/database.h"
#include "storage/eventlog.h"
#include "storage/eventreader.h"
#include "storage/eventstoretypes.h"
#include "storage/eventtables.h"

using namespace zelto;

namespace {

const QStringList &eventColumns()
{
    static const QStringList columns{"Numero", "Sequencial", "NumSerie", "Evento", "Status", "Data",
                                     "Hora",   "IP",         "Porta",    "Obs",    "Apelido"};
    return columns;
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
    try {
        (void)readEventRows(database, 1);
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
    return 0;
}

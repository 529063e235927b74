// The device registry as another program may have written it: whatever a
// row of Vek_Equi holds, the registry's reads either give devices or fail
// with a StorageError, and never take more of a text than its field holds.

#include "foreignrow.h"
#include "storage/database.h"
#include "storage/devicerow.h"

#include <QCoreApplication>

using namespace zelto;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static int argc = 1;
    static char name[] = "fuzz_devicerow";
    static char *argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    static fuzz::ForeignRows rows;
    static Database database;
    if (!database.isOpen())
        database.open(rows.file());

    fuzz::Input in(data, size);
    const int rowCount = 1 + in.byte() % 3;
    rows.write(QStringLiteral("Vek_Equi"), DeviceTable::columnNames(), in, rowCount);
    DeviceTable table(database);
    for (const auto ordering : {DeviceTable::Ordering::Local, DeviceTable::Ordering::Numero}) {
        try {
            for (const DeviceRow &row : table.rows(ordering))
                (void)table.findByNumero(row.Numero);
        } catch (const StorageError &) {
        }
    }
    return 0;
}

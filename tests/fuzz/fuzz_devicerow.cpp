// The device registry as another program may have written it: whatever a
// row of Vek_Equi holds, the registry's reads either give devices or fail
// with a StorageError, and never take more of a text than its field holds.

#include "foreignrow.h"
#include "storage/database.h"
#include "storage/devicerow.h"

#include <cmath>

using namespace zelto;

namespace {

// What a device row read from the registry holds, whatever was stored: each
// text within its field, the channel counts and times within what the
// program can use.
void withinItsFields(const DeviceRow &row)
{
    ZELTO_FUZZ_CHECK(row.Numero.size() <= 2 && row.Ordem.size() <= 2);
    ZELTO_FUZZ_CHECK(row.Local.size() <= 20 && row.NumSerie.size() <= 20 && row.Modelo.size() <= 30);
    ZELTO_FUZZ_CHECK(row.IP.size() <= 100 && row.Porta.size() <= 10);
    ZELTO_FUZZ_CHECK(row.NumEnt >= 0 && row.NumEnt <= 20 && row.NumSai >= 0 && row.NumSai <= 20);
    for (const InputConfig &in : row.ent)
        ZELTO_FUZZ_CHECK(in.desc.size() <= 50);
    for (const OutputConfig &out : row.sai) {
        ZELTO_FUZZ_CHECK(out.desc.size() <= 50);
        ZELTO_FUZZ_CHECK(std::isfinite(out.tempo) && out.tempo >= 0 && out.tempo <= OutputConfig::maxTempo);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    fuzz::ForeignDatabase &db = fuzz::foreignDatabase();
    fuzz::ForeignRows &rows = db.rows;
    Database &database = db.database;

    fuzz::Input in(data, size);
    const int rowCount = 1 + in.byte() % 3;
    rows.write(QStringLiteral("Vek_Equi"), DeviceTable::columnNames(), in, rowCount);
    DeviceTable table(database);
    for (const auto ordering : {DeviceTable::Ordering::Local, DeviceTable::Ordering::Numero}) {
        try {
            for (const DeviceRow &row : table.rows(ordering)) {
                withinItsFields(row);
                if (const auto again = table.findByNumero(row.Numero))
                    withinItsFields(*again);
            }
        } catch (const StorageError &) {
        }
    }
    return 0;
}

// The device registry as another program may have written it: whatever a
// row of Vek_Equi holds, the registry's reads either give devices or fail
// with a StorageError, and never take more of a text than its field holds;
// a device's number names it and no other row, and every device read saves
// back unchanged (never refused as another's nickname) and reads back as it
// was read.

#include "foreignrow.h"
#include "storage/devices/devicerow.h"
#include "storage/sqlite/database.h"

#include <cmath>

using namespace zelto;

namespace {

// What a device row read from the registry holds, whatever was stored: each
// text within its field, the channel counts and times within what the
// program can use.
void withinItsFields(const DeviceRow &row)
{
    ZELTO_FUZZ_CHECK(row.Numero.size() <= DeviceTable::numeroReadSize && row.Ordem.size() <= 2);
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

bool sameRow(const DeviceRow &a, const DeviceRow &b)
{
    bool same = a.Numero == b.Numero && a.Local == b.Local && a.NumSerie == b.NumSerie && a.Modelo == b.Modelo
                && a.NumEnt == b.NumEnt && a.NumSai == b.NumSai && a.IP == b.IP && a.Porta == b.Porta
                && a.Conectar_aut == b.Conectar_aut && a.Ordem == b.Ordem;
    for (std::size_t i = 0; i < a.ent.size(); ++i)
        same = same && a.ent[i].desc == b.ent[i].desc && a.ent[i].nanf == b.ent[i].nanf && a.ent[i].som == b.ent[i].som
               && a.ent[i].pu == b.ent[i].pu && a.sai[i].desc == b.sai[i].desc && a.sai[i].pulso == b.sai[i].pulso
               && a.sai[i].tempo == b.sai[i].tempo;
    return same;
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
    QList<DeviceRow> read;
    try {
        read = table.rows(DeviceTable::Ordering::Local);
    } catch (const StorageError &) {
    }
    for (const DeviceRow &row : read) {
        // Its number names it and no other row.
        const auto named = table.findByNumero(row.Numero);
        ZELTO_FUZZ_CHECK(named.has_value() && sameRow(*named, row));
        try {
            table.save(row);
        } catch (const StorageError &error) {
            // Only a row without a number or a nickname, or one the
            // database refuses, is not saved.
            ZELTO_FUZZ_CHECK(error.message() != QStringLiteral("Dispositivo já cadastrado!"));
            continue;
        }
        const auto again = table.findByNumero(row.Numero);
        ZELTO_FUZZ_CHECK(again.has_value() && sameRow(*again, row));
    }
    return 0;
}

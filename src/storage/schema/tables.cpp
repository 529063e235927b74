/*
 * Turns a device number into its event table's name and builds the list of required tables through
 * that same lookup, so the two cannot disagree on a name.
 */
#include "storage/schema/tables.h"

#include <array>

namespace zelto::schema {

namespace {

// The only way to an event table: device number K selects entry K.
constexpr std::array<const char *, eventTableCount> kEventTables{
    "Vek_EquiMov1",  "Vek_EquiMov2",  "Vek_EquiMov3",  "Vek_EquiMov4",  "Vek_EquiMov5",
    "Vek_EquiMov6",  "Vek_EquiMov7",  "Vek_EquiMov8",  "Vek_EquiMov9",  "Vek_EquiMov10",
    "Vek_EquiMov11", "Vek_EquiMov12", "Vek_EquiMov13", "Vek_EquiMov14", "Vek_EquiMov15",
    "Vek_EquiMov16", "Vek_EquiMov17", "Vek_EquiMov18", "Vek_EquiMov19", "Vek_EquiMov20",
};

} // namespace

QString eventTable(int k)
{
    // Must come before the subtraction below: k = 0 would give -1, which becomes a huge index as
    // std::size_t.
    if (k < 1 || k > eventTableCount)
        return {};
    // The array counts from 0: k = 1 reads entry 0.
    return QString::fromLatin1(kEventTables[static_cast<std::size_t>(k - 1)]);
}

QStringList requiredTables()
{
    QStringList tables{QString::fromLatin1(deviceTable)};
    for (int k = 1; k <= eventTableCount; ++k)
        tables << eventTable(k);
    tables << QString::fromLatin1(configTable);
    return tables;
}

} // namespace zelto::schema

#pragma once

#include "core/devicenumber.h"

#include <QString>
#include <QStringList>
#include <QtGlobal>

// The database's layout by name and size: the tables the system uses and the
// sizes of the event row's fields. Names only; the statements that use them
// belong to the rooms above.
namespace zelto::schema {

// The device registry and the configuration table.
inline constexpr const char *deviceTable = "Vek_Equi";
inline constexpr const char *configTable = "VEK_CFG";

// One event table per device number: table K holds the events of device
// "0K"/"K" (1 … 20), whatever dashboard slot shows the device.
inline constexpr int eventTableCount = MaxDevices;
// The rows an event table keeps: the oldest go beyond them.
inline constexpr int eventTableRows = MaxEventRows;

// "Vek_EquiMov1" … "Vek_EquiMov20" for k in 1 … eventTableCount; an empty
// text for any other k (the rooms above refuse such a k in their own words).
QString eventTable(int k);

// Every table an installed database holds, in the order the start names the
// missing ones: the registry, the event tables, the configuration table.
QStringList requiredTables();

// Field sizes of the event row.
inline constexpr int numeroSize = 2;
inline constexpr int numSerieSize = 20;
inline constexpr int eventoSize = 50;
inline constexpr int statusSize = 50;
inline constexpr int ipSize = 100;
inline constexpr int portaSize = 20;
inline constexpr int obsSize = 100;
inline constexpr int apelidoSize = 50;

// The numbers a row's Sequencial takes: its field's integers from 1 on. A
// row whose Sequencial lies outside them (a text, an integer beyond the
// field or below 1, the real 1e300), or whose Numero is not its table's
// device's, is another program's: it takes no part in the device's
// numbering. A real within them (2.5) keeps its place in the order.
inline constexpr qint64 firstSequencial = 1;
inline constexpr qint64 lastSequencial = 2147483647;

} // namespace zelto::schema

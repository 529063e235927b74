#pragma once

#include "storage/devices/devicerow.h"

#include <QString>

namespace zelto::test {

// Device n (1 … 99) of a registry made for a test: number and position n in
// two digits, nickname "DISPn", a ZELTO44 at 127.0.0.n, port 5000 + n,
// connecting on its own.
inline DeviceRow registeredDevice(int n)
{
    DeviceRow row;
    row.Numero = QStringLiteral("%1").arg(n, 2, 10, QLatin1Char('0'));
    row.Local = QStringLiteral("DISP%1").arg(n);
    row.NumSerie = QStringLiteral("%1").arg(n, 5, 10, QLatin1Char('0'));
    row.Modelo = QStringLiteral("ZELTO44");
    row.NumEnt = 4;
    row.NumSai = 4;
    row.IP = QStringLiteral("127.0.0.%1").arg(n);
    row.Porta = QString::number(5000 + n);
    row.Conectar_aut = true;
    row.Ordem = row.Numero;
    return row;
}

} // namespace zelto::test

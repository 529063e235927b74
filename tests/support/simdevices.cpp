/*
 * Builds a registry row whose fields follow from the row number, the port and the input count.
 */
#include "simdevices.h"

namespace zelto::test {

DeviceRow simulatedDevice(int n, quint16 port, int inputs)
{
    DeviceRow row;
    // Padded with zeros to two digits: 3 gives "03".
    row.Numero = QStringLiteral("%1").arg(n, 2, 10, QLatin1Char('0'));
    row.Local = QStringLiteral("DISP %1").arg(n);
    row.NumSerie = QString::number(n);
    row.Modelo = QStringLiteral("ZELTO44");
    row.IP = QStringLiteral("127.0.0.1");
    row.Porta = QString::number(port);
    row.Conectar_aut = true;
    row.Ordem = row.Numero;
    // k counts from 0, the texts from 1: ent[0] is "ENTRADA 1".
    for (int k = 0; k < inputs; ++k)
        row.ent[size_t(k)].desc = QStringLiteral("ENTRADA %1").arg(k + 1);
    for (int k = 0; k < 4; ++k)
        row.sai[size_t(k)].desc = QStringLiteral("SAIDA %1").arg(k + 1);
    return row;
}

} // namespace zelto::test

#include "core/devicenumber.h"

namespace zelto {

QString deviceNumberText(int n)
{
    return QStringLiteral("%1").arg(n, 2, 10, QLatin1Char('0'));
}

int deviceNumberOf(const QString &numero)
{
    if (numero.size() != 2)
        return 0;
    for (int k = 1; k <= MaxDevices; ++k)
        if (numero == deviceNumberText(k))
            return k;
    return 0;
}

} // namespace zelto

#include "core/devicenumber.h"

namespace zelto {

QString deviceNumberText(int n)
{
    return QStringLiteral("%1").arg(n, 2, 10, QLatin1Char('0'));
}

} // namespace zelto

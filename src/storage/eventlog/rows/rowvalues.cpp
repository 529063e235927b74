/*
 * Words what the writer gave up as Portuguese sentences, rows first and then clears, singular or
 * plural by count.
 */
#include "storage/eventlog/rows/rowvalues.h"

#include <QStringList>

namespace zelto {

QString UnstoredEvents::text() const
{
    QStringList parts;
    if (rows > 0)
        parts << (rows == 1 ? QStringLiteral("1 evento não pôde ser gravado no banco de dados.")
                            : QStringLiteral("%1 eventos não puderam ser gravados no banco de dados.").arg(rows));
    if (clears > 0)
        parts << (clears == 1 ? QStringLiteral("1 exclusão de registros de eventos não foi feita.")
                              : QStringLiteral("%1 exclusões de registros de eventos não foram feitas.").arg(clears));
    // A zero count added no part, so the space stands only between two sentences.
    return parts.join(QLatin1Char(' '));
}

} // namespace zelto

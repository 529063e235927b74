#include "storage/eventlog/writer/refusedkinds.h"

#include <algorithm>

namespace zelto::writer {

void RefusedKinds::addOnce(QStringList &list, const QString &evento, bool *overflow)
{
    if (list.contains(evento))
        return;
    if (list.size() < kMostEventos)
        list.append(evento);
    else if (overflow)
        *overflow = true;
}

bool RefusedKinds::refusesNow(int t, bool pending, Clock::time_point now) const
{
    const Table &table = m_tables[at(t)];
    return refusesSome(t) && (now < heldUntil(t) || (pending && table.lastRefused));
}

void RefusedKinds::batch(int t, const QStringList &refused, const QStringList &stored, int storedRows,
                         Clock::time_point now, const QDateTime &wallNow)
{
    Table &table = m_tables[at(t)];
    table.lastRefused = !refused.isEmpty() || (table.lastRefused && storedRows == 0);
    if (!refused.isEmpty()) {
        table.refusedSince = now;
        table.refusedAt = wallNow;
        table.active = true;
        for (const QString &evento : refused) {
            // Refused beside a stored row of its Evento, or after one was
            // stored since the last refusal: it refuses only some of them.
            if (stored.contains(evento) || table.covered.contains(evento))
                table.mixed = true;
            addOnce(table.eventos, evento, &table.many);
            table.storing.removeAll(evento);
        }
        for (const QString &evento : stored)
            addOnce(table.storing, evento);
        table.covered.clear();
        table.quiet = 0;
        return;
    }
    if (!table.active || storedRows == 0)
        return;
    for (const QString &evento : stored) {
        addOnce(table.storing, evento);
        if (table.eventos.contains(evento))
            addOnce(table.covered, evento);
    }
    table.quiet += storedRows;
    const bool everyOne = table.many || std::all_of(table.eventos.begin(), table.eventos.end(), [&](const QString &e) {
                              return table.covered.contains(e);
                          });
    if (everyOne && (!(table.mixed || table.many) || table.quiet >= kQuietRows))
        forget(t);
}

QString RefusedKinds::evento(int t) const
{
    const Table &table = m_tables[at(t)];
    return table.eventos.size() == 1 && !table.mixed && !table.many ? table.eventos.first() : QString();
}

} // namespace zelto::writer

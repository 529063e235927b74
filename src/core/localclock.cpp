#include "core/localclock.h"

namespace zelto {

LocalClock::LocalClock(UtcSource utc, OffsetSource offset)
    : m_utc(utc ? std::move(utc) : UtcSource(&QDateTime::currentMSecsSinceEpoch)),
      m_offset(offset ? std::move(offset) : OffsetSource([](qint64 ms) {
          return QDateTime::fromMSecsSinceEpoch(ms, Qt::LocalTime).offsetFromUtc();
      }))
{
}

QDateTime LocalClock::now()
{
    const qint64 utc = m_utc();
    std::lock_guard lock(m_mutex);
    if (utc < m_validFrom || utc >= m_validUntil) {
        // Looked up for now and for the last millisecond of the second
        // ahead: when they differ, a change of offset falls within that
        // second and the offset is not kept (every reading asks again).
        const int offset = m_offset(utc);
        const qint64 last = utc + offsetLifeMs - 1;
        const bool holds = m_offset(last) == offset;
        m_lookups += 2;
        m_offsetSeconds = offset;
        m_validFrom = utc;
        m_validUntil = holds ? last + 1 : utc;
    }
    return QDateTime::fromMSecsSinceEpoch(utc, Qt::OffsetFromUTC, m_offsetSeconds);
}

int LocalClock::offsetLookups() const
{
    std::lock_guard lock(m_mutex);
    return m_lookups;
}

} // namespace zelto

#pragma once

#include <QDateTime>
#include <QtGlobal>

#include <functional>
#include <mutex>

namespace zelto {

// The local date and time, read often and cheaply.
//
// QDateTime::currentDateTime() looks up the local time zone on every call
// (with no TZ in the environment the C library checks the zone file on disk
// each time), a few microseconds per reading: too much for hundreds of
// event rows in one polling tick. This clock reads the UTC time on every
// call and adds the zone's offset from UTC, which it looks up at most once
// per second. A looked-up offset is used only while it is certain to hold:
// within one second of the moment it was looked up for (so a change of the
// system's zone shows within a second), and only when the offset at the end
// of that second is the same (so a reading never carries the old offset
// past a daylight-saving change). A clock set back or forward simply
// leaves the second and the offset is looked up again. The date and time
// are worked out from the UTC time and the offset, so midnight needs no
// look-up at all.
//
// Readings carry the instant with its offset: date() and time() are the
// local date and time.
class LocalClock
{
public:
    // Milliseconds since the epoch, UTC.
    using UtcSource = std::function<qint64()>;
    // The local zone's offset from UTC, in seconds, at an instant given in
    // milliseconds since the epoch.
    using OffsetSource = std::function<int(qint64)>;

    static constexpr qint64 offsetLifeMs = 1000;

    // Without sources: the system's clock and local time zone.
    explicit LocalClock(UtcSource utc = {}, OffsetSource offset = {});

    // Safe to call from several threads.
    QDateTime now();

    // Offset look-ups made so far.
    int offsetLookups() const;

private:
    UtcSource m_utc;
    OffsetSource m_offset;
    mutable std::mutex m_mutex;
    qint64 m_validFrom = 0; // the offset holds for [m_validFrom, m_validUntil)
    qint64 m_validUntil = 0;
    int m_offsetSeconds = 0;
    int m_lookups = 0;
};

} // namespace zelto

#include "storage/sqlite/ownwriterhold.h"

#include "storage/sqlite/database.h"
#include "storage/sqlite/failure/sqlitecode.h"

#include <algorithm>

namespace zelto {

OwnWriterHold::OwnWriterHold(const Database &database, const Waiting &waiting) : m_writer(database.ownWriter())
{
    if (!m_writer)
        return;
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    const auto limit = start + waiting.limit.value_or(database.ownWriterWait());
    m_writer->holdOff();
    if (m_writer->waitForQuiet(std::min(limit, start + waiting.firstBlock)))
        return;
    for (;;) {
        // The writer is let go while the events are answered: what they run
        // (the exit's wait for the writer, for one) never waits for this
        // hold. A transaction it begins meanwhile is waited for in turn.
        m_writer->endHoldOff();
        if (Clock::now() >= limit)
            throw StorageError(StorageError::busyText(), sqlite::BusyOwnWriter,
                               QStringLiteral("the program's own event writer kept its transaction past the wait"));
        if (waiting.betweenSlices)
            waiting.betweenSlices();
        m_writer->holdOff();
        if (m_writer->waitForQuiet(std::min(limit, Clock::now() + waiting.slice)))
            return;
    }
}

OwnWriterHold::~OwnWriterHold()
{
    if (m_writer)
        m_writer->endHoldOff();
}

} // namespace zelto

#include "storage/sqlite/locks/ownwriterlock.h"

#include <QSqlDriver>
#include <QVariant>

#include <algorithm>
#include <iterator>
#include <thread>

namespace zelto {

bool OwnWriterLock::held() const
{
    std::lock_guard lock(m_mutex);
    return m_held > 0;
}

bool OwnWriterLock::waitForRelease(std::chrono::steady_clock::time_point deadline) const
{
    std::unique_lock lock(m_mutex);
    return m_released.wait_until(lock, deadline, [this] { return m_held == 0; });
}

bool OwnWriterLock::beginYieldingRead(std::chrono::steady_clock::time_point deadline) const
{
    std::unique_lock lock(m_mutex);
    const bool free = m_released.wait_until(lock, deadline, [this] { return !m_committing.load(); });
    ++m_yieldingReads;
    return free;
}

void OwnWriterLock::endYieldingRead() const
{
    {
        std::lock_guard lock(m_mutex);
        --m_yieldingReads;
    }
    m_released.notify_all();
}

void OwnWriterLock::holdOff() const
{
    std::lock_guard lock(m_mutex);
    ++m_holdOffs;
}

void OwnWriterLock::endHoldOff() const
{
    {
        std::lock_guard lock(m_mutex);
        --m_holdOffs;
    }
    m_released.notify_all();
}

void OwnWriterLock::beginOwnStep() const
{
    std::lock_guard lock(m_mutex);
    --m_holdOffs;
    ++m_ownSteps;
    if (m_keptUntilStep > 0) {
        --m_keptUntilStep;
        --m_holdOffs;
    }
}

void OwnWriterLock::keepOutUntilNextStep() const
{
    std::lock_guard lock(m_mutex);
    ++m_holdOffs;
    ++m_keptUntilStep;
}

void OwnWriterLock::dropKeptOut() const
{
    {
        std::lock_guard lock(m_mutex);
        m_holdOffs -= m_keptUntilStep;
        m_keptUntilStep = 0;
    }
    m_released.notify_all();
}

void OwnWriterLock::endOwnStep() const
{
    {
        std::lock_guard lock(m_mutex);
        --m_ownSteps;
    }
    m_released.notify_all();
}

bool OwnWriterLock::waitForQuiet(std::chrono::steady_clock::time_point deadline) const
{
    std::unique_lock lock(m_mutex);
    return m_released.wait_until(lock, deadline, [this] { return m_held == 0 && m_entering == 0; });
}

// Before the writer's BEGIN: waits while another connection holds it off
// (at most holdOffLimit) or runs a step of the program's own (to its end).
void OwnWriterLock::enter()
{
    std::unique_lock lock(m_mutex);
    m_released.wait_for(lock, holdOffLimit, [this] { return m_stopping || (m_holdOffs == 0 && m_ownSteps == 0); });
    m_holdOffs -= m_keptUntilStep; // (no step took them within the limit)
    m_keptUntilStep = 0;
    m_released.wait(lock, [this] { return m_stopping || m_ownSteps == 0; });
    ++m_entering;
}

void OwnWriterLock::writerStopping()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_released.notify_all();
}

void OwnWriterLock::opening()
{
    std::unique_lock lock(m_mutex);
    m_released.wait(lock, [this] { return m_stopping || m_ownSteps == 0; });
    ++m_held;
}

// The BEGIN took the write lock.
void OwnWriterLock::take()
{
    std::lock_guard lock(m_mutex);
    --m_entering;
    ++m_held;
}

void OwnWriterLock::commitBegins()
{
    std::unique_lock lock(m_mutex);
    m_committing = true;
    m_released.wait_for(lock, m_yieldingReadsEnd, [this] { return m_yieldingReads == 0; });
}

// The BEGIN failed: the writer holds nothing.
void OwnWriterLock::left()
{
    {
        std::lock_guard lock(m_mutex);
        --m_entering;
    }
    m_released.notify_all();
}

void OwnWriterLock::release()
{
    {
        std::lock_guard lock(m_mutex);
        --m_held;
        m_committing = m_committing && m_held > 0;
    }
    m_released.notify_all();
}

bool OwnWriterBusyWait::next(int calls)
{
    // SQLite's own steps between tries of a lock, in milliseconds.
    static constexpr int kSteps[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
    if (atOnce)
        return false;
    if (calls == 0) {
        waited = std::chrono::milliseconds(0);
        steps = 0;
        writerDeadline = Clock::now() + writerBudget;
        mark(false);
    }
    if (writer->held()) {
        if (calls == 0)
            writer->waitedFor();
        // The writer is in a transaction, and only it holds the write lock
        // then: a commit of its own, however slow the disk. The lock is
        // tried again as soon as the transaction ends, before the writer
        // can come to its next commit: SQLite's steps, up to 100 ms long,
        // would miss the short gap between two commits.
        if (writer->waitForRelease(writerDeadline))
            return true;
        mark(true);
        return false;
    }
    const std::chrono::milliseconds left = budget - waited;
    if (left <= std::chrono::milliseconds(0))
        return false;
    const std::size_t last = std::size(kSteps) - 1;
    const auto step = std::min(std::chrono::milliseconds(kSteps[std::min<std::size_t>(steps, last)]), left);
    ++steps;
    std::this_thread::sleep_for(step);
    waited += step;
    return true;
}

void OwnWriterBusyWait::mark(bool ownWriter)
{
    if (driver)
        driver->setProperty(sql::kOwnWriterOutlasted, ownWriter ? QVariant(true) : QVariant());
}

} // namespace zelto

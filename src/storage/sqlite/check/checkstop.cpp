/*
 * Carries a stop request, progress counts and the writer to yield to between the checking thread
 * and others, all guarded by one mutex. A stop reaches a running statement through the handle that
 * Interrupting registers, and a sleeping thread through the condition variable. Slice brackets
 * each stretch of reading so that the writer can commit between two of them.
 */
#include "storage/sqlite/check/checkstop.h"

#include <sqlite3.h>

namespace zelto {

void StartCheckStop::request()
{
    {
        const std::lock_guard lock(m_mutex);
        m_requested = true;
        // Interrupted under the mutex, so ~Interrupting cannot clear the handle between this test
        // and the call.
        if (m_handle)
            sqlite3_interrupt(m_handle);
    }
    m_requestedChanged.notify_all();
}

bool StartCheckStop::requested() const
{
    const std::lock_guard lock(m_mutex);
    return m_requested;
}

bool StartCheckStop::waitFor(std::chrono::milliseconds limit) const
{
    std::unique_lock lock(m_mutex);
    // The predicate is tested before sleeping, so an earlier request returns true at once and a
    // spurious wake-up doesn't end the wait.
    return m_requestedChanged.wait_for(lock, limit, [this] { return m_requested; });
}

void StartCheckStop::setProgress(int done, int total)
{
    const std::lock_guard lock(m_mutex);
    m_progress.done = done;
    m_progress.total = total;
}

void StartCheckStop::letWriterFirst(std::shared_ptr<const OwnWriterLock> writer)
{
    const std::lock_guard lock(m_mutex);
    m_writer = std::move(writer);
}

bool StartCheckStop::writerWaiting() const
{
    const std::lock_guard lock(m_mutex);
    return m_writer && m_writer->committing();
}

StartCheckStop::Slice::Slice(const StartCheckStop *stop)
{
    if (!stop)
        return;
    {
        const std::lock_guard lock(stop->m_mutex);
        // Keeps its own reference, so the destructor ends the read on the same writer even if
        // letWriterFirst() replaces it meanwhile.
        m_writer = stop->m_writer;
    }
    // Called with the mutex released: this may wait for seconds, and request() and progress() must
    // not block behind it.
    if (m_writer)
        (void)m_writer->beginYieldingRead(std::chrono::steady_clock::now() + kWriterFirstWait);
}

StartCheckStop::Slice::~Slice()
{
    if (m_writer)
        m_writer->endYieldingRead();
}

void StartCheckStop::setPages(qint64 pages)
{
    const std::lock_guard lock(m_mutex);
    m_progress.pages = pages;
}

void StartCheckStop::setPagesRead(qint64 pagesRead)
{
    const std::lock_guard lock(m_mutex);
    m_cacheMisses = pagesRead;
    // The cache count is replaced, not added to: 40 misses with 2 pages apart give 42, and a later
    // call with 50 gives 52.
    m_progress.pagesRead = m_cacheMisses + m_readApart;
}

void StartCheckStop::pageReadApart()
{
    const std::lock_guard lock(m_mutex);
    ++m_readApart;
    m_progress.pagesRead = m_cacheMisses + m_readApart;
}

StartCheckStop::Progress StartCheckStop::progress() const
{
    const std::lock_guard lock(m_mutex);
    return m_progress;
}

StartCheckStop::Interrupting::Interrupting(StartCheckStop *stop, sqlite3 *handle) : m_stop(stop)
{
    if (!m_stop)
        return;
    const std::lock_guard lock(m_stop->m_mutex);
    m_stop->m_handle = handle;
    if (m_stop->m_requested && handle)
        sqlite3_interrupt(handle);
}

StartCheckStop::Interrupting::~Interrupting()
{
    if (!m_stop)
        return;
    const std::lock_guard lock(m_stop->m_mutex);
    m_stop->m_handle = nullptr;
}

StorageError checkStopped()
{
    return StorageError(QStringLiteral("A verificação do banco de dados foi interrompida."), SQLITE_INTERRUPT,
                        QStringLiteral("the start's checks were stopped"));
}

} // namespace zelto

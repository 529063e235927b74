#include "storage/sqlite/startcheck.h"

namespace zelto {

StartCheck::StartCheck(const QString &file, DatabaseOptions options, std::function<void()> ended)
    : m_ended(std::move(ended))
{
    options.check = DatabaseOptions::Check::Installation;
    options.checkStop = m_stop;
    m_thread = std::thread([this, file, options] { run(file, options); });
}

StartCheck::~StartCheck()
{
    stop();
    if (m_thread.joinable())
        m_thread.join();
}

void StartCheck::run(const QString &file, const DatabaseOptions &options)
{
    std::exception_ptr failure;
    try {
        Database check;
        check.open(file, options);
    } catch (...) {
        failure = std::current_exception();
    }
    {
        const std::lock_guard lock(m_mutex);
        m_failure = failure;
        m_done = true;
    }
    m_doneChanged.notify_all();
    if (m_ended)
        m_ended();
}

void StartCheck::stop()
{
    m_stop->request();
}

bool StartCheck::ended() const
{
    const std::lock_guard lock(m_mutex);
    return m_done;
}

bool StartCheck::waitFor(std::chrono::milliseconds limit) const
{
    std::unique_lock lock(m_mutex);
    return m_doneChanged.wait_for(lock, limit, [this] { return m_done; });
}

std::exception_ptr StartCheck::failure() const
{
    const std::lock_guard lock(m_mutex);
    return m_failure;
}

} // namespace zelto

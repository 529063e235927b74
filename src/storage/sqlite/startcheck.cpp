#include "storage/sqlite/startcheck.h"

namespace zelto {

StartCheck::StartCheck(const QString &file, DatabaseOptions options, std::function<void()> changed)
    : m_changed(std::move(changed))
{
    options.check = DatabaseOptions::Check::InstallationCheckedApart;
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
        {
            const std::lock_guard lock(m_mutex);
            m_opened = true;
        }
        if (m_changed)
            m_changed();
        DamageCheckSteps steps;
        steps.writable = [this] {
            {
                const std::lock_guard lock(m_mutex);
                m_writable = true;
            }
            if (m_changed)
                m_changed();
        };
        steps.otherTableDamaged = [this](const QString &table, const QString &fault) {
            const std::lock_guard lock(m_mutex);
            m_otherDamage << (fault.startsWith(QStringLiteral("table "))
                                  ? fault
                                  : QStringLiteral("table %1: %2").arg(table, fault));
        };
        check.checkForDamage(m_stop.get(), &steps);
    } catch (...) {
        failure = std::current_exception();
    }
    {
        const std::lock_guard lock(m_mutex);
        m_failure = failure;
        m_opened = true;
        m_done = true;
    }
    m_doneChanged.notify_all();
    if (m_changed)
        m_changed();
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

bool StartCheck::opened() const
{
    const std::lock_guard lock(m_mutex);
    return m_opened;
}

bool StartCheck::writable() const
{
    const std::lock_guard lock(m_mutex);
    return m_writable;
}

QStringList StartCheck::otherTablesDamaged() const
{
    const std::lock_guard lock(m_mutex);
    return m_otherDamage;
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

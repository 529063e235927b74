/*
 * Runs the opening of a database file and its damage check on a thread started by the constructor,
 * and publishes the outcome to other threads. The checking thread opens the file, then repeats the
 * check until it passes or fails for good; its callbacks report progress on the way. State that
 * the getters read is guarded by m_mutex, while m_handingOff separately guards the one call that
 * hands writing over. The destructor requests a stop before it joins.
 */
#include "storage/sqlite/startcheck.h"

#include "core/logging.h"
#include "storage/sqlite/failure/dberror.h"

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
    // Whatever is thrown is kept here, since an exception leaving the thread's function would
    // terminate the program.
    std::exception_ptr failure;
    try {
        Database check;
        check.open(file, options);
        {
            const std::lock_guard lock(m_mutex);
            m_opened = true;
        }
        tellChanged();
        DamageCheckSteps steps;
        steps.writable = [this] { becameWritable(); };
        steps.otherTableDamaged = [this](const QString &table, const QString &fault) {
            otherTableDamaged(table, fault);
        };
        for (;;) {
            try {
                check.checkForDamage(m_stop.get(), &steps);
                break;
            } catch (const StorageError &unfinished) {
                // (Damage and a stop close the connection; so is anything
                // once the file's own part was judged the check's end.)
                if (!check.isOpen() || m_stop->requested() || writable())
                    throw;
                waitToTryAgain(unfinished);
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }
    {
        // Set under one lock, so whoever sees ended() finds the final failure(). m_opened is set
        // even when the opening threw, so that nobody waits for it in vain.
        const std::lock_guard lock(m_mutex);
        m_failure = failure;
        m_opened = true;
        m_done = true;
        m_waitingFor.clear();
    }
    m_doneChanged.notify_all();
    tellChanged();
}

void StartCheck::becameWritable()
{
    {
        // Set before m_handingOff is taken: a whenWritable() running between the two blocks sees
        // writable() and makes the call itself. With the order reversed, a callback stored just
        // after the hand-off could be missed.
        const std::lock_guard lock(m_mutex);
        m_writable = true;
    }
    {
        const std::lock_guard handing(m_handingOff);
        // m_write is tested first, so an absent callback does not use up the single call.
        if (m_write && !std::exchange(m_handedOff, true))
            m_write();
    }
    tellChanged();
}

void StartCheck::otherTableDamaged(const QString &table, const QString &fault)
{
    // A fault "index i holds…" in table audit becomes "table audit: index i holds…"; one already
    // starting with "table " is kept.
    const QString told = fault.startsWith(QStringLiteral("table ")) ? fault
                                                                    : QStringLiteral("table %1: %2").arg(table, fault);
    // Logged as it is found: an exit before the check ends keeps it.
    qCWarning(logStore).noquote() << QStringLiteral(
                                         "Tabela de outro programa danificada no arquivo do banco de dados (%1); os "
                                         "eventos deste programa continuam sendo gravados.")
                                         .arg(told);
    const std::lock_guard lock(m_mutex);
    m_otherDamage << told;
}

void StartCheck::waitToTryAgain(const StorageError &unfinished)
{
    const QString seen = QString::number(unfinished.code()) + unfinished.detail();
    {
        const std::lock_guard lock(m_mutex);
        m_waitingFor = databaseFailureCause(unfinished);
        // Only a change from the previous failure is logged: A, A, B, A gives three lines.
        if (std::exchange(m_lastUnfinished, seen) != seen)
            logDatabaseFailure(unfinished, QStringLiteral("A verificação do banco de dados não pôde ser concluída"),
                               QStringLiteral("; ela é feita de novo em instantes, e nada é gravado no arquivo "
                                              "antes que ela o encontre íntegro."),
                               logStore());
    }
    tellChanged();
    (void)m_stop->waitFor(kTryAgainAfter);
    {
        const std::lock_guard lock(m_mutex);
        m_waitingFor.clear();
    }
    tellChanged();
}

void StartCheck::tellChanged() const
{
    // Called with m_mutex released, so the callback may use the getters.
    if (m_changed)
        m_changed();
}

void StartCheck::stop()
{
    m_stop->request();
}

void StartCheck::whenWritable(std::function<void()> write)
{
    // Held during the call too, so `write` must not call whenWritable() itself. writable() takes
    // m_mutex inside this lock, never the other way round.
    const std::lock_guard handing(m_handingOff);
    m_write = std::move(write);
    if (m_write && writable() && !std::exchange(m_handedOff, true))
        m_write();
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

QString StartCheck::waitingFor() const
{
    const std::lock_guard lock(m_mutex);
    return m_waitingFor;
}

QStringList StartCheck::otherTablesDamaged() const
{
    const std::lock_guard lock(m_mutex);
    return m_otherDamage;
}

bool StartCheck::waitFor(std::chrono::milliseconds limit) const
{
    std::unique_lock lock(m_mutex);
    // The predicate returns at once if the check is already done, and ignores spurious wakeups.
    return m_doneChanged.wait_for(lock, limit, [this] { return m_done; });
}

std::exception_ptr StartCheck::failure() const
{
    const std::lock_guard lock(m_mutex);
    return m_failure;
}

} // namespace zelto

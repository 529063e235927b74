/*
 * Ties the check of the database file to the event log's writer. startWriter() starts the writer
 * held and leaves the check a callback that releases it; stop() takes that callback back. Once the
 * check has ended, end() sorts its failure into a refusal or an unfinished check, with damageIn()
 * deciding where the file was already writable.
 */
#include "storage/eventlog/checkedstart.h"

#include "storage/eventlog/eventlog.h"
#include "storage/sqlite/failure/sqlitecode.h"
#include "storage/sqlite/startcheck.h"
#include "storage/sqlite/failure/storageerror.h"

namespace zelto {

namespace {

// Whether the check's failure is damage found in the file (the refusal's
// own sentence, SQLITE_CORRUPT).
bool damageIn(const std::exception_ptr &failure)
{
    if (!failure)
        return false;
    try {
        std::rethrow_exception(failure);
    } catch (const StorageError &error) {
        return sqlite::primary(error.code()) == sqlite::Corrupt || sqlite::primary(error.code()) == sqlite::NotADb;
    } catch (...) {
        return false;
    }
}

} // namespace

CheckedStart::CheckedStart(const QString &file, const DatabaseOptions &options, std::function<void()> changed)
    : m_check(std::make_unique<StartCheck>(file, options, std::move(changed)))
{
}

CheckedStart::~CheckedStart() = default;

void CheckedStart::startWriter(EventLog &log, EventWriterSettings settings)
{
    m_log = &log;
    // Set before the start, so that the writer cannot store a row before the check has its
    // callback.
    settings.startsHeld = true;
    log.startBackgroundWriter(std::move(settings));
    // Needs the writer started above: without one ownWriterLock() is null.
    m_check->letWriterFirst(log.ownWriterLock());
    m_check->whenWritable([writer = &log] { writer->letWrite(); });
}

void CheckedStart::stop()
{
    m_check->stop();
    m_check->whenWritable({});
}

bool CheckedStart::letsWrite() const
{
    return m_check->writable() && !(m_check->ended() && damageIn(m_check->failure()));
}

CheckedStart::Outcome CheckedStart::end()
{
    Outcome outcome;
    const std::exception_ptr failure = m_check->failure();
    // Damage found once the rows were written is the file's all the same.
    if (failure && (!m_check->writable() || damageIn(failure))) {
        outcome.refused = failure;
        // A writer still held is left as it is, since it stores nothing.
        if (m_log && !m_log->writesHeld())
            (void)m_log->askBackgroundWriterToEnd();
        return outcome;
    }
    // Null when the check ended without a failure.
    outcome.unfinished = failure;
    outcome.otherTablesDamaged = m_check->otherTablesDamaged();
    if (m_log)
        m_log->letWrite();
    return outcome;
}

} // namespace zelto

#pragma once

// The start's check of the installed database file (StartCheck) and its
// hand-off to the event log's background writer.

#include "storage/eventlog/writer/writersettings.h"

#include <QString>
#include <QStringList>

#include <exception>
#include <functional>
#include <memory>

namespace zelto {

struct DatabaseOptions;
class EventLog;
class StartCheck;

// The start's check, begun at construction, and the writer it holds: a
// writer started through it stores nothing before the check has found the
// file's own part sound, and writes from that moment on (on the check's
// thread) while the check reads the rest. Once the check has ended, end()
// judges what it found: the file refused (damage, or a failure before the
// file's own part was found sound: the writer is let write no more), or
// written on, with what the start tells of it. The log must outlive it.
class CheckedStart
{
public:
    // What the start tells of the check's end.
    struct Outcome {
        // The file is refused for it: nothing more is written to the file.
        std::exception_ptr refused;
        // The check did not end for another cause, once the file's own
        // part was sound: the rows are written, the rest of the check is
        // left for the next start.
        std::exception_ptr unfinished;
        // Damage found in another program's tables (StartCheck::
        // otherTablesDamaged), each logged as it was found.
        QStringList otherTablesDamaged;
    };

    // `changed` as StartCheck's.
    CheckedStart(const QString &file, const DatabaseOptions &options, std::function<void()> changed = {});
    // Stops the check and waits for its thread (which hands the writer on).
    ~CheckedStart();
    CheckedStart(const CheckedStart &) = delete;
    CheckedStart &operator=(const CheckedStart &) = delete;

    // What the check has found so far, and its waits.
    const StartCheck &check() const { return *m_check; }
    // Starts `log`'s background writer held (EventWriterSettings::
    // startsHeld), and hands it to the check: the check lets it commit
    // first, and lets it write from the moment the file's own part is found
    // sound (at once when it was before).
    void startWriter(EventLog &log, EventWriterSettings settings);
    // Any thread: the check ends soon (StartCheck::stop), and lets the
    // writer write no more from now on (the exit ends it).
    void stop();
    // Whether the program may write to the file as far as the check goes:
    // it has found the file's own part sound, and no damage since.
    bool letsWrite() const;
    // Once the check has ended: what it found. A refused file's writer,
    // should it write already, is asked to end after its attempt under way
    // (one still held stores nothing); any other's writes.
    Outcome end();

private:
    std::unique_ptr<StartCheck> m_check;
    EventLog *m_log = nullptr;
};

} // namespace zelto

#pragma once

// The start's opening of the installed database file, checks and all (the
// file is there, holds every table and is sound: damagecheck.h), on a thread
// of its own while the window answers.

#include "storage/sqlite/damagecheck.h"
#include "storage/sqlite/database.h"

#include <QStringList>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace zelto {

// The start's opening of the installed file (DatabaseOptions::Check::
// Installation) on a thread of its own, from construction: what it finds is
// what an opening with that check would throw. It opens the file first (a
// journal left by an interrupted write rolled back, every table there), then
// checks it for damage: from the opening on, the window's connection may
// open the file without that check (Check::Installed) and read it, but
// nothing may write to it before the check has found the file's own part
// sound (writable()); another program's tables are read after that, and
// damage found in them is theirs (otherTablesDamaged()), not the file's.
class StartCheck
{
public:
    // `changed` is called on the check's thread once it has opened the file,
    // once the program may write to it and once the check has ended (to
    // wake the thread that waits for it).
    StartCheck(const QString &file, DatabaseOptions options, std::function<void()> changed = {});
    // Stops the check and waits for its thread.
    ~StartCheck();
    StartCheck(const StartCheck &) = delete;
    StartCheck &operator=(const StartCheck &) = delete;

    // Any thread: the check ends soon (a page read on a slow disk), its
    // outcome an interrupted statement's failure.
    void stop();
    // From now on the check lets the program's own event writer commit
    // first (StartCheckStop::letWriterFirst).
    void letWriterFirst(std::shared_ptr<const OwnWriterLock> writer) { m_stop->letWriterFirst(std::move(writer)); }
    bool ended() const;
    // Whether the file is open and its check for damage under way (or
    // ended).
    bool opened() const;
    // Whether the file's own part was found sound: the program may write to
    // the file from now on, while the rest is read (or the check has ended
    // without failure).
    bool writable() const;
    // Damage found in another program's tables once writable(), in the
    // log's words ("table audit: …"), each once.
    QStringList otherTablesDamaged() const;
    // How far the check for damage has got.
    StartCheckStop::Progress progress() const { return m_stop->progress(); }
    // Blocks the calling thread until the check has ended, at most `limit`;
    // whether it has.
    bool waitFor(std::chrono::milliseconds limit) const;
    // Once ended(): what the opening threw, null when the file passed.
    std::exception_ptr failure() const;

private:
    void run(const QString &file, const DatabaseOptions &options);

    std::shared_ptr<StartCheckStop> m_stop = std::make_shared<StartCheckStop>();
    std::function<void()> m_changed;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_doneChanged;
    bool m_opened = false;
    bool m_writable = false;
    QStringList m_otherDamage;
    bool m_done = false;
    std::exception_ptr m_failure;
    std::thread m_thread;
};

} // namespace zelto

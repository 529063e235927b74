#pragma once

// The start's opening of the installed database file, checks and all (the
// file is there, holds every table and is sound: damagecheck.h), on a thread
// of its own while the window answers.

#include "storage/sqlite/check/damagecheck.h"
#include "storage/sqlite/database.h"

#include <QString>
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
// sound (writable()); the system's tables and another program's are read
// after that. Damage found in the system's tables then is the file's (the
// check's failure); damage in another program's is theirs
// (otherTablesDamaged(), each logged as it is found), not the file's.
//
// A check that cannot judge the file's own part for another cause than
// damage (another program's lock held past kListingWait, the disk) never
// leaves the file unjudged: it is logged, told (waitingFor()), and made
// again kTryAgainAfter later, for as long as it takes, nothing written to
// the file meanwhile.
class StartCheck
{
public:
    static constexpr std::chrono::milliseconds kTryAgainAfter{1000};

    // `changed` is called on the check's thread once it has opened the file,
    // once the program may write to it, as it begins and ends a wait to try
    // again, and once the check has ended (to wake the thread that waits for
    // it).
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
    // The hand-off to the program's writer: `write` is called once, as the
    // file's own part is found sound, on the check's thread (or at once, on
    // the calling thread, when it was before). Empty: none is called from
    // now on (a call under way is waited for).
    void whenWritable(std::function<void()> write);
    bool ended() const;
    // Whether the file is open and its check for damage under way (or
    // ended).
    bool opened() const;
    // Whether the file's own part was found sound: the program may write to
    // the file from now on, while the rest is read (or the check has ended
    // without failure).
    bool writable() const;
    // While the check waits to judge the file's own part again, what kept it
    // from judging it, in a few words (databaseFailureCause: "o banco de
    // dados está ocupado por outro programa"); empty otherwise.
    QString waitingFor() const;
    // Damage found in another program's tables once writable(), in the
    // log's words ("table audit: …"), each once.
    QStringList otherTablesDamaged() const;
    // How far the check for damage has got.
    StartCheckStop::Progress progress() const { return m_stop->progress(); }
    // Blocks the calling thread until the check has ended, at most `limit`;
    // whether it has.
    bool waitFor(std::chrono::milliseconds limit) const;
    // Once ended(): what the opening or the check threw, null when the file
    // passed (damage found after writable() among it: the file's).
    std::exception_ptr failure() const;

private:
    void run(const QString &file, const DatabaseOptions &options);
    void becameWritable();
    void otherTableDamaged(const QString &table, const QString &fault);
    // Tells why the file's own part could not be judged, then waits
    // kTryAgainAfter (or until stopped).
    void waitToTryAgain(const StorageError &unfinished);
    void tellChanged() const;

    std::shared_ptr<StartCheckStop> m_stop = std::make_shared<StartCheckStop>();
    std::function<void()> m_changed;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_doneChanged;
    // Held by each call of the hand-off, and by whenWritable() against one.
    std::mutex m_handingOff;
    std::function<void()> m_write;
    bool m_handedOff = false; // (called once)
    bool m_opened = false;
    bool m_writable = false;
    QString m_waitingFor;
    QString m_lastUnfinished; // the last failure logged as a wait
    QStringList m_otherDamage;
    bool m_done = false;
    std::exception_ptr m_failure;
    std::thread m_thread;
};

} // namespace zelto

#pragma once

#include "storage/sqlite/check/committedfile.h"
#include "storage/sqlite/failure/storageerror.h"
#include "storage/sqlite/locks/ownwriterlock.h"

#include <QSet>
#include <QSqlDatabase>
#include <QString>

#include <atomic>
#include <chrono>
#include <functional>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>

#include <sys/types.h>

struct sqlite3;

namespace zelto {

class StartCheckStop;
struct DamageCheckSteps;

// How a connection is opened.
struct DatabaseOptions {
    // How long a statement waits for another connection's lock before it
    // fails with "database is locked".
    int busyTimeoutMs = 10000;
    bool readOnly = false;
    // How long a connection that waits for the program's own event writer
    // (Database::waitForOwnWriter) waits for one of its transactions to end.
    // Its commits take a few milliseconds, and hundreds on a disk another
    // program keeps busy: a commit that outlasts this means a disk that does
    // not finish its writes.
    int ownWriterWaitMs = 5000;
    // Waits in line for another connection's write lock as a transaction
    // begins (WriteLockLine), and tries again for any other lock every
    // millisecond of the busy timeout, not at SQLite's own growing pauses
    // (up to 100 ms): the event writer's, so that it gets the file between
    // two commits of a program that commits without pause, where a poll
    // seldom finds it free.
    bool waitsInLine = false;
    // How many KiB of changed pages a transaction holds in the connection's
    // cache before it spills them to the file (0: no more than the cache's
    // own size, SQLite's 2 MiB). A spill comes before the commit, with a
    // sync of the journal first (one more on a slow disk, and readers kept
    // out from then on). The cache keeps its own size of pages between
    // transactions, whatever a transaction held.
    int spillKb = 0;
    // Whether the connection's temporary files (the journal of its
    // savepoints and of each statement) are kept in memory rather than in
    // files of their own: the event writer's savepoints journal every page
    // each table's rows touch, the same pages again for every table.
    bool tempInMemory = false;

    // What the opening asks of the file. The start asks for the installed
    // database: the file is there ("Arquivo de Equipamentos não encontrado,
    // favor verificar!" when it is not) and holds every table the system
    // uses. A connection opened anew while the program runs (the event
    // writer's, the event-log viewer's) asks only for a database it can
    // open: a file gone since the start is one that cannot be opened
    // (SQLITE_CANTOPEN, as the window's connection finds it), and a table
    // missing is the failure of that table's own writes or reads, which
    // leaves the other tables alone.
    // Check::Installed asks what Check::Installation asks but for the check
    // for damage, which an opening of the same file with
    // Check::Installation made just before, apart (on a thread of its own,
    // the window answering meanwhile: the checks read the whole file).
    // Check::InstallationCheckedApart asks what Check::Installation asks but
    // leaves the check for damage (one due to a journal rolled back
    // included) to the caller's checkForDamage(), which must come before
    // anything writes to the file: the start opens the file so, reads the
    // registry and polls the devices while the check reads on.
    enum class Check { Installation, Installed, Database, InstallationCheckedApart };
    Check check = Check::Installation;
    // Once requested, the check for damage ends (SQLITE_INTERRUPT) within a
    // page read (damagecheck.h); none: it runs to its end.
    std::shared_ptr<StartCheckStop> checkStop = nullptr;

    // The user-interface thread's connection: another program's lock is
    // reported to the operator instead of being waited out. The program's
    // own event writer is waited for apart (Database::waitForOwnWriter).
    static constexpr int windowBusyTimeoutMs = 300;
};

// The one connection to the SQLite file that holds the device registry, the
// twenty event tables and the configuration table. The file is never created
// here: it comes with the installation.
class Database
{
public:
    Database();
    ~Database();
    Database(const Database &) = delete;
    Database &operator=(const Database &) = delete;

    // "Dados/VEK_equi.db", relative to the working folder.
    static QString defaultPath();
    // Whether the openings go through SQLite's own journal handling, the
    // journal layer left out (the SQLite the program runs with keeps its
    // journal otherwise than the layer relies on, or that could not be
    // looked at: journalprobe.h, which logs why once); looked at once per
    // process, at the first opening or call.
    static bool ownJournalHandling();

    // Opens an existing database file (never creating one) and, for
    // Check::Installation, checks that every table the system uses is there.
    // The file is checked for damage (damageFound(), damagecheck.h) for
    // Check::Installation, and for any opening that rolled back a journal
    // left by an interrupted write; a file found damaged so is refused by
    // every later opening of the program, as it was then (the journal rolled
    // back is gone by the next opening). Every connection commits so that a
    // commit that has returned survives a power cut, in four disk syncs
    // (the rollback journal kept beside the file, synchronous=FULL: see
    // database.cpp).
    // Throws StorageError when the file is missing, cannot be read, is not a
    // database, is damaged (SQLITE_CORRUPT) or (Check::Installation) lacks a
    // table; the connection is then left closed. A check for damage that
    // fails for any other cause than damage found (a lock, a statement this
    // SQLite refuses) opens the file all the same, and logs why. A database that cannot be
    // read carries the SQLite code of the cause (a file that cannot be
    // written, for one, when a journal left by an interrupted write must
    // first be rolled back).
    void open(const QString &file, const DatabaseOptions &options = {});
    bool isOpen() const;
    void close();
    // The check for damage an opening with Check::InstallationCheckedApart
    // left out (damagecheck.h), giving way to another program's commits:
    // throws as that opening would have, the connection then closed, but
    // for a check that could not judge the file's own part for another
    // cause than damage (a lock held past kListingWait, the disk): that
    // failure is thrown with the connection kept open, and the check may be
    // made again. `steps` (may be null): told as the file's own part is
    // found sound, and of damage in another program's table after it
    // (DamageCheckSteps).
    void checkForDamage(StartCheckStop *stop, const DamageCheckSteps *steps = nullptr);
    // Whether a transaction is open on the connection: false once a
    // refusal that ends the whole transaction (a trigger's RAISE(ROLLBACK))
    // rolled it back.
    bool inTransaction() const;

    // The open connection (invalid while closed).
    QSqlDatabase connection() const;
    QString fileName() const { return m_file; }

    // The event writer's connection: every transaction on it says, while it
    // holds the write lock, that the program's own writer holds it.
    void announceTransactionsTo(std::shared_ptr<OwnWriterLock> lock);
    // A connection of the program beside its event writer's (the window's):
    // a lock the writer holds is its commit, not another program's. The
    // connection waits for that commit to end, however long the disk takes
    // to sync it (at most DatabaseOptions::ownWriterWaitMs), takes the lock
    // as soon as it is free, and counts only the other locks against its
    // busy timeout: "another program" is said only of another program's
    // lock. Kept when the connection is opened again; null ends it.
    void waitForOwnWriter(std::shared_ptr<const OwnWriterLock> writer);
    // The options of another connection of the program to the same file
    // that waits as this one does (the busy timeout, the wait for the own
    // writer); it asks only for a database it can open.
    DatabaseOptions siblingOptions() const;
    // Asked every few steps of SQLite's work on this connection: true
    // interrupts the statement running, which then fails (SQLITE_INTERRUPT),
    // so that a long read (a table another program filled, a slow disk) ends
    // soon after it is no longer wanted. Any thread may make `stop` true;
    // it is called on the connection's thread. Kept when the connection is
    // opened again; empty ends it.
    void interruptWhen(std::function<bool()> stop);
    // While true (the event writer's connection, while its rows can wait),
    // a transaction that finds the journal made before its lock was taken
    // removed meanwhile (journalvfs.h: another program's commit in DELETE
    // mode) gives the lock back at once and fails as another program's
    // lock, to be tried again: its commit would hold the lock through a
    // sync of the folder as well as its own four, longer than another
    // program's write may be waiting for it. False by default.
    void letWritersIn(bool yes) { m_letWritersIn = yes; }
    // How many transactions of this connection gave the lock back so.
    int timesLetIn() const { return m_timesLetIn; }
    // How many times a statement of a connection that waits in line
    // (DatabaseOptions::waitsInLine) met another connection's lock, waited
    // for or not: another program (or a read of the program's own) wanted
    // the file meanwhile.
    int locksMet() const { return m_locksMet; }
    // How many transactions of this connection found the file committed to
    // by another connection since this connection's transaction before
    // (SQLite's data version, read as each transaction begins): another
    // program wrote between two of this connection's transactions, whether
    // or not either met the other's lock. The first transaction after an
    // opening has nothing to compare with and counts none.
    int othersCommitsSeen() const { return m_othersCommitsSeen; }
    // While true (the default), a transaction makes a journal another
    // program removed before it takes the lock (journalvfs.h); false, SQLite
    // makes it under the lock: beside a program that removes it again at
    // every commit, the journal made ahead is gone again by the lock, and
    // its folder's sync is spent for nothing.
    void makeJournalAheadOfTheLock(bool yes) { m_journalAhead = yes; }
    // How many journals this connection made ahead of the lock were removed
    // again before it (another program's commits meanwhile).
    int journalsMadeForNothing() const { return m_aheadForNothing; }
    // The writer this connection waits for; null when none.
    std::shared_ptr<const OwnWriterLock> ownWriter() const;
    // While set (a connection that waits for the program's own writer
    // only), a statement that meets a lock fails at once as busy: a read
    // tried beside the writer's transaction (besideOwnWriter, windowstep.h).
    void failLocksAtOnce(bool atOnce) const;
    bool failsLocksAtOnce() const;
    // How long this connection waits for one transaction of that writer
    // (DatabaseOptions::ownWriterWaitMs).
    std::chrono::milliseconds ownWriterWait() const { return std::chrono::milliseconds(m_ownWriterWaitMs); }

private:
    friend class Transaction;
    friend class TriesInMemory;
    void installLockWait();
    void installInterrupt();
    // Around a transaction's BEGIN (Transaction): while true, a connection
    // that waits in line waits for its turn at another connection's write
    // lock; false again, it holds no place.
    void beginning(bool yes);
    // As a transaction has begun on `handle` (Transaction): counts another
    // connection's commit since the transaction before (othersCommitsSeen).
    void noteOthersCommits(sqlite3 *handle);
    static int progress(void *self);
    // The opening's steps: the connection to `file` as `options` ask, then
    // the names (lower case) of its tables and views. Each closes again and
    // throws the opening's failure when it fails.
    void openConnection(const QString &file, const DatabaseOptions &options);
    QSet<QString> presentTables(const QString &file);
    // Sets how the connection commits (the durable journal); throws the
    // opening's failure when the connection refuses it.
    void commitDurably(const QString &file);
    // Sets the connection's journal: kept beside the file for commits
    // (durable), or in memory for tries that are always rolled back
    // (TriesInMemory). False when the connection kept another; a file
    // another program's connection keeps in WAL mode stays in it, which is
    // as durable.
    bool setJournal(bool durable);
    // Throws the opening's failure (SQLITE_CORRUPT) when the start's checks
    // find the file damaged (damageFound(), damagecheck.h: a fault, or
    // SQLITE_CORRUPT / SQLITE_NOTADB from their statements), and an
    // interrupted statement's (SQLITE_INTERRUPT) when the program stopped
    // them (stoppedByTheProgram). Any other failure of the checks is no
    // damage: it is logged (zelto.store, SQLite's words) and the file stays
    // open.
    // With `unfinishedThrows`, such another failure is thrown instead, the
    // file left open (checkForDamage).
    void requireUndamaged(const QString &file, StartCheckStop *stop, const DamageCheckSteps *steps = nullptr,
                          bool unfinishedThrows = false);
    // Whether `failure` is the interrupt of a stop the program asked for:
    // `stop` (may be null) requested, or the connection's own
    // (interruptWhen).
    bool stoppedByTheProgram(const StorageError &failure, const StartCheckStop *stop) const;
    // After a COMMIT that returned: throws the failure of the whole file
    // when what was committed is not in the file at the connection's name
    // (CommittedFile::requireKept), and gives a file another program left
    // in WAL mode back its rollback journal when no other connection keeps
    // the WAL open.
    void afterCommit();

    QString m_connectionName;
    QString m_file;
    int m_busyTimeoutMs = 0;
    bool m_waitsInLine = false;
    // The busy handler of a connection that waits in line (its state
    // follows the lock met now).
    struct LineWait;
    std::unique_ptr<LineWait> m_lineWait;
    int m_ownWriterWaitMs = 0;
    bool m_readOnly = false;
    std::shared_ptr<OwnWriterLock> m_announceTo;
    std::unique_ptr<OwnWriterBusyWait> m_lockWait;
    std::function<bool()> m_interrupt;
    // While a TriesInMemory keeps the journal in memory (or failed to give
    // it back): no transaction commits.
    bool m_journalInMemory = false;
    bool m_letWritersIn = false;
    int m_timesLetIn = 0;
    int m_locksMet = 0;
    int m_othersCommitsSeen = 0;
    std::optional<int> m_dataVersion; // at this connection's last transaction; none since it opened
    bool m_journalAhead = true;
    int m_aheadForNothing = 0;
    // The file the connection commits to (the check after each commit).
    CommittedFile m_committed;
};

} // namespace zelto

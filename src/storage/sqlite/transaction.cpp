#include "storage/sqlite/transaction.h"

#include "storage/sqlite/database.h"
#include "storage/sqlite/failure/sqlfailure.h"
#include "storage/sqlite/failure/sqlitecode.h"
#include "storage/sqlite/vfs/journalvfs.h"

#include <QScopeGuard>
#include <QSqlError>
#include <QSqlQuery>

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>

#include <fcntl.h>

namespace zelto {

namespace {

// The journal of a connection that commits (database.cpp says what its
// commits promise), and of one whose transactions are all tries.
const QString kDurableJournal = QStringLiteral("persist");
const QString kMemoryJournal = QStringLiteral("memory");
// What a file another program keeps in WAL mode answers (database.cpp).
const QString kWalJournal = QStringLiteral("wal");

// Sets a pragma of the connection; the value it answers with (empty when
// refused).
QString pragma(const QSqlDatabase &connection, const QString &setting)
{
    QSqlQuery query(connection);
    if (!query.exec(QStringLiteral("PRAGMA ") + setting))
        return {};
    return query.next() ? query.value(0).toString().toLower() : QString();
}

// What a connection that removes its journal at each commit answers (a
// weaker setting tools/powercut compares, never the program's own).
const QString kRemovedJournal = QStringLiteral("delete");

// Whether the connection's rollback journal is beside the file at each of
// its transactions, kept between them (journal_mode=PERSIST, how the program
// commits; one not there was removed by another program) or removed by each
// commit (DELETE): made before the transaction's lock (makeJournalAhead) in
// both, so that no folder is synced under the lock.
bool keepsJournal(sqlite3 *handle)
{
    sqlite3_stmt *read = nullptr;
    bool onDisk = false;
    if (sqlite3_prepare_v2(handle, "PRAGMA journal_mode", -1, &read, nullptr) == SQLITE_OK
        && sqlite3_step(read) == SQLITE_ROW) {
        const QString mode = QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(read, 0)));
        onDisk = kDurableJournal.compare(mode, Qt::CaseInsensitive) == 0
                 || kRemovedJournal.compare(mode, Qt::CaseInsensitive) == 0;
    }
    sqlite3_finalize(read);
    return onDisk;
}

} // namespace

bool Database::setJournal(bool durable)
{
    const QSqlDatabase db = connection();
    if (!durable)
        pragma(db, QStringLiteral("cache_spill = OFF"));
    const QString mode = durable ? kDurableJournal : kMemoryJournal;
    const JournalFileKept kept; // the next commit finds it, and syncs no folder for it
    // Leaving WAL mode rewrites the file's first page, in a transaction of
    // the journal mode left for: out of the WAL into the kept journal
    // first, so that a cut inside that write finds the page in a journal on
    // the disk (the memory journal would keep it nowhere), then into memory.
    if (!durable && pragma(db, QStringLiteral("journal_mode")) == kWalJournal)
        pragma(db, QStringLiteral("journal_mode = ") + kDurableJournal);
    QString answer = pragma(db, QStringLiteral("journal_mode = ") + mode);
    if (answer.isEmpty()) // refused while another connection keeps the WAL open
        answer = pragma(db, QStringLiteral("journal_mode"));
    const bool set = answer == mode || (durable && answer == kWalJournal);
    if (set)
        m_journalInMemory = !durable;
    if (durable == set)
        pragma(db, QStringLiteral("cache_spill = ON"));
    return set;
}

namespace {

// Another connection of the program's begins once the writer's opening or
// transaction under way has ended (at most its ownWriterWait): its write
// lock taken while the writer opens would leave the opening's reads (which
// this transaction's COMMIT, holding SQLite's PENDING lock, keeps out) and
// that COMMIT (which waits for the writer to let go) waiting for each other
// until the wait ran out, and a save was refused beside the writer on a
// loaded machine.
void waitForOwnWriter(const Database &database)
{
    if (const auto writer = database.ownWriter())
        (void)writer->waitForRelease(std::chrono::steady_clock::now() + database.ownWriterWait());
}

} // namespace

Transaction::Transaction(Database &database)
    : m_database(database), m_connection(database.connection()), m_announceTo(database.m_announceTo)
{
    if (!m_connection.isOpen())
        throw StorageError(QStringLiteral("O banco de dados não está aberto."));
    // The journal kept beside the file, which another program's commit may
    // have removed, is made again before the lock is taken, not by the
    // commit while it holds it.
    sqlite3 *const handle = sql::sqliteHandle(m_connection);
    const char *const file = handle && !m_database.m_journalInMemory ? sqlite3_db_filename(handle, "main") : nullptr;
    bool journalThere = file && journalReady(file);
    bool madeAhead = false;
    if (file && !journalThere && m_database.m_journalAhead && keepsJournal(handle))
        madeAhead = journalThere = makeJournalAhead(file);
    // IMMEDIATE takes the write lock at once: a transaction that reads
    // before it writes could otherwise find the other connection (the event
    // writer's, or the window's) writing and fail without waiting.
    // The writer begins nothing while another connection of the program
    // holds it off (OwnWriterHold).
    if (m_announceTo)
        m_announceTo->enter();
    else
        waitForOwnWriter(m_database);
    QSqlQuery begin(m_connection);
    m_database.beginning(true);
    const bool begun = begin.exec(QStringLiteral("BEGIN IMMEDIATE"));
    m_database.beginning(false);
    if (!begun) {
        if (madeAhead && !journalReady(file))
            ++m_database.m_aheadForNothing; // removed by another program's commits meanwhile
        if (m_announceTo)
            m_announceTo->left();
        throw sql::failure(begin.lastError(), m_connection.driver());
    }
    m_active = true;
    const bool removedMeanwhile = journalThere && !journalReady(file) && keepsJournal(handle);
    if (removedMeanwhile && madeAhead)
        ++m_database.m_aheadForNothing;
    if (removedMeanwhile && m_database.m_letWritersIn) {
        // Another program wrote between the journal's making and the lock,
        // and wants the file: it gets it first.
        QSqlQuery(m_connection).exec(QStringLiteral("ROLLBACK"));
        m_active = false;
        ++m_database.m_timesLetIn;
        if (m_announceTo)
            m_announceTo->left();
        throw StorageError(StorageError::busyText(), sqlite::Busy,
                           QStringLiteral("another program's commit removed the journal meanwhile"));
    }
    if (handle) {
        m_changesAtBegin = sqlite3_total_changes(handle);
        m_database.noteOthersCommits(handle);
    }
    // The write lock is held from here to the end of COMMIT (and of the
    // check after it) or ROLLBACK (a COMMIT that failed keeps it until the
    // ROLLBACK).
    if (m_announceTo)
        m_announceTo->take();
}

Transaction::~Transaction()
{
    if (m_active) {
        {
            QSqlQuery rollback(m_connection);
            rollback.exec(QStringLiteral("ROLLBACK"));
        }
        ended();
    }
}

namespace {

// Has the file's first page in the journal before the commit begins: its
// header's user version written again as it is. A commit changes that page
// (its change counter), and SQLite journals it then, after it has locked
// the file against readers and before it syncs the journal; journaled here,
// the journal is whole before that lock, so that its pages are synced while
// readers still get in (journalvfs.h), and the commit's other three syncs
// are the only ones that keep them out. Should this fail, the commit goes
// on: only that sync is made under the lock, as SQLite does.
void journalFirstPage(sqlite3 *handle)
{
    sqlite3_stmt *read = nullptr;
    int version = 0;
    bool known = false;
    if (sqlite3_prepare_v2(handle, "PRAGMA user_version", -1, &read, nullptr) == SQLITE_OK
        && sqlite3_step(read) == SQLITE_ROW) {
        version = sqlite3_column_int(read, 0);
        known = true;
    }
    sqlite3_finalize(read);
    if (known)
        sqlite3_exec(handle, QByteArray("PRAGMA user_version = " + QByteArray::number(version)).constData(), nullptr,
                     nullptr, nullptr);
}

// SQLite's lock bytes (its unix VFS, os_unix.c): every reader of the file
// holds a read lock on the SHARED range, and a commit takes it whole for
// writing.
constexpr off_t kPendingByte = 0x40000000;
constexpr off_t kSharedFirst = kPendingByte + 2;
constexpr off_t kSharedSize = 510;

// Whether a connection of another program reads the file (or commits to
// it) now, as seen from SQLite's descriptor `fd` of the file: a write lock
// of the SHARED range is tested, which the locks of this process never meet.
// The program's own readers are not waited for so: they give way to the
// writer as its next try takes the write lock again (the start's check), or
// read in short steps. False where the file system has no such locks.
bool othersReadIn(int fd)
{
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = kSharedFirst;
    lock.l_len = kSharedSize;
    return ::fcntl(fd, F_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
}

} // namespace

void Transaction::commit(const CommitWait &wait)
{
    if (!m_active)
        return;
    if (m_database.m_journalInMemory)
        throw StorageError(QStringLiteral("Não foi possível gravar no banco de dados."), sqlite::CantOpen,
                           QStringLiteral("a commit with the journal in memory"));
    if (sqlite3 *handle = sql::sqliteHandle(m_connection); handle && sqlite3_total_changes(handle) != m_changesAtBegin)
        journalFirstPage(handle);
    // The program's reads that let the writer commit first end before the
    // COMMIT asks for its lock (OwnWriterLock::beginYieldingRead).
    if (m_announceTo)
        m_announceTo->commitBegins();
    {
        QSqlQuery commit(m_connection);
        if (!commit.exec(QStringLiteral("COMMIT"))) {
            const StorageError failure = sql::failure(commit.lastError(), m_connection.driver());
            // (A COMMIT refused busy leaves the transaction open, and
            // SQLite's PENDING lock held.)
            if (failure.isBusy() && wait && m_database.inTransaction())
                letReadersEnd(failure, wait);
            throw failure;
        }
    }
    // The write lock is said to be let go once the check after the commit
    // has read the file too: a connection of the program's that meets the
    // lock meanwhile waits for it as the writer's, not as another program's.
    m_active = false;
    const auto release = qScopeGuard([this] {
        if (m_announceTo)
            m_announceTo->release();
    });
    m_database.afterCommit();
}

void Transaction::letReadersEnd(const StorageError &busy, const CommitWait &wait)
{
    {
        QSqlQuery rollback(m_connection);
        rollback.exec(QStringLiteral("ROLLBACK"));
    }
    ended();
    const int fd = m_database.m_committed.descriptor();
    if (fd < 0)
        return;
    using Clock = std::chrono::steady_clock;
    const auto slice = std::chrono::milliseconds(std::max(1, m_database.m_busyTimeoutMs));
    std::optional<Clock::time_point> asked;
    while (othersReadIn(fd)) {
        if (!asked || Clock::now() - *asked >= slice) {
            if (!wait(busy))
                return;
            asked = Clock::now();
        }
        // (A look costs one fcntl; the readers' end is found within one.)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void Transaction::ended()
{
    m_active = false;
    if (m_announceTo)
        m_announceTo->release();
}

TriesInMemory::TriesInMemory(Database &database) : m_database(database)
{
    m_database.setJournal(false);
}

TriesInMemory::~TriesInMemory()
{
    m_database.setJournal(true);
}

} // namespace zelto

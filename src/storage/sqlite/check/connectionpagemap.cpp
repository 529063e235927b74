#include "storage/sqlite/check/connectionpagemap.h"

#include "storage/schema/tables.h"
#include "storage/sqlite/check/walsnapshot.h"
#include "storage/sqlite/failure/sqlfailure.h"
#include "storage/sqlite/failure/storageerror.h"

#include <QSet>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>
#include <utility>

namespace zelto {

namespace {

StorageError readFailure(int code)
{
    return StorageError(QStringLiteral("Não foi possível verificar o banco de dados."), code,
                        QStringLiteral("the page map's read of the file failed"));
}

// The connection's own open file, read a page or a run of pages at a time;
// in WAL mode, as the connection's snapshot has it: each page the WAL holds
// within the snapshot read from its latest frame there, over the file's
// (the run itself read from the file in one read), and the database's
// length the snapshot's.
class ConnectionFile final : public PageReader
{
public:
    ConnectionFile(sqlite3_file *file, const std::function<void()> &beforeEachRead, sqlite3_file *wal = nullptr,
                   std::optional<WalSnapshot> snapshot = std::nullopt)
        : m_file(file), m_beforeEachRead(beforeEachRead), m_wal(wal), m_snapshot(std::move(snapshot))
    {
    }

    qint64 fileSize() override
    {
        if (m_snapshot && m_snapshot->holdsFrames())
            return m_snapshot->pageCount() * m_snapshot->pageSize();
        sqlite3_int64 size = 0;
        if (const int rc = m_file->pMethods->xFileSize(m_file, &size); rc != SQLITE_OK)
            throw readFailure(rc);
        return size;
    }

    void read(qint64 offset, std::span<unsigned char> into) override
    {
        if (m_beforeEachRead)
            m_beforeEachRead();
        readOf(m_file, offset, into);
        if (!m_snapshot || !m_snapshot->holdsFrames())
            return;
        const qint64 size = m_snapshot->pageSize();
        const qint64 end = offset + qint64(into.size());
        for (qint64 page = offset / size + 1; (page - 1) * size < end; ++page) {
            const qint64 inWal = m_snapshot->offsetOf(page);
            if (inWal < 0)
                continue;
            const qint64 from = std::max(offset, (page - 1) * size);
            const qint64 to = std::min(end, page * size);
            readOf(m_wal, inWal + from - (page - 1) * size,
                   into.subspan(std::size_t(from - offset), std::size_t(to - from)));
        }
    }

    bool readsThroughWal() const override { return m_snapshot.has_value(); }

private:
    static void readOf(sqlite3_file *file, qint64 offset, std::span<unsigned char> into)
    {
        // (A short read fills the rest with zeros.)
        const int rc = file->pMethods->xRead(file, into.data(), int(into.size()), offset);
        if (rc != SQLITE_OK && rc != SQLITE_IOERR_SHORT_READ)
            throw readFailure(rc);
    }

    sqlite3_file *m_file;
    const std::function<void()> &m_beforeEachRead;
    sqlite3_file *m_wal;
    std::optional<WalSnapshot> m_snapshot;
};

// A statement's failure on `handle`: another program's lock in the words
// of every busy failure, any other as the check's.
StorageError statementFailure(sqlite3 *handle, int code)
{
    return StorageError(StorageError::isBusyCode(code) ? StorageError::busyText()
                                                       : QStringLiteral("Não foi possível verificar o banco de dados."),
                        code, QString::fromUtf8(sqlite3_errmsg(handle)));
}

// The connection's read transaction, for as long as it lives: a statement
// that has read sqlite_master (which takes SHARED, a hot journal played
// back first) and is left unfinished; its end ends the transaction. (Not
// BEGIN and ROLLBACK: a connection interrupted meanwhile, by a stop, runs
// no statement until its running ones end, ROLLBACK among them, and would
// keep SHARED; a statement is ended without running one.)
class ReadTransaction
{
public:
    explicit ReadTransaction(sqlite3 *handle)
    {
        int rc = sqlite3_prepare_v2(handle, "SELECT count(*) FROM sqlite_master", -1, &m_statement, nullptr);
        if (rc == SQLITE_OK)
            rc = sqlite3_step(m_statement);
        if (rc != SQLITE_ROW) {
            const StorageError failure = statementFailure(handle, sqlite3_extended_errcode(handle));
            sqlite3_finalize(m_statement);
            throw failure;
        }
    }
    ~ReadTransaction() { sqlite3_finalize(m_statement); }
    ReadTransaction(const ReadTransaction &) = delete;
    ReadTransaction &operator=(const ReadTransaction &) = delete;

private:
    sqlite3_stmt *m_statement = nullptr;
};

// In WAL mode, the WAL's write lock for as long as it lives, taken as
// SQLite's writer takes it (the wal-index's lock 0, exclusive, through the
// main file's xShmLock, the program's VFS layers), on a file whose
// wal-index the connection has mapped: no writer appends frames
// meanwhile, so the wal-index header's last frame is that of a read
// transaction begun after it, and its frames stay as they are. No
// statement holds it (a stop's interrupt cannot keep it held). While
// another writer holds it, it is tried again every few milliseconds for
// kWalLockWait, `beforeEachTry` before each try again (it may throw: a
// stop), then
// that writer's lock is the failure thrown; not taken (`taken()` false)
// where the wal-index cannot be locked so (not mapped, read-only).
class WalWriteLock
{
public:
    static constexpr auto kWalLockWait = std::chrono::seconds(5);

    WalWriteLock(sqlite3_file *file, const std::function<void()> &beforeEachTry) : m_file(file)
    {
        void volatile *region = nullptr;
        if (file->pMethods->iVersion < 2 || !file->pMethods->xShmLock
            || file->pMethods->xShmMap(file, 0, kShmRegionBytes, 0, &region) != SQLITE_OK || !region)
            return;
        const auto giveUpAt = std::chrono::steady_clock::now() + kWalLockWait;
        for (;;) {
            const int rc = file->pMethods->xShmLock(file, kWriteLock, 1, SQLITE_SHM_LOCK | SQLITE_SHM_EXCLUSIVE);
            if (rc == SQLITE_OK) {
                m_taken = true;
                return;
            }
            if (rc != SQLITE_BUSY)
                return;
            if (std::chrono::steady_clock::now() >= giveUpAt)
                throw StorageError(StorageError::busyText(), SQLITE_BUSY,
                                   QStringLiteral("another connection holds the WAL's write lock"));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            if (beforeEachTry)
                beforeEachTry();
        }
    }
    ~WalWriteLock()
    {
        if (m_taken)
            (void)m_file->pMethods->xShmLock(m_file, kWriteLock, 1, SQLITE_SHM_UNLOCK | SQLITE_SHM_EXCLUSIVE);
    }
    WalWriteLock(const WalWriteLock &) = delete;
    WalWriteLock &operator=(const WalWriteLock &) = delete;

    bool taken() const { return m_taken; }

private:
    static constexpr int kWriteLock = 0; // SQLite's WAL_WRITE_LOCK
    static constexpr int kShmRegionBytes = 32768;

    sqlite3_file *const m_file;
    bool m_taken = false;
};

bool inWalMode(sqlite3 *handle)
{
    sqlite3_stmt *mode = nullptr;
    int rc = sqlite3_prepare_v2(handle, "PRAGMA main.journal_mode", -1, &mode, nullptr);
    if (rc == SQLITE_OK)
        rc = sqlite3_step(mode);
    const bool wal = rc == SQLITE_ROW
                     && qstricmp(reinterpret_cast<const char *>(sqlite3_column_text(mode, 0)), "wal") == 0;
    if (rc != SQLITE_ROW) {
        const StorageError failure = statementFailure(handle, sqlite3_extended_errcode(handle));
        sqlite3_finalize(mode);
        throw failure;
    }
    sqlite3_finalize(mode);
    return wal;
}

// The b-trees sqlite_master names: a view's, a trigger's and a virtual
// table's row has rootpage 0 (no pages); the system's tables and their
// indexes (another program's index on one among them) are the system's
// trees (PageTree::ours).
std::vector<PageTree> schemaTrees(const QSqlDatabase &db)
{
    QSet<QString> ours;
    for (const QString &table : schema::requiredTables())
        ours.insert(table.toLower());
    QSqlQuery rows(db);
    if (!rows.exec(QStringLiteral("SELECT type, tbl_name, rootpage FROM sqlite_master "
                                  "WHERE type IN ('table', 'index') AND rootpage <> 0")))
        throw sql::failure(rows.lastError(), db.driver());
    std::vector<PageTree> trees;
    while (rows.next()) {
        const bool index = rows.value(0).toString() == QLatin1String("index");
        trees.push_back({rows.value(2).toLongLong(), index, ours.contains(rows.value(1).toString().toLower())});
    }
    if (rows.lastError().isValid())
        throw sql::failure(rows.lastError(), db.driver());
    return trees;
}

sqlite3_file *mainFile(sqlite3 *handle)
{
    sqlite3_file *file = nullptr;
    if (const int rc = sqlite3_file_control(handle, "main", SQLITE_FCNTL_FILE_POINTER, &file); rc != SQLITE_OK)
        throw readFailure(rc);
    if (!file || !file->pMethods)
        throw readFailure(SQLITE_IOERR);
    return file;
}

// The WAL open on `handle` (in WAL mode, its journal), none if not open.
sqlite3_file *walFile(sqlite3 *handle)
{
    sqlite3_file *file = nullptr;
    if (sqlite3_file_control(handle, "main", SQLITE_FCNTL_JOURNAL_POINTER, &file) != SQLITE_OK || !file
        || !file->pMethods)
        return nullptr;
    return file;
}

} // namespace

PageMapVerdict connectionPageMap(const QSqlDatabase &db, const std::function<void()> &beforeEachRead,
                                 const std::function<void()> &whileWaiting)
{
    sqlite3 *handle = sql::sqliteHandle(db);
    if (!handle)
        throw StorageError(QStringLiteral("O banco de dados não está aberto."));
    sqlite3_file *const main = mainFile(handle);
    std::optional<WalWriteLock> walLock;
    if (inWalMode(handle)) {
        // (A read first maps the wal-index, and mends its header if need be.)
        {
            const ReadTransaction mapped(handle);
        }
        walLock.emplace(main, whileWaiting);
    }
    const ReadTransaction transaction(handle);
    const std::vector<PageTree> trees = schemaTrees(db);
    if (!walLock) {
        ConnectionFile file(main, beforeEachRead);
        return pageMapCheck(file, trees);
    }
    sqlite3_file *const wal = walFile(handle);
    std::optional<WalSnapshot> snapshot;
    if (walLock->taken())
        snapshot = WalSnapshot::of(main, wal, beforeEachRead);
    ConnectionFile file(main, beforeEachRead, wal, std::move(snapshot));
    return pageMapCheck(file, trees);
}

} // namespace zelto

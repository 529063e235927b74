#include "storage/sqlite/connectionpagemap.h"

#include "storage/schema/tables.h"
#include "storage/sqlite/sqlfailure.h"
#include "storage/sqlite/storageerror.h"

#include <QSet>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

#include <sqlite3.h>

#include <utility>

namespace zelto {

namespace {

StorageError readFailure(int code)
{
    return StorageError(QStringLiteral("Não foi possível verificar o banco de dados."), code,
                        QStringLiteral("the page map's read of the file failed"));
}

// The connection's own open file, read a page or a run of pages at a time.
class ConnectionFile final : public PageReader
{
public:
    ConnectionFile(sqlite3_file *file, const std::function<void()> &beforeEachRead)
        : m_file(file), m_beforeEachRead(beforeEachRead)
    {
    }

    qint64 fileSize() override
    {
        sqlite3_int64 size = 0;
        if (const int rc = m_file->pMethods->xFileSize(m_file, &size); rc != SQLITE_OK)
            throw readFailure(rc);
        return size;
    }

    void read(qint64 offset, std::span<unsigned char> into) override
    {
        if (m_beforeEachRead)
            m_beforeEachRead();
        // (A short read fills the rest with zeros.)
        const int rc = m_file->pMethods->xRead(m_file, into.data(), int(into.size()), offset);
        if (rc != SQLITE_OK && rc != SQLITE_IOERR_SHORT_READ)
            throw readFailure(rc);
    }

private:
    sqlite3_file *m_file;
    const std::function<void()> &m_beforeEachRead;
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

} // namespace

PageMapVerdict connectionPageMap(const QSqlDatabase &db, const std::function<void()> &beforeEachRead)
{
    sqlite3 *handle = sql::sqliteHandle(db);
    if (!handle)
        throw StorageError(QStringLiteral("O banco de dados não está aberto."));
    const ReadTransaction transaction(handle);
    const std::vector<PageTree> trees = schemaTrees(db);
    ConnectionFile file(mainFile(handle), beforeEachRead);
    return pageMapCheck(file, trees);
}

} // namespace zelto

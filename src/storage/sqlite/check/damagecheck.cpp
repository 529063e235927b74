#include "storage/sqlite/check/damagecheck.h"

#include "core/logging.h"
#include "storage/schema/tables.h"
#include "storage/sqlite/check/connectionpagemap.h"
#include "storage/sqlite/check/entrydigest.h"
#include "storage/sqlite/check/givingway.h"
#include "storage/sqlite/check/slicedindex.h"
#include "storage/sqlite/failure/dberror.h"
#include "storage/sqlite/failure/sqlfailure.h"
#include "storage/sqlite/failure/sqlitecode.h"
#include "storage/sqlite/failure/storageerror.h"
#include "storage/sqlite/vfs/readahead.h"

#include <QFileInfo>
#include <QScopeGuard>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace zelto {

namespace {

// SQLite forgets an interrupt that comes while no statement of the
// connection runs (between two of the checks' statements): one kept
// running for the checks' whole length makes each later statement heed it.
// It reads no table, so it holds no lock of the file. Renewed, it forgets
// an interrupt heeded already (one that made the check give way).
class StatementKeptRunning
{
public:
    explicit StatementKeptRunning(sqlite3 *handle) : m_handle(handle) { start(); }
    ~StatementKeptRunning() { sqlite3_finalize(m_statement); }
    StatementKeptRunning(const StatementKeptRunning &) = delete;
    StatementKeptRunning &operator=(const StatementKeptRunning &) = delete;

    void renew()
    {
        sqlite3_finalize(std::exchange(m_statement, nullptr));
        start();
    }

private:
    void start()
    {
        if (m_handle && sqlite3_prepare_v2(m_handle, "SELECT 1", -1, &m_statement, nullptr) == SQLITE_OK)
            sqlite3_step(m_statement);
    }

    sqlite3 *m_handle = nullptr;
    sqlite3_stmt *m_statement = nullptr;
};

QString quotedText(QString text)
{
    return QLatin1Char('\'') + text.replace(QLatin1Char('\''), QLatin1String("''")) + QLatin1Char('\'');
}

QString quotedName(QString name)
{
    return QLatin1Char('"') + name.replace(QLatin1Char('"'), QLatin1String("\"\"")) + QLatin1Char('"');
}

// SQLite's quick check never compares a table with its indexes; the first
// fault it finds is enough. Of the whole file, or of one table's b-tree and
// its indexes' (`table`).
std::optional<QString> quickCheckFault(const QSqlDatabase &db, const QString &table = QString())
{
    QSqlQuery query(db);
    if (!query.exec(table.isEmpty() ? QStringLiteral("PRAGMA quick_check(1)")
                                    : QStringLiteral("PRAGMA quick_check(%1)").arg(quotedText(table))))
        throw sql::failure(query.lastError(), db.driver());
    const QString verdict = query.next() ? query.value(0).toString() : QString();
    if (verdict == QLatin1String("ok"))
        return std::nullopt;
    return verdict;
}

// What an entry of `index` (of `table`) holds, as columns of its table: each
// column of its key, then what names the row (the rowid, or the primary
// key of a table without one). None for an index on an expression or on a
// virtual generated column, which the check never computes (another
// program's own function may).
std::optional<QStringList> entryColumns(const QSqlDatabase &db, const QString &table, const QString &index)
{
    QSqlQuery query(db);
    query.prepare(QStringLiteral("SELECT e.cid, e.name, coalesce(c.hidden, 0) FROM pragma_index_xinfo(?) AS e "
                                 "LEFT JOIN pragma_table_xinfo(?) AS c ON c.cid = e.cid ORDER BY e.seqno"));
    query.addBindValue(index);
    query.addBindValue(table);
    if (!query.exec())
        throw sql::failure(query.lastError(), db.driver());
    QStringList columns;
    while (query.next()) {
        const int cid = query.value(0).toInt();
        if (cid == -2 || query.value(2).toInt() == 2)
            return std::nullopt;
        columns << (cid == -1 ? QStringLiteral("rowid") : quotedName(query.value(1).toString()));
    }
    return columns;
}

// The quick check never compares a table with its indexes: one whose index
// lacks rows, or holds another table's entries (another program's damage, a
// weaker filesystem's cut), passes it, and a key looked up in the index
// misses rows the table holds, or finds rows it does not. Each index of the
// system's tables (but a partial one) holds an entry for each of its table's
// rows and no other: the table's rows and the index's entries, each read in
// one pass, counted and digested alike (an index on an expression, or on a
// virtual generated column, only counted). The indexes to compare, as
// (table, index).
QList<std::pair<QString, QString>> indexesOfTheSystemsTables(const QSqlDatabase &db)
{
    // (Another program may name its own index on a table of ours anyhow.)
    QStringList names;
    for (const QString &table : schema::requiredTables())
        names << QStringLiteral("'%1'").arg(table.toLower());
    QSqlQuery indexes(db);
    if (!indexes.exec(QStringLiteral("SELECT m.name, l.name FROM sqlite_master AS m, pragma_index_list(m.name) AS l "
                                     "WHERE m.type = 'table' AND lower(m.name) IN (%1) AND l.partial = 0")
                          .arg(names.join(QLatin1Char(',')))))
        throw sql::failure(indexes.lastError(), db.driver());
    QList<std::pair<QString, QString>> found;
    while (indexes.next())
        found.append({indexes.value(0).toString(), indexes.value(1).toString()});
    return found;
}

// Whether `index` holds an entry for each row of `table` and no other; the
// fault found, none when it does. Throws the statement's failure.
std::optional<QString> indexUnlikeItsTable(const QSqlDatabase &db, const QString &table, const QString &index)
{
    const std::optional<QStringList> columns = entryColumns(db, table, index);
    const QString digest = columns ? QStringLiteral("%1(%2)").arg(QLatin1String(entrydigest::kFunction),
                                                                  columns->join(QLatin1Char(',')))
                                   : QStringLiteral("0");
    // One statement: the table and the index read as one state of the file.
    QSqlQuery both(db);
    if (!both.exec(QStringLiteral("SELECT r.n, e.n, r.d = e.d FROM (SELECT count(*) AS n, %3 AS d FROM %1 NOT "
                                  "INDEXED) AS r, (SELECT count(*) AS n, %3 AS d FROM %1 INDEXED BY %2) AS e")
                       .arg(quotedName(table), quotedName(index), digest))
        || !both.next())
        throw sql::failure(both.lastError(), db.driver());
    const qint64 rows = both.value(0).toLongLong();
    const qint64 entries = both.value(1).toLongLong();
    if (rows != entries)
        return QStringLiteral("index %1 holds %2 entries for the %3 rows of %4")
            .arg(index)
            .arg(entries)
            .arg(rows)
            .arg(table);
    if (!both.value(2).toBool())
        return QStringLiteral("index %1 holds entries that are not the rows of %2").arg(index, table);
    return std::nullopt;
}

// Which part of the check a piece is of, in their order.
enum class Part {
    // What makes the file fit to be written: the pages the writer may take
    // (the page map: the free list and every tree's pages each claimed
    // once; or SQLite's quick check of the whole file) and the schema. Read
    // before anything is written to the file.
    Own,
    // The system's tables and their indexes, read once the program writes:
    // damage in them is the file's all the same.
    Ours,
    // Another program's table: damage in it is that table's.
    Others,
};

// One piece of the check: the quick check of the whole file (no table, no
// index) or of one table's b-trees (a table), one index against its table
// (both), the rows of a table read (a table and the columns the file
// stores of it, `columns`): in slices by its rowid, under the name `rowid`
// (one its columns leave free), in slices by its primary key where it has
// no rowid (`primaryKey`), or in one statement where it has neither; or the
// file's page map (`pageMap`).
struct CheckPiece {
    QString table;
    QString index;
    QString columns;
    QString rowid;
    Part part = Part::Own;
    bool pageMap = false;
    // An index compared with its table in slices: its key.
    std::optional<slicedindex::IndexKey> key = std::nullopt;
    std::optional<slicedindex::PrimaryKey> primaryKey = std::nullopt;
};

// Prepares `sql` on the connection; its failure to prepare as SQLite
// refused it (SQLITE_ERROR: a function the program does not have, a
// statement this SQLite lacks; SQLITE_AUTH: the connection's refusal),
// none when it prepares. Throws any other failure (damage met in the
// schema, a lock).
std::optional<StorageError> refusedStatement(sqlite3 *handle, const QString &sql)
{
    sqlite3_stmt *statement = nullptr;
    const int rc = sqlite3_prepare_v2(handle, sql.toUtf8().constData(), -1, &statement, nullptr);
    sqlite3_finalize(statement);
    if (rc == SQLITE_OK)
        return std::nullopt;
    StorageError failure(QStringLiteral("Não foi possível verificar o banco de dados."),
                         sqlite3_extended_errcode(handle), QString::fromUtf8(sqlite3_errmsg(handle)));
    if (sqlite::primary(rc) != sqlite::Error && sqlite::primary(rc) != sqlite::Auth)
        throw failure;
    return failure;
}

// Whether SQLite's quick check of `table` (of the whole file: empty) can be
// had. SQLite checks one table from 3.33.0 on (before it, a table's name in
// place of the count of faults is left unread: the whole file is checked),
// and only where the statement prepares: it does not where the check would
// compute a generated column by a function of another program's own (SQLite
// 3.40's computes a virtual one that is NOT NULL, has a CHECK or a declared
// type). A statement
// refused so is logged, SQLite's words and all, with `instead`: what the
// check does in its place.
bool quickCheckToBeHad(sqlite3 *handle, const QString &table, const QString &subject, const QString &instead)
{
    constexpr int kQuickCheckOfOneTable = 3033000;
    if (!table.isEmpty() && sqlite3_libversion_number() < kQuickCheckOfOneTable)
        return false;
    const std::optional<StorageError> refused = refusedStatement(
        handle, table.isEmpty() ? QStringLiteral("PRAGMA quick_check(1)")
                                : QStringLiteral("PRAGMA quick_check(%1)").arg(quotedText(table)));
    if (!refused)
        return true;
    logDatabaseFailure(*refused, subject, instead, logStore());
    return false;
}

// A name under which SQLite gives the rowid of `table`: one of its three
// that no column of the table takes (a column named "rowid" is that
// column) and that a statement reading it prepares with; empty where all
// three are taken or the table has no rowid (WITHOUT ROWID).
QString freeRowidName(const QSqlDatabase &db, const QString &table)
{
    QSqlQuery query(db);
    query.prepare(QStringLiteral("SELECT lower(name) FROM pragma_table_xinfo(?)"));
    query.addBindValue(table);
    if (!query.exec())
        throw sql::failure(query.lastError(), db.driver());
    QStringList columns;
    while (query.next())
        columns << query.value(0).toString();
    for (const QString &name : {QStringLiteral("rowid"), QStringLiteral("_rowid_"), QStringLiteral("oid")})
        if (!columns.contains(name))
            return refusedStatement(sql::sqliteHandle(db),
                                    QStringLiteral("SELECT %1 FROM %2").arg(name, quotedName(table)))
                       ? QString()
                       : name;
    return QString();
}

// The columns of `table` the file holds, quoted and in their order: all but
// a virtual generated one (pragma_table_xinfo's hidden 2), which the check
// never computes (another program's own function may compute it). A
// stored generated one (3) is read as the file holds it. Every table has
// one at least that is not generated.
QString storedColumns(const QSqlDatabase &db, const QString &table)
{
    QSqlQuery query(db);
    query.prepare(QStringLiteral("SELECT name FROM pragma_table_xinfo(?) WHERE hidden IN (0, 3) ORDER BY cid"));
    query.addBindValue(table);
    if (!query.exec())
        throw sql::failure(query.lastError(), db.driver());
    QStringList columns;
    while (query.next())
        columns << quotedName(query.value(0).toString());
    return columns.join(QLatin1Char(','));
}

// How `table` is checked: by SQLite's quick check of it where the table is
// the schema or has neither a rowid nor a primary key without one to read
// it in slices by; by its rows read in slices otherwise (any table, however
// large: one of the system's may hold another program's million rows too;
// each slice lets the program's own writer commit first), and wherever the
// quick check of it is not to be had. (The pages of the system's tables
// are each checked by the page map; their rows' cells as they are read.)
CheckPiece tablePiece(const QSqlDatabase &db, const QString &table)
{
    const QString rowid = table == QLatin1String("sqlite_master") ? QString() : freeRowidName(db, table);
    std::optional<slicedindex::PrimaryKey> primaryKey = rowid.isEmpty() ? slicedindex::primaryKeyWithoutRowid(db, table)
                                                                        : std::nullopt;
    if (rowid.isEmpty() && !primaryKey
        && quickCheckToBeHad(sql::sqliteHandle(db), table,
                             QStringLiteral("A verificação da tabela %1 pelo SQLite não pôde ser preparada").arg(table),
                             QStringLiteral("; as linhas da tabela são lidas em seu lugar.")))
        return {table, QString(), QString(), QString()};
    CheckPiece piece{table, QString(), storedColumns(db, table), rowid};
    piece.primaryKey = std::move(primaryKey);
    return piece;
}

qint64 pragmaNumber(const QSqlDatabase &db, const QString &name)
{
    QSqlQuery query(db);
    if (!query.exec(QStringLiteral("PRAGMA %1").arg(name)) || !query.next())
        throw sql::failure(query.lastError(), db.driver());
    return query.value(0).toLongLong();
}

// The pieces of the check of a file table by table: the schema (the
// file's own part), each of the system's tables, then into `others` every
// other table that holds pages (a virtual table holds none: its rootpage
// is 0; its shadow tables are tables). From sqlite_master, which every
// SQLite the program accepts has (pragma_table_list comes with 3.37).
std::vector<CheckPiece> tablePieces(const QSqlDatabase &db, std::vector<CheckPiece> &others)
{
    QStringList ours;
    for (const QString &table : schema::requiredTables())
        ours << QStringLiteral("'%1'").arg(table.toLower());
    QSqlQuery tables(db);
    if (!tables.exec(QStringLiteral("SELECT name, lower(name) IN (%1) FROM sqlite_master WHERE type = 'table' "
                                    "AND rootpage > 0 AND name NOT LIKE 'sqlite_%' ORDER BY 2 DESC, name")
                         .arg(ours.join(QLatin1Char(',')))))
        throw sql::failure(tables.lastError(), db.driver());
    std::vector<CheckPiece> pieces{tablePiece(db, QStringLiteral("sqlite_master"))};
    while (tables.next()) {
        const bool system = tables.value(1).toBool();
        CheckPiece piece = tablePiece(db, tables.value(0).toString());
        piece.part = system ? Part::Ours : Part::Others;
        (system ? pieces : others).push_back(std::move(piece));
    }
    return pieces;
}

// The check's pieces in their order. The file's own part: the quick check
// of the whole file where it is small and that check is to be had; else
// the page map (in WAL mode, kept so by another program's connection, read
// through the WAL as the snapshot has it), then the schema. Then each of
// the system's tables and each index of theirs against its table (in
// slices where its key can be read so: one of another program's million
// rows is read for minutes), then every other program's table. Without
// `wholeToBeTried` (that quick check failed as it ran) the file is checked
// table by table.
std::vector<CheckPiece> checkPieces(const QSqlDatabase &db, bool wholeToBeTried)
{
    // (One read transaction for the whole listing, a statement kept
    // unfinished to its end: the pieces are of one state of the schema.)
    QSqlQuery oneState(db);
    if (!oneState.exec(QStringLiteral("SELECT count(*) FROM sqlite_master")) || !oneState.next())
        throw sql::failure(oneState.lastError(), db.driver());
    const bool small = pragmaNumber(db, QStringLiteral("page_count")) * pragmaNumber(db, QStringLiteral("page_size"))
                       <= kWholeCheckBytes;
    const bool whole = small && wholeToBeTried
                       && quickCheckToBeHad(
                           sql::sqliteHandle(db), QString(),
                           QStringLiteral("A verificação do arquivo inteiro pelo SQLite não pôde ser preparada"),
                           QStringLiteral("; o arquivo é verificado tabela a tabela."));
    std::vector<CheckPiece> pieces;
    std::vector<CheckPiece> others;
    if (whole) {
        pieces.push_back(CheckPiece{});
    } else {
        // The pages' accounting first (the free list and every b-tree's
        // pages), which no quick check of one table makes.
        CheckPiece pageMap;
        pageMap.pageMap = true;
        pieces.push_back(pageMap);
        for (CheckPiece &piece : tablePieces(db, others))
            pieces.push_back(std::move(piece));
    }
    for (const auto &[table, index] : indexesOfTheSystemsTables(db)) {
        CheckPiece piece{table, index, QString(), QString(), Part::Ours};
        piece.key = slicedindex::sliceableKey(db, table, index, freeRowidName(db, table));
        pieces.push_back(std::move(piece));
    }
    pieces.insert(pieces.end(), others.begin(), others.end());
    return pieces;
}

// The rows of `table` (piece.columns of each, every value read: each leaf
// and overflow page parsed), in slices of at most kSliceMs by its rowid,
// each its own statement that lets the file go at its end (or in one
// statement, where it has no rowid to slice by): what damage SQLite meets
// in its pages, none when none. A slice that meets another program's lock
// waits for it to be done. Throws any other failure.
// One slice of a table's rows (`rows` bound to begin past `after`, the last
// rowid read), every value of each row read: until its end, kSliceMs or,
// for a sliced read, the program's own writer waiting to commit (a read in
// one statement goes to the end). The step's last answer, or the fault of
// a rowid not past the one before (a b-tree out of order, whose seeks may
// miss rows).
struct SliceRead {
    int rc = SQLITE_OK;
    std::optional<QString> fault;
};
SliceRead readSlice(sqlite3_stmt *rows, bool sliced, qint64 &after, const StartCheckStop *stop, const QString &table)
{
    using Clock = std::chrono::steady_clock;
    constexpr auto kSliceMs = std::chrono::milliseconds(250);
    const auto sliceEnds = Clock::now() + kSliceMs;
    const int firstValue = sliced ? 1 : 0;
    SliceRead read;
    while ((read.rc = sqlite3_step(rows)) == SQLITE_ROW) {
        for (int c = firstValue; c < sqlite3_column_count(rows); ++c)
            (void)sqlite3_column_blob(rows, c);
        if (!sliced)
            continue;
        const qint64 rowid = sqlite3_column_int64(rows, 0);
        if (rowid <= after) {
            read.fault = QStringLiteral("table %1: rowid %2 out of order").arg(table).arg(rowid);
            return read;
        }
        after = rowid;
        if (Clock::now() >= sliceEnds || (stop && stop->writerWaiting()))
            break;
    }
    return read;
}

std::optional<QString> scanInSlices(sqlite3 *handle, const CheckPiece &piece, const StartCheckStop *stop,
                                    const GivingWay &givingWay)
{
    const QString &table = piece.table;
    const bool sliced = !piece.rowid.isEmpty();
    const QString from = quotedName(table);
    const QByteArray sql =
        (sliced
             ? QStringLiteral("SELECT %1, %2 FROM %3 WHERE %1 > ?1 ORDER BY %1").arg(piece.rowid, piece.columns, from)
             : QStringLiteral("SELECT %1 FROM %2").arg(piece.columns, from))
            .toUtf8();
    sqlite3_stmt *rows = nullptr;
    if (sqlite3_prepare_v2(handle, sql.constData(), -1, &rows, nullptr) != SQLITE_OK)
        throw StorageError(QStringLiteral("Não foi possível verificar o banco de dados."),
                           sqlite3_extended_errcode(handle), QString::fromUtf8(sqlite3_errmsg(handle)));
    const auto finalize = qScopeGuard([rows] { sqlite3_finalize(rows); });
    qint64 after = std::numeric_limits<qint64>::min();
    for (;;) {
        if (stop && stop->requested())
            throw checkStopped();
        if (sliced)
            sqlite3_bind_int64(rows, 1, after);
        SliceRead read;
        QString message;
        {
            const StartCheckStop::Slice under(sliced ? stop : nullptr);
            read = readSlice(rows, sliced, after, stop, table);
            message = QString::fromUtf8(sqlite3_errmsg(handle));
            sqlite3_reset(rows);
        }
        if (read.fault)
            return read.fault;
        if (read.rc == SQLITE_DONE)
            return std::nullopt;
        if (read.rc == SQLITE_ROW)
            continue;
        if (sqlite::primary(read.rc) == sqlite::Corrupt)
            return QStringLiteral("table %1: %2").arg(table, message);
        if (stop && stop->requested())
            throw checkStopped();
        if (StorageError::isBusyCode(read.rc) && givingWay.watching()) {
            givingWay.waitForOthers(stop);
            continue;
        }
        throw StorageError(QStringLiteral("Não foi possível verificar o banco de dados."), read.rc, message);
    }
}

// While one lives, the pages the connection has read from the file (its
// cache's misses) are told to `stop` as its statements run, every few
// thousand of their steps, and as it ends: the notice's count moves within
// a piece that reads long. On the check's thread (SQLite's progress
// handler).
class PagesReadTold
{
public:
    PagesReadTold(sqlite3 *handle, StartCheckStop *stop) : m_handle(handle), m_stop(stop)
    {
        if (m_stop)
            sqlite3_progress_handler(m_handle, kStepsBetween, &PagesReadTold::tell, this);
    }
    ~PagesReadTold()
    {
        if (!m_stop)
            return;
        sqlite3_progress_handler(m_handle, 0, nullptr, nullptr);
        tell(this);
    }
    PagesReadTold(const PagesReadTold &) = delete;
    PagesReadTold &operator=(const PagesReadTold &) = delete;

private:
    static constexpr int kStepsBetween = 20000;

    static int tell(void *self)
    {
        const auto *told = static_cast<PagesReadTold *>(self);
        int current = 0;
        int highest = 0;
        if (sqlite3_db_status(told->m_handle, SQLITE_DBSTATUS_CACHE_MISS, &current, &highest, 0) == SQLITE_OK)
            told->m_stop->setPagesRead(current);
        return 0; // (never interrupts)
    }

    sqlite3 *const m_handle;
    StartCheckStop *const m_stop;
};

// While one lives, SQLite checks the cells of every b-tree page it reads on
// the connection (their sizes within the page, none overlapping another):
// damage a table's rows read in slices meet, as its quick check would.
class CellSizesChecked
{
public:
    explicit CellSizesChecked(sqlite3 *handle) : m_handle(handle) { set(true); }
    ~CellSizesChecked() { set(false); }
    CellSizesChecked(const CellSizesChecked &) = delete;
    CellSizesChecked &operator=(const CellSizesChecked &) = delete;

private:
    void set(bool on)
    {
        (void)sqlite3_exec(m_handle, on ? "PRAGMA cell_size_check = ON" : "PRAGMA cell_size_check = OFF", nullptr,
                           nullptr, nullptr);
    }
    sqlite3 *const m_handle;
};

// While one lives, the connection reads the file ahead (readahead.h): the
// check reads every b-tree in its order, a page at a time, each read of the
// file as slow as a slow disk makes it.
class ReadAhead
{
public:
    explicit ReadAhead(sqlite3 *handle) : m_handle(handle) { set(1); }
    ~ReadAhead() { set(0); }
    ReadAhead(const ReadAhead &) = delete;
    ReadAhead &operator=(const ReadAhead &) = delete;

private:
    void set(int on) { (void)sqlite3_file_control(m_handle, "main", readahead::kFileControl, &on); }
    sqlite3 *const m_handle;
};

// How an index is compared in slices on the check's connection: each slice
// that meets another program's lock read again once it is done.
slicedindex::Reading slicedReading(sqlite3 *handle, const StartCheckStop *stop, const GivingWay &givingWay)
{
    slicedindex::Reading reading;
    reading.handle = handle;
    reading.stop = stop;
    if (givingWay.watching())
        reading.waitForOthers = [stop, &givingWay] { givingWay.waitForOthers(stop); };
    return reading;
}

// The page map of a file checked table by table (connectionpagemap.h), a
// stop heeded between two page reads, and the interrupt that gives way. In
// WAL mode, where the map cannot read the pages through the WAL (no
// wal-index header to be had, or one unlike the WAL): the quick check of
// the whole file (the pages' accounting included) instead, where it is to
// be had.
std::optional<QString> pagesFault(const QSqlDatabase &db, StartCheckStop *stop, const GivingWay &givingWay)
{
    const PageMapVerdict verdict = connectionPageMap(
        db,
        [stop, &givingWay] {
            if ((stop && stop->requested()) || givingWay.givingWay())
                throw checkStopped();
            if (stop)
                stop->pageReadApart();
        },
        [stop] {
            if (stop && stop->requested())
                throw checkStopped();
        });
    if (!verdict.inWal)
        return verdict.fault;
    if (quickCheckToBeHad(sql::sqliteHandle(db), QString(),
                          QStringLiteral("A verificação do arquivo inteiro pelo SQLite não pôde ser preparada"),
                          QStringLiteral("; as páginas do arquivo em modo WAL não são contadas.")))
        return quickCheckFault(db);
    return std::nullopt;
}

// One piece of the check, read again after it gave way to another program
// (at most kTimesGivingWay times) or met its lock as it began; the damage
// it found.
std::optional<QString> checkPiece(const QSqlDatabase &db, sqlite3 *handle, const CheckPiece &piece,
                                  StartCheckStop *stop, GivingWay &givingWay, StatementKeptRunning &running)
{
    for (int timesGivenWay = 0;; ++timesGivenWay) {
        if (stop && stop->requested())
            throw checkStopped();
        // (A scan's slices are short: it never gives way, it lets go.)
        const bool sliced = !piece.rowid.isEmpty() || piece.key || piece.primaryKey;
        givingWay.pieceBegins(!sliced && timesGivenWay < kTimesGivingWay);
        std::optional<QString> fault;
        try {
            if (piece.primaryKey)
                fault = slicedindex::damageInRows(slicedReading(handle, stop, givingWay), piece.table,
                                                  *piece.primaryKey, piece.columns);
            else if (!piece.columns.isEmpty())
                fault = scanInSlices(handle, piece, stop, givingWay);
            else if (piece.pageMap)
                fault = pagesFault(db, stop, givingWay);
            else if (piece.key)
                fault = slicedindex::indexUnlikeItsTable(slicedReading(handle, stop, givingWay), piece.table,
                                                         piece.index, *piece.key);
            else if (piece.index.isEmpty())
                fault = quickCheckFault(db, piece.table);
            else
                fault = indexUnlikeItsTable(db, piece.table, piece.index);
        } catch (const StorageError &failure) {
            const bool gaveWay = givingWay.pieceEnds();
            if (stop && stop->requested())
                throw checkStopped();
            // Begun as another program held the file: tried again once
            // it is done, as is one that gave way.
            const bool metOther = StorageError::isBusyCode(failure.code()) && givingWay.watching();
            if (metOther)
                --timesGivenWay;
            else if (!gaveWay || sqlite::primary(failure.code()) != sqlite::Interrupt)
                throw;
            running.renew();
            givingWay.waitForOthers(stop);
            continue;
        }
        if (givingWay.pieceEnds())
            running.renew();
        return fault;
    }
}

// Whether `failure` is that of SQLite's quick check of the whole file
// failing as it ran (SQLITE_ERROR: a computation of the statement's).
bool wholeFailedAsItRan(const CheckPiece &piece, const StorageError &failure)
{
    return piece.table.isEmpty() && !piece.pageMap && sqlite::primary(failure.code()) == sqlite::Error;
}

// A piece in the log's words: "da tabela audit", "do índice i da tabela
// t", "do arquivo inteiro", "do mapa de páginas do arquivo".
QString pieceWords(const CheckPiece &piece)
{
    if (piece.pageMap)
        return QStringLiteral("do mapa de páginas do arquivo");
    if (piece.table.isEmpty())
        return QStringLiteral("do arquivo inteiro");
    if (!piece.index.isEmpty())
        return QStringLiteral("do índice %1 da tabela %2").arg(piece.index, piece.table);
    return QStringLiteral("da tabela %1").arg(piece.table);
}

// The check's pieces (checkPieces), and the file's pages told to `stop`;
// listed once another program that holds the file is done, as a piece is
// read (the listing reads the schema), within kListingWait: a lock held on
// longer is the failure thrown (no damage: the file's own part is not
// judged yet).
std::vector<CheckPiece> piecesListed(const QSqlDatabase &db, StartCheckStop *stop, const GivingWay &givingWay,
                                     bool wholeToBeTried)
{
    const auto giveUpAt = std::chrono::steady_clock::now() + kListingWait;
    for (;;) {
        try {
            std::vector<CheckPiece> pieces = checkPieces(db, wholeToBeTried);
            if (stop) {
                stop->setProgress(0, static_cast<int>(pieces.size()));
                stop->setPages(pragmaNumber(db, QStringLiteral("page_count")));
            }
            return pieces;
        } catch (const StorageError &failure) {
            if (stop && stop->requested())
                throw checkStopped();
            if (!StorageError::isBusyCode(failure.code()) || !givingWay.watching()
                || std::chrono::steady_clock::now() >= giveUpAt)
                throw;
            givingWay.waitForOthers(stop);
        }
    }
}

} // namespace

std::optional<QString> damageFound(const QSqlDatabase &db, StartCheckStop *stop, int descriptor,
                                   const DamageCheckSteps *steps)
{
    sqlite3 *handle = sql::sqliteHandle(db);
    if (!handle)
        throw StorageError(QStringLiteral("O banco de dados não está aberto."));
    entrydigest::registerOn(handle);
    const StartCheckStop::Interrupting interrupting(stop, handle);
    StatementKeptRunning running(handle);
    if (stop && stop->requested())
        throw checkStopped();
    GivingWay givingWay(descriptor, handle);
    std::vector<CheckPiece> pieces = piecesListed(db, stop, givingWay, true);
    int total = static_cast<int>(pieces.size());
    const PagesReadTold pagesRead(handle, stop);
    const CellSizesChecked cellSizes(handle);
    const ReadAhead readAhead(handle);
    bool toldWritable = false;
    const auto tellWritable = [&] {
        if (!std::exchange(toldWritable, true) && steps && steps->writable)
            steps->writable();
    };
    for (int done = 0; done < total; ++done) {
        const CheckPiece &piece = pieces[done];
        if (piece.part != Part::Own)
            tellWritable();
        const bool othersDamageApart = piece.part == Part::Others && steps && steps->otherTableDamaged;
        std::optional<QString> fault;
        try {
            fault = checkPiece(db, handle, piece, stop, givingWay, running);
        } catch (const StorageError &failure) {
            const int primary = sqlite::primary(failure.code());
            const bool damage = primary == sqlite::Corrupt || primary == sqlite::NotADb;
            if (wholeFailedAsItRan(piece, failure) && !(stop && stop->requested())) {
                // (It computes another program's generated columns: one
                // whose computation fails, an abs() of its own, says
                // nothing of the file, which is checked without it.)
                logDatabaseFailure(
                    failure, QStringLiteral("A verificação do arquivo inteiro pelo SQLite não pôde ser concluída"),
                    QStringLiteral("; o arquivo é verificado tabela a tabela."), logStore());
                pieces = piecesListed(db, stop, givingWay, false);
                total = static_cast<int>(pieces.size());
                done = -1;
                continue;
            }
            if (piece.part == Part::Own || (stop && stop->requested()) || (damage && !othersDamageApart))
                throw;
            if (damage) {
                // (Damage a statement met in another program's table, once
                // the program writes, is that table's too.)
                fault = QStringLiteral("table %1: %2")
                            .arg(piece.table, failure.detail().isEmpty() ? failure.message() : failure.detail());
            } else {
                // What this program cannot read (another program's
                // collation, a lock held past the wait, the disk) says
                // nothing of the rest: the piece is left, and the log says
                // why.
                logDatabaseFailure(failure,
                                   QStringLiteral("A verificação %1 não pôde ser concluída").arg(pieceWords(piece)),
                                   QStringLiteral("; as demais partes do arquivo são verificadas."), logStore());
            }
        }
        if (fault) {
            if (!othersDamageApart)
                return fault;
            steps->otherTableDamaged(piece.table, *fault);
        }
        if (stop)
            stop->setProgress(done + 1, total);
    }
    tellWritable();
    return std::nullopt;
}

} // namespace zelto

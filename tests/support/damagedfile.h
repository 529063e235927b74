#pragma once

// A database file damaged on purpose, and one left as a write cut short
// leaves it, for the tests of what the opening finds. The pages of a table
// are found with SQLite's dbstat table (Debian's SQLite has it; the
// program never uses it).

#include <QFile>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>
#include <QVariant>

#include <QtEndian>

#include <utility>

namespace zelto::test {

// The page numbers `query` selects from `file` (dbstat's, a table's pages),
// in its order, and the file's page size (`pageSize`).
inline QList<qint64> selectedPages(const QString &file, const QString &query, const QVariantList &values = {},
                                   int *pageSize = nullptr)
{
    const QString name = QStringLiteral("selected-pages");
    QList<qint64> pages;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(file);
        if (db.open()) {
            QSqlQuery q(db);
            q.prepare(query);
            for (const QVariant &value : values)
                q.addBindValue(value);
            if (q.exec())
                while (q.next())
                    pages << q.value(0).toLongLong();
            if (pageSize && q.exec(QStringLiteral("PRAGMA page_size")) && q.next())
                *pageSize = q.value(0).toInt();
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
    return pages;
}

// The big-endian number of four bytes at `offset` of `file`, as the file's
// format writes page numbers; -1 when it cannot be read.
inline qint64 numberAt(const QString &file, qint64 offset)
{
    QFile f(file);
    QByteArray bytes;
    if (f.open(QIODevice::ReadOnly) && f.seek(offset))
        bytes = f.read(4);
    return bytes.size() == 4 ? qint64(qFromBigEndian<quint32>(bytes.constData())) : -1;
}

// Writes `value` as four big-endian bytes at `offset` of `file`.
inline bool writeNumberAt(const QString &file, qint64 offset, quint32 value)
{
    char bytes[4];
    qToBigEndian(value, bytes);
    QFile f(file);
    return f.open(QIODevice::ReadWrite) && f.seek(offset) && f.write(bytes, 4) == 4;
}

// The first `count` pages that the first trunk page of `file`'s free list
// names become pages of `table` of dbstat's `pageType` (its leaf pages, its
// overflow pages), as a free list that lost track of pages a table took
// leaves it: the header's count still holds, the free pages no longer named
// belong to no one, and nothing else changes. The trunk must name at least
// `count`. False when it could not.
inline bool freeListNamesPagesOf(const QString &file, const QString &table, int count,
                                 const QString &pageType = QStringLiteral("leaf"))
{
    int pageSize = 0;
    const QList<qint64> leaves = selectedPages(
        file, QStringLiteral("SELECT pageno FROM dbstat WHERE name = ? AND pagetype = ? ORDER BY pageno"),
        {table, pageType}, &pageSize);
    const qint64 trunk = numberAt(file, 32);
    if (leaves.size() < count || pageSize <= 0 || trunk < 2 || numberAt(file, (trunk - 1) * pageSize + 4) < count)
        return false;
    for (int i = 0; i < count; ++i)
        if (!writeNumberAt(file, (trunk - 1) * pageSize + 8 + qint64(4) * i, quint32(leaves[i])))
            return false;
    return true;
}

// The first page that the first trunk page of `file`'s free list names
// becomes `page` (a page of a tree, an overflow page), as a free list that
// lost track of a page leaves it: the page it named belongs to no one, and
// nothing else changes. False when it could not (the trunk names none).
inline bool freeListNamesPage(const QString &file, qint64 page)
{
    const qint64 pageSize = selectedPages(file, QStringLiteral("PRAGMA page_size")).value(0);
    const qint64 trunk = numberAt(file, 32);
    if (pageSize <= 0 || trunk < 2 || numberAt(file, (trunk - 1) * pageSize + 4) < 1)
        return false;
    return writeNumberAt(file, (trunk - 1) * pageSize + 8, quint32(page));
}

// The overflow chain of a row of `table` ends after its first page (that
// page names no next one) while the row's payload needs more, as a write
// cut short may leave it: the row's value cannot be read whole. False when
// it could not (no row of the table has a chain of two pages).
inline bool overflowChainCut(const QString &file, const QString &table)
{
    int pageSize = 0;
    const QList<qint64> pages = selectedPages(
        file, QStringLiteral("SELECT pageno FROM dbstat WHERE name = ? AND pagetype = 'overflow' ORDER BY path"),
        {table}, &pageSize);
    return pages.size() >= 2 && pageSize > 0 && writeNumberAt(file, (pages[0] - 1) * pageSize, 0);
}

// The first two cells of a leaf page of `table` amid its leaves change
// places, as a page written over by another's bytes may leave them: its
// rows stand out of their rowids' order, each cell sound. False when it
// could not (the table has fewer than three leaves).
inline bool rowsOutOfOrder(const QString &file, const QString &table)
{
    int pageSize = 0;
    const QList<qint64> leaves = selectedPages(
        file, QStringLiteral("SELECT pageno FROM dbstat WHERE name = ? AND pagetype = 'leaf' ORDER BY path"), {table},
        &pageSize);
    if (leaves.size() < 3 || pageSize <= 0)
        return false;
    QFile f(file);
    const qint64 at = (leaves[leaves.size() / 2] - 1) * pageSize;
    if (!f.open(QIODevice::ReadWrite) || !f.seek(at))
        return false;
    // A table leaf's 8-byte header (its type 13, its cell count at 3),
    // then the cells' pointers, two bytes each.
    const QByteArray head = f.read(12);
    if (head.size() != 12 || quint8(head[0]) != 13 || qFromBigEndian<quint16>(head.constData() + 3) < 2)
        return false;
    return f.seek(at + 8) && f.write(head.mid(10, 2) + head.mid(8, 2)) == 4;
}

// Where the bytes of page `page` (of `pageSize` bytes) of `file` stand as
// its readers see them: the file and the page's offset in it, or its WAL
// and the offset of the page in its latest frame there (every frame of the
// WAL committed, as one no write left cut short and no restart reused).
inline std::pair<QString, qint64> latestCopyOf(const QString &file, qint64 page, int pageSize)
{
    std::pair<QString, qint64> copy{file, (page - 1) * pageSize};
    QFile wal(file + QStringLiteral("-wal"));
    if (!wal.open(QIODevice::ReadOnly))
        return copy;
    // The WAL's 32-byte header, then frames: a 24-byte header (the page's
    // number first) and the page.
    for (qint64 at = 32; wal.seek(at); at += 24 + pageSize) {
        const QByteArray number = wal.read(4);
        if (number.size() != 4)
            break;
        if (qFromBigEndian<quint32>(number.constData()) == quint32(page))
            copy = {wal.fileName(), at + 24};
    }
    return copy;
}

// The first child of the deepest interior page of `table` (never page 1)
// becomes `page`: another tree's page, a number out of range. The child it
// named belongs to no one, nothing else changes; in WAL mode the page is
// changed where it stands in the WAL. False when it could not (the table
// has no interior page).
inline bool firstChildBecomes(const QString &file, const QString &table, qint64 page)
{
    int pageSize = 0;
    const QList<qint64> interior = selectedPages(file,
                                                 QStringLiteral("SELECT pageno FROM dbstat WHERE name = ? AND "
                                                                "pagetype = 'internal' ORDER BY length(path) DESC, "
                                                                "pageno LIMIT 1"),
                                                 {table}, &pageSize);
    if (interior.isEmpty() || interior[0] < 2 || pageSize <= 0)
        return false;
    // The first cell's pointer follows the interior page's 12-byte header.
    const auto [where, at] = latestCopyOf(file, interior[0], pageSize);
    const qint64 pointer = numberAt(where, at + 12) >> 16;
    return pointer > 12 && writeNumberAt(where, at + pointer, quint32(page));
}

// Overwrites the page type of `table`'s first page (never the file's first
// page) with a type no page has: SQLite's checks find that page damaged,
// and nothing else of the file changes. False when it could not.
inline bool damageFirstPage(const QString &file, const QString &table)
{
    const QString name = QStringLiteral("damage-page");
    int root = 0;
    int pageSize = 0;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(file);
        if (db.open()) {
            QSqlQuery q(db);
            if (q.exec(QStringLiteral("SELECT rootpage FROM sqlite_master WHERE name = '%1'").arg(table)) && q.next())
                root = q.value(0).toInt();
            if (q.exec(QStringLiteral("PRAGMA page_size")) && q.next())
                pageSize = q.value(0).toInt();
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
    if (root < 2 || pageSize <= 0)
        return false;
    QFile f(file);
    return f.open(QIODevice::ReadWrite) && f.seek(qint64(root - 1) * pageSize) && f.write("\x00", 1) == 1;
}

// Leaves the file as a write cut short leaves it: pages of a transaction
// (on the registry and a new table) in the file, the pages they replaced in
// its journal, which whoever reads it next must put back first.
inline bool leaveInterruptedWrite(const QString &file)
{
    const QString copy = file + QStringLiteral(".cut");
    const QString name = QStringLiteral("interrupted-write");
    bool copied = false;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(file);
        if (db.open()) {
            QSqlQuery q(db);
            // A small page cache spills the changes into the file before commit.
            copied = q.exec(QStringLiteral("PRAGMA cache_size = 1")) && q.exec(QStringLiteral("BEGIN IMMEDIATE"))
                     && q.exec(QStringLiteral("UPDATE Vek_Equi SET Local = Local"))
                     && q.exec(QStringLiteral("CREATE TABLE cut(x)"))
                     && q.exec(
                         QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < "
                                        "2000) INSERT INTO cut SELECT randomblob(300) FROM n"))
                     && QFile::copy(file, copy)
                     && QFile::copy(file + QStringLiteral("-journal"), copy + QStringLiteral("-journal"));
            q.exec(QStringLiteral("ROLLBACK"));
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
    return copied && QFile::remove(file) && QFile::rename(copy, file)
           && QFile::rename(copy + QStringLiteral("-journal"), file + QStringLiteral("-journal"));
}

// Inserts `rows` rows into `table` (an event table) and leaves its
// primary key's index as it was before: the index misses them, and every
// page of the file is sound. The index must fit one page before and after.
inline bool loseIndexRows(const QString &file, const QString &table, int rows)
{
    const QString name = QStringLiteral("lose-index-rows");
    int root = 0;
    int pageSize = 0;
    QByteArray before;
    bool inserted = false;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(file);
        if (db.open()) {
            QSqlQuery q(db);
            if (q.exec(QStringLiteral("SELECT rootpage FROM sqlite_master WHERE type = 'index' AND tbl_name = '%1'")
                           .arg(table))
                && q.next())
                root = q.value(0).toInt();
            if (q.exec(QStringLiteral("PRAGMA page_size")) && q.next())
                pageSize = q.value(0).toInt();
            QFile f(file);
            if (root >= 2 && pageSize > 0 && f.open(QIODevice::ReadOnly) && f.seek(qint64(root - 1) * pageSize))
                before = f.read(pageSize);
            inserted = before.size() == pageSize
                       && q.exec(QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE "
                                                "i < %1) INSERT INTO %2 (Numero, Sequencial) SELECT '01', i FROM n")
                                     .arg(rows)
                                     .arg(table));
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
    QFile f(file);
    return inserted && f.open(QIODevice::ReadWrite) && f.seek(qint64(root - 1) * pageSize)
           && f.write(before) == pageSize;
}

// Fills two event tables with as many rows each (of devices `first` and
// `second`), then swaps their primary keys' indexes in the schema, as
// another program may: each index counts as many entries as its table's
// rows, every page is sound, and neither index holds its own table's rows.
inline bool swapKeyIndexes(const QString &file, const QString &first, const QString &second, int rows)
{
    const QString name = QStringLiteral("swap-key-indexes");
    bool swapped = false;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(file);
        if (db.open()) {
            QSqlQuery q(db);
            const auto fill = [&](const QString &table, const QString &device) {
                return q.exec(QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE "
                                             "i < %1) INSERT INTO %2 (Numero, Sequencial) SELECT '%3', i FROM n")
                                  .arg(rows)
                                  .arg(table, device));
            };
            const auto index = [](const QString &table) { return QStringLiteral("sqlite_autoindex_%1_1").arg(table); };
            const auto rootOf = [&](const QString &table) {
                return q.exec(QStringLiteral("SELECT rootpage FROM sqlite_master WHERE name = '%1'").arg(index(table)))
                               && q.next()
                           ? q.value(0).toInt()
                           : 0;
            };
            const bool filled = fill(first, QStringLiteral("03")) && fill(second, QStringLiteral("04"));
            const int firstRoot = rootOf(first);
            const int secondRoot = rootOf(second);
            swapped = filled && firstRoot > 0 && secondRoot > 0 && q.exec(QStringLiteral("PRAGMA writable_schema = ON"))
                      && q.exec(QStringLiteral("UPDATE sqlite_master SET rootpage = CASE name WHEN '%1' THEN %4 ELSE "
                                               "%3 END WHERE name IN ('%1', '%2')")
                                    .arg(index(first), index(second))
                                    .arg(firstRoot)
                                    .arg(secondRoot))
                      && q.numRowsAffected() == 2;
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
    return swapped;
}

} // namespace zelto::test

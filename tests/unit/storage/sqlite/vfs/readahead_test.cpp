// A connection that has the file read ahead reads what the file holds: the
// pages another connection committed between two of its reads, however it
// goes through the file (in the b-tree's order, or from its last page).
#include "storage/sqlite/vfs/journalvfs.h"
#include "storage/sqlite/vfs/readahead.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include <sqlite3.h>

using namespace zelto;

namespace {

sqlite3 *openThroughTheLayer(const QByteArray &file)
{
    sqlite3 *handle = nullptr;
    EXPECT_EQ(sqlite3_open_v2(file.constData(), &handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, journalVfsName()),
              SQLITE_OK);
    return handle;
}

void run(sqlite3 *handle, const char *sql)
{
    ASSERT_EQ(sqlite3_exec(handle, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(handle);
}

// The rows of `t` whose value is all zeros, read in `order`.
int zeroedRows(sqlite3 *handle, const char *order)
{
    const QByteArray sql = QByteArray("SELECT what = zeroblob(900) FROM t ORDER BY n ") + order;
    sqlite3_stmt *rows = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(handle, sql.constData(), -1, &rows, nullptr), SQLITE_OK) << sqlite3_errmsg(handle);
    int zeroed = 0;
    while (sqlite3_step(rows) == SQLITE_ROW)
        zeroed += sqlite3_column_int(rows, 0);
    sqlite3_finalize(rows);
    return zeroed;
}

} // namespace

TEST(ReadAhead, AConnectionReadsWhatAnotherCommittedBetweenItsReads)
{
    for (const char *order : {"ASC", "DESC"}) {
        SCOPED_TRACE(order);
        QTemporaryDir folder;
        ASSERT_TRUE(folder.isValid());
        const QByteArray file = QFile::encodeName(folder.filePath(QStringLiteral("t.db")));
        sqlite3 *writer = openThroughTheLayer(file);
        // (Four rows a page: some 250 pages, many windows' worth.)
        run(writer, "CREATE TABLE t (n INTEGER PRIMARY KEY, what BLOB);"
                    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000) "
                    "INSERT INTO t SELECT i, randomblob(900) FROM n");
        sqlite3 *reader = openThroughTheLayer(file);
        int on = 1;
        ASSERT_EQ(sqlite3_file_control(reader, "main", readahead::kFileControl, &on), SQLITE_OK);
        EXPECT_EQ(zeroedRows(reader, order), 0);
        run(writer, "UPDATE t SET what = zeroblob(900)");
        EXPECT_EQ(zeroedRows(reader, order), 1000) << "the reader read what the file held before the commit";
        run(writer, "UPDATE t SET what = randomblob(900) WHERE n % 2 = 0");
        EXPECT_EQ(zeroedRows(reader, order), 500);
        sqlite3_close(reader);
        sqlite3_close(writer);
    }
}

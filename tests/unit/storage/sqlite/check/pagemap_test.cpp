// The page map finds, in files SQLite made and bytes then overwrote, a page
// claimed twice (by the free list and a table, by two trees, a loop), a
// page number out of range, a wrong free count, a free list trunk naming
// more leaves than fit, a page of the wrong kind or at the wrong depth, an
// overflow chain cut short and a free page in another program's overflow
// chain; every sound file SQLite makes is found sound, whether
// its trees are read as the system's or as another program's; the reads
// come in runs of pages, and the map's memory grows with the pages the
// file holds, not with its size.
#include "damagedfile.h"
#include "storage/sqlite/check/pagemap.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include <functional>
#include <iostream>
#include <map>
#include <sqlite3.h>

using namespace zelto;
using namespace zelto::test;

namespace {

// The bytes of a file as it stands (no connection has it open meanwhile).
class FileReader final : public PageReader
{
public:
    explicit FileReader(const QString &path) : m_file(path) { m_file.open(QIODevice::ReadOnly); }
    qint64 fileSize() override { return m_file.size(); }
    void read(qint64 offset, std::span<unsigned char> into) override
    {
        std::fill(into.begin(), into.end(), 0);
        if (m_file.seek(offset))
            m_file.read(reinterpret_cast<char *>(into.data()), qint64(into.size()));
        ++reads;
        bytesRead += qint64(into.size());
    }
    int reads = 0;
    qint64 bytesRead = 0;

private:
    QFile m_file;
};

bool run(const QString &file, const QString &sql)
{
    sqlite3 *db = nullptr;
    bool done = sqlite3_open_v2(file.toUtf8().constData(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr)
                == SQLITE_OK;
    if (done && sqlite3_exec(db, sql.toUtf8().constData(), nullptr, nullptr, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << sqlite3_errmsg(db);
        done = false;
    }
    sqlite3_close(db);
    return done;
}

// The first value `sql` gives on `file`, empty when none.
QString firstValue(const QString &file, const char *sql)
{
    QString value;
    sqlite3 *db = nullptr;
    sqlite3_stmt *row = nullptr;
    if (sqlite3_open_v2(file.toUtf8().constData(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr)
            == SQLITE_OK
        && sqlite3_prepare_v2(db, sql, -1, &row, nullptr) == SQLITE_OK && sqlite3_step(row) == SQLITE_ROW)
        value = QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(row, 0)));
    sqlite3_finalize(row);
    sqlite3_close(db);
    return value;
}

// The trees sqlite_master names, each read wholly or not.
std::vector<PageTree> treesOf(const QString &file, bool wholly)
{
    std::vector<PageTree> trees;
    sqlite3 *db = nullptr;
    sqlite3_stmt *rows = nullptr;
    if (sqlite3_open_v2(file.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK
        && sqlite3_prepare_v2(db,
                              "SELECT type = 'index', rootpage FROM sqlite_master "
                              "WHERE type IN ('table', 'index') AND rootpage <> 0",
                              -1, &rows, nullptr)
               == SQLITE_OK)
        while (sqlite3_step(rows) == SQLITE_ROW)
            trees.push_back({sqlite3_column_int64(rows, 1), sqlite3_column_int(rows, 0) != 0, wholly});
    sqlite3_finalize(rows);
    sqlite3_close(db);
    return trees;
}

PageMapVerdict checked(const QString &file, bool wholly)
{
    FileReader reader(file);
    return pageMapCheck(reader, treesOf(file, wholly));
}

qint64 rootOf(const QString &file, const QString &name)
{
    const QList<qint64> root = selectedPages(file, QStringLiteral("SELECT rootpage FROM sqlite_master WHERE name = ?"),
                                             {name});
    return root.isEmpty() ? 0 : root[0];
}

qint64 pageCountOf(const QString &file)
{
    return selectedPages(file, QStringLiteral("PRAGMA page_count")).value(0);
}

// Small pages, so that a few thousand rows make trees of three levels and a
// free list of several trunks.
const QString kSmallPages = QStringLiteral("PRAGMA page_size = 1024;");

// Another program's table (three levels) and its indexes, and a table of
// free pages: `freed` rows of 900 bytes dropped.
QString anotherProgramsTables(int freed)
{
    return kSmallPages
           + QStringLiteral("CREATE TABLE t (a INTEGER PRIMARY KEY, b TEXT, c BLOB);"
                            "CREATE INDEX t_b ON t (b);"
                            "CREATE TABLE u (x);"
                            "CREATE TABLE junk (x);"
                            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 6000) "
                            "INSERT INTO t (b, c) SELECT 'row ' || i, randomblob(100) FROM n;"
                            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300) "
                            "INSERT INTO u SELECT randomblob(100) FROM n;"
                            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < %1) "
                            "INSERT INTO junk SELECT randomblob(900) FROM n;"
                            "DROP TABLE junk;")
                 .arg(freed);
}

// The last leaf page the free list's first trunk names, taken off the list
// (the trunk's count and the header's one less): a page no one owns, to
// write a page of one's own into. 0 when the trunk names none.
qint64 pageTakenOffTheFreeList(const QString &file)
{
    const qint64 trunk = numberAt(file, 32);
    const qint64 leaves = numberAt(file, (trunk - 1) * 1024 + 4);
    if (trunk < 2 || leaves < 1)
        return 0;
    const qint64 page = numberAt(file, (trunk - 1) * 1024 + 8 + 4 * (leaves - 1));
    const bool taken = writeNumberAt(file, (trunk - 1) * 1024 + 4, quint32(leaves - 1))
                       && writeNumberAt(file, 36, quint32(numberAt(file, 36) - 1));
    return taken ? page : 0;
}

// Page `from` of `file` (of 1 KiB pages) copied over page `to`.
bool copyPage(const QString &file, qint64 from, qint64 to)
{
    QFile f(file);
    if (!f.open(QIODevice::ReadWrite) || !f.seek((from - 1) * 1024))
        return false;
    const QByteArray bytes = f.read(1024);
    return bytes.size() == 1024 && f.seek((to - 1) * 1024) && f.write(bytes) == 1024;
}

} // namespace

// Every kind of b-tree and page SQLite writes: each file is sound, its
// trees read as the system's (wholly) and as another program's (wholly
// where a page is free, else by interior pages only), and its pages are
// all of one free list and the trees sqlite_master names.
TEST(PageMap, SoundFilesOfEveryKindAreFoundSound)
{
    struct Case {
        const char *name;
        QString sql;
        bool needsFts5; // a module the SQLite may lack (the row is skipped then)
    };
    const Case cases[] = {
        {"another program's tables and indexes, and free pages", anotherProgramsTables(400), false},
        {"a table without rowid",
         kSmallPages
             + QStringLiteral("CREATE TABLE w (k TEXT PRIMARY KEY, v) WITHOUT ROWID;"
                              "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5000) "
                              "INSERT INTO w SELECT 'key ' || i, randomblob(60) FROM n;"),
         false},
        {"rows and index keys with overflow pages",
         kSmallPages
             + QStringLiteral("CREATE TABLE big (x, y TEXT);"
                              "CREATE INDEX big_y ON big (y);"
                              "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300) "
                              "INSERT INTO big SELECT randomblob(200 + i * 20), hex(randomblob(300 + i)) FROM n;"),
         false},
        {"an auto-vacuum file",
         kSmallPages
             + QStringLiteral("PRAGMA auto_vacuum = FULL; CREATE TABLE a (x); CREATE INDEX a_x ON a (x);"
                              "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
                              "INSERT INTO a SELECT randomblob(150) FROM n;"
                              "DELETE FROM a WHERE rowid % 3 = 0;"),
         false},
        {"an incremental auto-vacuum file with free pages",
         kSmallPages
             + QStringLiteral("PRAGMA auto_vacuum = INCREMENTAL; CREATE TABLE a (x);"
                              "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
                              "INSERT INTO a SELECT randomblob(150) FROM n;"
                              "DELETE FROM a WHERE rowid > 200;"),
         false},
        {"views and triggers",
         kSmallPages
             + QStringLiteral("CREATE TABLE t (x); CREATE VIEW v AS SELECT x FROM t;"
                              "CREATE TRIGGER tr AFTER INSERT ON t BEGIN SELECT 1; END;"
                              "INSERT INTO t VALUES (1);"),
         false},
        {"a virtual table and its shadow tables",
         kSmallPages
             + QStringLiteral("CREATE VIRTUAL TABLE f USING fts5 (body);"
                              "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
                              "INSERT INTO f SELECT 'word' || (i % 97) || ' other' || i FROM n;"),
         true},
        {"free pages of several trunks after deletes",
         kSmallPages
             + QStringLiteral("CREATE TABLE d (x);"
                              "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 4000) "
                              "INSERT INTO d SELECT randomblob(200) FROM n;"
                              "DELETE FROM d WHERE rowid % 10 <> 0;"),
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsFts5 && sqlite3_compileoption_used("ENABLE_FTS5") == 0) {
            std::cout << "[ SKIPPED  ] " << c.name << ": this SQLite has no fts5\n";
            continue;
        }
        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("made.db"));
        ASSERT_TRUE(run(file, c.sql));
        ASSERT_EQ(firstValue(file, "PRAGMA integrity_check"), QStringLiteral("ok"));
        for (const bool wholly : {true, false}) {
            SCOPED_TRACE(wholly ? "the system's" : "another program's");
            const PageMapVerdict verdict = checked(file, wholly);
            EXPECT_FALSE(verdict.inWal);
            EXPECT_FALSE(verdict.fault.has_value()) << verdict.fault.value_or(QString()).toStdString();
        }
    }
}

// Bytes overwritten as damage leaves them: each fault is found, with its
// page, whether the trees are the system's or another program's (but a
// page of the wrong kind and an overflow chain cut short, which are damage
// only in the system's): a free page that is an overflow page of another
// program's value among them, its leaves read as the free list names pages.
TEST(PageMap, EachDamageIsFoundWithItsPage)
{
    struct Case {
        const char *name;
        // Damages the file made; the fault expected (its first words).
        std::function<QString(const QString &file)> damage;
        bool wholly;
    };
    const Case cases[] = {
        {"a free list trunk names a table's leaf pages",
         [](const QString &file) {
             const qint64 leaf = selectedPages(file, QStringLiteral("SELECT pageno FROM dbstat WHERE name = 't' AND "
                                                                    "pagetype = 'leaf' ORDER BY pageno LIMIT 1"))
                                     .value(0);
             EXPECT_TRUE(freeListNamesPagesOf(file, QStringLiteral("t"), 1));
             return QStringLiteral("2nd reference to page %1").arg(leaf);
         },
         false},
        {"a free list trunk names the overflow page of another program's value that its cell names",
         [](const QString &file) {
             const qint64 page = selectedPages(file, QStringLiteral("SELECT pageno FROM dbstat WHERE name = 'big' AND "
                                                                    "path = '/000+000000'"))
                                     .value(0);
             EXPECT_TRUE(freeListNamesPage(file, page));
             return QStringLiteral("2nd reference to page %1").arg(page);
         },
         false},
        {"a free list trunk names the last overflow page of another program's value",
         [](const QString &file) {
             const qint64 page = selectedPages(file, QStringLiteral("SELECT pageno FROM dbstat WHERE name = 'big' AND "
                                                                    "path = '/000+000003'"))
                                     .value(0);
             EXPECT_TRUE(freeListNamesPage(file, page));
             return QStringLiteral("2nd reference to page %1").arg(page);
         },
         false},
        {"an interior page names another tree's page",
         [](const QString &file) {
             const qint64 other = selectedPages(file, QStringLiteral("SELECT pageno FROM dbstat WHERE name = 'u' AND "
                                                                     "pagetype = 'leaf' ORDER BY pageno DESC LIMIT 1"))
                                      .value(0);
             EXPECT_TRUE(firstChildBecomes(file, QStringLiteral("t"), quint32(other)));
             return QStringLiteral("2nd reference to page %1").arg(other);
         },
         false},
        {"an interior page names its own tree's page twice",
         [](const QString &file) {
             const qint64 root = rootOf(file, QStringLiteral("t"));
             EXPECT_TRUE(firstChildBecomes(file, QStringLiteral("t"), quint32(root)));
             return QStringLiteral("2nd reference to page %1").arg(root);
         },
         true},
        {"an interior page names a page past the file's end",
         [](const QString &file) {
             const qint64 past = pageCountOf(file) + 7;
             EXPECT_TRUE(firstChildBecomes(file, QStringLiteral("t"), quint32(past)));
             return QStringLiteral("b-tree page %1 out of range").arg(past);
         },
         false},
        {"a free list leaf page numbered 0",
         [](const QString &file) {
             const qint64 trunk = numberAt(file, 32);
             EXPECT_TRUE(writeNumberAt(file, (trunk - 1) * 1024 + 8, 0));
             return QStringLiteral("free list leaf page 0 out of range");
         },
         false},
        {"the free list's last trunk leads back to its first",
         [](const QString &file) {
             const qint64 first = numberAt(file, 32);
             qint64 last = first;
             while (numberAt(file, (last - 1) * 1024) > 0)
                 last = numberAt(file, (last - 1) * 1024);
             EXPECT_NE(last, first) << "the free list has one trunk: the test shows no loop of two";
             EXPECT_TRUE(writeNumberAt(file, (last - 1) * 1024, quint32(first)));
             return QStringLiteral("2nd reference to page %1").arg(first);
         },
         false},
        {"the header counts one free page more than the list holds",
         [](const QString &file) {
             const qint64 free = numberAt(file, 36);
             EXPECT_TRUE(writeNumberAt(file, 36, quint32(free + 1)));
             return QStringLiteral("free list holds %1 pages where the header counts %2").arg(free).arg(free + 1);
         },
         false},
        {"an interior page of a table turned an index's",
         [](const QString &file) {
             const qint64 page = selectedPages(file, QStringLiteral("SELECT pageno FROM dbstat WHERE name = 't' AND "
                                                                    "pagetype = 'internal' AND path <> '/' LIMIT 1"))
                                     .value(0);
             QFile f(file);
             EXPECT_TRUE(f.open(QIODevice::ReadWrite) && f.seek((page - 1) * 1024) && f.write("\x02", 1) == 1);
             return QStringLiteral("page %1: b-tree page of the wrong kind (type 2)").arg(page);
         },
         true},
        {"an index's root of no b-tree type",
         [](const QString &file) {
             EXPECT_TRUE(damageFirstPage(file, QStringLiteral("t_b")));
             return QStringLiteral("page %1 is no b-tree page (type 0)").arg(rootOf(file, QStringLiteral("t_b")));
         },
         true},
        {"a leaf where its level holds interior pages",
         [](const QString &file) {
             const qint64 root = rootOf(file, QStringLiteral("t"));
             const qint64 leaf = selectedPages(file, QStringLiteral("SELECT pageno FROM dbstat WHERE name = 't' AND "
                                                                    "pagetype = 'leaf' LIMIT 1"))
                                     .value(0);
             const qint64 page = pageTakenOffTheFreeList(file);
             EXPECT_GT(page, 0);
             EXPECT_EQ(numberAt(file, (root - 1) * 1024) >> 24, 5) << "t's root is no interior page";
             EXPECT_TRUE(copyPage(file, leaf, page) && writeNumberAt(file, (root - 1) * 1024 + 8, quint32(page)));
             return QStringLiteral("page %1: child page depth differs in the tree of page %2").arg(page).arg(root);
         },
         true},
        {"an index's interior page names another table's page",
         [](const QString &file) {
             const qint64 other = selectedPages(file, QStringLiteral("SELECT pageno FROM dbstat WHERE name = 'u' AND "
                                                                     "pagetype = 'leaf' ORDER BY pageno DESC LIMIT 1"))
                                      .value(0);
             EXPECT_TRUE(firstChildBecomes(file, QStringLiteral("t_b"), quint32(other)));
             return QStringLiteral("2nd reference to page %1").arg(other);
         },
         false},
        {"a free list trunk names an index's leaf pages",
         [](const QString &file) {
             const qint64 leaf = selectedPages(file, QStringLiteral("SELECT pageno FROM dbstat WHERE name = 't_b' AND "
                                                                    "pagetype = 'leaf' ORDER BY pageno LIMIT 1"))
                                     .value(0);
             EXPECT_TRUE(freeListNamesPagesOf(file, QStringLiteral("t_b"), 1));
             return QStringLiteral("2nd reference to page %1").arg(leaf);
         },
         false},
        {"an index's root turned a table's",
         [](const QString &file) {
             const qint64 root = rootOf(file, QStringLiteral("t_b"));
             QFile f(file);
             EXPECT_TRUE(f.open(QIODevice::ReadWrite) && f.seek((root - 1) * 1024) && f.write("\x05", 1) == 1);
             return QStringLiteral("page %1: root page of the wrong kind (type 5)").arg(root);
         },
         true},
        {"the header counts one free page less than the list holds",
         [](const QString &file) {
             const qint64 free = numberAt(file, 36);
             EXPECT_TRUE(writeNumberAt(file, 36, quint32(free - 1)));
             return QStringLiteral("free list holds %1 pages where the header counts %2").arg(free).arg(free - 1);
         },
         false},
        {"an overflow chain cut short",
         [](const QString &file) {
             const qint64 page = selectedPages(
                                     file, QStringLiteral("SELECT pageno FROM dbstat WHERE name = 'big' AND pagetype = "
                                                          "'overflow' ORDER BY path LIMIT 1"))
                                     .value(0);
             EXPECT_TRUE(writeNumberAt(file, (page - 1) * 1024, 0));
             return QStringLiteral("page %1: cell 0: overflow list length is 1 but should be")
                 .arg(rootOf(file, QStringLiteral("big")));
         },
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("made.db"));
        ASSERT_TRUE(
            run(file, anotherProgramsTables(600)
                          + QStringLiteral("CREATE TABLE big (x); INSERT INTO big VALUES (randomblob(5000));")));
        const QString expected = c.damage(file);
        const PageMapVerdict verdict = checked(file, c.wholly);
        ASSERT_TRUE(verdict.fault.has_value());
        EXPECT_TRUE(verdict.fault->startsWith(expected)) << verdict.fault->toStdString();
    }
}

// A free list trunk names at most usable/4 - 2 leaf pages (SQLite writes
// fewer, and reads as many): one that names as many as fit is sound, one
// that names one more than fit is damage, found without reading past it.
TEST(PageMap, AFreeListTrunkNamesAsManyLeavesAsFitItsPage)
{
    for (const qint64 named : {254, 255}) {
        SCOPED_TRACE(named);
        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("made.db"));
        ASSERT_TRUE(run(file, anotherProgramsTables(600)));
        // Leaves of the second trunk moved to the first till it names 254.
        const qint64 first = numberAt(file, 32);
        const qint64 second = numberAt(file, (first - 1) * 1024);
        const qint64 inFirst = numberAt(file, (first - 1) * 1024 + 4);
        const qint64 inSecond = numberAt(file, (second - 1) * 1024 + 4);
        ASSERT_GT(second, 0);
        ASSERT_LT(inFirst, 254);
        ASSERT_GE(inFirst + inSecond, 254);
        for (qint64 i = inFirst; i < 254; ++i) {
            const qint64 moved = numberAt(file, (second - 1) * 1024 + 8 + 4 * (inSecond - 1 - (i - inFirst)));
            ASSERT_TRUE(writeNumberAt(file, (first - 1) * 1024 + 8 + 4 * i, quint32(moved)));
        }
        ASSERT_TRUE(writeNumberAt(file, (second - 1) * 1024 + 4, quint32(inSecond - (254 - inFirst))));
        ASSERT_TRUE(writeNumberAt(file, (first - 1) * 1024 + 4, quint32(named)));
        const PageMapVerdict verdict = checked(file, false);
        if (named == 254) {
            EXPECT_EQ(firstValue(file, "PRAGMA integrity_check"), QStringLiteral("ok"));
            EXPECT_FALSE(verdict.fault.has_value()) << verdict.fault.value_or(QString()).toStdString();
        } else {
            ASSERT_TRUE(verdict.fault.has_value());
            EXPECT_EQ(*verdict.fault,
                      QStringLiteral("free list trunk page %1 names 255 leaf pages, more than it holds").arg(first));
        }
    }
}

// Every overflow page of the system's trees is claimed: one that the free
// list names too is found, whether its cell lies on a root that is a leaf,
// on a leaf below the root or on an index's interior page (whose keys
// overflow as its leaves' do); and a chain whose last page names a next
// one is found running on.
TEST(PageMap, EachOverflowPageOfTheSystemsTreesIsClaimed)
{
    struct Case {
        const char *name;
        const char *tree;
        const char *page; // dbstat's condition for the overflow page
        bool runsOn;      // that page (its chain's last) names a next one; else the free list names it
    };
    const Case cases[] = {
        {"a root leaf's cell", "big", "path = '/000+000000'", false},
        {"a cell of a leaf below the root", "rows", "path LIKE '/___/%' ORDER BY path DESC", false},
        {"an index's interior cell", "rows_k", "path = '/000+000000'", false},
        {"a chain that runs on past its payload", "big", "path = '/000+000003'", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("made.db"));
        // A row of 5,000 bytes (four overflow pages of 1 KiB); rows of 1,500
        // bytes on seven leaves, each with an index key of 600 characters;
        // then the free pages.
        ASSERT_TRUE(run(file, kSmallPages
                                  + QStringLiteral("CREATE TABLE big (x); INSERT INTO big VALUES (randomblob(5000));"
                                                   "CREATE TABLE rows (a INTEGER PRIMARY KEY, k TEXT, v BLOB);"
                                                   "CREATE INDEX rows_k ON rows (k);"
                                                   "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                                                   "WHERE i < 60) INSERT INTO rows (k, v) SELECT hex(randomblob(300)) "
                                                   "|| i, randomblob(1500) FROM n;")
                                  + anotherProgramsTables(100)));
        ASSERT_FALSE(checked(file, true).fault.has_value());
        const qint64 page = selectedPages(file,
                                          QStringLiteral("SELECT pageno FROM dbstat WHERE name = ? AND pagetype = "
                                                         "'overflow' AND %1 LIMIT 1")
                                              .arg(QLatin1String(c.page)),
                                          {QString::fromLatin1(c.tree)})
                                .value(0);
        ASSERT_GT(page, 0);
        QString expected;
        if (c.runsOn) {
            ASSERT_EQ(numberAt(file, (page - 1) * 1024), 0);
            ASSERT_TRUE(writeNumberAt(file, (page - 1) * 1024, 2));
            expected = QStringLiteral("page %1: cell 0: overflow list runs on past its 4 pages")
                           .arg(rootOf(file, QString::fromLatin1(c.tree)));
        } else {
            ASSERT_TRUE(freeListNamesPage(file, page));
            expected = QStringLiteral("2nd reference to page %1").arg(page);
        }
        const PageMapVerdict verdict = checked(file, true);
        ASSERT_TRUE(verdict.fault.has_value());
        EXPECT_EQ(*verdict.fault, expected);
    }
}

// In a tree not read wholly (another program's), a page that is not its
// tree's is that tree's own damage, left to that table's own check: the
// map finds nothing, and the pages below it go unclaimed.
TEST(PageMap, AnotherProgramsTreeThatCannotBeReadOnIsLeftToItsOwnCheck)
{
    struct Case {
        const char *name;
        const char *page; // dbstat's condition for the page spoiled
        const char *type; // the type byte written
    };
    const Case cases[] = {
        {"its root of no b-tree type", "name = 't_b' AND path = '/'", "\x00"},
        {"an interior page of a table turned an index's", "name = 't' AND pagetype = 'internal' AND path <> '/'",
         "\x02"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("made.db"));
        ASSERT_TRUE(run(file, anotherProgramsTables(0)));
        const qint64 page = selectedPages(
                                file,
                                QStringLiteral("SELECT pageno FROM dbstat WHERE %1 LIMIT 1").arg(QLatin1String(c.page)))
                                .value(0);
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::ReadWrite) && f.seek((page - 1) * 1024) && f.write(c.type, 1) == 1);
        f.close();
        const PageMapVerdict verdict = checked(file, false);
        EXPECT_FALSE(verdict.fault.has_value()) << verdict.fault.value_or(QString()).toStdString();
        EXPECT_TRUE(checked(file, true).fault.has_value());
    }
}

// Another program's tree costs its interior pages (and one leaf), not its
// leaves, while no page is free: the map of a file of 2,000 leaf pages
// reads a small part of it. While the free list names a page, every leaf is
// read, in runs of pages: as few reads again.
TEST(PageMap, AnotherProgramsTreeIsReadByItsInteriorPagesWhileNoPageIsFree)
{
    for (const bool free : {false, true}) {
        SCOPED_TRACE(free ? "a page free" : "no page free");
        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("made.db"));
        ASSERT_TRUE(run(file, anotherProgramsTables(0) + (free ? QString() : QStringLiteral("VACUUM;"))));
        ASSERT_EQ(firstValue(file, "PRAGMA freelist_count"), free ? QStringLiteral("1") : QStringLiteral("0"));
        const qint64 interior = selectedPages(file, QStringLiteral("SELECT count(*) FROM dbstat WHERE pagetype = "
                                                                   "'internal'"))
                                    .value(0);
        const qint64 leaves =
            selectedPages(file, QStringLiteral("SELECT count(*) FROM dbstat WHERE pagetype = 'leaf'")).value(0);
        FileReader reader(file);
        const PageMapVerdict verdict = pageMapCheck(reader, treesOf(file, false));
        EXPECT_FALSE(verdict.fault.has_value()) << verdict.fault.value_or(QString()).toStdString();
        // The header, the free list's trunk, page 1, each interior page and the
        // leftmost leaf of each of the three trees (t, its index, u); and the
        // leaves in a few runs of up to 1 MiB.
        EXPECT_LE(reader.reads, 3 + interior + 3 + (free ? 4 : 0));
        EXPECT_GT(pageCountOf(file), 10 * reader.reads);
        if (free) {
            EXPECT_GE(reader.bytesRead, leaves * 1024);
        } else {
            EXPECT_LE(reader.bytesRead, (3 + interior + 3) * 1024);
        }
    }
}

// The system's trees are read wholly however large they are, another
// program's rows by the thousand in one of them or a value of 2.4 MB, in
// runs of pages: each sound file is found sound in a few reads for its
// thousands of pages, and a free page that is the last overflow page of
// such a tree's last row, or of that value, is found (as is a chain cut
// short in the system's other trees).
TEST(PageMap, TheSystemsTreesAreReadWhollyHoweverLarge)
{
    struct Case {
        const char *name;
        const char *fill;
    };
    const Case cases[] = {
        {"a tree of many leaves", "INSERT INTO flood SELECT randomblob(1500) FROM n"},
        {"a long overflow chain", "INSERT INTO flood SELECT randomblob(2400000) FROM n WHERE i = 1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("made.db"));
        ASSERT_TRUE(run(file, kSmallPages
                                  + QStringLiteral("CREATE TABLE flood (x);"
                                                   "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                                                   "WHERE i < 2300) %1;"
                                                   "CREATE TABLE big (x); INSERT INTO big VALUES (randomblob(5000));"
                                                   "CREATE TABLE junk (x); INSERT INTO junk VALUES (randomblob(9000));"
                                                   "DROP TABLE junk;")
                                        .arg(QLatin1String(c.fill))));
        const qint64 pages = pageCountOf(file);
        ASSERT_GT(pages, 2300);
        {
            FileReader reader(file);
            const PageMapVerdict verdict = pageMapCheck(reader, treesOf(file, true));
            EXPECT_FALSE(verdict.fault.has_value()) << verdict.fault.value_or(QString()).toStdString();
            EXPECT_LE(reader.reads, 40);
        }
        const qint64 last = selectedPages(file, QStringLiteral("SELECT pageno FROM dbstat WHERE name = 'flood' AND "
                                                               "pagetype = 'overflow' ORDER BY pageno DESC LIMIT 1"))
                                .value(0);
        ASSERT_GT(last, 2048);
        QTemporaryDir copies;
        const QString copy = copies.filePath(QStringLiteral("copy.db"));
        ASSERT_TRUE(QFile::copy(file, copy));
        ASSERT_TRUE(freeListNamesPage(copy, last));
        const PageMapVerdict named = checked(copy, true);
        ASSERT_TRUE(named.fault.has_value());
        EXPECT_EQ(*named.fault, QStringLiteral("2nd reference to page %1").arg(last));

        const qint64 overflow = selectedPages(file, QStringLiteral("SELECT pageno FROM dbstat WHERE name = 'big' AND "
                                                                   "pagetype = 'overflow' ORDER BY path LIMIT 1"))
                                    .value(0);
        ASSERT_TRUE(writeNumberAt(file, (overflow - 1) * 1024, 0));
        const PageMapVerdict verdict = checked(file, true);
        ASSERT_TRUE(verdict.fault.has_value());
        EXPECT_TRUE(verdict.fault->contains(QLatin1String("overflow list length is 1")))
            << verdict.fault->toStdString();
    }
}

// A file in WAL mode read as the file alone (not through its WAL) is not
// walked: its newest pages may lie in the WAL.
TEST(PageMap, AFileInWalModeIsLeftToSqlite)
{
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("made.db"));
    ASSERT_TRUE(run(file, QStringLiteral("PRAGMA journal_mode = WAL; CREATE TABLE t (x); INSERT INTO t VALUES (1);")));
    const PageMapVerdict verdict = checked(file, true);
    EXPECT_TRUE(verdict.inWal);
    EXPECT_FALSE(verdict.fault.has_value());
}

namespace {

// A file of 1 GiB and more of 64 KiB pages, every page zeros but those
// given: the lock-byte page (16,385) lies in it.
class SparseFile final : public PageReader
{
public:
    static constexpr int kPageSize = 65536;
    explicit SparseFile(qint64 pages) : m_pages(pages) {}
    std::vector<unsigned char> &page(qint64 number)
    {
        auto &bytes = m_given[number];
        bytes.resize(kPageSize);
        return bytes;
    }
    qint64 fileSize() override { return m_pages * kPageSize; }
    void read(qint64 offset, std::span<unsigned char> into) override
    {
        std::fill(into.begin(), into.end(), 0);
        for (std::size_t at = 0; at < into.size();) {
            const qint64 within = (offset + qint64(at)) % kPageSize;
            const std::size_t count = std::min(std::size_t(kPageSize - within), into.size() - at);
            const auto given = m_given.find((offset + qint64(at)) / kPageSize + 1);
            if (given != m_given.end())
                std::copy_n(given->second.begin() + within, count, into.begin() + std::ptrdiff_t(at));
            at += count;
        }
    }

private:
    qint64 m_pages;
    std::map<qint64, std::vector<unsigned char>> m_given;
};

void put4(std::vector<unsigned char> &bytes, std::size_t at, quint32 value)
{
    qToBigEndian(value, bytes.data() + at);
}

} // namespace

// The page that holds the byte at 1 GiB (SQLite's locks) is no one's: a
// free list that names it is damage; the same file naming another page is
// sound.
TEST(PageMap, TheLockBytePageIsNoOnes)
{
    constexpr qint64 kLockPage = 0x40000000 / SparseFile::kPageSize + 1;
    for (const qint64 named : {kLockPage, kLockPage + 1}) {
        SCOPED_TRACE(named);
        SparseFile file(kLockPage + 1);
        std::vector<unsigned char> &first = file.page(1);
        std::copy_n("SQLite format 3", 16, first.begin());
        first[16] = 0; // 65,536: stored as 1
        first[17] = 1;
        first[18] = first[19] = 1;
        put4(first, 24, 7);
        put4(first, 92, 7);
        put4(first, 28, quint32(kLockPage + 1));
        put4(first, 32, 2); // the free list: trunk 2, naming one leaf
        put4(first, 36, 2);
        first[100] = 13; // the schema: an empty table leaf
        put4(file.page(2), 4, 1);
        put4(file.page(2), 8, quint32(named));
        const PageMapVerdict verdict = pageMapCheck(file, {});
        if (named == kLockPage) {
            ASSERT_TRUE(verdict.fault.has_value());
            EXPECT_EQ(*verdict.fault, QStringLiteral("lock-byte page %1 is referenced").arg(kLockPage));
        } else {
            EXPECT_FALSE(verdict.fault.has_value()) << verdict.fault.value_or(QString()).toStdString();
        }
    }
}

// A sparse file of 1 TiB (pages of 512 bytes, 2^31 of them, the header
// counting them all; past its tables' pages never written, as another
// program may leave it) is mapped in the memory its pages at their own
// size take, its trees read wholly (a page is free): the map's claims grow
// with the pages the trees and the free list name, never with the file's
// size. A header that counts more pages than the file holds is damage, as
// it is at any size.
TEST(PageMap, AFileOfAnySizeIsMappedInTheMemoryOfThePagesItHolds)
{
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("made.db"));
    ASSERT_TRUE(run(file, QStringLiteral("PRAGMA page_size = 512; CREATE TABLE t (a INTEGER PRIMARY KEY, b BLOB);"
                                         "CREATE INDEX t_b ON t (b);"
                                         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < "
                                         "2000) INSERT INTO t (b) SELECT randomblob(100 + i % 700) FROM n;"
                                         "CREATE TABLE junk (x); INSERT INTO junk VALUES (randomblob(20000));"
                                         "DROP TABLE junk;")));
    const PageMapVerdict small = checked(file, true);
    ASSERT_FALSE(small.fault.has_value()) << small.fault->toStdString();
    ASSERT_GT(small.heldBytes, 0);

    constexpr qint64 kPages = qint64(1) << 31;
    ASSERT_TRUE(QFile::resize(file, kPages * 512));
    ASSERT_TRUE(writeNumberAt(file, 28, quint32(kPages)));
    const PageMapVerdict large = checked(file, true);
    EXPECT_FALSE(large.fault.has_value()) << large.fault.value_or(QString()).toStdString();
    EXPECT_LE(large.heldBytes, small.heldBytes + 64 * 1024);
    EXPECT_LT(large.heldBytes, 4 * 1024 * 1024);

    ASSERT_TRUE(writeNumberAt(file, 28, quint32(kPages + 1)));
    const PageMapVerdict counted = checked(file, true);
    ASSERT_TRUE(counted.fault.has_value());
    EXPECT_EQ(*counted.fault,
              QStringLiteral("the header counts %1 pages where the file holds %2").arg(kPages + 1).arg(kPages));
}

// An index compared with its table in slices finds what the comparison in
// one statement finds (an index missing rows, holding another table's
// entries, an entry twice), NULL keys among them, whatever the slices'
// length, and lets another program's commits in between two slices without
// taking them for damage. A table without rowid is read in slices so too,
// by its primary key.
#include "storage/sqlite/check/slicedindex.h"

#include "storage/sqlite/check/damagecheck.h"
#include "storage/sqlite/failure/storageerror.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <sqlite3.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

using namespace zelto;
using namespace zelto::slicedindex;

namespace {

// A table of `rows` rows with a unique index on (Numero, Sequencial) and
// one on a text in another collation, in a file of its own, open on a
// connection of SQLite's own (the comparison's) and on Qt's (its key's).
class SlicedIndexTest : public ::testing::Test
{
public:
    void SetUp() override
    {
        ASSERT_TRUE(m_folder.isValid());
        m_file = m_folder.filePath(QStringLiteral("t.db"));
        ASSERT_EQ(sqlite3_open(m_file.toUtf8().constData(), &m_handle), SQLITE_OK);
        run("CREATE TABLE mov (Numero TEXT NOT NULL, Sequencial INTEGER NOT NULL, Nome TEXT, "
            "PRIMARY KEY (Numero, Sequencial));"
            "CREATE INDEX nome ON mov (Nome COLLATE NOCASE);"
            "CREATE TABLE outra (Numero TEXT NOT NULL, Sequencial INTEGER NOT NULL, Nome TEXT, "
            "PRIMARY KEY (Numero, Sequencial));"
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300) "
            "INSERT INTO mov SELECT '01', i, 'nome ' || (i % 17) FROM n;"
            "INSERT INTO outra SELECT Numero, Sequencial + 1000, Nome FROM mov;");
        m_db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("sliced"));
        m_db.setDatabaseName(m_file);
        ASSERT_TRUE(m_db.open());
    }
    void TearDown() override
    {
        m_db.close();
        m_db = QSqlDatabase();
        QSqlDatabase::removeDatabase(QStringLiteral("sliced"));
        sqlite3_close(m_handle);
        QFile::remove(m_file);
    }

    void run(const char *sql)
    {
        ASSERT_EQ(sqlite3_exec(m_handle, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(m_handle);
    }

    // Changes the index's entries behind SQLite's back: the schema's record
    // of `index` made to name the b-tree of `otherIndex` (the entries of
    // another table), or `sql` run with the index's b-tree left alone.
    void pointAt(const char *index, const char *otherIndex)
    {
        run("PRAGMA writable_schema = ON");
        const QByteArray sql = QStringLiteral("UPDATE sqlite_master SET rootpage = (SELECT rootpage FROM "
                                              "sqlite_master WHERE name = '%2') WHERE name = '%1'")
                                   .arg(QLatin1String(index), QLatin1String(otherIndex))
                                   .toUtf8();
        run(sql.constData());
        run("PRAGMA writable_schema = OFF");
        reopen();
    }
    // The table's rows changed by `sql` with the index `index` (the
    // primary key's) left as it was (its one page put back), as another
    // program's damage may.
    void changeRowsOnly(const char *sql, const char *index = "sqlite_autoindex_mov_1")
    {
        const qint64 at = (onlyPage(index) - 1) * 4096;
        QFile file(m_file);
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        ASSERT_TRUE(file.seek(at));
        const QByteArray page = file.read(4096);
        run(sql);
        reopen();
        ASSERT_TRUE(file.seek(at));
        ASSERT_EQ(file.write(page), 4096);
        file.close();
        reopen();
    }
    // The one page of `index` (its root, a leaf).
    qint64 onlyPage(const char *index)
    {
        sqlite3_stmt *pages = nullptr;
        EXPECT_EQ(
            sqlite3_prepare_v2(m_handle, "SELECT pageno, pagetype FROM dbstat WHERE name = ?1", -1, &pages, nullptr),
            SQLITE_OK);
        sqlite3_bind_text(pages, 1, index, -1, SQLITE_STATIC);
        EXPECT_EQ(sqlite3_step(pages), SQLITE_ROW);
        const qint64 page = sqlite3_column_int64(pages, 0);
        EXPECT_STREQ(reinterpret_cast<const char *>(sqlite3_column_text(pages, 1)), "leaf");
        EXPECT_EQ(sqlite3_step(pages), SQLITE_DONE) << index << " is more than one page";
        sqlite3_finalize(pages);
        return page;
    }
    // The index's `at`th entry (from 0) held twice, side by side: its
    // cell's pointer written again after itself, each cell sound.
    void entryTwice(const char *index, int at)
    {
        QFile file(m_file);
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        const qint64 page = (onlyPage(index) - 1) * 4096;
        ASSERT_TRUE(file.seek(page));
        QByteArray bytes = file.read(4096);
        // An index leaf's 8-byte header (its type 10, its cell count at 3,
        // where its cells begin at 5), then the cells' pointers.
        const auto number = [&bytes](int offset) {
            return (int(quint8(bytes[offset])) << 8) | int(quint8(bytes[offset + 1]));
        };
        const int cells = number(3);
        ASSERT_EQ(quint8(bytes[0]), 10);
        ASSERT_LT(at, cells);
        ASSERT_GE(number(5) - (8 + 2 * cells), 2) << "no room for one more pointer";
        QByteArray pointers = bytes.mid(8, 2 * cells);
        pointers.insert(2 * at, pointers.mid(2 * at, 2));
        bytes.replace(8, pointers.size(), pointers);
        bytes[3] = char((cells + 1) >> 8);
        bytes[4] = char((cells + 1) & 0xff);
        ASSERT_TRUE(file.seek(page));
        ASSERT_EQ(file.write(bytes), 4096);
        file.close();
        reopen();
    }
    void reopen()
    {
        sqlite3_close(m_handle);
        ASSERT_EQ(sqlite3_open(m_file.toUtf8().constData(), &m_handle), SQLITE_OK);
    }

    std::optional<QString> compare(const char *index, SliceBound bound = {std::chrono::milliseconds(250), 7})
    {
        const std::optional<IndexKey> key = sliceableKey(m_db, QStringLiteral("mov"), QLatin1String(index),
                                                         QStringLiteral("rowid"));
        EXPECT_TRUE(key.has_value());
        if (!key)
            return QStringLiteral("no key");
        Reading reading;
        reading.handle = m_handle;
        reading.bound = bound;
        return indexUnlikeItsTable(reading, QStringLiteral("mov"), QLatin1String(index), *key);
    }

protected:
    QTemporaryDir m_folder;
    QString m_file;
    sqlite3 *m_handle = nullptr;
    QSqlDatabase m_db;
};

} // namespace

// A sound index passes in slices of any length; each fault is found, and
// named for the log.
TEST_F(SlicedIndexTest, EachIndexFaultIsFoundWhateverTheSlicesLength)
{
    for (const int rows : {1, 7, 0}) {
        SCOPED_TRACE(rows);
        const SliceBound bound{std::chrono::milliseconds(250), rows};
        EXPECT_EQ(compare("sqlite_autoindex_mov_1", bound), std::nullopt);
        EXPECT_EQ(compare("nome", bound), std::nullopt);
    }
}

TEST_F(SlicedIndexTest, AnIndexMissingRowsOrHoldingOthersIsFound)
{
    struct Case {
        const char *name;
        std::function<void(SlicedIndexTest &)> spoil;
        const char *fault;
    };
    const Case cases[] = {
        {"a row added without its entry",
         [](SlicedIndexTest &t) { t.changeRowsOnly("INSERT INTO mov VALUES ('01', 5000, 'x')"); },
         "holds no entry for row 301"},
        {"a row removed, its entry left",
         [](SlicedIndexTest &t) { t.changeRowsOnly("DELETE FROM mov WHERE Sequencial = 150"); },
         "holds an entry for row 150"},
        {"a row's key changed, its entry left",
         [](SlicedIndexTest &t) { t.changeRowsOnly("UPDATE mov SET Sequencial = 9150 WHERE Sequencial = 150"); },
         "holds no entry for row 150"},
        {"another table's entries",
         [](SlicedIndexTest &t) { t.pointAt("sqlite_autoindex_mov_1", "sqlite_autoindex_outra_1"); },
         "holds no entry for row 1 of mov"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        c.spoil(*this);
        const std::optional<QString> fault = compare("sqlite_autoindex_mov_1");
        ASSERT_TRUE(fault.has_value());
        EXPECT_TRUE(fault->contains(QLatin1String(c.fault))) << fault->toStdString();
    }
}

// Entries whose key is NULL (first in the index's order), in a key's first
// column or a later one (the last of a UNIQUE key's among them, which
// holds a NULL more than once), are compared as any other in slices of any length:
// a fault past a hundred of them is found, and so is an entry twice,
// whether the two stand within one slice or either side of a slice's edge.
TEST_F(SlicedIndexTest, NullKeysAndAnEntryTwiceAcrossASlicesEdgeAreFound)
{
    struct Case {
        const char *name;
        const char *index;
        std::function<void(SlicedIndexTest &)> spoil; // null: left alone
        const char *fault;                            // null: none
    };
    std::vector<Case> cases;
    for (const char *index : {"nome", "par", "unico"}) {
        cases.push_back({"sound", index, nullptr, nullptr});
        cases.push_back(
            {"an entry left past the NULL keys", index,
             [index](SlicedIndexTest &t) { t.changeRowsOnly("DELETE FROM mov WHERE Sequencial = 150", index); },
             "holds an entry for row 150"});
        cases.push_back(
            {"an entry missing past the NULL keys", index,
             [index](SlicedIndexTest &t) { t.changeRowsOnly("INSERT INTO mov VALUES ('01', 5000, 'x')", index); },
             "holds no entry for row 201"});
        cases.push_back({"an entry twice amid the NULL keys", index,
                         [index](SlicedIndexTest &t) { t.entryTwice(index, 6); },
                         "holds the entry of row 7 of mov twice"});
        cases.push_back({"an entry twice past the NULL keys", index,
                         [index](SlicedIndexTest &t) { t.entryTwice(index, 104); }, "twice"});
    }
    cases.push_back({"an entry twice, no key NULL", "sqlite_autoindex_mov_1",
                     [](SlicedIndexTest &t) { t.entryTwice("sqlite_autoindex_mov_1", 6); },
                     "holds the entry of row 7 of mov twice"});
    for (const int rows : {1, 7}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(testing::Message() << c.name << ", " << c.index << ", slices of " << rows);
            TearDown();
            SetUp();
            // (Each index in one page: the first 100 rows' Nome NULL.)
            run("DELETE FROM mov WHERE Sequencial > 200; UPDATE mov SET Nome = NULL WHERE Sequencial <= 100;"
                "REINDEX nome; CREATE INDEX par ON mov (Numero, Nome); CREATE UNIQUE INDEX unico ON mov (Sequencial, "
                "Nome)");
            if (c.spoil)
                c.spoil(*this);
            const std::optional<QString> fault = compare(c.index, {std::chrono::milliseconds(250), rows});
            if (!c.fault) {
                EXPECT_EQ(fault, std::nullopt) << fault.value_or(QString()).toStdString();
                continue;
            }
            EXPECT_TRUE(fault && fault->contains(QLatin1String(c.fault)))
                << fault.value_or(QStringLiteral("(none)")).toStdString();
        }
    }
}

// Another program's commits between two slices (rows added and removed as
// the comparison reads) are no damage: each slice reads one state.
TEST_F(SlicedIndexTest, CommitsBetweenTwoSlicesAreNoDamage)
{
    sqlite3 *other = nullptr;
    ASSERT_EQ(sqlite3_open(m_file.toUtf8().constData(), &other), SQLITE_OK);
    Reading reading;
    reading.handle = m_handle;
    reading.bound = {std::chrono::milliseconds(250), 3};
    reading.waitForOthers = [] { std::this_thread::yield(); };
    const std::optional<IndexKey> key = sliceableKey(m_db, QStringLiteral("mov"),
                                                     QStringLiteral("sqlite_autoindex_mov_1"), QStringLiteral("rowid"));
    ASSERT_TRUE(key.has_value());
    std::atomic<bool> done{false};
    std::atomic<int> commits{0};
    std::thread writer([&] {
        for (int i = 0; !done; ++i) {
            const QByteArray sql = QStringLiteral("INSERT INTO mov VALUES ('02', %1, 'y'); DELETE FROM mov WHERE "
                                                  "Sequencial = %2 AND Numero = '01'")
                                       .arg(i)
                                       .arg(i % 300 + 1)
                                       .toUtf8();
            if (sqlite3_exec(other, sql.constData(), nullptr, nullptr, nullptr) == SQLITE_OK)
                ++commits;
        }
    });
    std::optional<QString> fault;
    for (int round = 0; round < 5000 && commits < 50 && !fault; ++round)
        EXPECT_NO_THROW(fault = indexUnlikeItsTable(reading, QStringLiteral("mov"),
                                                    QStringLiteral("sqlite_autoindex_mov_1"), *key));
    done = true;
    const int committed = commits;
    writer.join();
    sqlite3_close(other);
    EXPECT_EQ(fault, std::nullopt) << fault.value_or(QString()).toStdString();
    EXPECT_GE(committed, 50) << "no commit came between two slices: the test shows nothing";
}

// An index on an expression or with a descending column is not read in
// slices (its order is not one a key of columns can seek), nor one on a
// virtual generated column (never computed).
TEST_F(SlicedIndexTest, AnExpressionOrADescendingColumnIsNoSliceableKey)
{
    run("CREATE INDEX expr ON mov (lower(Nome)); CREATE INDEX down ON mov (Sequencial DESC);"
        "ALTER TABLE mov ADD COLUMN dobro INTEGER AS (Sequencial * 2); CREATE INDEX gerada ON mov (dobro)");
    EXPECT_EQ(sliceableKey(m_db, QStringLiteral("mov"), QStringLiteral("gerada"), QStringLiteral("rowid")),
              std::nullopt);
    EXPECT_EQ(sliceableKey(m_db, QStringLiteral("mov"), QStringLiteral("expr"), QStringLiteral("rowid")), std::nullopt);
    EXPECT_EQ(sliceableKey(m_db, QStringLiteral("mov"), QStringLiteral("down"), QStringLiteral("rowid")), std::nullopt);
    EXPECT_EQ(sliceableKey(m_db, QStringLiteral("mov"), QStringLiteral("nome"), QString()), std::nullopt);
    const std::optional<IndexKey> key = sliceableKey(m_db, QStringLiteral("mov"), QStringLiteral("nome"),
                                                     QStringLiteral("rowid"));
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(key->columns, QStringList{QStringLiteral("\"Nome\"")});
    EXPECT_EQ(key->collations, QStringList{QStringLiteral("\"NOCASE\"")});
}

// A table without rowid is read by its primary key in slices of any
// length, in the key's order however its columns go (one descending, one in
// another collation whose values differ in case): to its end, where damage
// in its last page is found. A table with a rowid has no such key.
TEST_F(SlicedIndexTest, ATableWithoutRowidIsReadToItsEndByItsPrimaryKey)
{
    run("CREATE TABLE wr (a TEXT COLLATE NOCASE, b INTEGER, v BLOB, PRIMARY KEY (a, b DESC)) WITHOUT ROWID;"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
        "INSERT INTO wr SELECT CASE WHEN i % 2 THEN 'K' ELSE 'k' END || (i % 5), i, randomblob(200) FROM n");
    EXPECT_FALSE(primaryKeyWithoutRowid(m_db, QStringLiteral("mov")).has_value());
    const std::optional<PrimaryKey> key = primaryKeyWithoutRowid(m_db, QStringLiteral("wr"));
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(key->index, QStringLiteral("sqlite_autoindex_wr_1"));
    EXPECT_EQ(key->columns, (QStringList{QStringLiteral("\"a\""), QStringLiteral("\"b\"")}));
    EXPECT_EQ(key->collations, (QStringList{QStringLiteral("\"NOCASE\""), QStringLiteral("\"BINARY\"")}));
    EXPECT_EQ(key->descending, (QList<bool>{false, true}));
    for (const bool damaged : {false, true}) {
        if (damaged) {
            sqlite3_stmt *last = nullptr;
            ASSERT_EQ(sqlite3_prepare_v2(m_handle,
                                         "SELECT pageno FROM dbstat WHERE name = 'wr' AND pagetype = 'leaf' "
                                         "ORDER BY path DESC LIMIT 1",
                                         -1, &last, nullptr),
                      SQLITE_OK);
            ASSERT_EQ(sqlite3_step(last), SQLITE_ROW);
            const qint64 at = (sqlite3_column_int64(last, 0) - 1) * 4096;
            sqlite3_finalize(last);
            QFile file(m_file);
            ASSERT_TRUE(file.open(QIODevice::ReadWrite) && file.seek(at));
            ASSERT_EQ(file.write("\x00", 1), 1);
            file.close();
            reopen();
        }
        for (const int rows : {1, 7, 0}) {
            SCOPED_TRACE(testing::Message() << (damaged ? "damaged" : "sound") << ", slices of " << rows);
            Reading reading;
            reading.handle = m_handle;
            reading.bound = {std::chrono::milliseconds(250), rows};
            const std::optional<QString> fault = damageInRows(reading, QStringLiteral("wr"), *key,
                                                              QStringLiteral("\"a\",\"b\",\"v\""));
            EXPECT_EQ(fault.has_value(), damaged) << fault.value_or(QString()).toStdString();
        }
    }
}

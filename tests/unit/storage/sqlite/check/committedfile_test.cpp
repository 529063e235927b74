// The check after each commit, on files that are sound however they look
// from outside (holes, a shorter main file, another journal mode) and on
// one whose table lost a page.

#include "storage/eventlog/eventlog.h"
#include "storage/eventlog/state/storewords.h"
#include "storage/sqlite/check/committedfile.h"
#include "storage/sqlite/database.h"
#include "storage/sqlite/failure/dberror.h"
#include "storage/sqlite/transaction.h"
#include "storage/sqlite/vfs/guardedvfs.h"
#include "storage_fixture.h"
#include "tellingwriter.h"
#include "wait.h"

#include <QCoreApplication>
#include <QFile>
#include <QScopeGuard>
#include <QSqlQuery>
#include <QStringList>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace zelto;
using zelto::test::TellingWriter;
using zelto::test::WorkFolder;

namespace {

WorkFolder::Options databaseOnly()
{
    WorkFolder::Options options;
    options.pictures = false;
    options.report = false;
    return options;
}

// Another program's connection to the file: SQLite itself, without the
// program's guards and settings.
class OtherProgram
{
public:
    explicit OtherProgram(const QString &file)
    {
        sqlite3_open(QFile::encodeName(file).constData(), &m_handle);
        sqlite3_busy_timeout(m_handle, 10000);
    }
    ~OtherProgram() { sqlite3_close(m_handle); }
    // Takes the file's lock the moment it is free, as a program that
    // commits without pause does.
    void waitWithoutPause()
    {
        sqlite3_busy_handler(
            m_handle,
            [](void *, int) {
                std::this_thread::yield();
                return 1;
            },
            nullptr);
    }
    OtherProgram(const OtherProgram &) = delete;
    OtherProgram &operator=(const OtherProgram &) = delete;

    // The statements' failure, empty when they all ran.
    QString exec(const QString &sql)
    {
        char *error = nullptr;
        if (sqlite3_exec(m_handle, sql.toUtf8().constData(), nullptr, nullptr, &error) == SQLITE_OK)
            return {};
        const QString text = QString::fromUtf8(error ? error : "failed");
        sqlite3_free(error);
        return text;
    }
    qint64 number(const QString &sql)
    {
        sqlite3_stmt *statement = nullptr;
        qint64 value = -1;
        if (sqlite3_prepare_v2(m_handle, sql.toUtf8().constData(), -1, &statement, nullptr) == SQLITE_OK
            && sqlite3_step(statement) == SQLITE_ROW)
            value = sqlite3_column_int64(statement, 0);
        sqlite3_finalize(statement);
        return value;
    }

private:
    sqlite3 *m_handle = nullptr;
};

// What `cp --sparse=always` makes of the file (a backup's, a sync tool's
// copy), put at its name: every 4 KB block of zeros a hole.
bool makeSparse(const QString &file)
{
    QFile in(file);
    if (!in.open(QIODevice::ReadOnly))
        return false;
    const QByteArray bytes = in.readAll();
    in.close();
    const QString copy = file + QStringLiteral(".sparse");
    const int fd = ::open(QFile::encodeName(copy).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return false;
    constexpr qsizetype kBlock = 4096;
    const QByteArray zeros(kBlock, '\0');
    bool written = true;
    for (qsizetype at = 0; at < bytes.size() && written; at += kBlock) {
        const QByteArray block = bytes.mid(at, kBlock);
        if (block != zeros.left(block.size()))
            written = ::pwrite(fd, block.constData(), std::size_t(block.size()), off_t(at)) == ssize_t(block.size());
    }
    written = written && ::ftruncate(fd, off_t(bytes.size())) == 0 && ::fsync(fd) == 0;
    ::close(fd);
    return written && ::rename(QFile::encodeName(copy).constData(), QFile::encodeName(file).constData()) == 0;
}

// Punches a hole at `length` bytes from `offset` of the file (another
// program's act, or a filesystem's): those bytes read as zeros.
bool punchHole(const QString &file, off_t offset, off_t length)
{
    const int fd = ::open(QFile::encodeName(file).constData(), O_WRONLY);
    if (fd < 0)
        return false;
    const bool punched = ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, offset, length) == 0;
    ::close(fd);
    return punched;
}

void putBigEndian32(unsigned char *at, quint32 value)
{
    at[0] = static_cast<unsigned char>(value >> 24);
    at[1] = static_cast<unsigned char>(value >> 16);
    at[2] = static_cast<unsigned char>(value >> 8);
    at[3] = static_cast<unsigned char>(value);
}

// Makes the file (64 KB pages, no free page) a file of a little over 1 GiB
// whose added pages are free pages in holes, all listed by one trunk page
// at its end: the page at 1 GiB, which SQLite's locks take, is then a hole
// by SQLite's own design, never written.
bool growPastTheLockPage(const QString &file)
{
    constexpr quint32 kPageSize = 65536;
    constexpr quint32 kLockPage = (quint32(1) << 30) / kPageSize + 1;
    constexpr quint32 kPages = kLockPage + 2;
    const int fd = ::open(QFile::encodeName(file).constData(), O_RDWR);
    if (fd < 0)
        return false;
    unsigned char header[100] = {};
    bool grown = ::pread(fd, header, sizeof header, 0) == ssize_t(sizeof header);
    const quint32 pages = (quint32(header[28]) << 24) | (quint32(header[29]) << 16) | (quint32(header[30]) << 8)
                          | quint32(header[31]);
    const quint32 pageSize = (quint32(header[16]) << 8) | quint32(header[17]);
    grown = grown && pageSize == 1 && pages > 0 && header[32] == 0 && header[35] == 0; // 64 KB, no free page
    std::vector<unsigned char> trunk(kPageSize, 0);
    quint32 leaves = 0;
    for (quint32 page = pages + 1; page < kPages; ++page)
        if (page != kLockPage)
            putBigEndian32(trunk.data() + 8 + 4 * leaves++, page);
    putBigEndian32(trunk.data() + 4, leaves);
    putBigEndian32(header + 28, kPages);
    putBigEndian32(header + 32, kPages);
    putBigEndian32(header + 36, leaves + 1);
    grown = grown && ::ftruncate(fd, off_t(kPages) * kPageSize) == 0
            && ::pwrite(fd, trunk.data(), trunk.size(), off_t(kPages - 1) * kPageSize) == ssize_t(trunk.size())
            && ::pwrite(fd, header, sizeof header, 0) == ssize_t(sizeof header) && ::fsync(fd) == 0;
    ::close(fd);
    return grown;
}

// Makes the file `size` bytes long, its header counting every page: the
// pages added a hole, never written (a sparse copy's, or another
// program's), which no tree holds.
bool growSparse(const QString &file, off_t size)
{
    const int fd = ::open(QFile::encodeName(file).constData(), O_RDWR);
    if (fd < 0)
        return false;
    unsigned char header[100] = {};
    bool grown = ::pread(fd, header, sizeof header, 0) == ssize_t(sizeof header);
    const quint32 pageSize = (quint32(header[16]) << 8) | quint32(header[17]);
    grown = grown && pageSize >= 512 && size % pageSize == 0;
    if (grown)
        putBigEndian32(header + 28, quint32(size / pageSize));
    grown = grown && ::ftruncate(fd, size) == 0 && ::pwrite(fd, header, sizeof header, 0) == ssize_t(sizeof header)
            && ::fsync(fd) == 0;
    ::close(fd);
    return grown;
}

// Inserts rows first..last into Vek_EquiMov<k> on `db`.
bool insertRows(Database &db, int k, int first, int last)
{
    QSqlQuery q(db.connection());
    return q.exec(QStringLiteral("WITH RECURSIVE n(i) AS (SELECT %1 UNION ALL SELECT i + 1 FROM n WHERE i < %2) "
                                 "INSERT INTO Vek_EquiMov%3 (Numero, Sequencial, Obs) "
                                 "SELECT '01', i, hex(randomblob(40)) FROM n")
                      .arg(first)
                      .arg(last)
                      .arg(k));
}

QString journalMode(Database &db)
{
    QSqlQuery q(db.connection());
    return q.exec(QStringLiteral("PRAGMA journal_mode")) && q.next() ? q.value(0).toString() : QString();
}

} // namespace

// Files SQLite reads as sound, however they look from outside: each takes
// the commits of 1,000 rows and of the deletion of 900 (which auto_vacuum
// trims the file after), and the start opens it again. Another program made
// each so: auto_vacuum=FULL (the commit cuts the file shorter); a sparse copy
// where a page in use is all zeros (the last page of a zeroblob) or where
// pages in use end in zeros (8 KB pages: the empty tables' pages); a file
// over 1 GiB whose page at 1 GiB is never written (SQLite's lock page) and
// whose free pages are holes.
TEST(CommittedFile, ASoundFileIsNeverRefusedAfterACommit)
{
    struct Case {
        const char *name;
        std::function<bool(OtherProgram &)> byAnotherProgram;
        std::function<bool(const QString &)> afterwards;
    };
    const auto none = [](const QString &) { return true; };
    const Case cases[] = {
        {"auto_vacuum=FULL",
         [](OtherProgram &other) { return other.exec(QStringLiteral("PRAGMA auto_vacuum = FULL; VACUUM")).isEmpty(); },
         none},
        {"a sparse copy with an all-zero page in use",
         [](OtherProgram &other) {
             return other
                 .exec(QStringLiteral("CREATE TABLE other_blobs(b); INSERT INTO other_blobs VALUES "
                                      "(zeroblob(20000))"))
                 .isEmpty();
         },
         makeSparse},
        {"a sparse copy of 8 KB pages",
         [](OtherProgram &other) { return other.exec(QStringLiteral("PRAGMA page_size = 8192; VACUUM")).isEmpty(); },
         makeSparse},
        {"a file over 1 GiB",
         [](OtherProgram &other) { return other.exec(QStringLiteral("PRAGMA page_size = 65536; VACUUM")).isEmpty(); },
         growPastTheLockPage},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        WorkFolder folder(databaseOnly());
        const QString file = Database::defaultPath();
        {
            OtherProgram other(file);
            ASSERT_TRUE(c.byAnotherProgram(other));
        }
        ASSERT_TRUE(c.afterwards(file));
        {
            OtherProgram other(file);
            ASSERT_EQ(other.number(QStringLiteral("SELECT count(*) FROM pragma_integrity_check WHERE "
                                                  "integrity_check <> 'ok'")),
                      0);
        }
        Database db;
        db.open(file);
        try {
            {
                Transaction t(db);
                ASSERT_TRUE(insertRows(db, 1, 1, 1000));
                t.commit();
            }
            {
                Transaction t(db);
                ASSERT_TRUE(QSqlQuery(db.connection())
                                .exec(QStringLiteral("DELETE FROM Vek_EquiMov1 WHERE "
                                                     "Sequencial > 100")));
                t.commit();
            }
        } catch (const StorageError &error) {
            ADD_FAILURE() << "refused: " << error.what() << " (" << error.message().toStdString() << ", "
                          << error.detail().toStdString() << ")";
        }
        db.close();
        try {
            Database start;
            start.open(file);
            EXPECT_EQ(EventLog(start).count(1), 100);
        } catch (const StorageError &error) {
            ADD_FAILURE() << "refused at the start: " << error.what() << " (" << error.detail().toStdString() << ")";
        }
    }
}

// Another program puts the file in WAL mode while the program has it open,
// and keeps its own connection open: the program's commits go through the
// WAL (synced at each: as durable), an opening beside that connection (the
// start's, the writer's) is never refused, and once the other program's
// connection is gone the next commit gives the file back its rollback
// journal. (A warning of Qt's, a connection removed while still in use,
// fails the test.)
TEST(CommittedFile, AFileAnotherProgramKeepsInWalModeIsCommittedToAndGivenBackItsJournal)
{
    WorkFolder folder(databaseOnly());
    const QString file = Database::defaultPath();
    Database db;
    db.open(file);
    auto other = std::make_unique<OtherProgram>(file);
    ASSERT_EQ(other->exec(QStringLiteral("PRAGMA journal_mode = WAL; INSERT INTO Vek_EquiMov2 (Numero, "
                                         "Sequencial) VALUES ('02', 1)")),
              QString());
    const auto commitRows = [&](int first, int last) {
        try {
            Transaction t(db);
            EXPECT_TRUE(insertRows(db, 1, first, last));
            t.commit();
        } catch (const StorageError &error) {
            ADD_FAILURE() << "refused: " << error.what() << " (" << error.detail().toStdString() << ")";
        }
    };
    for (const DatabaseOptions::Check check :
         {DatabaseOptions::Check::Installation, DatabaseOptions::Check::Database}) {
        Database beside;
        DatabaseOptions options;
        options.check = check;
        try {
            beside.open(file, options);
            EXPECT_EQ(EventLog(beside).count(2), 1);
        } catch (const StorageError &error) {
            ADD_FAILURE() << "refused: " << error.what() << " (" << error.detail().toStdString() << ")";
        }
    }
    commitRows(1, 1000);
    EXPECT_EQ(journalMode(db), QStringLiteral("wal"));
    {
        QSqlQuery q(db.connection());
        ASSERT_TRUE(q.exec(QStringLiteral("PRAGMA synchronous")) && q.next());
        EXPECT_EQ(q.value(0).toInt(), 2) << "FULL: each commit synced";
    }
    EXPECT_EQ(other->number(QStringLiteral("SELECT count(*) FROM Vek_EquiMov1")), 1000);

    other.reset();
    commitRows(1001, 1010);
    EXPECT_EQ(journalMode(db), QStringLiteral("persist"));
    db.close();
    QFile header(file);
    ASSERT_TRUE(header.open(QIODevice::ReadOnly));
    EXPECT_EQ(header.read(20).at(18), 1) << "a rollback-journal file";
    Database start;
    ASSERT_NO_THROW(start.open(file));
    EXPECT_EQ(EventLog(start).count(1), 1010);
    EXPECT_EQ(EventLog(start).count(2), 1);
}

// A hole punched in one table's page is that table's damage, as SQLite's own
// error for a damaged byte of the page is: the other tables' rows go on
// being stored, nothing says the file is damaged, and a later opening of
// the file is not refused.
TEST(CommittedFile, AHoleInOneTablesPageCostsThatTableOnly)
{
    WorkFolder folder(databaseOnly());
    const QString file = Database::defaultPath();
    Database db;
    db.open(file);
    using namespace std::chrono_literals;
    TellingWriter writer(db, 100ms);
    EventLog &log = writer.log;
    writer.logRow(5, "antes");
    ASSERT_TRUE(writer.allStored());

    qint64 root = 0;
    int pageSize = 0;
    {
        OtherProgram other(file);
        root = other.number(QStringLiteral("SELECT rootpage FROM sqlite_master WHERE name = 'Vek_EquiMov3'"));
        pageSize = int(other.number(QStringLiteral("PRAGMA page_size")));
    }
    ASSERT_GT(root, 1);
    ASSERT_TRUE(punchHole(file, off_t(root - 1) * pageSize, pageSize));

    writer.logRow(5, "depois");
    ASSERT_TRUE(zelto::test::waitUntil([&] { return log.count(5) == 2; })) << writer.toldText();
    writer.logRow(3, "depois");
    writer.logRow(5, "por fim");
    ASSERT_TRUE(zelto::test::waitUntil([&] { return log.count(5) == 3; })) << writer.toldText();
    QCoreApplication::processEvents();
    for (const QString &text : writer.told)
        EXPECT_FALSE(text.contains(QStringLiteral("arquivo danificado"))) << text.toStdString();
    log.stopBackgroundWriter();

    Database later;
    DatabaseOptions options;
    options.check = DatabaseOptions::Check::Database;
    EXPECT_NO_THROW(later.open(file, options));
}

// The check after a commit reads the file under a read lock of its own:
// another connection that commits all the while, taking and giving back the
// file's free pages (holes, in a sparse copy), never makes a commit of the
// program's fail.
TEST(CommittedFile, FreePagesInHolesTakenByAnotherConnectionMeanwhileAreNoDamage)
{
    WorkFolder folder(databaseOnly());
    const QString file = Database::defaultPath();
    {
        OtherProgram other(file);
        ASSERT_EQ(other.exec(QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < "
                                            "20000) INSERT INTO Vek_EquiMov2 (Numero, Sequencial, Obs) "
                                            "SELECT '02', i, hex(randomblob(40)) FROM n; DELETE FROM Vek_EquiMov2")),
                  QString());
        ASSERT_GT(other.number(QStringLiteral("PRAGMA freelist_count")), 500);
    }
    ASSERT_TRUE(makeSparse(file));
    Database db;
    DatabaseOptions options;
    options.check = DatabaseOptions::Check::Database;
    db.open(file, options);
    std::atomic<bool> done{false};
    std::thread committer([&] {
        OtherProgram other(file);
        other.waitWithoutPause();
        other.exec(QStringLiteral("PRAGMA synchronous = OFF"));
        while (!done) {
            other.exec(QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 500) "
                                      "INSERT INTO Vek_EquiMov2 (Numero, Sequencial, Obs) SELECT '02', i, "
                                      "hex(randomblob(40)) FROM n; DELETE FROM Vek_EquiMov2"));
            std::this_thread::sleep_for(std::chrono::milliseconds(2)); // the program's turn
        }
    });
    int refused = 0;
    QString first;
    for (int i = 0; i < 150; ++i) {
        try {
            Transaction t(db);
            ASSERT_TRUE(insertRows(db, 1, i * 20, i * 20 + 19));
            t.commit();
        } catch (const StorageError &error) {
            if (!error.isBusy() && refused++ == 0)
                first = error.message() + QStringLiteral(": ") + error.detail();
        }
    }
    done = true;
    committer.join();
    EXPECT_EQ(refused, 0) << first.toStdString();
}

// The event writer beside another program that keeps the file in WAL mode:
// every row is stored and nothing is told of a fault; once that program's
// connection is gone, the writer's next commit gives the file back its
// rollback journal.
TEST(CommittedFile, TheEventWriterStoresEveryRowBesideAnotherProgramsWal)
{
    WorkFolder folder(databaseOnly());
    const QString file = Database::defaultPath();
    Database db;
    db.open(file);
    TellingWriter writer(db);
    EventLog &log = writer.log;
    const auto logRows = [&](int rows) {
        for (int i = 0; i < rows; ++i)
            writer.logRow(4, "local");
    };
    logRows(1);
    ASSERT_TRUE(writer.allStored());

    auto other = std::make_unique<OtherProgram>(file);
    ASSERT_EQ(other->exec(QStringLiteral("PRAGMA journal_mode = WAL")), QString());
    logRows(200);
    ASSERT_TRUE(writer.allStored()) << writer.toldText();
    EXPECT_EQ(other->number(QStringLiteral("SELECT count(*) FROM Vek_EquiMov4")), 201);

    other.reset();
    logRows(1);
    ASSERT_TRUE(writer.allStored());
    QCoreApplication::processEvents();
    for (const QString &text : writer.told)
        EXPECT_FALSE(text.contains(QStringLiteral("aguardam"))) << text.toStdString();
    EXPECT_EQ(log.stopBackgroundWriter().rows, 0);
    QFile header(file);
    ASSERT_TRUE(header.open(QIODevice::ReadOnly));
    EXPECT_EQ(header.read(20).at(18), 1) << "a rollback-journal file";
    EXPECT_EQ(EventLog(db).count(4), 202);
}

namespace {

// Cuts `bytes` off the end of the file, as another program's truncate(2).
bool cutEnd(const QString &file, off_t bytes)
{
    struct stat status {
    };
    return ::stat(QFile::encodeName(file).constData(), &status) == 0
           && ::truncate(QFile::encodeName(file).constData(), status.st_size - bytes) == 0;
}

// Writes zeros over the file from byte `from` on, in place (its size, its
// blocks and its inode kept), as a program that wipes a file does.
bool zeroInPlace(const QString &file, off_t from = 0)
{
    const int fd = ::open(QFile::encodeName(file).constData(), O_WRONLY);
    struct stat status {
    };
    bool zeroed = fd >= 0 && ::fstat(fd, &status) == 0;
    const std::vector<char> zeros(std::size_t(status.st_size - from), 0);
    zeroed = zeroed && ::pwrite(fd, zeros.data(), zeros.size(), from) == ssize_t(zeros.size());
    if (fd >= 0)
        ::close(fd);
    return zeroed;
}

} // namespace

// A file another program damaged between two commits or under one is never
// counted stored into: the commit after the damage fails as the file's
// damage ("O arquivo do banco de dados está danificado; …", whatever table
// it wrote to), the file stays refused, and no row committed after the
// damage is in the file the next opening reads. Cut inside its last page
// between two commits, or under a commit that adds pages (the pages past the
// cut are lost, the commit's new pages past them make the file longer than
// before), or zeroed in place (its size and blocks as they were).
TEST(CommittedFile, AFileDamagedBetweenOrUnderCommitsIsNeverCountedStoredInto)
{
    struct Case {
        const char *name;
        bool underTheCommit;
        std::function<bool(const QString &)> damage;
    };
    const Case cases[] = {
        {"cut inside its last page between two commits", false, [](const QString &f) { return cutEnd(f, 100); }},
        {"cut by a page and a half under a commit that adds pages", true,
         [](const QString &f) { return cutEnd(f, 4096 + 2048); }},
        {"cut inside its last page under a commit that adds pages", true,
         [](const QString &f) { return cutEnd(f, 100); }},
        {"zeroed in place between two commits", false, [](const QString &f) { return zeroInPlace(f); }},
        {"zeroed in place under a commit", true, [](const QString &f) { return zeroInPlace(f); }},
        {"zeroed in place past its first page between two commits", false,
         [](const QString &f) { return zeroInPlace(f, 4096); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        WorkFolder folder(databaseOnly());
        const QString file = Database::defaultPath();
        Database db;
        db.open(file);
        {
            Transaction t(db);
            ASSERT_TRUE(insertRows(db, 1, 1, 300));
            t.commit();
        }
        std::optional<StorageError> refusal;
        try {
            if (!c.underTheCommit) {
                ASSERT_TRUE(c.damage(file));
            }
            Transaction t(db);
            ASSERT_TRUE(insertRows(db, 1, 301, 600)); // pages past the file's end
            if (c.underTheCommit) {
                ASSERT_TRUE(c.damage(file));
            }
            t.commit();
            // Any commit after it, should that one pass.
            Transaction next(db);
            ASSERT_TRUE(insertRows(db, 2, 1, 10));
            next.commit();
        } catch (const StorageError &error) {
            refusal = error;
        }
        if (!refusal) {
            ADD_FAILURE() << "counted stored";
            continue;
        }
        EXPECT_EQ(databaseErrorText(*refusal), QStringLiteral("O arquivo do banco de dados está danificado; "
                                                              "substitua-o por uma cópia de segurança."))
            << refusal->what() << " (" << refusal->detail().toStdString() << ")";
        db.close();
        Database later;
        EXPECT_THROW(later.open(file), StorageError);
    }
}

// The event writer beside a file another program zeroes in place while the
// writer has its pages in memory: no row queued after the zeroing is
// counted stored, and the band tells the file's damage, once, not a
// damaged table for each table written to.
TEST(CommittedFile, TheEventWriterTellsAFileZeroedInPlaceAsTheFilesDamage)
{
    WorkFolder folder(databaseOnly());
    const QString file = Database::defaultPath();
    Database db;
    db.open(file);
    TellingWriter writer(db);
    EventLog &log = writer.log;
    for (int k = 1; k <= 8; ++k)
        writer.logRow(k, "antes");
    ASSERT_TRUE(writer.allStored());

    ASSERT_TRUE(zeroInPlace(file, 4096)); // (the first page kept: SQLite keeps its pages in memory)
    for (int k = 1; k <= 8; ++k)
        writer.logRow(k, "depois");
    ASSERT_TRUE(zelto::test::waitUntil([&] { return log.failedAttempts() >= 2; }, zelto::test::timeout::Background));
    QCoreApplication::processEvents();
    EXPECT_EQ(log.pendingRows(), 8) << writer.toldText();
    ASSERT_FALSE(writer.told.isEmpty());
    EXPECT_TRUE(writer.told.last().contains(QStringLiteral("o arquivo do banco de dados está danificado")))
        << writer.toldText();
    EXPECT_FALSE(writer.toldText().find("tabela") != std::string::npos) << writer.toldText();
    log.stopBackgroundWriter();
    Database later;
    EXPECT_THROW(later.open(file), StorageError);
}

// A commit that returned and whose check then finds the whole file damaged,
// in a batch where a table refused its rows for a damaged page of its own
// (SQLITE_CORRUPT both): the file's damage is no table's, so the batch is
// never written a second time without that table (its rows would be
// committed twice), and no row of it is counted stored.
TEST(CommittedFile, AFileFoundDamagedAfterACommitBesideADamagedTableIsNeverWrittenTwice)
{
    WorkFolder folder(databaseOnly());
    const QString file = Database::defaultPath();
    Database db;
    db.open(file);
    QObject context;
    EventLog log(db);
    std::atomic<bool> armed{false};
    std::atomic<int> commitsArmed{0};
    // A commit held at its start, so that the rows queued meanwhile are one
    // batch, whatever the machine's pace.
    std::atomic<bool> holdNext{false};
    std::atomic<bool> holding{false};
    std::promise<void> release;
    const std::shared_future<void> released = release.get_future().share();
    auto letGo = qScopeGuard([&] { release.set_value(); });
    EventWriterSettings settings;
    using namespace std::chrono_literals;
    settings.firstPause = 10ms;
    settings.longestPause = 20ms;
    settings.stopWait = 100ms;
    settings.beforeCommit = [&](int) {
        if (holdNext.exchange(false)) {
            holding = true;
            released.wait();
            return;
        }
        if (!armed)
            return;
        if (commitsArmed++ == 0) {
            ASSERT_TRUE(zeroInPlace(file, 4096)); // every page but the first, which the commit writes again
        }
    };
    log.startBackgroundWriter(settings);
    for (const int k : {1, 3, 5})
        log.GravaMov(k, "Entrada", "antes", "10.0.0.1", 5000, "00001", "Portaria");
    ASSERT_TRUE(zelto::test::waitUntil([&] { return log.pendingRows() == 0; }, zelto::test::timeout::Background));

    qint64 root = 0;
    int pageSize = 0;
    {
        OtherProgram other(file);
        root = other.number(QStringLiteral("SELECT rootpage FROM sqlite_master WHERE name = 'Vek_EquiMov3'"));
        pageSize = int(other.number(QStringLiteral("PRAGMA page_size")));
    }
    ASSERT_GT(root, 1);
    ASSERT_TRUE(punchHole(file, off_t(root - 1) * pageSize, pageSize));
    log.GravaMov(5, "Entrada", "depois", "10.0.0.1", 5000, "00001", "Portaria"); // the check finds the hole
    ASSERT_TRUE(zelto::test::waitUntil([&] { return log.pendingRows() == 0; }, zelto::test::timeout::Background));

    const int failedBefore = log.failedAttempts();
    holdNext = true;
    log.GravaMov(5, "Entrada", "retida", "10.0.0.1", 5000, "00001", "Portaria");
    ASSERT_TRUE(zelto::test::waitUntil([&] { return holding.load(); }, zelto::test::timeout::Background));
    log.GravaMov(3, "Entrada", "depois", "10.0.0.1", 5000, "00001", "Portaria");
    log.GravaMov(1, "Entrada", "depois", "10.0.0.1", 5000, "00001", "Portaria");
    armed = true;
    letGo.dismiss();
    release.set_value();
    ASSERT_TRUE(zelto::test::waitUntil([&] { return log.failedAttempts() >= failedBefore + 2; },
                                       zelto::test::timeout::Background));
    EXPECT_EQ(commitsArmed.load(), 1) << "the batch written again after the file was found damaged";
    EXPECT_EQ(log.pendingRows(), 2) << "counted stored";
    log.stopBackgroundWriter();
}

// The check after a commit on a sparse file (1 GiB, then 1 TiB, its header
// counting every page) looks at its holes a hole at a time: what it keeps
// of them, and walks at each look, is as much for a hole of a terabyte as
// for one of a gigabyte, and the commit is never refused.
TEST(CommittedFile, ALookAtTheFilesHolesCostsItsHolesNotTheirPages)
{
    for (const off_t size : {off_t(1) << 30, off_t(1) << 40}) {
        SCOPED_TRACE(size);
        WorkFolder folder(databaseOnly());
        const QString file = Database::defaultPath();
        ASSERT_TRUE(growSparse(file, size));
        // A connection as the program's: through its VFS, which tells the
        // check SQLite's descriptor of the file.
        const QByteArray uri = "file:" + QFile::encodeName(file) + "?mode=rw&vfs=" + guardedvfs::name();
        sqlite3 *handle = nullptr;
        ASSERT_EQ(sqlite3_open_v2(uri.constData(), &handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI, nullptr),
                  SQLITE_OK);
        CommittedFile check;
        check.remember(file, false);
        ASSERT_GE(check.descriptor(), 0);
        EXPECT_EQ(sqlite3_exec(handle,
                               "BEGIN IMMEDIATE; INSERT INTO Vek_EquiMov1 (Numero, Sequencial) VALUES ('01', 1); "
                               "COMMIT",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK)
            << sqlite3_errmsg(handle);
        try {
            check.requireKept(handle);
        } catch (const StorageError &error) {
            ADD_FAILURE() << "refused: " << error.what() << " (" << error.detail().toStdString() << ")";
        }
        sqlite3_close(handle);
        ASSERT_GE(check.holesKept(), std::size_t(1)) << "the file's pages past its tables are no hole";
        ASSERT_LE(check.holesKept(), std::size_t(4));
    }
}

// The names beside the database that SQLite opens besides the file itself
// (the rollback journal, the WAL and the WAL's index "-shm", which SQLite
// opens from its shared-memory call rather than from the VFS's open) hold
// the file's own files or are never written: another program's thing at one
// of them, another user's file, another name of the database, is left
// exactly as it is, the file with it, and the refusal names what stands
// there. The program's own journal given a second name by a hard-link copy
// of the folder is set apart, and the rows go on being stored.
#include "damagedfile.h"
#include "storage_fixture.h"
#include "vfs_fixture.h"
#include "tellingwriter.h"

#include "storage/eventlog/eventlog.h"
#include "storage/sqlite/database.h"
#include "storage/sqlite/dberror.h"
#include "storage/sqlite/sqlitecode.h"
#include "storage/sqlite/transaction.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QSqlQuery>

#include <sqlite3.h>

#include <array>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

using namespace zelto;
using namespace zelto::test;

namespace {

constexpr uid_t kOtherUser = 65534; // nobody

QByteArray encoded(const QString &file)
{
    return QFile::encodeName(file);
}

struct stat statusOf(const QString &file)
{
    struct stat status {
    };
    ::lstat(encoded(file).constData(), &status);
    return status;
}

WorkFolder::Options databaseOnly()
{
    return WorkFolder::Options{true, false, false, true};
}

// Sets the file in WAL mode as another program does (sqlite3's own
// connection), and closes that connection: the WAL and its index go, the
// file's header stays in WAL mode.
bool setWalMode(const QString &file)
{
    sqlite3 *handle = nullptr;
    bool set = sqlite3_open(encoded(file).constData(), &handle) == SQLITE_OK
               && sqlite3_exec(handle, "PRAGMA journal_mode = WAL; CREATE TABLE IF NOT EXISTS outro (x)", nullptr,
                               nullptr, nullptr)
                      == SQLITE_OK;
    sqlite3_close(handle);
    QFile::remove(file + QStringLiteral("-journal"));
    return set && bytesOf(file).mid(18, 2) == QByteArray("\x02\x02", 2);
}

// Another program's file beside the database: 8 KB of its own.
QString otherFile(const WorkFolder &folder)
{
    const QString other = folder.file(QStringLiteral("Dados/outro.dat"));
    QFile f(other);
    if (f.open(QIODevice::WriteOnly))
        f.write(QByteArray(8192, 'x'));
    return other;
}

// What may stand at a name beside the database, made there; the words its
// refusal names it by.
struct Thing {
    const char *name;
    const char *words;
    std::function<bool(const QByteArray &at, const QByteArray &database, const QByteArray &other)> make;
    bool watchOpens = false; // never opened, as the system reports every open
};

const Thing kThings[] = {
    {"the database by another name (a hard link)", "o próprio arquivo do banco de dados, com outro nome",
     [](const QByteArray &at, const QByteArray &database, const QByteArray &) {
         return ::link(database.constData(), at.constData()) == 0;
     }},
    {"a second name of another file", "um arquivo com outros nomes no disco",
     [](const QByteArray &at, const QByteArray &, const QByteArray &other) {
         return ::link(other.constData(), at.constData()) == 0;
     }},
    {"a symbolic link to another file", "um link simbólico de outro programa",
     [](const QByteArray &at, const QByteArray &, const QByteArray &other) {
         return ::symlink(other.constData(), at.constData()) == 0;
     }},
    {"another user's file", "um arquivo de outro usuário",
     [](const QByteArray &at, const QByteArray &, const QByteArray &other) {
         return ::link(other.constData(), at.constData()) == 0 && ::unlink(other.constData()) == 0
                && ::chown(at.constData(), kOtherUser, kOtherUser) == 0;
     }},
    {"a named pipe", "um pipe nomeado de outro programa",
     [](const QByteArray &at, const QByteArray &, const QByteArray &) { return ::mkfifo(at.constData(), 0644) == 0; },
     true},
    {"a device", "um arquivo de dispositivo",
     [](const QByteArray &at, const QByteArray &, const QByteArray &) {
         return ::mknod(at.constData(), S_IFCHR | 0644, makedev(1, 3)) == 0; // as /dev/null
     },
     true},
    {"a folder", "uma pasta de outro programa",
     [](const QByteArray &at, const QByteArray &, const QByteArray &) { return ::mkdir(at.constData(), 0755) == 0; }},
};

// Whatever stands at `at`, gone.
void removeThing(const QString &at)
{
    if (QFileInfo(at).isDir() && !QFileInfo(at).isSymLink())
        QDir().rmdir(at);
    else
        ::unlink(encoded(at).constData());
}

} // namespace

// A file in WAL mode (another program's choice) whose WAL index name or WAL
// name holds what is no file of its own: the opening is refused, naming the
// name and the thing, and nothing changes: not the database (a hard link
// at -shm would have become 32 KB of WAL index), not the other file, its
// owner, nor the folder (no WAL made); a pipe or a device is never opened.
// Once the thing is gone, the file opens and is written as ever.
TEST(CompanionNames, AFileInWalModeWhoseNamesAreTakenIsLeftAsItIs)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "another user's file and a device node need the superuser";
    for (const char *suffix : {"-shm", "-wal"}) {
        for (const Thing &thing : kThings) {
            SCOPED_TRACE(std::string(thing.name) + " at " + suffix);
            WorkFolder folder(databaseOnly());
            const QString database = Database::defaultPath();
            ASSERT_TRUE(setWalMode(database));
            const QString other = otherFile(folder);
            const QString at = database + QLatin1String(suffix);
            if (!thing.make(encoded(at), encoded(database), encoded(other))) {
                ADD_FAILURE() << "could not be made: " << std::strerror(errno);
                continue;
            }
            const QString kept = QFile::exists(other) ? other : at;
            const QByteArray databaseBefore = bytesOf(database);
            const QByteArray otherBefore = bytesOf(kept);
            const struct stat ownerBefore = statusOf(kept);
            const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
            ASSERT_GE(watch, 0);
            if (thing.watchOpens) {
                ASSERT_GE(::inotify_add_watch(watch, encoded(at).constData(), IN_OPEN), 0);
            }

            Database db;
            const std::optional<StorageError> refusal = refusalOf([&] {
                db.open(database, checked());
                insertRow(db, 1);
            });
            ASSERT_TRUE(refusal.has_value());
            EXPECT_EQ(refusal->code(), sqlite::CompanionTaken) << refusal->what();
            EXPECT_TRUE(refusal->message().contains(at)) << refusal->what();
            EXPECT_TRUE(refusal->message().contains(QStringLiteral("modo WAL"))) << refusal->what();
            EXPECT_TRUE(refusal->message().contains(QString::fromUtf8(thing.words))) << refusal->what();
            EXPECT_EQ(databaseErrorText(*refusal), refusal->message());
            EXPECT_EQ(bytesOf(database), databaseBefore);
            EXPECT_EQ(bytesOf(kept), otherBefore);
            EXPECT_EQ(statusOf(kept).st_uid, ownerBefore.st_uid);
            EXPECT_EQ(statusOf(kept).st_mode, ownerBefore.st_mode);
            if (std::strcmp(suffix, "-shm") == 0) {
                EXPECT_FALSE(QFile::exists(database + QStringLiteral("-wal"))) << "a WAL made";
            }
            std::array<char, 4096> events{};
            EXPECT_LE(::read(watch, events.data(), events.size()), 0) << "opened";
            ::close(watch);

            db.close();
            removeThing(at);
            db.open(database, checked());
            insertRow(db, 1);
            EXPECT_EQ(EventLog(db).count(1), 1);
        }
    }
}

// The journal's refusal names what stands at its name, as the WAL's do; a
// file of another user there is not taken for the program's own: never
// written, cut short nor given to root, at the opening or between two
// commits.
TEST(CompanionNames, TheJournalsRefusalNamesWhatStandsThere)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "another user's file and a device node need the superuser";
    for (const Thing &thing : kThings) {
        for (const bool atOpening : {true, false}) {
            SCOPED_TRACE(std::string(thing.name) + (atOpening ? ", at the opening" : ", between two commits"));
            WorkFolder folder(databaseOnly());
            const QString database = Database::defaultPath();
            const QString at = database + QStringLiteral("-journal");
            const QString other = otherFile(folder);
            Database db;
            db.open(database, checked());
            insertRow(db, 1);
            if (atOpening)
                db.close();
            ASSERT_TRUE(QFile::remove(at));
            ASSERT_TRUE(thing.make(encoded(at), encoded(database), encoded(other))) << std::strerror(errno);
            const QString kept = QFile::exists(other) ? other : at;
            const QByteArray databaseBefore = bytesOf(database);
            const QByteArray otherBefore = bytesOf(kept);
            const struct stat ownerBefore = statusOf(kept);

            const std::optional<StorageError> refusal = refusalOf([&] {
                if (atOpening)
                    db.open(database, checked());
                insertRow(db, 2);
            });
            ASSERT_TRUE(refusal.has_value());
            EXPECT_EQ(refusal->code(), sqlite::CompanionTaken) << refusal->what();
            EXPECT_TRUE(refusal->message().contains(at)) << refusal->what();
            EXPECT_TRUE(refusal->message().contains(QString::fromUtf8(thing.words))) << refusal->what();
            EXPECT_EQ(bytesOf(database), databaseBefore);
            EXPECT_EQ(bytesOf(kept), otherBefore);
            EXPECT_EQ(statusOf(kept).st_uid, ownerBefore.st_uid);

            db.close();
            removeThing(at);
            db.open(database, checked());
            insertRow(db, 2);
            EXPECT_EQ(EventLog(db).count(1), 2);
        }
    }
}

// A hard-link copy of the folder (`cp -al Dados Dados.bak`) gives the
// program's own journal a second name: the next commit sets it apart (a
// journal of its own takes the name, the copy keeps the old file as it
// was) and the rows go on being stored, while the copy stands and after.
TEST(CompanionNames, AHardLinkCopyOfTheFolderNeverStopsTheRows)
{
    WorkFolder folder(databaseOnly());
    const QString database = Database::defaultPath();
    const QString journal = database + QStringLiteral("-journal");
    Database db;
    db.open(database, checked());
    insertRow(db, 1); // the journal kept beside the file from here on
    ASSERT_TRUE(QFile::exists(journal));
    ASSERT_TRUE(QDir().mkdir(QStringLiteral("Dados.bak")));
    const QString copy = QStringLiteral("Dados.bak/VEK_equi.db-journal");
    ASSERT_EQ(::link(encoded(journal).constData(), encoded(copy).constData()), 0);
    ASSERT_EQ(::link(encoded(database).constData(), "Dados.bak/VEK_equi.db"), 0);
    const QByteArray copyBefore = bytesOf(copy);

    for (int row = 2; row <= 40; ++row)
        ASSERT_FALSE(refusalOf([&] { insertRow(db, row); }).has_value()) << "row " << row;
    EXPECT_EQ(EventLog(db).count(1), 40);
    EXPECT_EQ(bytesOf(copy), copyBefore) << "written through the copy's name";
    EXPECT_EQ(statusOf(journal).st_nlink, 1U);
    EXPECT_NE(statusOf(journal).st_ino, statusOf(copy).st_ino);

    // A new opening reads the journal and goes on as well.
    db.close();
    db.open(database, checked());
    insertRow(db, 41);
    EXPECT_EQ(EventLog(db).count(1), 41);
}

// The event writer while the copy stands: every row queued is stored, no
// attempt fails, and nothing is told but the rows' storing.
TEST(CompanionNames, TheEventWriterStoresEveryRowWhileAHardLinkCopyStands)
{
    WorkFolder folder(databaseOnly());
    const QString database = Database::defaultPath();
    const QString journal = database + QStringLiteral("-journal");
    Database db;
    db.open(database);
    zelto::test::TellingWriter writer(db);
    ASSERT_TRUE(writer.firstRowStored());
    ASSERT_TRUE(QFile::exists(journal));
    ASSERT_TRUE(QDir().mkdir(QStringLiteral("Dados.bak")));
    const QString copy = QStringLiteral("Dados.bak/VEK_equi.db-journal");
    ASSERT_EQ(::link(encoded(journal).constData(), encoded(copy).constData()), 0);
    ASSERT_EQ(::link(encoded(database).constData(), "Dados.bak/VEK_equi.db"), 0);
    const QByteArray copyBefore = bytesOf(copy);
    const int failedBefore = writer.log.failedAttempts();

    for (int i = 0; i < 200; ++i)
        writer.logRow(1 + i % 5, "durante");
    ASSERT_TRUE(writer.allStored()) << writer.toldText();
    EXPECT_EQ(writer.log.failedAttempts(), failedBefore) << writer.toldText();
    for (int k = 1; k <= 5; ++k)
        EXPECT_EQ(writer.log.count(k), k == 3 ? 41 : 40) << k;
    EXPECT_EQ(bytesOf(copy), copyBefore) << "written through the copy's name";
    writer.log.stopBackgroundWriter();
}

// The journal a write cut short leaves (pages to be put back), given a
// second name by a hard-link copy of the folder: played back from a journal
// of its own, while the copy's name keeps every byte it held.
TEST(CompanionNames, AnInterruptedWritesJournalWithASecondNameIsPlayedBackApart)
{
    WorkFolder folder(databaseOnly());
    const QString database = Database::defaultPath();
    const QString journal = database + QStringLiteral("-journal");
    Database db;
    db.open(database, checked());
    insertRow(db, 1); // the journal kept, the program's own

    // Another program's write cut short on the same file: its pages in the
    // file, the pages they replaced in the journal, written into the kept
    // journal's own file.
    const QString cut = folder.file(QStringLiteral("Dados/cortado.db"));
    ASSERT_TRUE(QFile::copy(database, cut));
    ASSERT_TRUE(zelto::test::leaveInterruptedWrite(cut));
    for (const auto &[from, to] : {std::pair{cut, database}, std::pair{cut + QStringLiteral("-journal"), journal}}) {
        QFile file(to);
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        const QByteArray bytes = bytesOf(from);
        ASSERT_EQ(file.write(bytes), bytes.size());
        ASSERT_TRUE(file.resize(bytes.size()));
    }
    ASSERT_TRUE(QDir().mkdir(QStringLiteral("Dados.bak")));
    const QString copy = QStringLiteral("Dados.bak/VEK_equi.db-journal");
    ASSERT_EQ(::link(encoded(journal).constData(), encoded(copy).constData()), 0);
    const QByteArray hot = bytesOf(copy);

    QSqlQuery query(db.connection());
    ASSERT_TRUE(query.exec(QStringLiteral("SELECT count(*) FROM sqlite_master WHERE name = 'cut'")) && query.next())
        << query.lastError().text().toStdString();
    EXPECT_EQ(query.value(0).toInt(), 0) << "rolled back";
    query = QSqlQuery();
    insertRow(db, 2);
    EXPECT_EQ(EventLog(db).count(1), 2);
    EXPECT_EQ(bytesOf(copy), hot) << "written through the copy's name";
}

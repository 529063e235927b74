// The names beside the database that SQLite opens besides the file itself
// (the rollback journal, the WAL and the WAL's index "-shm", which SQLite
// opens from its shared-memory call rather than from the VFS's open) hold
// the file's own files or are never written: another program's thing at one
// of them, another user's file, another name of the database, is left
// exactly as it is, the file with it, and the refusal names what stands
// there. A journal's name whose file has other names and nothing to play
// back (a hard-link copy of the folder, the database itself by a hard
// link) is set apart instead: the start and the rows go on, and the other
// names keep their file as it was; one with pages to play back, or one
// that names a super-journal, is never played back.
#include "damagedfile.h"
#include "disksyncs.h"
#include "storage_fixture.h"
#include "vfs_fixture.h"
#include "tellingwriter.h"
#include "wait.h"

#include "storage/eventlog/eventlog.h"
#include "storage/sqlite/database.h"
#include "storage/sqlite/failure/dberror.h"
#include "storage/sqlite/failure/sqlitecode.h"
#include "storage/sqlite/transaction.h"
#include "storage/sqlite/vfs/guardedvfs.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QSqlQuery>

#include <sqlite3.h>

#include <array>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace zelto;
using namespace zelto::test;

namespace {

constexpr uid_t kOtherUser = 65534; // nobody

// What errno says, for a failure's message.
std::string errnoText()
{
    return std::error_code(errno, std::generic_category()).message();
}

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
    bool watchOpens = false;        // never opened, as the system reports every open
    bool setApartAtJournal = false; // a hard link: at the journal's name, set apart rather than refused
    bool needsSuperuser = false;    // made only by the superuser (another user's file, a device node)
};

const Thing kThings[] = {
    {"the database by another name (a hard link)", "o próprio arquivo do banco de dados, com outro nome",
     [](const QByteArray &at, const QByteArray &database, const QByteArray &) {
         return ::link(database.constData(), at.constData()) == 0;
     },
     false, true},
    {"a second name of another file", "um arquivo com outros nomes no disco",
     [](const QByteArray &at, const QByteArray &, const QByteArray &other) {
         return ::link(other.constData(), at.constData()) == 0;
     },
     false, true},
    {"a symbolic link to another file", "um link simbólico de outro programa",
     [](const QByteArray &at, const QByteArray &, const QByteArray &other) {
         return ::symlink(other.constData(), at.constData()) == 0;
     }},
    {"another user's file", "um arquivo de outro usuário",
     [](const QByteArray &at, const QByteArray &, const QByteArray &other) {
         return ::link(other.constData(), at.constData()) == 0 && ::unlink(other.constData()) == 0
                && ::chown(at.constData(), kOtherUser, kOtherUser) == 0;
     },
     false, false, true},
    {"a named pipe", "um pipe nomeado de outro programa",
     [](const QByteArray &at, const QByteArray &, const QByteArray &) { return ::mkfifo(at.constData(), 0644) == 0; },
     true},
    {"a device", "um arquivo de dispositivo",
     [](const QByteArray &at, const QByteArray &, const QByteArray &) {
         return ::mknod(at.constData(), S_IFCHR | 0644, makedev(1, 3)) == 0; // as /dev/null
     },
     true, false, true},
    {"a folder", "uma pasta de outro programa",
     [](const QByteArray &at, const QByteArray &, const QByteArray &) { return ::mkdir(at.constData(), 0755) == 0; }},
};

// The things of a table this process cannot make, passed over: the others
// are tried, and the test is reported skipped at its end, naming them.
class PassedOver
{
public:
    // Whether `thing` is passed over here (and named at the end).
    bool passesOver(const Thing &thing)
    {
        if (!thing.needsSuperuser || ::geteuid() == 0)
            return false;
        if (m_names.find(thing.name) == std::string::npos)
            m_names += (m_names.empty() ? "" : ", ") + std::string(thing.name);
        return true;
    }
    // Why the test was skipped in part, or empty when nothing was passed over.
    std::string reason() const { return m_names.empty() ? m_names : m_names + ": made only by the superuser"; }

private:
    std::string m_names;
};

// Whatever stands at `at`, gone.
void removeThing(const QString &at)
{
    if (QFileInfo(at).isDir() && !QFileInfo(at).isSymLink())
        QDir().rmdir(at);
    else
        ::unlink(encoded(at).constData());
}

// Puts a hard link to `from` at `to` in place of what stands there, in one
// step, as `ln -f` does: a link made beside it renamed over the name.
bool linkOver(const QString &from, const QString &to)
{
    const QByteArray made = encoded(to + QStringLiteral(".link"));
    return ::link(encoded(from).constData(), made.constData()) == 0
           && ::rename(made.constData(), encoded(to).constData()) == 0;
}

// What the database `file` holds, as SQLite's own connection reads it (a
// journal to play back beside it played back first): the names of its
// tables and the rows of the registry and of device 01's events.
std::string contentsOf(const QString &file)
{
    std::string contents;
    sqlite3 *handle = nullptr;
    const auto append = [](void *into, int columns, char **values, char **) {
        auto *text = static_cast<std::string *>(into);
        for (int c = 0; c < columns; ++c)
            *text += std::string(values[c] ? values[c] : "NULL") + "|";
        *text += "\n";
        return 0;
    };
    if (sqlite3_open(encoded(file).constData(), &handle) != SQLITE_OK
        || sqlite3_exec(handle,
                        "SELECT name FROM sqlite_master ORDER BY name; SELECT * FROM Vek_Equi ORDER BY rowid; "
                        "SELECT * FROM Vek_EquiMov1 ORDER BY rowid",
                        append, &contents, nullptr)
               != SQLITE_OK)
        contents.clear();
    sqlite3_close(handle);
    return contents;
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
    PassedOver passedOver;
    for (const char *suffix : {"-shm", "-wal"}) {
        for (const Thing &thing : kThings) {
            if (passedOver.passesOver(thing))
                continue;
            SCOPED_TRACE(std::string(thing.name) + " at " + suffix);
            WorkFolder folder(databaseOnly());
            const QString database = Database::defaultPath();
            ASSERT_TRUE(setWalMode(database));
            const QString other = otherFile(folder);
            const QString at = database + QLatin1String(suffix);
            if (!thing.make(encoded(at), encoded(database), encoded(other))) {
                ADD_FAILURE() << "could not be made: " << errnoText();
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
    if (!passedOver.reason().empty())
        GTEST_SKIP() << passedOver.reason();
}

// The journal's refusal names what stands at its name, as the WAL's do; a
// file of another user there is not taken for the program's own: never
// written, cut short nor given to root, at the opening or between two
// commits. (A hard link there is set apart: see the tests below.)
TEST(CompanionNames, TheJournalsRefusalNamesWhatStandsThere)
{
    PassedOver passedOver;
    for (const Thing &thing : kThings) {
        if (thing.setApartAtJournal || passedOver.passesOver(thing))
            continue;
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
            ASSERT_TRUE(thing.make(encoded(at), encoded(database), encoded(other))) << errnoText();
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
    if (!passedOver.reason().empty())
        GTEST_SKIP() << passedOver.reason();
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
// second name by a hard-link copy of the folder while the program runs: it
// is never played back while the other name holds it (the other name would
// play it back over the file again), and the refusal names that name.
// Nothing is written, to the file nor to the journal; once the other name
// is gone, the journal is played back and the rows go on.
TEST(CompanionNames, AnInterruptedWritesJournalWithASecondNameIsNeverPlayedBackWhileItStands)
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
    const QByteArray databaseBefore = bytesOf(database);

    const std::optional<StorageError> refusal = refusalOf([&] { insertRow(db, 2); });
    ASSERT_TRUE(refusal.has_value()) << "played back";
    EXPECT_EQ(refusal->code(), sqlite::CompanionTaken) << refusal->what();
    EXPECT_TRUE(refusal->message().contains(copy)) << refusal->what();
    EXPECT_EQ(bytesOf(database), databaseBefore) << "written";
    EXPECT_EQ(bytesOf(copy), hot) << "written through the copy's name";

    ASSERT_TRUE(QFile::remove(copy));
    QSqlQuery query(db.connection());
    ASSERT_TRUE(query.exec(QStringLiteral("SELECT count(*) FROM sqlite_master WHERE name = 'cut'")) && query.next())
        << query.lastError().text().toStdString();
    EXPECT_EQ(query.value(0).toInt(), 0) << "rolled back";
    query = QSqlQuery();
    insertRow(db, 2);
    EXPECT_EQ(EventLog(db).count(1), 2);
}

// Commits device 01's first row as the program's last run did, its journal
// kept beside the file (PERSIST, the header zeroed), by a connection of
// SQLite's own: a start finds the journal as none of its opens knew it.
bool commitAsTheLastRunDid(const QString &database)
{
    sqlite3 *handle = nullptr;
    const bool committed = sqlite3_open(encoded(database).constData(), &handle) == SQLITE_OK
                           && sqlite3_exec(handle,
                                           "PRAGMA journal_mode = PERSIST; INSERT INTO Vek_EquiMov1 (Numero, "
                                           "Sequencial) VALUES ('01', 1)",
                                           nullptr, nullptr, nullptr)
                                  == SQLITE_OK;
    sqlite3_close(handle);
    return committed && QFile::exists(database + QStringLiteral("-journal"));
}

// What may stand at the journal's name at a start with other names than
// that one, made there from the journal the program kept; the other name
// whose file must stay as it was (none: the database itself).
struct NamedElsewhere {
    const char *name;
    std::function<bool(const QByteArray &journal, const QByteArray &database)> make;
    const char *otherName = nullptr;
};

const NamedElsewhere kNamedElsewhere[] = {
    {"an emptied journal (its header zeroed) in a hard-link copy of the folder",
     [](const QByteArray &journal, const QByteArray &database) {
         return ::mkdir("Dados.bak", 0755) == 0 && ::link(journal.constData(), "Dados.bak/VEK_equi.db-journal") == 0
                && ::link(database.constData(), "Dados.bak/VEK_equi.db") == 0;
     },
     "Dados.bak/VEK_equi.db-journal"},
    {"an empty journal with a second name",
     [](const QByteArray &journal, const QByteArray &) {
         return ::truncate(journal.constData(), 0) == 0 && ::link(journal.constData(), "Dados/outro-nome") == 0;
     },
     "Dados/outro-nome"},
    {"the database itself by another name (a hard link)",
     [](const QByteArray &journal, const QByteArray &database) {
         return ::unlink(journal.constData()) == 0 && ::link(database.constData(), journal.constData()) == 0;
     }},
};

// A start whose journal's name holds a file with other names and nothing
// to play back (the journal the last run kept, or the database itself):
// the installed file opens, nothing is written into that
// file (the database not through that name either), the name takes a
// journal of its own and the rows are stored, at that start and the next.
TEST(CompanionNames, AJournalWithOtherNamesAndNothingToPlayBackNeverStopsTheStart)
{
    for (const NamedElsewhere &thing : kNamedElsewhere) {
        SCOPED_TRACE(thing.name);
        WorkFolder folder(databaseOnly());
        const QString database = Database::defaultPath();
        const QString journal = database + QStringLiteral("-journal");
        ASSERT_TRUE(commitAsTheLastRunDid(database));
        ASSERT_TRUE(thing.make(encoded(journal), encoded(database))) << errnoText();
        const QString other = thing.otherName ? QString::fromLatin1(thing.otherName) : database;
        const QByteArray databaseBefore = bytesOf(database);
        const QByteArray otherBefore = bytesOf(other);

        Database db;
        if (const std::optional<StorageError> refusal = refusalOf([&] { db.open(database); })) {
            ADD_FAILURE() << "refused: " << refusal->what();
            continue;
        }
        EXPECT_EQ(bytesOf(database), databaseBefore) << "written at the start";
        ASSERT_FALSE(refusalOf([&] { insertRow(db, 2); }).has_value());
        EXPECT_EQ(EventLog(db).count(1), 2);
        EXPECT_EQ(statusOf(journal).st_nlink, 1U);
        EXPECT_NE(statusOf(journal).st_ino, statusOf(other).st_ino);
        if (thing.otherName) {
            EXPECT_EQ(bytesOf(other), otherBefore) << "written through the journal's name";
        } else {
            EXPECT_EQ(statusOf(database).st_nlink, 1U);
        }

        db.close();
        db.open(database);
        insertRow(db, 3);
        EXPECT_EQ(EventLog(db).count(1), 3);
    }
}

namespace {

// The paths the disk syncs of the process met, in their order.
std::mutex g_syncedMutex;
std::vector<std::string> g_synced;

void keepSyncedPath(int fd)
{
    std::array<char, 4096> path{};
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t got = ::readlink(link.c_str(), path.data(), path.size() - 1);
    const std::lock_guard<std::mutex> lock(g_syncedMutex);
    g_synced.emplace_back(got > 0 ? std::string(path.data(), std::size_t(got)) : link);
}

} // namespace

// A power cut anywhere in a set-apart leaves the journal's name holding
// the old file or an empty one, never a name the disk lost: the new file
// is synced before its rename, and the folder after it, both before the
// journal at that name is first synced (the transaction's first sync).
TEST(CompanionNames, ASetApartsNewFileAndItsFolderAreSyncedBeforeTheJournalIs)
{
    for (const NamedElsewhere &thing : kNamedElsewhere) {
        SCOPED_TRACE(thing.name);
        WorkFolder folder(databaseOnly());
        const QString database = Database::defaultPath();
        const QString journal = database + QStringLiteral("-journal");
        ASSERT_TRUE(commitAsTheLastRunDid(database));
        ASSERT_TRUE(thing.make(encoded(journal), encoded(database))) << errnoText();
        const std::string folderPath = QFileInfo(database).canonicalPath().toStdString();
        const std::string journalPath = folderPath + "/" + QFileInfo(journal).fileName().toStdString();

        Database db;
        db.open(database);
        {
            const std::lock_guard<std::mutex> lock(g_syncedMutex);
            g_synced.clear();
        }
        disksyncs::setObserver(keepSyncedPath);
        const std::optional<StorageError> refusal = refusalOf([&] { insertRow(db, 2); });
        disksyncs::setObserver(nullptr);
        ASSERT_FALSE(refusal.has_value()) << refusal->what();
        EXPECT_EQ(statusOf(journal).st_nlink, 1U) << "not set apart";

        const std::lock_guard<std::mutex> lock(g_syncedMutex);
        const auto at = [&](auto from, const auto &is) { return std::find_if(from, g_synced.end(), is); };
        const auto fresh = at(g_synced.begin(),
                              [&](const std::string &p) { return p.starts_with(journalPath + ".zelto-"); });
        const auto folderSynced = at(fresh, [&](const std::string &p) { return p == folderPath; });
        const auto journalSynced = at(g_synced.begin(), [&](const std::string &p) { return p == journalPath; });
        EXPECT_NE(fresh, g_synced.end()) << "the new file never synced";
        EXPECT_LT(folderSynced, journalSynced) << "the folder not synced after the rename, before the journal";
        EXPECT_NE(journalSynced, g_synced.end());
    }
}

// A start whose journal is one to play back (a write cut short) with a
// second name in a hard-link copy of the folder (`cp -al Dados Dados.bak`
// after the program was killed in a transaction): refused, naming the
// copy's name where it is found near (else saying it is elsewhere on the
// disk) and what to do, with nothing written. The copy opened by SQLite
// afterwards plays the journal back into the file both folders share: the
// file's own rollback, which undoes no row the program stored, and the
// next start goes on from there.
TEST(CompanionNames, AHotJournalWithOtherNamesStopsTheStartAndTheCopyUndoesNothingStored)
{
    const struct {
        const char *copyFolder;
        const char *named; // how the refusal names the copy's journal
    } placements[] = {
        {"Dados.bak", "Dados.bak/VEK_equi.db-journal"},
        {"fundo/a/b", "outro nome em outro lugar do disco"}, // (deeper than the look goes)
    };
    for (const auto &placement : placements) {
        SCOPED_TRACE(placement.copyFolder);
        WorkFolder folder(databaseOnly());
        const QString database = Database::defaultPath();
        const QString journal = database + QStringLiteral("-journal");
        {
            Database db;
            db.open(database, checked());
            insertRow(db, 1);
            insertRow(db, 2);
        }
        ASSERT_TRUE(zelto::test::leaveInterruptedWrite(database));
        ASSERT_TRUE(QDir().mkdir(QStringLiteral("ref")));
        ASSERT_TRUE(QFile::copy(database, QStringLiteral("ref/VEK_equi.db")));
        ASSERT_TRUE(QFile::copy(journal, QStringLiteral("ref/VEK_equi.db-journal")));
        const std::string playedBack = contentsOf(QStringLiteral("ref/VEK_equi.db"));
        ASSERT_FALSE(playedBack.empty());
        ASSERT_EQ(playedBack.find("cut|"), std::string::npos) << "the reference not played back";
        const QString copyFolder = QString::fromLatin1(placement.copyFolder);
        ASSERT_TRUE(QDir().mkpath(copyFolder));
        const QString copy = copyFolder + QStringLiteral("/VEK_equi.db-journal");
        const QString copyDatabase = copyFolder + QStringLiteral("/VEK_equi.db");
        ASSERT_EQ(::link(encoded(journal).constData(), encoded(copy).constData()), 0) << errnoText();
        ASSERT_EQ(::link(encoded(database).constData(), encoded(copyDatabase).constData()), 0) << errnoText();
        const QByteArray hot = bytesOf(copy);
        const QByteArray databaseBefore = bytesOf(database);

        Database db;
        const std::optional<StorageError> refusal = refusalOf([&] {
            db.open(database);
            insertRow(db, 3);
        });
        ASSERT_TRUE(refusal.has_value()) << "played back at the start";
        EXPECT_EQ(refusal->code(), sqlite::CompanionTaken) << refusal->what();
        EXPECT_TRUE(refusal->message().contains(QString::fromLatin1(placement.named))) << refusal->what();
        EXPECT_TRUE(refusal->message().contains(QStringLiteral("cp -a"))) << refusal->what();
        EXPECT_EQ(databaseErrorText(*refusal), refusal->message());
        EXPECT_EQ(bytesOf(database), databaseBefore) << "written at the start";
        EXPECT_EQ(bytesOf(copy), hot) << "written through the journal's name";
        db.close();

        EXPECT_EQ(contentsOf(copyDatabase), playedBack);
        db.open(database, checked());
        insertRow(db, 3);
        EXPECT_EQ(EventLog(db).count(1), 3);
        EXPECT_EQ(contentsOf(copyDatabase), contentsOf(database));
    }
}

// The database's own file linked at the journal's name while the event
// writer commits (`ln -f Dados/VEK_equi.db Dados/VEK_equi.db-journal`),
// and left there, with more rows of one table than its queue keeps: the
// writer's next commit puts a journal of its own at the name and goes on,
// no attempt fails and no row is let go; the database is never written
// through that name.
TEST(CompanionNames, TheDatabaseLinkedAtTheJournalsNameWhileTheWriterCommitsCostsNoRow)
{
    using namespace std::chrono_literals;
    WorkFolder folder(databaseOnly());
    const QString database = Database::defaultPath();
    const QString journal = database + QStringLiteral("-journal");
    Database db;
    db.open(database);
    zelto::test::TellingWriter writer(db);
    ASSERT_TRUE(writer.firstRowStored());
    const int failedBefore = writer.log.failedAttempts();

    constexpr int kRows = EventLog::maxRows + 200;
    for (int row = 1; row <= kRows; ++row) {
        writer.logRow(1, "durante");
        if (row == 100) {
            ASSERT_TRUE(linkOver(database, journal)) << errnoText();
        }
        if (row % 100 == 0) // (the queue is given the time to be stored)
            waitUntil([&] { return writer.log.pendingRows() == 0; }, 1s);
    }
    ASSERT_TRUE(writer.allStored()) << writer.toldText();
    EXPECT_EQ(writer.log.failedAttempts(), failedBefore) << writer.toldText();
    EXPECT_EQ(writer.log.count(1), EventLog::maxRows);
    EXPECT_EQ(writer.log.stopBackgroundWriter().rows, 0) << writer.toldText();
    EXPECT_EQ(statusOf(database).st_nlink, 1U);
    EXPECT_NE(statusOf(journal).st_ino, statusOf(database).st_ino);
    QSqlQuery check(db.connection());
    ASSERT_TRUE(check.exec(QStringLiteral("PRAGMA integrity_check")) && check.next());
    EXPECT_EQ(check.value(0).toString(), QStringLiteral("ok"));
}

namespace {

// Begins a transaction on a database of another program's, `file`, made
// here with a table of its own, that spills pages into the file before its
// commit: its journal, beside it, holds pages to play back while the
// connection returned lives (closed by sqlite3_close).
sqlite3 *anotherDatabaseInTheMiddleOfATransaction(const QString &file)
{
    sqlite3 *handle = nullptr;
    if (sqlite3_open(encoded(file).constData(), &handle) != SQLITE_OK
        || sqlite3_exec(handle,
                        "CREATE TABLE outra (x); INSERT INTO outra VALUES (1); PRAGMA cache_size = 1; BEGIN; "
                        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
                        "INSERT INTO outra SELECT randomblob(300) FROM n",
                        nullptr, nullptr, nullptr)
               != SQLITE_OK) {
        sqlite3_close(handle);
        return nullptr;
    }
    return handle;
}

bool opensWithTheMark(const QString &journal)
{
    return bytesOf(journal).startsWith(QByteArray("\xd9\xd5\x05\xf9\x20\xa1\x63\xd7", 8));
}

} // namespace

// Another database's journal, in the middle of its transaction, linked at
// the journal's name (`ln -f outro.db-journal Dados/VEK_equi.db-journal`):
// the start is refused, naming that journal and telling to remove the
// link, and nothing is written: not the file (SQLite would put the other
// database's pages into it), nor the other journal.
TEST(CompanionNames, AnotherDatabasesJournalLinkedAtTheJournalsNameIsNeverPlayedBack)
{
    WorkFolder folder(databaseOnly());
    const QString database = Database::defaultPath();
    const QString journal = database + QStringLiteral("-journal");
    ASSERT_TRUE(commitAsTheLastRunDid(database));
    sqlite3 *other = anotherDatabaseInTheMiddleOfATransaction(QStringLiteral("outro.db"));
    ASSERT_NE(other, nullptr);
    const QString otherJournal = QStringLiteral("outro.db-journal");
    ASSERT_TRUE(opensWithTheMark(otherJournal));
    ASSERT_TRUE(linkOver(otherJournal, journal)) << errnoText();
    const QByteArray databaseBefore = bytesOf(database);
    const QByteArray otherBefore = bytesOf(otherJournal);

    Database db;
    const std::optional<StorageError> refusal = refusalOf([&] {
        db.open(database);
        insertRow(db, 2);
    });
    ASSERT_TRUE(refusal.has_value()) << "played back";
    EXPECT_EQ(refusal->code(), sqlite::CompanionTaken) << refusal->what();
    EXPECT_TRUE(refusal->message().contains(otherJournal)) << refusal->what();
    EXPECT_TRUE(refusal->message().contains(QStringLiteral("Remova o nome ") + journal)) << refusal->what();
    EXPECT_EQ(bytesOf(database), databaseBefore) << "written";
    EXPECT_EQ(bytesOf(otherJournal), otherBefore) << "written through the journal's name";
    EXPECT_EQ(sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);

    db.close();
    ASSERT_TRUE(QFile::remove(journal)); // as the refusal tells
    db.open(database, checked());
    insertRow(db, 2);
    EXPECT_EQ(EventLog(db).count(1), 2);
}

namespace {

// Ends the journal `journal` with the name of a super-journal, `named`, as
// SQLite writes one in the journal of each file of a transaction of
// several: a page number, the name, its length, its checksum, the mark.
bool nameASuperJournal(const QString &journal, const QByteArray &named)
{
    const auto bigEndian = [](quint32 value) {
        const std::array<char, 4> bytes{char(value >> 24), char(value >> 16), char(value >> 8), char(value)};
        return QByteArray(bytes.data(), 4);
    };
    quint32 sum = 0;
    for (const char c : named)
        sum += quint32(c);
    QFile file(journal);
    return file.open(QIODevice::Append)
           && file.write(bigEndian(0x40000) + named + bigEndian(quint32(named.size())) + bigEndian(sum)
                         + QByteArray("\xd9\xd5\x05\xf9\x20\xa1\x63\xd7", 8))
                  == 20 + named.size();
}

} // namespace

// A journal to play back (a write cut short) whose end names a super-journal
// outside Dados/ (as another file's path): the start is refused as the
// journal's, naming that file, and nothing is deleted, written or played
// back: after a playback SQLite would delete the file so named, whatever
// it is. The program never makes a transaction of several files.
TEST(CompanionNames, AJournalThatNamesASuperJournalDeletesNothing)
{
    WorkFolder folder(databaseOnly());
    const QString database = Database::defaultPath();
    const QString journal = database + QStringLiteral("-journal");
    {
        Database db;
        db.open(database, checked());
        insertRow(db, 1);
    }
    ASSERT_TRUE(zelto::test::leaveInterruptedWrite(database));
    ASSERT_TRUE(QDir().mkdir(QStringLiteral("fora")));
    const QString victim = folder.file(QStringLiteral("fora/vitima.txt"));
    {
        QFile file(victim);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly) && file.write("um arquivo de outro programa\n") > 0);
    }
    ASSERT_TRUE(nameASuperJournal(journal, encoded(victim)));
    const QByteArray databaseBefore = bytesOf(database);
    const QByteArray journalBefore = bytesOf(journal);

    Database db;
    const std::optional<StorageError> refusal = refusalOf([&] {
        db.open(database);
        insertRow(db, 2);
    });
    EXPECT_TRUE(QFile::exists(victim)) << "deleted";
    EXPECT_EQ(bytesOf(database), databaseBefore) << "written";
    EXPECT_EQ(bytesOf(journal), journalBefore) << "written";
    ASSERT_TRUE(refusal.has_value()) << "played back";
    EXPECT_EQ(refusal->code(), sqlite::CompanionTaken) << refusal->what();
    EXPECT_TRUE(refusal->message().contains(victim)) << refusal->what();
}

// Whatever a journal says, the VFS deletes no file but a journal or a WAL
// of a database it opened, and reads no file as a super-journal.
TEST(CompanionNames, NoFileButTheDatabasesOwnCompanionsIsDeletedOrReadAsASuperJournal)
{
    WorkFolder folder(databaseOnly());
    const QString database = Database::defaultPath();
    Database db;
    db.open(database);
    insertRow(db, 1);
    const QString victim = folder.file(QStringLiteral("vitima.txt"));
    {
        QFile file(victim);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly) && file.write("um arquivo de outro programa\n") > 0);
    }
    sqlite3_vfs *vfs = sqlite3_vfs_find(guardedvfs::name());
    ASSERT_NE(vfs, nullptr);

    for (const QString &name : {victim, victim + QStringLiteral("-journal")}) {
        SCOPED_TRACE(name.toStdString());
        EXPECT_NE(vfs->xDelete(vfs, encoded(name).constData(), 0), SQLITE_OK);
        EXPECT_TRUE(QFile::exists(victim)) << "deleted";
    }
    std::vector<char> file(std::size_t(vfs->szOsFile), 0);
    auto *opened = reinterpret_cast<sqlite3_file *>(file.data());
    int outFlags = 0;
    EXPECT_EQ(vfs->xOpen(vfs, encoded(victim).constData(), opened, SQLITE_OPEN_READONLY | SQLITE_OPEN_SUPER_JOURNAL,
                         &outFlags),
              SQLITE_CANTOPEN);
    if (opened->pMethods)
        opened->pMethods->xClose(opened);

    // The database's own journal is deleted as SQLite asks.
    const QString journal = QFileInfo(database).absoluteFilePath() + QStringLiteral("-journal");
    ASSERT_TRUE(QFile::exists(journal));
    db.close();
    EXPECT_EQ(vfs->xDelete(vfs, encoded(journal).constData(), 0), SQLITE_OK);
    EXPECT_FALSE(QFile::exists(journal));
}

namespace {

// Whether another process finds `file` read-locked where SQLite's SHARED
// lock lies (the lock the process holds while one of its statements
// reads). POSIX locks are the process's own: a child asks for them.
bool readLockedForAnotherProcess(const QString &file)
{
    constexpr off_t kSharedFirst = 0x40000000 + 2;
    constexpr off_t kSharedSize = 510;
    const QByteArray path = encoded(file);
    const pid_t child = ::fork();
    if (child == 0) {
        const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
        struct flock lock {
        };
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        lock.l_start = kSharedFirst;
        lock.l_len = kSharedSize;
        ::_exit(fd >= 0 && ::fcntl(fd, F_GETLK, &lock) == 0 && lock.l_type == F_RDLCK ? 0 : 1);
    }
    int status = 0;
    return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace

// The database's own file linked at its journal's name (`ln -f`) while a
// statement of the program reads: no descriptor of that file is opened or
// closed by the journal's name (a close drops every POSIX lock the process
// holds on the file, which SQLite believes it holds), so the read keeps its
// lock, another connection's read goes on beside it, and that connection's
// transaction sets the name apart and commits once the read ends.
TEST(CompanionNames, TheDatabaseLinkedAtTheJournalsNameBesideAReadLeavesTheProcesssLocksInPlace)
{
    WorkFolder folder(databaseOnly());
    const QString database = Database::defaultPath();
    const QString journal = database + QStringLiteral("-journal");
    Database reader;
    reader.open(database);
    for (int row = 1; row <= 3; ++row)
        insertRow(reader, row);
    QSqlQuery reading(reader.connection());
    reading.setForwardOnly(true);
    ASSERT_TRUE(reading.exec(QStringLiteral("SELECT Sequencial FROM Vek_EquiMov1")) && reading.next());
    ASSERT_TRUE(readLockedForAnotherProcess(database));
    ASSERT_TRUE(linkOver(database, journal)) << errnoText();

    DatabaseOptions options;
    options.busyTimeoutMs = 200;
    Database other;
    const std::optional<StorageError> refusal = refusalOf([&] {
        other.open(database, options);
        EXPECT_EQ(EventLog(other).count(1), 3);
    });
    EXPECT_FALSE(refusal.has_value()) << refusal->what();
    EXPECT_TRUE(readLockedForAnotherProcess(database)) << "the reading statement's lock dropped";

    ASSERT_TRUE(other.isOpen());
    {
        Transaction t(other);
        ASSERT_TRUE(QSqlQuery(other.connection())
                        .exec(QStringLiteral("INSERT INTO Vek_EquiMov1 (Numero, Sequencial) VALUES ('01', 4)")));
        EXPECT_TRUE(readLockedForAnotherProcess(database)) << "the reading statement's lock dropped";
        EXPECT_NE(statusOf(journal).st_ino, statusOf(database).st_ino) << "not set apart";
        while (reading.next()) {}
        reading.finish();
        t.commit();
    }
    EXPECT_EQ(EventLog(reader).count(1), 4);
    EXPECT_EQ(statusOf(database).st_nlink, 1U);
}

// A power cut between the set-apart's rename and the folder's sync leaves
// the new file under its own name (the journal's name still the old
// file's): a later start, whatever its process's id, sets the name apart,
// stores its rows and removes what the cut left, the program's files of
// that pattern only.
TEST(CompanionNames, WhatASetApartCutShortLeftIsRemovedAndNeverTrippedOn)
{
    WorkFolder folder(databaseOnly());
    const QString database = Database::defaultPath();
    const QString journal = database + QStringLiteral("-journal");
    ASSERT_TRUE(commitAsTheLastRunDid(database));
    ASSERT_TRUE(kNamedElsewhere[0].make(encoded(journal), encoded(database))) << errnoText();
    const QString copy = QString::fromLatin1(kNamedElsewhere[0].otherName);
    const QByteArray copyBefore = bytesOf(copy);
    QStringList leftovers;
    for (int n = 0; n < 16; ++n)
        leftovers << journal + QStringLiteral(".zelto-%1-%2").arg(::getpid()).arg(n);
    leftovers << journal + QStringLiteral(".zelto-1-0");
    const QStringList others = {journal + QStringLiteral(".zelto-notas"), journal + QStringLiteral(".zelto-1-0.bak"),
                                database + QStringLiteral(".zelto-1-0")};
    for (const QString &name : leftovers + others) {
        QFile file(name);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly) && file.write(QByteArray(8192, '\0')) == 8192);
    }

    Database db;
    const std::optional<StorageError> refusal = refusalOf([&] {
        db.open(database);
        insertRow(db, 2);
    });
    ASSERT_FALSE(refusal.has_value()) << refusal->what();
    EXPECT_EQ(EventLog(db).count(1), 2);
    EXPECT_EQ(statusOf(journal).st_nlink, 1U);
    EXPECT_EQ(bytesOf(copy), copyBefore);
    for (const QString &name : leftovers)
        EXPECT_FALSE(QFile::exists(name)) << name.toStdString();
    for (const QString &name : others)
        EXPECT_TRUE(QFile::exists(name)) << name.toStdString();
    const QStringList left = QDir(QStringLiteral("Dados")).entryList(QDir::Files);
    EXPECT_EQ(left.filter(QStringLiteral(".zelto-")).size(), others.size()) << left.join(' ').toStdString();
}

// The files beside the database that SQLite opens and writes (the rollback
// journal above all, kept between transactions) are the file's own or are
// never touched: another program's file, another name of the database, a
// pipe, and a journal just played back are each kept from harming it.
#include "childprocess.h"
#include "damagedfile.h"
#include "disksyncs.h"
#include "logcapture.h"
#include "storage_fixture.h"
#include "otherjournal.h"
#include "wait.h"
#include "vfs_fixture.h"

#include "storage/eventlog/eventlog.h"
#include "storage/sqlite/database.h"
#include "storage/sqlite/failure/sqlitecode.h"
#include "storage/sqlite/transaction.h"
#include "storage/sqlite/vfs/journalprobe.h"
#include "storage/sqlite/vfs/journalvfs.h"
#include "storage/sqlite/vfs/sqlitelog.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <array>
#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace zelto;
using namespace zelto::test;

namespace {

QString journalName()
{
    return Database::defaultPath() + QStringLiteral("-journal");
}

// The journal's name and the database's each name a file of its own, and
// the database on `db` is sound.
void expectJournalOfItsOwn(Database &db)
{
    struct stat journal {
    };
    struct stat file {
    };
    ASSERT_EQ(::lstat(QFile::encodeName(journalName()).constData(), &journal), 0);
    ASSERT_EQ(::lstat(QFile::encodeName(Database::defaultPath()).constData(), &file), 0);
    EXPECT_EQ(journal.st_nlink, 1U);
    EXPECT_EQ(file.st_nlink, 1U);
    QSqlQuery check(db.connection());
    ASSERT_TRUE(check.exec(QStringLiteral("PRAGMA integrity_check")) && check.next());
    EXPECT_EQ(check.value(0).toString(), QStringLiteral("ok"));
}

} // namespace

// A regular file at the journal's name that is not a journal of the file's
// own (another name of the database itself, a second name of another
// program's file, a symbolic link to one) is never written as the journal,
// whether it is there at the opening or put in place of the kept journal
// between two commits (SQLite would write the journal's header over the
// database's own, or the pages of the transaction into the other file). A
// symbolic link is refused: the statement fails as a database that cannot
// be opened, and once it is gone the rows committed before are all there.
// A hard link is set apart: a journal of its own takes the name, the row is
// committed, and the file the link named keeps every byte.
TEST(KeptJournal, WhatIsNoJournalOfTheFilesOwnIsNeverWritten)
{
    struct Thing {
        const char *name;
        std::function<bool(const QByteArray &journal, const QByteArray &other)> make;
        bool setApart = false;
    };
    const QByteArray database = QFile::encodeName(Database::defaultPath());
    const Thing things[] = {
        {"the database by another name (a hard link)",
         [&](const QByteArray &journal, const QByteArray &) {
             return ::link(database.constData(), journal.constData()) == 0;
         },
         true},
        {"a second name of another file",
         [](const QByteArray &journal, const QByteArray &other) {
             return ::link(other.constData(), journal.constData()) == 0;
         },
         true},
        {"a symbolic link to another file",
         [](const QByteArray &journal, const QByteArray &other) {
             return ::symlink(other.constData(), journal.constData()) == 0;
         }},
    };
    for (const Thing &thing : things) {
        for (const bool atOpening : {true, false}) {
            SCOPED_TRACE(std::string(thing.name) + (atOpening ? ", at the opening" : ", between two commits"));
            WorkFolder folder(WorkFolder::Options{true, false, false, true});
            const QString other = folder.file(QStringLiteral("Dados/outro.dat"));
            {
                QFile f(other);
                ASSERT_TRUE(f.open(QIODevice::WriteOnly));
                f.write(QByteArray(8192, 'x'));
            }
            Database db;
            db.open(Database::defaultPath(), checked());
            insertRow(db, 1); // the journal kept beside the file from here on
            if (atOpening)
                db.close();
            ASSERT_TRUE(QFile::remove(journalName()));
            ASSERT_TRUE(thing.make(QFile::encodeName(journalName()), QFile::encodeName(other)));
            const QByteArray databaseBefore = bytesOf(Database::defaultPath());
            const QByteArray otherBefore = bytesOf(other);

            const std::optional<StorageError> refusal = refusalOf([&] {
                if (atOpening)
                    db.open(Database::defaultPath(), checked());
                insertRow(db, 2);
            });
            EXPECT_EQ(bytesOf(other), otherBefore);
            if (thing.setApart) {
                if (refusal) {
                    ADD_FAILURE() << "refused: " << refusal->what();
                    continue;
                }
                EXPECT_EQ(EventLog(db).count(1), 2);
                expectJournalOfItsOwn(db);
                continue;
            }
            ASSERT_TRUE(refusal.has_value());
            EXPECT_EQ(sqlite::primary(refusal->code()), sqlite::CantOpen) << refusal->what();
            EXPECT_EQ(bytesOf(Database::defaultPath()), databaseBefore);

            db.close();
            ASSERT_TRUE(QFile::remove(journalName()));
            db.open(Database::defaultPath(), checked());
            EXPECT_EQ(EventLog(db).count(1), 1);
            insertRow(db, 2);
            EXPECT_EQ(EventLog(db).count(1), 2);
        }
    }
}

// The switch to the memory journal for the tries removes the emptied
// journal only in name: it is kept, as the next commit would make it again.
// A journal with a header there is another program's interrupted write,
// which that switch rolls back: it is removed for real, so that no later
// opening plays it back once more over what was committed since.
TEST(KeptJournal, AJournalPlayedBackByTheSwitchToMemoryIsRemoved)
{
    WorkFolder folder(WorkFolder::Options{true, false, false, true});
    Database db;
    db.open(Database::defaultPath(), checked());
    insertRow(db, 1);
    {
        const TriesInMemory tries(db);
    }
    ASSERT_TRUE(QFile::exists(journalName())) << "the emptied journal is kept";
    EXPECT_EQ(bytesOf(journalName()).left(28), QByteArray(28, '\0'));

    // Another program's write cut short, on the same file: its pages in the
    // file, the pages they replaced in a journal with its header.
    const QString cut = folder.file(QStringLiteral("Dados/cortado.db"));
    ASSERT_TRUE(QFile::copy(Database::defaultPath(), cut));
    ASSERT_TRUE(zelto::test::leaveInterruptedWrite(cut));
    {
        QFile file(Database::defaultPath());
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        const QByteArray bytes = bytesOf(cut);
        ASSERT_EQ(file.write(bytes), bytes.size());
        ASSERT_TRUE(file.resize(bytes.size()));
    }
    ASSERT_TRUE(QFile::remove(journalName()));
    ASSERT_TRUE(QFile::rename(cut + QStringLiteral("-journal"), journalName()));

    {
        const TriesInMemory tries(db);
    }
    const QByteArray journal = bytesOf(journalName());
    EXPECT_TRUE(!QFile::exists(journalName()) || journal.left(28) == QByteArray(journal.left(28).size(), '\0'))
        << "a journal played back is left with its header";
    QSqlQuery query(db.connection());
    ASSERT_TRUE(query.exec(QStringLiteral("SELECT count(*) FROM sqlite_master WHERE name = 'cut'")) && query.next());
    EXPECT_EQ(query.value(0).toInt(), 0) << "rolled back";
    insertRow(db, 2);
    EXPECT_EQ(EventLog(db).count(1), 2);
}

// Another program committing in DELETE mode, without a pause, beside the
// program's commits: SQLite looks for a journal to play back that the
// other program removes as it looks, or finds none where it is to make
// one. Neither is a failure: every row is stored and the log tells none.
TEST(KeptJournal, AJournalAnotherProgramRemovesAsItIsLookedForIsNoFailureInTheLog)
{
    if (!sqlite::logIntoProgramLog())
        GTEST_SKIP() << "SQLite was started before this test in this process (ctest runs each test alone)";
    WorkFolder folder(WorkFolder::Options{true, false, false, true});
    const LogCapture log;
    Database db;
    db.open(Database::defaultPath(), checked());
    ChildProcess other;
    ASSERT_TRUE(other.start(QStringLiteral("sqlite3"), {Database::defaultPath()})) << qPrintable(other.error());
    other.write(".timeout 5000\nPRAGMA journal_mode = DELETE;\nCREATE TABLE IF NOT EXISTS outro (x);\n");
    ASSERT_TRUE(waitUntil(
        [&] {
            QSqlQuery table(db.connection());
            return table.exec(QStringLiteral("SELECT count(*) FROM sqlite_master WHERE name = 'outro'")) && table.next()
                   && table.value(0).toInt() == 1;
        },
        timeout::Background))
        << "the other program begins";
    // Its commits, a few hundred, in turn with as many of the program's.
    constexpr int kRows = 400;
    QByteArray inserts;
    for (int i = 0; i < 4; ++i)
        inserts += "INSERT INTO outro VALUES (1);\n";
    for (int sequencial = 1; sequencial <= kRows; ++sequencial) {
        other.write(inserts);
        insertRow(db, sequencial);
    }
    other.write(".quit\n");
    ASSERT_TRUE(other.waitForFinished(30000));
    EXPECT_EQ(other.takeError(), QByteArray());
    EXPECT_EQ(EventLog(db).count(1), kRows);
    QSqlQuery others(db.connection());
    ASSERT_TRUE(others.exec(QStringLiteral("SELECT count(*) FROM outro")) && others.next());
    EXPECT_EQ(others.value(0).toInt(), 4 * kRows);
    EXPECT_TRUE(log.notLogged(QStringLiteral("O SQLite informou")));
}

// A named pipe at the journal's name is refused without being opened at
// all (an open has effects of its own on a device: a serial port's lines, a
// tape's rewind), before the opening and at each statement after it; the
// system reports every open of it.
TEST(KeptJournal, APipeAtTheJournalsNameIsNeverOpened)
{
    for (const char *statement : {"the opening", "a read", "a write"}) {
        SCOPED_TRACE(statement);
        WorkFolder folder(WorkFolder::Options{true, false, false, true});
        const bool opening = std::strcmp(statement, "the opening") == 0;
        Database db;
        if (!opening)
            db.open(Database::defaultPath(), checked());
        QFile::remove(journalName());
        ASSERT_EQ(::mkfifo(QFile::encodeName(journalName()).constData(), 0644), 0);
        const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        ASSERT_GE(watch, 0);
        ASSERT_GE(::inotify_add_watch(watch, QFile::encodeName(journalName()).constData(), IN_OPEN), 0);

        const std::optional<StorageError> refusal = refusalOf([&] {
            if (opening)
                db.open(Database::defaultPath(), checked());
            else if (std::strcmp(statement, "a read") == 0)
                (void)EventLog(db).count(1);
            else
                insertRow(db, 1);
        });
        ASSERT_TRUE(refusal.has_value());
        EXPECT_EQ(sqlite::primary(refusal->code()), sqlite::CantOpen) << refusal->what();
        std::array<char, 4096> events{};
        EXPECT_LE(::read(watch, events.data(), events.size()), 0) << "the pipe was opened";
        ::close(watch);
        ASSERT_TRUE(QFile::remove(journalName()));
    }
}

namespace {

// The database's device and inode, and whether any of its syncs found
// neither a journal with pages nor a WAL with frames beside it: pages of
// the file written with nothing on the disk to put them back after a cut.
dev_t g_device = 0;
ino_t g_inode = 0;
std::atomic<int> g_unprotectedSyncs{0};

void watchDatabaseSyncs(int fd)
{
    struct stat status {
    };
    if (::fstat(fd, &status) != 0 || status.st_dev != g_device || status.st_ino != g_inode)
        return;
    const QByteArray journal = bytesOf(journalName()).left(8);
    const QFileInfo wal(Database::defaultPath() + QStringLiteral("-wal"));
    const bool journalWithPages = journal.size() == 8 && journal != QByteArray(8, '\0');
    if (!journalWithPages && !(wal.exists() && wal.size() > 0))
        ++g_unprotectedSyncs;
}

} // namespace

// The switch to the memory journal for the tries, made while the file is in
// WAL mode (another program's choice, its connection gone), leaves WAL
// mode, which rewrites the file's first page: each sync of the file then
// has a journal on the disk that would put that page back, so that a cut
// inside its write never leaves a torn first page.
TEST(KeptJournal, TheSwitchOutOfWalIntoTheMemoryJournalKeepsTheFirstPageOnTheDisk)
{
    WorkFolder folder(WorkFolder::Options{true, false, false, true});
    Database db;
    db.open(Database::defaultPath(), checked());
    insertRow(db, 1);
    {
        sqlite3 *other = nullptr;
        ASSERT_EQ(sqlite3_open(QFile::encodeName(Database::defaultPath()).constData(), &other), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(other,
                               "PRAGMA journal_mode = WAL; INSERT INTO Vek_EquiMov2 (Numero, Sequencial) "
                               "VALUES ('02', 1)",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(other);
    }
    ASSERT_EQ(bytesOf(Database::defaultPath()).mid(18, 2), QByteArray("\x02\x02", 2));
    ASSERT_EQ(EventLog(db).count(2), 1); // read in WAL mode: the connection's journal is the WAL
    struct stat status {
    };
    ASSERT_EQ(::stat(QFile::encodeName(Database::defaultPath()).constData(), &status), 0);
    g_device = status.st_dev;
    g_inode = status.st_ino;
    g_unprotectedSyncs = 0;
    zelto::test::disksyncs::setObserver(watchDatabaseSyncs);
    {
        const TriesInMemory tries(db);
    }
    zelto::test::disksyncs::setObserver(nullptr);
    EXPECT_EQ(g_unprotectedSyncs.load(), 0);
    EXPECT_EQ(bytesOf(Database::defaultPath()).mid(18, 2), QByteArray("\x01\x01", 2)) << "out of WAL mode";
    insertRow(db, 2);
    EXPECT_EQ(EventLog(db).count(1), 2);
    EXPECT_EQ(EventLog(db).count(2), 1);
}

// The journal layer follows SQLite's rollback journal, which SQLite does not
// promise to keep, so the SQLite the program runs with is looked at itself,
// whatever its version: the one here keeps the journal as the layer relies
// on, and one that keeps it otherwise in any of these ways (a file system
// standing for it) is found, and what differs told.
TEST(JournalProbe, FindsWhereTheSqlitesJournalDiffersFromWhatTheLayerReliesOn)
{
    using Kind = journalprobe::Finding::Kind;
    struct Case {
        const char *sqlite;
        std::optional<OtherJournal> other;
        Kind kind;
        const char *told;
    };
    const Case cases[] = {
        {"the SQLite here", std::nullopt, Kind::Holds, ""},
        {"its header further on", OtherJournal::HeaderFurtherOn, Kind::Differs, "não fica no início"},
        {"another mark", OtherJournal::OtherMark, Kind::Differs, "não começa pela marca"},
        {"headers of another size", OtherJournal::OtherSectorSize, Kind::Differs, "cabeçalho seguinte"},
        {"the pages synced with the header", OtherJournal::PagesAndHeaderSynced, Kind::Differs,
         "depois de pedir o bloqueio"},
        {"the zeroed header left unsynced", OtherJournal::ZeroedHeaderUnsynced, Kind::Differs, "outra ordem"},
        {"its journal at another name", OtherJournal::OtherName, Kind::Differs, "não tem o nome"},
        {"the file written without the exclusive lock", OtherJournal::WrittenUnlocked, Kind::Differs,
         "sem o bloqueio exclusivo"},
        {"the journal synced otherwise", OtherJournal::SyncedFully, Kind::Differs, "de outro modo"},
        {"the journal removed at the commit's end", OtherJournal::RemovedAtClose, Kind::Differs, "não deixa o diário"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.sqlite);
        const journalprobe::Finding found = journalprobe::probe(c.other ? otherJournalVfs(*c.other) : nullptr);
        EXPECT_EQ(found.kind, c.kind) << found.why;
        EXPECT_NE(found.why.find(c.told), std::string::npos) << found.why;
    }
}

namespace {

// What the disk syncs of the process met: each file's or folder's path.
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

// The probe syncs nothing on the disk: neither its scratch file and
// journal (the syncs SQLite asks for and the layer's own syncs of the
// journal before the lock that keeps readers out) nor the folder, which
// SQLite syncs at the first sync of a journal it made. A slow disk holds up
// no start by it, and it still finds the layer holds.
TEST(JournalProbe, SyncsNothingOnTheDisk)
{
    const QTemporaryDir temporary;
    ASSERT_TRUE(temporary.isValid());
    const TemporaryFolderAt at(temporary.path());
    g_synced.clear();
    disksyncs::setObserver(keepSyncedPath);
    const journalprobe::Finding found = journalprobe::probe();
    disksyncs::setObserver(nullptr);
    EXPECT_EQ(found.kind, journalprobe::Finding::Kind::Holds) << found.why;
    const std::lock_guard<std::mutex> lock(g_syncedMutex);
    EXPECT_EQ(g_synced, std::vector<std::string>());
}

// The probe's file is a scratch one in a folder of its own under the
// temporary folder, which it leaves as it found it; where no folder can be
// made there (TMPDIR names a file, or nothing), nothing is looked at, which
// is told as such.
TEST(JournalProbe, LeavesTheTemporaryFolderAsItFoundItAndTellsWhyItCouldNotLook)
{
    const QTemporaryDir temporary;
    ASSERT_TRUE(temporary.isValid());
    {
        const TemporaryFolderAt at(temporary.path());
        EXPECT_EQ(journalprobe::probe().kind, journalprobe::Finding::Kind::Holds);
    }
    EXPECT_EQ(QDir(temporary.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList());

    const QString file = temporary.filePath(QStringLiteral("arquivo"));
    {
        QFile made(file);
        ASSERT_TRUE(made.open(QIODevice::WriteOnly));
    }
    for (const QString &folder : {file, temporary.filePath(QStringLiteral("nenhuma"))}) {
        SCOPED_TRACE(folder.toStdString());
        const TemporaryFolderAt at(folder);
        const journalprobe::Finding found = journalprobe::probe();
        EXPECT_EQ(found.kind, journalprobe::Finding::Kind::Unchecked);
        EXPECT_NE(found.why.find(folder.toStdString()), std::string::npos) << found.why;
    }
    EXPECT_EQ(QDir(temporary.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
              QStringList{QStringLiteral("arquivo")});
}

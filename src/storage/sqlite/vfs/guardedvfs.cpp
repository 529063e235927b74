#include "storage/sqlite/vfs/guardedvfs.h"

#include "core/logging.h"
#include "storage/sqlite/format/journalformat.h"
#include "storage/sqlite/vfs/othername.h"
#include "storage/sqlite/vfs/setapart.h"
#include "storage/sqlite/vfs/sqlitelog.h"

#include <QScopedValueRollback>
#include <QString>

#include <sqlite3.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace zelto::guardedvfs {

namespace {

constexpr char kName[] = "zelto";

using OpenCall = int (*)(const char *, int, int);

sqlite3_vfs *g_unix = nullptr;
OpenCall g_systemOpen = nullptr;
sqlite3_vfs g_guarded{};

// Set while the calling thread is in an xOpen of the guarded VFS: the opens
// made then are of the file a connection asked for. t_databaseOf is the
// database's name when that file is another (its journal, its WAL).
thread_local bool t_guarding = false;
thread_local bool t_database = false;
thread_local const char *t_databaseOf = nullptr;
thread_local std::optional<OpenedFile> t_opened;
// Set once the guarded VFS's xOpen under way on the thread has refused a
// companion name: the unix VFS's retry of the same open to read only (as
// it retries any open to write that fails) is refused as well.
thread_local bool t_refusedThisOpen = false;

bool sameFile(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool endsWith(std::string_view text, std::string_view end)
{
    return text.size() > end.size() && text.ends_with(end);
}

constexpr std::string_view kJournalSuffix = "-journal";
constexpr std::string_view kShmSuffix = "-shm";

thread_local std::optional<Refusal> t_refusal;

// Refuses with `error` (errno), closing `fd` when it is open.
int refuse(int fd, int error)
{
    if (fd >= 0)
        ::close(fd);
    errno = error;
    return -1;
}

// What a file at the name is not allowed to be: an errno, and the thing;
// `superJournal`: the super-journal's name a journal refused for it names.
struct Verdict {
    int error = 0;
    Thing thing = Thing::OtherNames;
    std::string superJournal = {};
};

// A companion name refused: told to the calling thread (takeRefusal()).
int refuseCompanion(int fd, const Verdict &verdict, const char *path)
{
    t_refusal = Refusal{path, verdict.thing, verdict.superJournal};
    t_refusedThisOpen = t_guarding;
    return refuse(fd, verdict.error);
}

// What a file at the name may be, as a look before the open (`before`,
// lstat for a companion file) or after it (fstat) found it. A companion
// (`database` given) must be a file of its own, the database's user's or
// the program's.
Verdict verdictOn(const struct stat &status, const struct stat *database)
{
    switch (status.st_mode & S_IFMT) {
    case S_IFREG:
        break;
    case S_IFDIR:
        return {EISDIR, Thing::Folder};
    case S_IFLNK:
        return {ENXIO, Thing::SymbolicLink};
    case S_IFIFO:
        return {ENXIO, Thing::Pipe};
    case S_IFSOCK:
        return {ENXIO, Thing::Socket};
    default:
        return {ENXIO, Thing::Device};
    }
    if (!database)
        return {};
    if (sameFile(status, *database))
        return {EPERM, Thing::Database};
    if (status.st_uid != database->st_uid && status.st_uid != ::geteuid())
        return {EPERM, Thing::OtherUser};
    if (status.st_nlink != 1)
        return {EPERM, Thing::OtherNames};
    return {};
}

// The longest super-journal's name SQLite reads from a journal, and one
// past it (its VFS's longest path).
std::size_t g_longestName = 512 + 1;

// What the bytes of the journal opened at its name (`fd`, the file
// `status`) refuse: an end that names a super-journal (SQLite would look
// for that file after a playback, and delete it: the program never makes a
// transaction of several files, so its journal names none), or, in a file
// with other names, pages to play back (the other names would keep them,
// and play them back over the file again; unreadable is taken for that).
Verdict journalVerdict(int fd, const struct stat &status)
{
    if (std::optional<std::string> named = journallayout::superJournalNamed(fd, status.st_size, g_longestName))
        return {EPERM, Thing::SuperJournal, std::move(*named)};
    if (status.st_nlink != 1 && journallayout::opensWithMark(fd).value_or(true))
        return {EPERM, Thing::JournalWithOtherNames};
    return {};
}

// A descriptor of the database's own file, opened at a companion's name
// put there between the look and the open: kept open for good, the name
// refused. Closing any descriptor of a file drops every POSIX lock the
// process holds on it, those SQLite believes its connections hold included.
int keptOpen(int fd, const char *path)
{
    static std::mutex keeping;
    static std::vector<int> kept;
    {
        const std::lock_guard lock(keeping);
        kept.push_back(fd);
    }
    return refuseCompanion(-1, {EPERM, Thing::Database}, path);
}

// Opens to read the file at the journal's name `path` that `seen` found
// there: -1 when another stands there now (the database's own file is kept
// open: keptOpen).
int openSeen(const char *path, const struct stat &seen, const struct stat &database)
{
    const int fd = g_systemOpen(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    struct stat opened {
    };
    if (::fstat(fd, &opened) == 0 && sameFile(opened, database))
        return keptOpen(fd, path);
    if (!sameFile(opened, seen) || !S_ISREG(opened.st_mode))
        return refuse(fd, ENXIO);
    return fd;
}

// Opens `path` as the guard allows (see guardedvfs.h): looked at before
// the open, so that nothing but a regular file is ever opened (no device's
// open has its effects), opened without waiting and without becoming a
// terminal's, and looked at again after it: the same regular file, or one
// the open made where nothing stood. A companion file (`database` given)
// must also be one of its own (verdictOn), and is never the database's
// file (whose descriptors the process does not close: keptOpen). At the
// journal's name a file with other names is read where it stands, and set
// apart before an open that may write it (setApart), under the lock SQLite
// holds for any such open (RESERVED for a transaction, EXCLUSIVE to play a
// journal back); the database itself is never opened there; and a journal
// whose bytes refuse it (journalVerdict) is refused, whatever the open.
int openLooked(const char *path, int flags, int mode, const struct stat *database)
{
    const bool journal = database && endsWith(path, kJournalSuffix);
    const bool writes = (flags & O_ACCMODE) != O_RDONLY;
    if (database && t_guarding && t_refusedThisOpen) {
        errno = EPERM;
        return -1;
    }
    if (journal && writes)
        removeLeftovers(path, *database);
    bool apart = false;
    for (int attempt = 0;; ++attempt) {
        struct stat before {
        };
        const bool existed = (database ? ::lstat(path, &before) : ::stat(path, &before)) == 0;
        if (!existed && errno != ENOENT)
            return -1;
        if (existed) {
            const Verdict verdict = verdictOn(before, database);
            const bool otherNames = journal && verdict.error != 0 && verdict.thing == Thing::OtherNames;
            const bool itself = journal && verdict.error != 0 && verdict.thing == Thing::Database;
            if ((otherNames || itself) && writes && !apart) {
                // At most once an open: a file with other names still there
                // then (it could not be set apart) is refused.
                apart = true;
                if (otherNames) {
                    const int old = openSeen(path, before, *database);
                    if (old < 0)
                        continue;
                    const Verdict bytes = journalVerdict(old, before);
                    ::close(old);
                    if (bytes.error != 0)
                        return refuseCompanion(-1, bytes, path);
                }
                setApart(path, before, *database, itself ? SetApartFrom::Database : SetApartFrom::Journal);
                continue;
            }
            if (verdict.error != 0 && !(otherNames && !writes))
                return database ? refuseCompanion(-1, verdict, path) : refuse(-1, verdict.error);
        }
        // Where nothing stood, the open only makes a file: whatever was put
        // at the name meanwhile is looked at again, never opened.
        const bool making = !existed && (flags & O_CREAT) != 0;
        const int fd = g_systemOpen(
            path, flags | O_NONBLOCK | O_NOCTTY | (database ? O_NOFOLLOW : 0) | (making ? O_EXCL : 0), mode);
        if (fd < 0) {
            if (making && errno == EEXIST && (flags & O_EXCL) == 0 && attempt < 3)
                continue;
            return fd;
        }
        struct stat after {
        };
        if (::fstat(fd, &after) != 0)
            return refuse(fd, EIO);
        if (database && sameFile(after, *database))
            return keptOpen(fd, path);
        if (const Verdict verdict = verdictOn(after, database);
            verdict.error != 0 && !(journal && !writes && verdict.thing == Thing::OtherNames))
            return database ? refuseCompanion(fd, verdict, path) : refuse(fd, verdict.error);
        if (existed && !sameFile(before, after))
            return database ? refuseCompanion(fd, {ENXIO, Thing::PutMeanwhile}, path) : refuse(fd, ENXIO);
        if (journal)
            if (const Verdict bytes = journalVerdict(fd, after); bytes.error != 0)
                return refuseCompanion(fd, bytes, path);
        if ((flags & O_NONBLOCK) == 0)
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        if (t_database)
            t_opened = OpenedFile{fd, after.st_dev, after.st_ino};
        if (database && t_refusal && t_refusal->path == path)
            t_refusal.reset(); // what was refused there is gone
        return fd;
    }
}

// The companion rule's look at `path` beside the database `database`
// without opening it: 0 when nothing stands there or what does may be
// opened, else the errno refusing it (told to the thread).
int lookAtCompanion(const std::string &path, const struct stat &database)
{
    struct stat status {
    };
    if (::lstat(path.c_str(), &status) != 0)
        return errno == ENOENT ? 0 : errno;
    const Verdict verdict = verdictOn(status, &database);
    if (verdict.error != 0)
        t_refusal = Refusal{path, verdict.thing};
    return verdict.error;
}

// The unix VFS's open. Within the guarded VFS's xOpen it opens by the
// guard's rule (openLooked); so does every open of a WAL index, which
// SQLite makes from its shared-memory call ("<database>-shm"); every other
// open (a folder's for a sync, another VFS's connection's) is the system's
// own.
int guardedSystemOpen(const char *path, int flags, int mode)
{
    // (SQLite opens /dev/null to fill a standard descriptor left closed.)
    if (std::strcmp(path, "/dev/null") == 0)
        return g_systemOpen(path, flags, mode);
    if (!t_guarding) {
        if (!endsWith(path, kShmSuffix))
            return g_systemOpen(path, flags, mode);
        const std::string database(path, std::strlen(path) - kShmSuffix.size());
        struct stat status {
        };
        if (::stat(database.c_str(), &status) != 0)
            return -1;
        return openLooked(path, flags, mode, &status);
    }
    if (!t_databaseOf)
        return openLooked(path, flags, mode, nullptr);
    struct stat database {
    };
    if (::stat(t_databaseOf, &database) != 0)
        return -1;
    return openLooked(path, flags, mode, &database);
}

// The databases the guarded VFS opened (their names as SQLite gave them):
// a companion name of one of them is the only file it deletes.
std::mutex g_databasesMutex;
std::set<std::string, std::less<>> g_databases;

void rememberDatabase(const char *name)
{
    const std::lock_guard lock(g_databasesMutex);
    g_databases.emplace(name);
}

// Whether `path` is the journal's or the WAL's name of a database the VFS
// opened.
bool companionOfADatabase(std::string_view path)
{
    const std::lock_guard lock(g_databasesMutex);
    for (const std::string_view suffix : {kJournalSuffix, std::string_view("-wal")})
        if (endsWith(path, suffix)
            && g_databases.find(path.substr(0, path.size() - suffix.size())) != g_databases.end())
            return true;
    return false;
}

int guardedOpenFile(sqlite3_vfs * /*vfs*/, sqlite3_filename name, sqlite3_file *file, int flags, int *outFlags)
{
    if ((flags & SQLITE_OPEN_SUPER_JOURNAL) != 0) {
        // The program makes no transaction of several files: no file is
        // read as the journal of one (after it, SQLite deletes it).
        qCWarning(logStore).noquote()
            << QStringLiteral("O SQLite pediu para ler %1 como o diário de uma transação de vários bancos de dados, "
                              "que o programa nunca faz: o arquivo não foi aberto.")
                   .arg(QString::fromLocal8Bit(name ? name : ""));
        file->pMethods = nullptr;
        return SQLITE_CANTOPEN;
    }
    constexpr int kCompanion = SQLITE_OPEN_MAIN_JOURNAL | SQLITE_OPEN_WAL;
    const bool companion = name && (flags & kCompanion) != 0;
    const char *database = companion ? sqlite3_filename_database(name) : nullptr;
    if (database && (flags & SQLITE_OPEN_WAL) != 0) {
        // A WAL is of no use without its index: while the index's name is
        // refused, the WAL is neither made nor opened, and the file stays
        // as it is.
        struct stat status {
        };
        if (::stat(database, &status) != 0
            || lookAtCompanion(std::string(database) + std::string(kShmSuffix), status) != 0) {
            file->pMethods = nullptr;
            return SQLITE_CANTOPEN;
        }
    }
    // The system's opens made by this one are looked at as of this file.
    const QScopedValueRollback guarding(t_guarding, true);
    const QScopedValueRollback ofTheDatabase(t_database, (flags & SQLITE_OPEN_MAIN_DB) != 0);
    const QScopedValueRollback databaseOf(t_databaseOf, database);
    const QScopedValueRollback refusedHere(t_refusedThisOpen, false);
    const int rc = g_unix->xOpen(g_unix, name, file, flags, outFlags);
    if (rc == SQLITE_OK && name && (flags & SQLITE_OPEN_MAIN_DB) != 0)
        rememberDatabase(name);
    return rc;
}

// Whether the journal's name `path` holds the database itself (a hard
// link): no journal, whatever its bytes are.
bool holdsTheDatabase(const char *path)
{
    struct stat journal {
    };
    struct stat database {
    };
    if (!path || !endsWith(path, kJournalSuffix) || ::lstat(path, &journal) != 0 || !S_ISREG(journal.st_mode)
        || journal.st_nlink == 1)
        return false;
    const std::string file(path, std::strlen(path) - kJournalSuffix.size());
    return ::stat(file.c_str(), &database) == 0 && sameFile(journal, database);
}

// SQLite asks whether a journal is there before it opens it to see whether
// it must play it back: the database itself at its journal's name is told
// not there, so that SQLite never opens the database's file by that name
// (nor takes its bytes for a journal to play back), and the descriptors of
// that file are those of its own opens only.
int guardedAccess(sqlite3_vfs * /*vfs*/, const char *path, int flags, int *result)
{
    if (flags == SQLITE_ACCESS_EXISTS && holdsTheDatabase(path)) {
        *result = 0;
        return SQLITE_OK;
    }
    return g_unix->xAccess(g_unix, path, flags, result);
}

// SQLite deletes a database's journal and WAL, and a super-journal once it
// has played back a journal that names one: only the first two, of the
// databases this VFS opened, are deleted; any other name is refused.
int guardedDelete(sqlite3_vfs * /*vfs*/, const char *path, int syncFolder)
{
    if (!path || !companionOfADatabase(path)) {
        qCWarning(logStore).noquote()
            << QStringLiteral("O SQLite pediu para apagar %1, que não é o diário nem o WAL do banco de dados: nada "
                              "foi apagado.")
                   .arg(QString::fromLocal8Bit(path ? path : ""));
        return SQLITE_IOERR_DELETE;
    }
    return g_unix->xDelete(g_unix, path, syncFolder);
}

void registerOnce()
{
    // (Before SQLite starts, which finding a VFS does; a refusal is told in
    // the log by the call itself.)
    sqlite::logIntoProgramLog();
    g_unix = sqlite3_vfs_find("unix");
    if (!g_unix || g_unix->iVersion < 3)
        return;
    g_systemOpen = reinterpret_cast<OpenCall>(g_unix->xGetSystemCall(g_unix, "open"));
    if (!g_systemOpen
        || g_unix->xSetSystemCall(g_unix, "open", reinterpret_cast<sqlite3_syscall_ptr>(&guardedSystemOpen))
               != SQLITE_OK)
        return;
    // Everything but the name, xOpen, xAccess and xDelete is the unix VFS's
    // own (its methods find what they need in the copy: its data, its path
    // length).
    g_guarded = *g_unix;
    g_longestName = std::size_t(g_unix->mxPathname) + 1;
    g_guarded.pNext = nullptr;
    g_guarded.zName = kName;
    g_guarded.xOpen = &guardedOpenFile;
    g_guarded.xAccess = &guardedAccess;
    g_guarded.xDelete = &guardedDelete;
    sqlite3_vfs_register(&g_guarded, 0);
}

} // namespace

const char *name()
{
    static std::once_flag once;
    std::call_once(once, registerOnce);
    return kName;
}

int openCompanion(const char *path, int flags, const char *database)
{
    (void)name();
    struct stat status {
    };
    if (!g_systemOpen || ::stat(database, &status) != 0)
        return -1;
    return openLooked(path, flags, 0, &status);
}

std::optional<Refusal> takeRefusal()
{
    std::optional<Refusal> refusal = std::exchange(t_refusal, std::nullopt);
    if (!refusal)
        return refusal;
    // Only while it still stands there refused: what took its place since
    // may be the file's own.
    const std::string_view path(refusal->path);
    for (const std::string_view suffix : {kJournalSuffix, std::string_view("-wal"), kShmSuffix}) {
        if (!endsWith(path, suffix))
            continue;
        struct stat database {
        };
        struct stat status {
        };
        const std::string file(path.substr(0, path.size() - suffix.size()));
        if (::stat(file.c_str(), &database) != 0 || ::lstat(refusal->path.c_str(), &status) != 0)
            return std::nullopt;
        const bool forItsBytes = refusal->thing == Thing::JournalWithOtherNames
                                 || refusal->thing == Thing::SuperJournal;
        if (!forItsBytes)
            return verdictOn(status, &database).error != 0 ? refusal : std::nullopt;
        if (!S_ISREG(status.st_mode) || sameFile(status, database))
            return std::nullopt;
        const int fd = openSeen(refusal->path.c_str(), status, database);
        if (fd < 0)
            return std::nullopt;
        const Verdict bytes = journalVerdict(fd, status);
        ::close(fd);
        if (bytes.thing != refusal->thing || bytes.error == 0)
            return std::nullopt;
        refusal->superJournal = bytes.superJournal;
        if (refusal->thing == Thing::JournalWithOtherNames)
            refusal->otherName = otherNameNear(refusal->path, status).value_or(std::string());
        return refusal;
    }
    return std::nullopt;
}

std::optional<OpenedFile> takeOpenedDatabase()
{
    return std::exchange(t_opened, std::nullopt);
}

} // namespace zelto::guardedvfs

#include "storage/sqlite/vfs/guardedvfs.h"

#include "core/logging.h"
#include "storage/sqlite/sqlitelog.h"

#include <QScopedValueRollback>
#include <QString>

#include <sqlite3.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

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

// A companion name refused: told to the calling thread (takeRefusal()).
int refuseCompanion(int fd, int error, const char *path, Thing thing)
{
    t_refusal = Refusal{path, thing};
    return refuse(fd, error);
}

// What a file at the name is not allowed to be: an errno, and the thing.
struct Verdict {
    int error = 0;
    Thing thing = Thing::OtherNames;
};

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

// Whether `verdict` refuses a file only for the other names it has (a hard
// link to the database itself or to any other file): at the journal's name
// such a file is read where it stands and set apart before it is written.
bool refusedForOtherNames(const Verdict &verdict)
{
    return verdict.error != 0 && (verdict.thing == Thing::OtherNames || verdict.thing == Thing::Database);
}

// The verdict on what stands at `path` for an open that `writes` or only
// reads; `journal`: the name is a journal's (see refusedForOtherNames).
Verdict openVerdict(const struct stat &status, const struct stat *database, bool journal, bool writes)
{
    const Verdict verdict = verdictOn(status, database);
    return journal && !writes && refusedForOtherNames(verdict) ? Verdict{} : verdict;
}

// Syncs the folder of `path`, as SQLite syncs a journal's folder (a failure
// passed over).
void syncFolderOf(const std::string &path)
{
    const std::size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string(".") : path.substr(0, slash + 1);
    if (const int dir = g_systemOpen(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0); dir >= 0) {
        (void)::fsync(dir);
        ::close(dir);
    }
}

// Copies what `from` holds into `to`; false on a failure.
bool copyAll(int from, int to)
{
    std::array<char, 65536> buffer{};
    for (off_t at = 0;;) {
        const ssize_t got = ::pread(from, buffer.data(), buffer.size(), at);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return false;
        if (got == 0)
            return true;
        for (ssize_t done = 0; done < got;) {
            const ssize_t put = ::pwrite(to, buffer.data() + done, std::size_t(got - done), at + done);
            if (put < 0 && errno == EINTR)
                continue;
            if (put <= 0)
                return false;
            done += put;
        }
        at += got;
    }
}

// The bytes that open a rollback journal's header. SQLite plays back only a
// journal that opens with them; in any other file at the journal's name (an
// emptied journal, its header zeroed, or the database itself) it finds
// nothing to put back.
constexpr std::array<unsigned char, 8> kJournalMagic{0xd9, 0xd5, 0x05, 0xf9, 0x20, 0xa1, 0x63, 0xd7};

// Whether the file `fd` holds a journal to play back; none when it cannot
// be read.
std::optional<bool> holdsJournalToPlayBack(int fd)
{
    std::array<unsigned char, kJournalMagic.size()> start{};
    const ssize_t got = ::pread(fd, start.data(), start.size(), 0);
    if (got < 0)
        return std::nullopt;
    return got == ssize_t(start.size()) && start == kJournalMagic;
}

// Opens to read the file at `path` that `seen` found there: -1 when another
// stands there now.
int openSeen(const char *path, const struct stat &seen)
{
    const int fd = g_systemOpen(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0);
    struct stat opened {
    };
    if (fd >= 0 && (::fstat(fd, &opened) != 0 || !sameFile(opened, seen) || !S_ISREG(opened.st_mode))) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Makes `fresh`, a new file of `permissions` whatever the umask, and the
// database's owner's where the program runs as root (as SQLite makes a
// journal): its descriptor, or -1.
int makeFresh(const std::string &fresh, mode_t permissions, const struct stat &database)
{
    const int made = g_systemOpen(fresh.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC,
                                  permissions);
    if (made < 0)
        return -1;
    (void)::fchmod(made, permissions);
    if (::geteuid() == 0)
        (void)::fchown(made, database.st_uid, database.st_gid);
    return made;
}

// The log's line of a journal's name set apart from the file with other
// names that stood there (`thing`); `copied`: a journal to play back, whose
// copy took the name.
void tellSetApart(const char *path, Thing thing, bool copied)
{
    const QString name = QString::fromLocal8Bit(path);
    if (thing == Thing::Database) {
        qCInfo(logStore).noquote()
            << QStringLiteral("O nome %1, do diário do banco de dados, era outro nome do próprio arquivo do banco de "
                              "dados (um link): um diário novo, vazio, tomou o lugar desse nome, e nada foi gravado no "
                              "banco de dados por ele.")
                   .arg(name);
        return;
    }
    qCInfo(logStore).noquote()
        << QStringLiteral("O diário %1 do banco de dados tinha também outro nome no disco (uma cópia da pasta Dados "
                          "feita com links, por exemplo): esse outro nome ficou com ele como estava, e %2 tomou o seu "
                          "lugar.")
               .arg(name, copied ? QStringLiteral("uma cópia dele, que o SQLite usa para desfazer a gravação "
                                                  "interrompida que ele guarda,")
                                 : QStringLiteral("um diário novo, vazio (não havia nada nele a desfazer),"));
}

// The file `seen` at the journal's name `path`, which has other names (a
// hard-link copy of the folder, or the database itself: `thing`), is set
// apart before anything is written to it: a new file of its permissions
// and the database's owner, holding the same bytes when it is a journal to
// play back and none otherwise (an emptied journal, the database), synced,
// takes the name by a rename, and the folder is synced before the name is
// opened; the other names keep the old file as it was. Where it cannot be
// done (a folder that cannot be written, a full disk), or another file took
// the name meanwhile, the name is left as it is, to be looked at anew.
void setApart(const char *path, const struct stat &seen, const struct stat &database, Thing thing)
{
    const int old = openSeen(path, seen);
    if (old < 0)
        return;
    const std::optional<bool> toPlayBack = holdsJournalToPlayBack(old);
    static std::atomic<unsigned> counter{0};
    const std::string fresh = std::string(path) + ".zelto-" + std::to_string(::getpid()) + "-"
                              + std::to_string(counter.fetch_add(1));
    const int made = toPlayBack ? makeFresh(fresh, seen.st_mode & 0777, database) : -1;
    if (made < 0) {
        ::close(old);
        return;
    }
    bool done = (!*toPlayBack || copyAll(old, made)) && ::fsync(made) == 0;
    ::close(old);
    ::close(made);
    struct stat now {
    };
    done = done && ::lstat(path, &now) == 0 && sameFile(now, seen) && ::rename(fresh.c_str(), path) == 0;
    if (!done) {
        ::unlink(fresh.c_str());
        return;
    }
    syncFolderOf(path);
    tellSetApart(path, thing, *toPlayBack);
}

// Opens `path` as the guard allows (see guardedvfs.h): looked at before
// the open, so that nothing but a regular file is ever opened (no device's
// open has its effects), opened without waiting and without becoming a
// terminal's, and looked at again after it: the same regular file, or one
// the open made where nothing stood. A companion file (`database` given)
// must also be one of its own (verdictOn); at the journal's name, a file
// with other names is read where it stands, and set apart before an open
// that may write it (setApart), under the lock SQLite holds for any such
// open (RESERVED for a transaction, EXCLUSIVE to play a journal back).
int openLooked(const char *path, int flags, int mode, const struct stat *database)
{
    const bool journal = database && endsWith(path, kJournalSuffix);
    const bool writes = (flags & O_ACCMODE) != O_RDONLY;
    bool apart = false;
    for (int attempt = 0;; ++attempt) {
        struct stat before {
        };
        const bool existed = (database ? ::lstat(path, &before) : ::stat(path, &before)) == 0;
        if (!existed && errno != ENOENT)
            return -1;
        if (existed) {
            const Verdict verdict = openVerdict(before, database, journal, writes);
            if (journal && refusedForOtherNames(verdict) && !apart) {
                // At most once an open: a file with other names still there
                // then (it could not be set apart) is refused.
                apart = true;
                setApart(path, before, *database, verdict.thing);
                continue;
            }
            if (verdict.error != 0)
                return database ? refuseCompanion(-1, verdict.error, path, verdict.thing) : refuse(-1, verdict.error);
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
        if (const Verdict verdict = openVerdict(after, database, journal, writes); verdict.error != 0)
            return database ? refuseCompanion(fd, verdict.error, path, verdict.thing) : refuse(fd, verdict.error);
        if (existed && !sameFile(before, after))
            return database ? refuseCompanion(fd, ENXIO, path, Thing::PutMeanwhile) : refuse(fd, ENXIO);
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

int guardedOpenFile(sqlite3_vfs * /*vfs*/, sqlite3_filename name, sqlite3_file *file, int flags, int *outFlags)
{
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
    return g_unix->xOpen(g_unix, name, file, flags, outFlags);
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
    // Everything but the name and xOpen is the unix VFS's own (its methods
    // find what they need in the copy: its data, its path length).
    g_guarded = *g_unix;
    g_guarded.pNext = nullptr;
    g_guarded.zName = kName;
    g_guarded.xOpen = &guardedOpenFile;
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
        if (::stat(file.c_str(), &database) == 0 && ::lstat(refusal->path.c_str(), &status) == 0
            && verdictOn(status, &database).error != 0)
            return refusal;
    }
    return std::nullopt;
}

std::optional<OpenedFile> takeOpenedDatabase()
{
    return std::exchange(t_opened, std::nullopt);
}

} // namespace zelto::guardedvfs

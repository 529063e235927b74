#include "storage/sqlite/vfs/guardedvfs.h"

#include <sqlite3.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <optional>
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

// Refuses with `error` (errno), closing `fd` when it is open.
int refuse(int fd, int error)
{
    if (fd >= 0)
        ::close(fd);
    errno = error;
    return -1;
}

// What a file at the name may be, as a look before the open (`before`,
// lstat for a companion file) or after it (fstat) found it: 0, or the
// errno refusing it.
int refusal(const struct stat &status, const struct stat *database)
{
    if (S_ISDIR(status.st_mode))
        return EISDIR;
    if (!S_ISREG(status.st_mode))
        return ENXIO; // a pipe, a device, a socket, a symbolic link
    if (database && (status.st_nlink != 1 || sameFile(status, *database)))
        return EPERM; // another name of the database, or of a file not the program's
    return 0;
}

// Opens `path` as the guard allows (see guardedvfs.h): looked at before
// the open, so that nothing but a regular file is ever opened (no device's
// open has its effects), opened without waiting and without becoming a
// terminal's, and looked at again after it: the same regular file. A
// companion file (`database` given) must also have a single name.
int openLooked(const char *path, int flags, int mode, const struct stat *database)
{
    struct stat before {
    };
    const bool existed = (database ? ::lstat(path, &before) : ::stat(path, &before)) == 0;
    if (existed) {
        if (const int error = refusal(before, database))
            return refuse(-1, error);
    } else if (errno != ENOENT) {
        return -1;
    }
    const int fd = g_systemOpen(path, flags | O_NONBLOCK | O_NOCTTY | (database ? O_NOFOLLOW : 0), mode);
    if (fd < 0)
        return fd;
    struct stat after {
    };
    if (::fstat(fd, &after) != 0)
        return refuse(fd, EIO);
    if (const int error = refusal(after, database))
        return refuse(fd, error);
    if (existed && !sameFile(before, after))
        return refuse(fd, ENXIO); // put there between the look and the open
    if ((flags & O_NONBLOCK) == 0)
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    if (t_database)
        t_opened = OpenedFile{fd, after.st_dev, after.st_ino};
    return fd;
}

// The unix VFS's open. Within the guarded VFS's xOpen it opens by the
// guard's rule (openLooked); every other open (a folder's for a sync,
// another VFS's connection's) is the system's own.
int guardedSystemOpen(const char *path, int flags, int mode)
{
    // (SQLite opens /dev/null to fill a standard descriptor left closed.)
    if (!t_guarding || std::strcmp(path, "/dev/null") == 0)
        return g_systemOpen(path, flags, mode);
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
    struct Guard {
        Guard(bool database, const char *databaseOf)
        {
            t_guarding = true;
            t_database = database;
            t_databaseOf = databaseOf;
        }
        ~Guard()
        {
            t_guarding = t_database = false;
            t_databaseOf = nullptr;
        }
        Guard(const Guard &) = delete;
        Guard &operator=(const Guard &) = delete;
    };
    constexpr int kCompanion = SQLITE_OPEN_MAIN_JOURNAL | SQLITE_OPEN_WAL;
    const bool companion = name && (flags & kCompanion) != 0;
    const Guard guard((flags & SQLITE_OPEN_MAIN_DB) != 0, companion ? sqlite3_filename_database(name) : nullptr);
    return g_unix->xOpen(g_unix, name, file, flags, outFlags);
}

void registerOnce()
{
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

std::optional<OpenedFile> takeOpenedDatabase()
{
    return std::exchange(t_opened, std::nullopt);
}

} // namespace zelto::guardedvfs

#include "storage/guardedvfs.h"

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
// made then are of the file a connection asked for.
thread_local bool t_guarding = false;
thread_local bool t_database = false;
thread_local std::optional<OpenedFile> t_opened;

// The unix VFS's open. Within the guarded VFS's xOpen it opens without
// waiting and keeps only a regular file; every other open (a folder's for
// a sync, another VFS's connection's) is the system's own.
int guardedSystemOpen(const char *path, int flags, int mode)
{
    // (SQLite opens /dev/null to fill a standard descriptor left closed.)
    if (!t_guarding || std::strcmp(path, "/dev/null") == 0)
        return g_systemOpen(path, flags, mode);
    const int fd = g_systemOpen(path, flags | O_NONBLOCK, mode);
    if (fd < 0)
        return fd;
    struct stat status {
    };
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        const bool folder = S_ISDIR(status.st_mode);
        ::close(fd);
        errno = folder ? EISDIR : ENXIO;
        return -1;
    }
    if ((flags & O_NONBLOCK) == 0)
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    if (t_database)
        t_opened = OpenedFile{fd, status.st_dev, status.st_ino};
    return fd;
}

int guardedOpenFile(sqlite3_vfs * /*vfs*/, sqlite3_filename name, sqlite3_file *file, int flags, int *outFlags)
{
    struct Guard {
        explicit Guard(bool database)
        {
            t_guarding = true;
            t_database = database;
        }
        ~Guard() { t_guarding = t_database = false; }
        Guard(const Guard &) = delete;
        Guard &operator=(const Guard &) = delete;
    };
    const Guard guard((flags & SQLITE_OPEN_MAIN_DB) != 0);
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

std::optional<OpenedFile> takeOpenedDatabase()
{
    return std::exchange(t_opened, std::nullopt);
}

} // namespace zelto::guardedvfs

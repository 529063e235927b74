#include "nosyncvfs.h"

#include <sqlite3.h>

#include <mutex>
#include <stdexcept>

namespace zelto::powercut {

namespace {

constexpr const char *kName = "powercut-nosync";

sqlite3_vfs *g_real = nullptr;

// Our file, the default file system's right after it (szOsFile covers both).
struct File {
    sqlite3_file base;
};

sqlite3_file *real(sqlite3_file *file)
{
    return reinterpret_cast<sqlite3_file *>(reinterpret_cast<File *>(file) + 1);
}

const sqlite3_io_methods *methods(sqlite3_file *file)
{
    return real(file)->pMethods;
}

int closeFile(sqlite3_file *f)
{
    return methods(f)->xClose(real(f));
}
int readFile(sqlite3_file *f, void *buffer, int amount, sqlite3_int64 offset)
{
    return methods(f)->xRead(real(f), buffer, amount, offset);
}
int writeFile(sqlite3_file *f, const void *buffer, int amount, sqlite3_int64 offset)
{
    return methods(f)->xWrite(real(f), buffer, amount, offset);
}
int truncateFile(sqlite3_file *f, sqlite3_int64 size)
{
    return methods(f)->xTruncate(real(f), size);
}
int syncFile(sqlite3_file *, int)
{
    return SQLITE_OK;
}
int fileSize(sqlite3_file *f, sqlite3_int64 *size)
{
    return methods(f)->xFileSize(real(f), size);
}
int lockFile(sqlite3_file *f, int level)
{
    return methods(f)->xLock(real(f), level);
}
int unlockFile(sqlite3_file *f, int level)
{
    return methods(f)->xUnlock(real(f), level);
}
int checkReservedLock(sqlite3_file *f, int *out)
{
    return methods(f)->xCheckReservedLock(real(f), out);
}
int fileControl(sqlite3_file *f, int op, void *arg)
{
    return methods(f)->xFileControl(real(f), op, arg);
}
int sectorSize(sqlite3_file *f)
{
    return methods(f)->xSectorSize(real(f));
}
int deviceCharacteristics(sqlite3_file *f)
{
    return methods(f)->xDeviceCharacteristics(real(f));
}
// A file in WAL mode, or one mapped into memory, as the default file system
// has it (where its methods offer that; else refused as they would be).
int shmMap(sqlite3_file *f, int page, int pageSize, int extend, void volatile **out)
{
    return methods(f)->iVersion >= 2 ? methods(f)->xShmMap(real(f), page, pageSize, extend, out) : SQLITE_IOERR_SHMMAP;
}
int shmLock(sqlite3_file *f, int offset, int n, int flags)
{
    return methods(f)->iVersion >= 2 ? methods(f)->xShmLock(real(f), offset, n, flags) : SQLITE_IOERR_SHMLOCK;
}
void shmBarrier(sqlite3_file *f)
{
    if (methods(f)->iVersion >= 2)
        methods(f)->xShmBarrier(real(f));
}
int shmUnmap(sqlite3_file *f, int deleteFlag)
{
    return methods(f)->iVersion >= 2 ? methods(f)->xShmUnmap(real(f), deleteFlag) : SQLITE_OK;
}
int fetch(sqlite3_file *f, sqlite3_int64 offset, int amount, void **out)
{
    if (methods(f)->iVersion < 3) {
        *out = nullptr;
        return SQLITE_OK;
    }
    return methods(f)->xFetch(real(f), offset, amount, out);
}
int unfetch(sqlite3_file *f, sqlite3_int64 offset, void *page)
{
    return methods(f)->iVersion >= 3 ? methods(f)->xUnfetch(real(f), offset, page) : SQLITE_OK;
}

const sqlite3_io_methods kMethods = {
    3,
    closeFile,
    readFile,
    writeFile,
    truncateFile,
    syncFile,
    fileSize,
    lockFile,
    unlockFile,
    checkReservedLock,
    fileControl,
    sectorSize,
    deviceCharacteristics,
    shmMap,
    shmLock,
    shmBarrier,
    shmUnmap,
    fetch,
    unfetch,
};

int openFile(sqlite3_vfs *, sqlite3_filename name, sqlite3_file *file, int flags, int *outFlags)
{
    sqlite3_file *inner = real(file);
    const int rc = g_real->xOpen(g_real, name, inner, flags, outFlags);
    // SQLite closes a file only through the methods its open left: none
    // where the default file system's open left none.
    file->pMethods = inner->pMethods ? &kMethods : nullptr;
    return rc;
}

sqlite3_vfs g_vfs;

} // namespace

const char *noSyncVfsName()
{
    static std::once_flag registered;
    std::call_once(registered, [] {
        g_real = sqlite3_vfs_find(nullptr);
        if (!g_real)
            throw std::runtime_error("SQLite has no default file system");
        // Every call but the open goes to the default file system as it is
        // (the unix one reads nothing of the structure it is given but its
        // own data, which the copy keeps).
        g_vfs = *g_real;
        g_vfs.pNext = nullptr;
        g_vfs.zName = kName;
        g_vfs.szOsFile = int(sizeof(File)) + g_real->szOsFile;
        g_vfs.xOpen = openFile;
        if (sqlite3_vfs_register(&g_vfs, 0) != SQLITE_OK)
            throw std::runtime_error("the file system without syncs could not be registered");
    });
    return kName;
}

} // namespace zelto::powercut

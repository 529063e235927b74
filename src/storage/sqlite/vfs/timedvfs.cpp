#include "storage/sqlite/vfs/timedvfs.h"

#include "storage/sqlite/locks/synctime.h"
#include "storage/sqlite/vfs/guardedvfs.h"
#include "storage/sqlite/vfs/passedon.h"

#include <sqlite3.h>

#include <mutex>
#include <new>

namespace zelto::timedvfs {

namespace {

constexpr const char *kName = "zelto-timed";

// A file of the guards', its syncs timed: the guards' own file follows it.
struct TimedFile {
    sqlite3_file self;
    sqlite3_file *below;
};

constexpr int kTimedBytes = int((sizeof(TimedFile) + 15) / 16 * 16);

sqlite3_vfs *g_below = nullptr;
sqlite3_vfs g_timed;

sqlite3_file *belowOf(sqlite3_file *file)
{
    return reinterpret_cast<TimedFile *>(file)->below;
}

// The calls passed on to the file below as they are.
using Passed = passedon::Calls<&belowOf>;

const sqlite3_io_methods *methodsBelow(sqlite3_file *file)
{
    return belowOf(file)->pMethods;
}

int closeFile(sqlite3_file *file)
{
    return methodsBelow(file)->xClose(belowOf(file));
}

int readFile(sqlite3_file *file, void *into, int amount, sqlite3_int64 offset)
{
    return methodsBelow(file)->xRead(belowOf(file), into, amount, offset);
}

int writeFile(sqlite3_file *file, const void *from, int amount, sqlite3_int64 offset)
{
    return methodsBelow(file)->xWrite(belowOf(file), from, amount, offset);
}

int truncateFile(sqlite3_file *file, sqlite3_int64 size)
{
    return methodsBelow(file)->xTruncate(belowOf(file), size);
}

int syncFile(sqlite3_file *file, int flags)
{
    const auto began = synctime::Clock::now();
    synctime::began(began);
    const int rc = methodsBelow(file)->xSync(belowOf(file), flags);
    synctime::ended(began, synctime::Clock::now());
    return rc;
}

int fileSize(sqlite3_file *file, sqlite3_int64 *size)
{
    return methodsBelow(file)->xFileSize(belowOf(file), size);
}

int lockFile(sqlite3_file *file, int level)
{
    return methodsBelow(file)->xLock(belowOf(file), level);
}

int unlockFile(sqlite3_file *file, int level)
{
    return methodsBelow(file)->xUnlock(belowOf(file), level);
}

int fileControl(sqlite3_file *file, int op, void *arg)
{
    return methodsBelow(file)->xFileControl(belowOf(file), op, arg);
}

const sqlite3_io_methods kTimedMethods = Passed::methods(&closeFile, &readFile, &writeFile, &truncateFile, &syncFile,
                                                         &fileSize, &lockFile, &unlockFile, &fileControl);

int openFile(sqlite3_vfs *, sqlite3_filename name, sqlite3_file *file, int flags, int *outFlags)
{
    auto *timed = new (file) TimedFile;
    timed->self.pMethods = nullptr;
    timed->below = reinterpret_cast<sqlite3_file *>(reinterpret_cast<char *>(file) + kTimedBytes);
    timed->below->pMethods = nullptr;
    const int rc = g_below->xOpen(g_below, name, timed->below, flags, outFlags);
    // (A file the guards did not open is closed by nobody: SQLite closes
    // only one whose methods are set.)
    if (timed->below->pMethods)
        timed->self.pMethods = &kTimedMethods;
    return rc;
}

void registerOnce()
{
    g_below = sqlite3_vfs_find(guardedvfs::name());
    if (!g_below)
        return;
    // Everything but the name, the file's size and xOpen is the guards'
    // own (as theirs is the unix VFS's).
    g_timed = *g_below;
    g_timed.pNext = nullptr;
    g_timed.zName = kName;
    g_timed.szOsFile = kTimedBytes + g_below->szOsFile;
    g_timed.xOpen = &openFile;
    sqlite3_vfs_register(&g_timed, 0);
}

} // namespace

const char *name()
{
    static std::once_flag once;
    std::call_once(once, registerOnce);
    return kName;
}

} // namespace zelto::timedvfs

#include "storage/journalvfs.h"

#include <sqlite3.h>

namespace zelto {

namespace {

constexpr char kName[] = "zelto-journal";

sqlite3_vfs *systemVfs()
{
    static sqlite3_vfs *const vfs = sqlite3_vfs_find(nullptr);
    return vfs;
}

int openFile(sqlite3_vfs *, const char *name, sqlite3_file *file, int flags, int *outFlags)
{
    sqlite3_vfs *base = systemVfs();
    constexpr int kJournalToMake = SQLITE_OPEN_MAIN_JOURNAL | SQLITE_OPEN_CREATE;
    if (name && (flags & kJournalToMake) == kJournalToMake
        && base->xOpen(base, name, file, flags & ~SQLITE_OPEN_CREATE, outFlags) == SQLITE_OK)
        return SQLITE_OK;
    return base->xOpen(base, name, file, flags, outFlags);
}

sqlite3_vfs *registered()
{
    static sqlite3_vfs *const vfs = [] {
        static sqlite3_vfs own = *systemVfs();
        own.zName = kName;
        own.pNext = nullptr;
        own.xOpen = &openFile;
        sqlite3_vfs_register(&own, 0);
        return &own;
    }();
    return vfs;
}

} // namespace

const char *journalVfsName()
{
    return registered()->zName;
}

} // namespace zelto

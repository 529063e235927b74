#include "storage/journalvfs.h"

#include "storage/guardedvfs.h"

#include <sqlite3.h>

#include <string_view>

namespace zelto {

namespace {

constexpr char kName[] = "zelto-journal";
constexpr char kJournalSuffix[] = "-journal";

thread_local int journalsKept = 0;

// The file system it passes everything else to: the one whose opens never
// wait (guardedvfs.h), or SQLite's own where that could not be set up.
sqlite3_vfs *systemVfs()
{
    static sqlite3_vfs *const vfs = [] {
        sqlite3_vfs *guarded = sqlite3_vfs_find(guardedvfs::name());
        return guarded ? guarded : sqlite3_vfs_find(nullptr);
    }();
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

int deleteFile(sqlite3_vfs *, const char *name, int syncFolder)
{
    if (journalsKept > 0 && name) {
        const std::string_view file(name);
        const std::string_view suffix(kJournalSuffix);
        if (file.size() > suffix.size() && file.substr(file.size() - suffix.size()) == suffix)
            return SQLITE_OK;
    }
    sqlite3_vfs *base = systemVfs();
    return base->xDelete(base, name, syncFolder);
}

sqlite3_vfs *registered()
{
    static sqlite3_vfs *const vfs = [] {
        static sqlite3_vfs own = *systemVfs();
        own.zName = kName;
        own.pNext = nullptr;
        own.xOpen = &openFile;
        own.xDelete = &deleteFile;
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

JournalFileKept::JournalFileKept()
{
    ++journalsKept;
}

JournalFileKept::~JournalFileKept()
{
    --journalsKept;
}

} // namespace zelto

#include "storage/journalvfs.h"

#include "storage/guardedvfs.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <unistd.h>

namespace zelto {

namespace {

constexpr char kName[] = "zelto-journal";
constexpr char kJournalSuffix[] = "-journal";
// The bytes a commit in PERSIST mode zeroes at the journal's start.
constexpr std::size_t kJournalHeaderBytes = 28;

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

// Whether what stands at the journal's name is to be left there when SQLite
// removes it under a JournalFileKept: an emptied journal of the database's
// own (its header zeroed, or nothing in it), which no opening plays back,
// or anything that is no journal of its own (a pipe, a link, another name
// of a file: see guardedvfs.h), which the program never touches. A journal
// with a header, one just played back included, is removed.
bool leftInPlace(const std::string_view journal)
{
    const std::string name(journal);
    const std::string database(journal.substr(0, journal.size() - std::strlen(kJournalSuffix)));
    const int fd = guardedvfs::openCompanion(name.c_str(), O_RDONLY | O_CLOEXEC, database.c_str());
    if (fd < 0)
        return errno != ENOENT;
    std::array<unsigned char, kJournalHeaderBytes> header{};
    const ssize_t got = ::pread(fd, header.data(), header.size(), 0);
    ::close(fd);
    return got >= 0 && std::all_of(header.begin(), header.begin() + got, [](unsigned char b) { return b == 0; });
}

int deleteFile(sqlite3_vfs *, const char *name, int syncFolder)
{
    if (journalsKept > 0 && name) {
        const std::string_view file(name);
        const std::string_view suffix(kJournalSuffix);
        if (file.size() > suffix.size() && file.substr(file.size() - suffix.size()) == suffix && leftInPlace(file))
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

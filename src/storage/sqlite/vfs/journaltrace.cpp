#include "storage/sqlite/vfs/journaltrace.h"

#include "storage/sqlite/format/journalformat.h"
#include "storage/sqlite/vfs/guardedvfs.h"
#include "storage/sqlite/vfs/journalvfs.h"
#include "storage/sqlite/vfs/passedon.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <unistd.h>

namespace zelto::journaltrace {

namespace {

constexpr char kName[] = "zelto-journal-trace";
constexpr char kUnsyncedName[] = "zelto-journal-trace-unsynced";

// What a Recording keeps, and whether one lives.
struct Kept {
    std::mutex mutex;
    bool recording = false;
    std::vector<Step> steps;
    std::int64_t headerSize = 0;
    std::vector<std::string> journals;
    std::string database;
};

Kept &kept()
{
    static Kept state;
    return state;
}

sqlite3_vfs *unsynced();

// The journal layer's file system, which every call is passed on to: over
// unsynced(), in place of the file system the program's layer is over.
sqlite3_vfs *layer()
{
    static sqlite3_vfs *const vfs = [] {
        const char *name = unsynced() ? journalVfsOver(kUnsyncedName) : nullptr;
        return sqlite3_vfs_find(name ? name : journalVfsName());
    }();
    return vfs;
}

// A database file or a journal opened while a Recording lives; below the
// layer, one of the file system whose syncs are never made (unsynced()).
struct RecordedFile {
    sqlite3_file self;             // first: SQLite's handle of the file is this
    sqlite3_file *below = nullptr; // the file of the file system below, just after this
    File file = File::Database;
};

constexpr int kRecordedBytes = int((sizeof(RecordedFile) + 15) / 16 * 16);

RecordedFile *recordedOf(sqlite3_file *file)
{
    return reinterpret_cast<RecordedFile *>(file);
}

sqlite3_file *belowOf(sqlite3_file *file)
{
    return recordedOf(file)->below;
}

// The calls passed on to the file below as they are.
using Passed = passedon::Calls<&belowOf>;

void keep(const Step &step)
{
    Kept &state = kept();
    const std::lock_guard<std::mutex> lock(state.mutex);
    if (state.recording)
        state.steps.push_back(step);
}

// The first bytes of the journal last opened, as they stand on the disk;
// none when it is not there (or none was opened).
std::optional<JournalStart> journalOnDisk()
{
    std::string name;
    {
        Kept &state = kept();
        const std::lock_guard<std::mutex> lock(state.mutex);
        if (state.journals.empty())
            return std::nullopt;
        name = state.journals.back();
    }
    const int fd = ::open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    JournalStart start{};
    const ssize_t got = ::pread(fd, start.data(), start.size(), 0);
    ::close(fd);
    if (got < 0)
        return std::nullopt;
    return start;
}

int closeFile(sqlite3_file *file)
{
    sqlite3_file *below = belowOf(file);
    const int rc = below->pMethods->xClose(below);
    recordedOf(file)->~RecordedFile();
    return rc;
}

int readFile(sqlite3_file *file, void *buffer, int amount, sqlite3_int64 offset)
{
    const int rc = belowOf(file)->pMethods->xRead(belowOf(file), buffer, amount, offset);
    if (recordedOf(file)->file == File::Journal) // (the database's reads tell nothing of the journal)
        keep(Step{File::Journal, Call::Read, offset, amount, {}, std::nullopt});
    return rc;
}

int writeFile(sqlite3_file *file, const void *buffer, int amount, sqlite3_int64 offset)
{
    Step step{recordedOf(file)->file, Call::Write, offset, amount, {}, std::nullopt};
    std::memcpy(step.head.data(), buffer, std::min<std::size_t>(std::size_t(std::max(amount, 0)), step.head.size()));
    if (step.file == File::Database)
        step.journalOnDisk = journalOnDisk();
    const int rc = belowOf(file)->pMethods->xWrite(belowOf(file), buffer, amount, offset);
    keep(step);
    return rc;
}

int truncateFile(sqlite3_file *file, sqlite3_int64 size)
{
    const int rc = belowOf(file)->pMethods->xTruncate(belowOf(file), size);
    keep(Step{recordedOf(file)->file, Call::Truncate, size, 0, {}, std::nullopt});
    return rc;
}

// A sync SQLite asks for is kept as a step and passed on to the layer,
// whose syncs (those and its own) stop below it: none is made.
int syncFile(sqlite3_file *file, int flags)
{
    keep(Step{recordedOf(file)->file, Call::Sync, 0, flags, {}, std::nullopt});
    return belowOf(file)->pMethods->xSync(belowOf(file), flags);
}

int fileSize(sqlite3_file *file, sqlite3_int64 *size)
{
    return belowOf(file)->pMethods->xFileSize(belowOf(file), size);
}

int lockFile(sqlite3_file *file, int level)
{
    const int rc = belowOf(file)->pMethods->xLock(belowOf(file), level);
    if (rc == SQLITE_OK)
        keep(Step{recordedOf(file)->file, Call::Lock, 0, level, {}, std::nullopt});
    return rc;
}

int unlockFile(sqlite3_file *file, int level)
{
    const int rc = belowOf(file)->pMethods->xUnlock(belowOf(file), level);
    if (rc == SQLITE_OK)
        keep(Step{recordedOf(file)->file, Call::Unlock, 0, level, {}, std::nullopt});
    return rc;
}

int fileControl(sqlite3_file *file, int op, void *arg)
{
    return belowOf(file)->pMethods->xFileControl(belowOf(file), op, arg);
}

// (The layer's files answer every call of version 3.)
const sqlite3_io_methods kRecordedMethods = Passed::methods(&closeFile, &readFile, &writeFile, &truncateFile, &syncFile,
                                                            &fileSize, &lockFile, &unlockFile, &fileControl);

// Below the layer: every call passed on but the syncs, none of which is
// made, nor the folder's that the unix file system makes at the first sync
// of a journal it created: the scratch file needs no durability, and the
// start waits for the probe, which a slow disk would hold up at every sync.

int readBelow(sqlite3_file *file, void *buffer, int amount, sqlite3_int64 offset)
{
    return belowOf(file)->pMethods->xRead(belowOf(file), buffer, amount, offset);
}

int writeBelow(sqlite3_file *file, const void *buffer, int amount, sqlite3_int64 offset)
{
    return belowOf(file)->pMethods->xWrite(belowOf(file), buffer, amount, offset);
}

int truncateBelow(sqlite3_file *file, sqlite3_int64 size)
{
    return belowOf(file)->pMethods->xTruncate(belowOf(file), size);
}

int syncNothing(sqlite3_file *, int)
{
    return SQLITE_OK;
}

int lockBelow(sqlite3_file *file, int level)
{
    return belowOf(file)->pMethods->xLock(belowOf(file), level);
}

int unlockBelow(sqlite3_file *file, int level)
{
    return belowOf(file)->pMethods->xUnlock(belowOf(file), level);
}

// (The unix file system's files answer every call of version 3.)
const sqlite3_io_methods kUnsyncedMethods = Passed::methods(&closeFile, &readBelow, &writeBelow, &truncateBelow,
                                                            &syncNothing, &fileSize, &lockBelow, &unlockBelow,
                                                            &fileControl);

// Opens `name` through `base` into `file`, wrapped in `methods`.
int openWrapped(sqlite3_vfs *base, const sqlite3_io_methods *methods, File kind, const char *name, sqlite3_file *file,
                int flags, int *outFlags)
{
    auto *wrapped = new (file) RecordedFile;
    wrapped->self.pMethods = nullptr;
    wrapped->below = reinterpret_cast<sqlite3_file *>(reinterpret_cast<char *>(file) + kRecordedBytes);
    wrapped->below->pMethods = nullptr;
    const int rc = base->xOpen(base, name, wrapped->below, flags, outFlags);
    if (rc != SQLITE_OK) {
        wrapped->~RecordedFile();
        file->pMethods = nullptr;
        return rc;
    }
    wrapped->file = kind;
    wrapped->self.pMethods = methods;
    return SQLITE_OK;
}

// The file system the program's layer passes everything to: the guarded
// one, or SQLite's own where that could not be set up.
sqlite3_vfs *guarded()
{
    static sqlite3_vfs *const vfs = [] {
        sqlite3_vfs *found = sqlite3_vfs_find(guardedvfs::name());
        return found ? found : sqlite3_vfs_find(nullptr);
    }();
    return vfs;
}

int openUnsynced(sqlite3_vfs *, const char *name, sqlite3_file *file, int flags, int *outFlags)
{
    return openWrapped(guarded(), &kUnsyncedMethods, File::Database, name, file, flags, outFlags);
}

// A folder's sync asked at a removal is not made either.
int deleteUnsynced(sqlite3_vfs *, const char *name, int)
{
    return guarded()->xDelete(guarded(), name, 0);
}

// That file system, its files' syncs never made (null: none was found).
sqlite3_vfs *unsynced()
{
    static sqlite3_vfs *const vfs = []() -> sqlite3_vfs * {
        if (!guarded())
            return nullptr;
        static sqlite3_vfs own = *guarded();
        own.zName = kUnsyncedName;
        own.pNext = nullptr;
        own.szOsFile = kRecordedBytes + guarded()->szOsFile;
        own.xOpen = &openUnsynced;
        own.xDelete = &deleteUnsynced;
        sqlite3_vfs_register(&own, 0);
        return &own;
    }();
    return vfs;
}

// The names and the header size of a file just opened, kept.
void keepOpened(const RecordedFile &opened, const char *name)
{
    Kept &state = kept();
    const std::lock_guard<std::mutex> lock(state.mutex);
    if (!state.recording)
        return;
    if (opened.file == File::Journal) {
        state.journals.emplace_back(name);
        return;
    }
    sqlite3_file *below = opened.below;
    state.database = name;
    state.headerSize = journallayout::headerSize(below->pMethods->xDeviceCharacteristics(below),
                                                 below->pMethods->xSectorSize(below));
}

int openFile(sqlite3_vfs *, const char *name, sqlite3_file *file, int flags, int *outFlags)
{
    const bool database = (flags & SQLITE_OPEN_MAIN_DB) != 0;
    if (!name || (!database && (flags & SQLITE_OPEN_MAIN_JOURNAL) == 0))
        return layer()->xOpen(layer(), name, file, flags, outFlags);
    const int rc = openWrapped(layer(), &kRecordedMethods, database ? File::Database : File::Journal, name, file, flags,
                               outFlags);
    if (rc == SQLITE_OK)
        keepOpened(*recordedOf(file), name);
    return rc;
}

sqlite3_vfs *registered()
{
    static sqlite3_vfs *const vfs = [] {
        static sqlite3_vfs own = *layer();
        own.zName = kName;
        own.pNext = nullptr;
        own.szOsFile = kRecordedBytes + layer()->szOsFile;
        own.xOpen = &openFile;
        sqlite3_vfs_register(&own, 0);
        return &own;
    }();
    return vfs;
}

} // namespace

const char *name()
{
    return registered()->zName;
}

Recording::Recording()
{
    Kept &state = kept();
    const std::lock_guard<std::mutex> lock(state.mutex);
    state.recording = true;
    state.steps.clear();
    state.headerSize = 0;
    state.journals.clear();
    state.database.clear();
}

Recording::~Recording()
{
    Kept &state = kept();
    const std::lock_guard<std::mutex> lock(state.mutex);
    state.recording = false;
}

std::size_t Recording::size() const
{
    Kept &state = kept();
    const std::lock_guard<std::mutex> lock(state.mutex);
    return state.steps.size();
}

std::vector<Step> Recording::steps() const
{
    Kept &state = kept();
    const std::lock_guard<std::mutex> lock(state.mutex);
    return state.steps;
}

std::int64_t Recording::headerSize() const
{
    Kept &state = kept();
    const std::lock_guard<std::mutex> lock(state.mutex);
    return state.headerSize;
}

std::vector<std::string> Recording::journalNames() const
{
    Kept &state = kept();
    const std::lock_guard<std::mutex> lock(state.mutex);
    return state.journals;
}

std::string Recording::databaseName() const
{
    Kept &state = kept();
    const std::lock_guard<std::mutex> lock(state.mutex);
    return state.database;
}

} // namespace zelto::journaltrace

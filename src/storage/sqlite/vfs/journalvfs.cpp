#include "storage/sqlite/vfs/journalvfs.h"

#include "storage/sqlite/format/journalformat.h"
#include "storage/sqlite/format/pageformat.h"
#include "storage/sqlite/locks/synctime.h"
#include "storage/sqlite/vfs/guardedvfs.h"
#include "storage/sqlite/vfs/passedon.h"
#include "storage/sqlite/vfs/readahead.h"
#include "storage/sqlite/vfs/sqlitelog.h"

#include <QtGlobal>

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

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

// The database file and its rollback journal are opened wrapped: the
// journal's syncs are made before the database is locked against readers
// (see WrappedFile). Every other file is SQLite's own.
//
// A commit at synchronous=FULL syncs its journal, writes the journal's
// header, syncs it again, writes and syncs the file, zeroes the header and
// syncs it; SQLite takes the EXCLUSIVE lock, which keeps every reader out,
// before the first of those syncs. Here the journal's pages are synced
// while the connection still holds RESERVED only (readers get in), just
// before it asks for PENDING or EXCLUSIVE, and SQLite's own sync of them
// then finds nothing written since and is skipped: the same four syncs,
// three of them with the readers kept out.
struct WrappedFile {
    sqlite3_file self;            // first: SQLite's handle of the file is this
    sqlite3_file *real = nullptr; // the file of the file system below, just after this
    bool database = false;        // else the journal
    // A database: its journal's name, and the lock it holds.
    std::string journalName;
    int lockLevel = SQLITE_LOCK_NONE;
    // A database: what the file holds as far as the connection knows (its
    // size and its header, read as it takes its SHARED lock from none, and
    // followed by its own writes and cuts), and whether the first write of
    // the EXCLUSIVE lock it holds has looked at the file yet (see
    // FileAsKnown).
    bool known = false;
    bool wal = false; // the header says WAL mode: the main file no measure
    sqlite3_int64 knownSize = 0;
    std::array<unsigned char, pageformat::kHeaderBytes> knownHeader{};
    bool lookedThisHold = false;
    // A database whose connection has it read ahead (readahead.h): the
    // windows; none while it does not.
    std::unique_ptr<readahead::Windows> readAhead;
    // Whether its connection syncs a journal's pages before the header
    // that counts them (synchronous=FULL, SQLite's default, or EXTRA): at
    // NORMAL or OFF the journal is not synced early, which would be a sync
    // more than SQLite makes.
    bool syncsPagesFirst = true;
    // A journal: its name, how many writes and truncations it had, and how
    // many of them its last sync covers (~0: it never synced).
    std::string name;
    std::atomic<std::uint64_t> changes{0};
    std::uint64_t syncedChanges = ~std::uint64_t{0};
    // The end of what the transaction in progress wrote to it (reset as a
    // transaction takes RESERVED): its headers and pages.
    std::atomic<sqlite3_int64> transactionEnd{0};
    std::mutex syncing; // held by each sync, and by the close against one
};

constexpr int kWrappedBytes = int((sizeof(WrappedFile) + 15) / 16 * 16);

sqlite3_file *realOf(sqlite3_file *file)
{
    return reinterpret_cast<WrappedFile *>(file)->real;
}

// The calls passed on to the file below as they are.
using Passed = passedon::Calls<&realOf>;

// A sync of `real`, its length added to the calling thread's (synctime.h).
int timedSync(sqlite3_file *real, int flags)
{
    const auto began = synctime::Clock::now();
    synctime::began(began);
    const int rc = real->pMethods->xSync(real, flags);
    synctime::ended(began, synctime::Clock::now());
    return rc;
}

// The journals open through this file system, so that a database file finds
// its own by name (no other connection writes it while this one holds
// RESERVED; one that wrote it and is still open is synced too, harmlessly).
std::mutex journalsMutex;
std::vector<WrappedFile *> &openJournals()
{
    static std::vector<WrappedFile *> journals;
    return journals;
}

// Syncs `journal` as SQLite would, unless nothing was written to it or cut
// from it since its last sync (which a sync would add nothing to).
int syncJournal(WrappedFile *journal, int flags)
{
    const std::lock_guard<std::mutex> lock(journal->syncing);
    const std::uint64_t changes = journal->changes.load();
    if (changes == journal->syncedChanges)
        return SQLITE_OK;
    const int rc = timedSync(journal->real, flags);
    if (rc == SQLITE_OK)
        journal->syncedChanges = changes;
    return rc;
}

// SQLite's journal header size for `database` (journallayout::headerSize).
sqlite3_int64 journalHeaderSize(const WrappedFile *database)
{
    sqlite3_file *real = database->real;
    return journallayout::headerSize(real->pMethods->xDeviceCharacteristics(real), real->pMethods->xSectorSize(real));
}

// What SQLite does to a journal it reuses before it syncs the pages of a
// commit: where the next header would start, a header an earlier,
// longer transaction left there gets its first byte zeroed, so that no
// playback of this transaction's journal goes on into it. Done here before
// the sync made under RESERVED, SQLite's own look then finds nothing to
// zero, and writes nothing that its sync would have to cover again. Where
// this reckons the place differently, SQLite zeroes its own, and syncs it.
int zeroStaleHeaderAfter(WrappedFile *journal, sqlite3_int64 headerSize)
{
    const sqlite3_int64 end = journal->transactionEnd.load();
    if (end == 0)
        return SQLITE_OK;
    const sqlite3_int64 next = journallayout::nextHeaderAt(end, headerSize);
    std::array<unsigned char, journallayout::kMark.size()> found{};
    sqlite3_file *real = journal->real;
    const int rc = real->pMethods->xRead(real, found.data(), int(found.size()), next);
    if (rc == SQLITE_IOERR_SHORT_READ || (rc == SQLITE_OK && found != journallayout::kMark))
        return SQLITE_OK;
    if (rc != SQLITE_OK)
        return rc;
    static constexpr unsigned char kZero = 0;
    const int written = real->pMethods->xWrite(real, &kZero, 1, next);
    ++journal->changes;
    return written;
}

// Syncs the journals of `database` that have bytes not yet synced, with
// the flags SQLite syncs a journal's pages with (synchronous=FULL).
int syncJournalsOf(const WrappedFile *database)
{
    const sqlite3_int64 headerSize = journalHeaderSize(database);
    std::vector<WrappedFile *> named;
    std::unique_lock<std::mutex> registry(journalsMutex);
    auto &journals = openJournals();
    for (WrappedFile *journal : journals)
        if (journal->name == database->journalName)
            named.push_back(journal);
    int rc = SQLITE_OK;
    for (WrappedFile *journal : named) {
        if (std::find(journals.begin(), journals.end(), journal) == journals.end())
            continue; // closed meanwhile
        // Held through the sync: the journal's close waits for it.
        std::unique_lock<std::mutex> lock(journal->syncing);
        if (journal->changes.load() == journal->syncedChanges)
            continue;
        registry.unlock();
        int synced = zeroStaleHeaderAfter(journal, headerSize);
        const std::uint64_t changes = journal->changes.load();
        if (synced == SQLITE_OK)
            synced = timedSync(journal->real, SQLITE_SYNC_NORMAL);
        if (synced == SQLITE_OK)
            journal->syncedChanges = changes;
        else
            rc = synced;
        lock.unlock(); // before the registry, which is taken before a journal's lock
        registry.lock();
    }
    return rc;
}

// A transaction of `database` takes RESERVED: what its journals hold is
// an earlier one's.
void transactionBegins(const WrappedFile *database)
{
    const std::lock_guard<std::mutex> registry(journalsMutex);
    for (WrappedFile *journal : openJournals())
        if (journal->name == database->journalName)
            journal->transactionEnd = 0;
}

// What the connection's thread last found of a file damaged under it
// (takeDamageFound()).
thread_local std::optional<std::string> t_damage;

// Reads the file's size and header as they are on the disk now; false when
// they cannot be read (SQLite's own reads then meet the failure).
bool readFileAsItIs(WrappedFile *database, sqlite3_int64 &size,
                    std::array<unsigned char, pageformat::kHeaderBytes> &header)
{
    sqlite3_file *real = database->real;
    if (real->pMethods->xFileSize(real, &size) != SQLITE_OK)
        return false;
    header.fill(0);
    if (size == 0)
        return true;
    const int rc = real->pMethods->xRead(real, header.data(), int(header.size()), 0);
    return rc == SQLITE_OK || rc == SQLITE_IOERR_SHORT_READ;
}

// Whether a journal with a header stands beside the file: a write cut short,
// which SQLite plays back (the file may then be shorter than its header says
// until it does).
bool hotJournalBeside(const WrappedFile *database)
{
    const std::string file = database->journalName.substr(0,
                                                          database->journalName.size() - std::strlen(kJournalSuffix));
    const int fd = guardedvfs::openCompanion(database->journalName.c_str(), O_RDONLY | O_CLOEXEC, file.c_str());
    if (fd < 0)
        return errno != ENOENT; // what cannot be looked at is left to SQLite's own reading
    unsigned char first = 0;
    const bool hot = ::pread(fd, &first, 1, 0) == 1 && first != 0;
    ::close(fd);
    return hot;
}

// A file damaged by another program, found by the connection: told to the
// thread (takeDamageFound()), and SQLITE_CORRUPT for SQLite.
int damageFound(const std::string &why)
{
    t_damage = why;
    return SQLITE_CORRUPT;
}

// As the connection takes its SHARED lock from none: the file as it is on
// the disk is what the connection knows from here on. A file in a rollback
// journal mode whose length falls short of the pages its header counts
// (another program cut it, inside its last page or more) is damaged, unless
// a write cut short is to be played back; SQLite itself counts a page cut
// short as a page, and reads what was cut as zeros.
int learnFile(WrappedFile *database)
{
    database->known = false;
    if (!readFileAsItIs(database, database->knownSize, database->knownHeader))
        return SQLITE_OK;
    const pageformat::Bytes header = database->knownHeader;
    if (database->knownSize < sqlite3_int64(header.size()) || !pageformat::opensAsDatabase(header))
        return SQLITE_OK; // (empty, or no database: SQLite's own reading says so)
    database->known = true;
    database->wal = pageformat::headerSaysWal(header);
    const sqlite3_int64 pageSize = pageformat::headerPageSize(header);
    const quint32 pages = pageformat::validPageCount(header);
    const bool pagesCounted = pages > 0;
    if (database->wal || !pagesCounted || pageSize < 512 || database->knownSize >= sqlite3_int64(pages) * pageSize
        || hotJournalBeside(database))
        return SQLITE_OK;
    return damageFound(std::to_string(database->knownSize) + " bytes long, short of the " + std::to_string(pages)
                       + " pages of " + std::to_string(pageSize) + " bytes its header counts");
}

// Before the first write of an EXCLUSIVE lock (a commit's pages, or a
// spill of the cache): no other program's SQLite can have written the file
// since the connection learnt it, so a file shorter than it knows it, or
// whose header is not what it knows, was cut or overwritten by another
// program under the transaction (zeroed in place, say), and the pages the
// transaction did not change may be lost: the write is refused, as the
// file's damage, and the transaction rolls back. In WAL mode the main file
// is no measure and is not looked at.
int lookBeforeFirstWrite(WrappedFile *database)
{
    if (database->lookedThisHold || database->lockLevel != SQLITE_LOCK_EXCLUSIVE || !database->known || database->wal)
        return SQLITE_OK;
    database->lookedThisHold = true;
    sqlite3_int64 size = 0;
    std::array<unsigned char, pageformat::kHeaderBytes> header{};
    if (!readFileAsItIs(database, size, header))
        return SQLITE_OK;
    if (size < database->knownSize)
        return damageFound("cut to " + std::to_string(size) + " bytes under a transaction that knew it "
                           + std::to_string(database->knownSize) + " bytes long");
    if (header != database->knownHeader)
        return damageFound("its header overwritten under a transaction");
    return SQLITE_OK;
}

// The connection's own write or cut of the file: what it knows of it.
void learnWrite(WrappedFile *database, const void *buffer, int amount, sqlite3_int64 offset)
{
    if (offset == 0 && amount >= int(database->knownHeader.size()))
        std::memcpy(database->knownHeader.data(), buffer, database->knownHeader.size());
    else if (offset < sqlite3_int64(database->knownHeader.size()))
        database->known = false; // (a write of part of the header: not followed)
    database->knownSize = std::max(database->knownSize, offset + amount);
}

int closeFile(sqlite3_file *file)
{
    auto *wrapped = reinterpret_cast<WrappedFile *>(file);
    if (!wrapped->database) {
        {
            const std::lock_guard<std::mutex> registry(journalsMutex);
            auto &journals = openJournals();
            journals.erase(std::remove(journals.begin(), journals.end(), wrapped), journals.end());
        }
        const std::lock_guard<std::mutex> waited(wrapped->syncing); // a sync under way ends first
    }
    const int rc = wrapped->real->pMethods->xClose(wrapped->real);
    wrapped->~WrappedFile();
    return rc;
}

int readFile(sqlite3_file *file, void *buffer, int amount, sqlite3_int64 offset)
{
    auto *wrapped = reinterpret_cast<WrappedFile *>(file);
    if (wrapped->readAhead && wrapped->known && !wrapped->wal && wrapped->lockLevel >= SQLITE_LOCK_SHARED)
        return wrapped->readAhead->read(wrapped->real, wrapped->knownSize, buffer, amount, offset);
    return wrapped->real->pMethods->xRead(wrapped->real, buffer, amount, offset);
}

// What the connection's windows hold is the file no more (readahead.h).
void forgetReadAhead(WrappedFile *wrapped)
{
    if (wrapped->readAhead)
        wrapped->readAhead->forget();
}

int writeFile(sqlite3_file *file, const void *buffer, int amount, sqlite3_int64 offset)
{
    auto *wrapped = reinterpret_cast<WrappedFile *>(file);
    forgetReadAhead(wrapped);
    if (wrapped->database) {
        if (const int refused = lookBeforeFirstWrite(wrapped); refused != SQLITE_OK)
            return refused;
        const int rc = wrapped->real->pMethods->xWrite(wrapped->real, buffer, amount, offset);
        if (rc == SQLITE_OK)
            learnWrite(wrapped, buffer, amount, offset);
        else
            wrapped->known = false;
        return rc;
    }
    const int rc = wrapped->real->pMethods->xWrite(wrapped->real, buffer, amount, offset);
    ++wrapped->changes; // after the write: a sync meanwhile is not taken for it
    const sqlite3_int64 end = offset + amount;
    for (sqlite3_int64 was = wrapped->transactionEnd.load(); was < end;)
        if (wrapped->transactionEnd.compare_exchange_weak(was, end))
            break;
    return rc;
}

int truncateFile(sqlite3_file *file, sqlite3_int64 size)
{
    forgetReadAhead(reinterpret_cast<WrappedFile *>(file));
    const int rc = realOf(file)->pMethods->xTruncate(realOf(file), size);
    if (auto *wrapped = reinterpret_cast<WrappedFile *>(file); wrapped->database) {
        wrapped->knownSize = size;
        wrapped->known = wrapped->known && rc == SQLITE_OK;
    }
    ++reinterpret_cast<WrappedFile *>(file)->changes;
    return rc;
}

int syncFile(sqlite3_file *file, int flags)
{
    auto *wrapped = reinterpret_cast<WrappedFile *>(file);
    return wrapped->database ? timedSync(wrapped->real, flags) : syncJournal(wrapped, flags);
}

int fileSize(sqlite3_file *file, sqlite3_int64 *size)
{
    return realOf(file)->pMethods->xFileSize(realOf(file), size);
}

int lockFile(sqlite3_file *file, int level)
{
    auto *wrapped = reinterpret_cast<WrappedFile *>(file);
    if (wrapped->database && wrapped->syncsPagesFirst && level >= SQLITE_LOCK_PENDING
        && wrapped->lockLevel == SQLITE_LOCK_RESERVED) {
        if (const int rc = syncJournalsOf(wrapped); rc != SQLITE_OK)
            return rc;
    }
    const int rc = wrapped->real->pMethods->xLock(wrapped->real, level);
    if (rc != SQLITE_OK)
        return rc;
    if (wrapped->database && level == SQLITE_LOCK_SHARED && wrapped->lockLevel == SQLITE_LOCK_NONE) {
        forgetReadAhead(wrapped);
        if (const int refused = learnFile(wrapped); refused != SQLITE_OK) {
            wrapped->real->pMethods->xUnlock(wrapped->real, SQLITE_LOCK_NONE);
            return refused;
        }
        if (wrapped->readAhead && wrapped->known)
            wrapped->readAhead->hold(wrapped->knownHeader);
    }
    if (wrapped->database && level == SQLITE_LOCK_RESERVED && wrapped->lockLevel < level)
        transactionBegins(wrapped);
    if (level == SQLITE_LOCK_EXCLUSIVE && wrapped->lockLevel < level)
        wrapped->lookedThisHold = false;
    wrapped->lockLevel = level;
    return rc;
}

int unlockFile(sqlite3_file *file, int level)
{
    auto *wrapped = reinterpret_cast<WrappedFile *>(file);
    const int rc = wrapped->real->pMethods->xUnlock(wrapped->real, level);
    if (rc == SQLITE_OK)
        wrapped->lockLevel = std::min(wrapped->lockLevel, level);
    return rc;
}

// Whether `value` of PRAGMA synchronous is FULL or EXTRA.
bool syncsJournalPagesFirst(const char *value)
{
    return sqlite3_stricmp(value, "full") == 0 || sqlite3_stricmp(value, "extra") == 0 || std::strcmp(value, "2") == 0
           || std::strcmp(value, "3") == 0;
}

int fileControl(sqlite3_file *file, int op, void *arg)
{
    auto *wrapped = reinterpret_cast<WrappedFile *>(file);
    if (wrapped->database && op == readahead::kFileControl) {
        if (*static_cast<const int *>(arg) == 0)
            wrapped->readAhead.reset();
        else if (!wrapped->readAhead)
            wrapped->readAhead = std::make_unique<readahead::Windows>();
        return SQLITE_OK;
    }
    if (wrapped->database && op == SQLITE_FCNTL_PRAGMA) {
        // SQLite tells every PRAGMA it parses: {_, name, value or null}.
        const char *const *pragma = static_cast<const char *const *>(arg);
        if (pragma[1] && pragma[2] && sqlite3_stricmp(pragma[1], "synchronous") == 0)
            wrapped->syncsPagesFirst = syncsJournalPagesFirst(pragma[2]);
    }
    return realOf(file)->pMethods->xFileControl(realOf(file), op, arg);
}

const sqlite3_io_methods kWrappedMethods = Passed::methods(&closeFile, &readFile, &writeFile, &truncateFile, &syncFile,
                                                           &fileSize, &lockFile, &unlockFile, &fileControl);

// Opens the journal `name` where it is there, without making it. Not there
// is an answer, not a failure: SQLite looks for a journal to play back that
// another program's commit in DELETE mode may have just removed, and one to
// be made is made next. SQLite's lines of that open are left out of the log
// then, and logged for any other failure.
int openJournalIfThere(sqlite3_vfs *base, const char *name, sqlite3_file *file, int flags, int *outFlags)
{
    sqlite::LinesHeldBack lines;
    const int rc = base->xOpen(base, name, file, flags, outFlags);
    struct stat status {
    };
    if (rc != SQLITE_OK && (::lstat(name, &status) == 0 || errno != ENOENT))
        lines.release();
    return rc;
}

// One registration of this file system, and the file system it passes
// everything else to (systemVfs(), or the one journalVfsOver() names).
struct Layer {
    sqlite3_vfs vfs; // first: SQLite's handle of the file system is this
    sqlite3_vfs *below = nullptr;
    std::string name; // (of one journalVfsOver() made)
};

sqlite3_vfs *belowOf(sqlite3_vfs *vfs)
{
    return reinterpret_cast<Layer *>(vfs)->below;
}

// Opens `name` through the file system `base` into `file`; a journal to be
// made is opened first as it is, if it is there (see above).
int openBelow(sqlite3_vfs *base, const char *name, sqlite3_file *file, int flags, int *outFlags)
{
    if (name && (flags & SQLITE_OPEN_MAIN_JOURNAL) != 0) {
        if ((flags & SQLITE_OPEN_CREATE) == 0)
            return openJournalIfThere(base, name, file, flags, outFlags);
        if (openJournalIfThere(base, name, file, flags & ~SQLITE_OPEN_CREATE, outFlags) == SQLITE_OK)
            return SQLITE_OK;
    }
    return base->xOpen(base, name, file, flags, outFlags);
}

int openFile(sqlite3_vfs *vfs, const char *name, sqlite3_file *file, int flags, int *outFlags)
{
    const bool database = (flags & SQLITE_OPEN_MAIN_DB) != 0;
    if (!name || (!database && (flags & SQLITE_OPEN_MAIN_JOURNAL) == 0))
        return openBelow(belowOf(vfs), name, file, flags, outFlags);
    auto *wrapped = new (file) WrappedFile;
    wrapped->self.pMethods = nullptr;
    wrapped->real = reinterpret_cast<sqlite3_file *>(reinterpret_cast<char *>(file) + kWrappedBytes);
    wrapped->real->pMethods = nullptr;
    const int rc = openBelow(belowOf(vfs), name, wrapped->real, flags, outFlags);
    if (rc != SQLITE_OK) {
        wrapped->~WrappedFile();
        file->pMethods = nullptr;
        return rc;
    }
    wrapped->database = database;
    if (database) {
        wrapped->journalName = std::string(name) + kJournalSuffix;
    } else {
        wrapped->name = name;
        const std::lock_guard<std::mutex> registry(journalsMutex);
        openJournals().push_back(wrapped);
    }
    wrapped->self.pMethods = &kWrappedMethods;
    return SQLITE_OK;
}

// Whether what stands at the journal's name is to be left there when SQLite
// removes it under a JournalFileKept: an emptied journal of the database's
// own (its header zeroed, or nothing in it), which no opening plays back,
// or anything that is no journal of its own (a pipe, a symbolic link,
// another user's file: see guardedvfs.h), which the program never touches.
// A journal with a header, one just played back included, is removed: its
// name only, where the file has other names (they keep it).
bool leftInPlace(const std::string_view journal)
{
    const std::string name(journal);
    const std::string database(journal.substr(0, journal.size() - std::strlen(kJournalSuffix)));
    const int fd = guardedvfs::openCompanion(name.c_str(), O_RDONLY | O_CLOEXEC, database.c_str());
    if (fd < 0)
        return errno != ENOENT;
    std::array<unsigned char, journallayout::kEmptiedBytes> header{};
    const ssize_t got = ::pread(fd, header.data(), header.size(), 0);
    ::close(fd);
    return got >= 0 && std::all_of(header.begin(), header.begin() + got, [](unsigned char b) { return b == 0; });
}

int deleteFile(sqlite3_vfs *vfs, const char *name, int syncFolder)
{
    if (journalsKept > 0 && name) {
        const std::string_view file(name);
        const std::string_view suffix(kJournalSuffix);
        if (file.size() > suffix.size() && file.ends_with(suffix) && leftInPlace(file))
            return SQLITE_OK;
    }
    sqlite3_vfs *base = belowOf(vfs);
    return base->xDelete(base, name, syncFolder);
}

// `layer` made this file system over `below`, and registered as `name`.
void registerOver(Layer &layer, sqlite3_vfs *below, const char *name)
{
    layer.vfs = *below;
    layer.vfs.zName = name;
    layer.vfs.pNext = nullptr;
    layer.vfs.szOsFile = kWrappedBytes + below->szOsFile;
    layer.vfs.xOpen = &openFile;
    layer.vfs.xDelete = &deleteFile;
    layer.below = below;
    sqlite3_vfs_register(&layer.vfs, 0);
}

sqlite3_vfs *registered()
{
    static sqlite3_vfs *const vfs = [] {
        static Layer own;
        registerOver(own, systemVfs(), kName);
        return &own.vfs;
    }();
    return vfs;
}

} // namespace

std::optional<std::string> takeDamageFound()
{
    return std::exchange(t_damage, std::nullopt);
}

const char *journalVfsName()
{
    return registered()->zName;
}

const char *journalVfsOver(const char *below)
{
    static std::mutex registering;
    static std::map<std::string, std::unique_ptr<Layer>> layers; // (registered for good)
    const std::lock_guard<std::mutex> lock(registering);
    std::unique_ptr<Layer> &layer = layers[below];
    if (!layer) {
        sqlite3_vfs *base = sqlite3_vfs_find(below);
        if (!base)
            return nullptr;
        layer = std::make_unique<Layer>();
        layer->name.append(kName).append("-over-").append(below);
        registerOver(*layer, base, layer->name.c_str());
    }
    return layer->vfs.zName;
}

bool journalReady(const char *database)
{
    const std::string file(database ? database : "");
    struct stat status {
    };
    return file.empty() || ::lstat((file + kJournalSuffix).c_str(), &status) == 0 || errno != ENOENT
           || ::lstat((file + "-wal").c_str(), &status) == 0;
}

bool makeJournalAhead(const char *database)
{
    struct stat status {
    };
    if (journalReady(database))
        return true;
    if (::stat(database, &status) != 0 || !S_ISREG(status.st_mode))
        return false;
    const std::string journal = std::string(database) + kJournalSuffix;
    const mode_t mode = status.st_mode & 0777;
    const int fd = ::open(journal.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, mode);
    if (fd < 0)
        return journalReady(database); // made meanwhile, or not to be made here: SQLite's open decides
    // As SQLite makes a journal: the database's permissions whatever the
    // umask, and its owner where the program runs as root.
    (void)::fchmod(fd, mode);
    if (::geteuid() == 0)
        (void)::fchown(fd, status.st_uid, status.st_gid);
    ::close(fd);
    const std::size_t slash = journal.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string(".") : journal.substr(0, slash + 1);
    if (const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        (void)::fsync(dir); // (as SQLite's own sync of the folder, whose failure it passes over)
        ::close(dir);
    }
    return true;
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

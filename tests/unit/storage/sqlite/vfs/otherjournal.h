#pragma once

// What the tests of the probe (journalprobe.h) share. A SQLite that keeps
// its rollback journal otherwise than the one here, as a later one might: a
// file system between SQLite and the probe's recorder (journaltrace.h) that
// changes what SQLite asks of the journal (and of the database file, for
// its sector size) in one way, and passes the rest on. The probe made
// again, through one of those or with the temporary folder elsewhere.

#include "storage/sqlite/format/journalformat.h"
#include "storage/sqlite/vfs/journalprobe.h"
#include "storage/sqlite/vfs/journaltrace.h"
#include "storage/sqlite/vfs/journalvfs.h"

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QtGlobal>

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include <unistd.h>

namespace zelto::test {

enum class OtherJournal {
    HeaderFurtherOn,      // the journal's every byte 512 bytes further on
    OtherMark,            // its headers open with other bytes
    OtherSectorSize,      // SQLite told of sectors of 4096 bytes, not overwritten power-safely
    PagesAndHeaderSynced, // the journal's pages synced with its header, not before it
    ZeroedHeaderUnsynced, // the commit's zeroed header left unsynced
    OtherName,            // the journal at another name than the file's with "-journal"
    WrittenUnlocked,      // the file written without the EXCLUSIVE lock (asked for, never taken)
    SyncedFully,          // the journal synced as SQLITE_SYNC_FULL
    RemovedAtClose,       // the journal's name removed as it is closed (DELETE's way)
};

namespace otherjournal {

inline constexpr sqlite3_int64 kFurtherOn = 512;
inline constexpr std::array<unsigned char, 8> kOtherMark{'o', 'u', 't', 'r', 'o', '-', 'd', 'j'};

struct OtherFile {
    sqlite3_file self;
    sqlite3_file *below = nullptr;
    OtherJournal kind = OtherJournal::HeaderFurtherOn;
    bool journal = false;
    // What the journal's last write was: a header's count (opening with
    // the mark), the commit's zeroing.
    bool lastMarked = false;
    bool lastZeroed = false;
    // The journal's name as SQLite gave it (RemovedAtClose), and the name
    // it is opened by (OtherName; SQLite's layout of a name, freed at
    // close).
    std::string name;
    sqlite3_filename otherName = nullptr;
};

inline constexpr int kOtherBytes = int((sizeof(OtherFile) + 15) / 16 * 16);

inline OtherFile *of(sqlite3_file *file)
{
    return reinterpret_cast<OtherFile *>(file);
}

inline sqlite3_file *below(sqlite3_file *file)
{
    return of(file)->below;
}

inline bool moved(sqlite3_file *file)
{
    return of(file)->journal && of(file)->kind == OtherJournal::HeaderFurtherOn;
}

inline bool marks(sqlite3_file *file)
{
    return of(file)->journal && of(file)->kind == OtherJournal::OtherMark;
}

inline int closeFile(sqlite3_file *file)
{
    const int rc = below(file)->pMethods->xClose(below(file));
    if (of(file)->journal && of(file)->kind == OtherJournal::RemovedAtClose)
        ::unlink(of(file)->name.c_str());
    sqlite3_free_filename(of(file)->otherName);
    of(file)->~OtherFile();
    return rc;
}

inline int readFile(sqlite3_file *file, void *buffer, int amount, sqlite3_int64 offset)
{
    const int rc = below(file)->pMethods->xRead(below(file), buffer, amount, offset + (moved(file) ? kFurtherOn : 0));
    auto *bytes = static_cast<unsigned char *>(buffer);
    if (marks(file) && amount >= int(kOtherMark.size()) && std::equal(kOtherMark.begin(), kOtherMark.end(), bytes))
        std::copy(journallayout::kMark.begin(), journallayout::kMark.end(), bytes);
    return rc;
}

inline int writeFile(sqlite3_file *file, const void *buffer, int amount, sqlite3_int64 offset)
{
    const auto *bytes = static_cast<const unsigned char *>(buffer);
    std::vector<unsigned char> written(bytes, bytes + amount);
    const bool marked = amount >= int(journallayout::kMark.size())
                        && std::equal(journallayout::kMark.begin(), journallayout::kMark.end(), bytes);
    if (marks(file) && marked)
        std::copy(kOtherMark.begin(), kOtherMark.end(), written.begin());
    of(file)->lastMarked = marked;
    of(file)->lastZeroed = offset == 0 && amount >= int(journallayout::kEmptiedBytes)
                           && std::all_of(bytes, bytes + amount, [](unsigned char b) { return b == 0; });
    return below(file)->pMethods->xWrite(below(file), written.data(), amount, offset + (moved(file) ? kFurtherOn : 0));
}

inline int truncateFile(sqlite3_file *file, sqlite3_int64 size)
{
    return below(file)->pMethods->xTruncate(below(file), size > 0 && moved(file) ? size + kFurtherOn : size);
}

inline int syncFile(sqlite3_file *file, int flags)
{
    const OtherFile &f = *of(file);
    const bool left = f.journal
                      && ((f.kind == OtherJournal::PagesAndHeaderSynced && !f.lastMarked && !f.lastZeroed)
                          || (f.kind == OtherJournal::ZeroedHeaderUnsynced && f.lastZeroed));
    const bool full = f.journal && f.kind == OtherJournal::SyncedFully;
    return left ? SQLITE_OK : below(file)->pMethods->xSync(below(file), full ? SQLITE_SYNC_FULL : flags);
}

inline int fileSize(sqlite3_file *file, sqlite3_int64 *size)
{
    const int rc = below(file)->pMethods->xFileSize(below(file), size);
    if (rc == SQLITE_OK && moved(file))
        *size = std::max<sqlite3_int64>(0, *size - kFurtherOn);
    return rc;
}

inline int lockFile(sqlite3_file *file, int level)
{
    if (of(file)->kind == OtherJournal::WrittenUnlocked && level == SQLITE_LOCK_EXCLUSIVE)
        return SQLITE_OK;
    return below(file)->pMethods->xLock(below(file), level);
}

inline int unlockFile(sqlite3_file *file, int level)
{
    return below(file)->pMethods->xUnlock(below(file), level);
}

inline int checkReservedLock(sqlite3_file *file, int *reserved)
{
    return below(file)->pMethods->xCheckReservedLock(below(file), reserved);
}

inline int fileControl(sqlite3_file *file, int op, void *arg)
{
    return below(file)->pMethods->xFileControl(below(file), op, arg);
}

inline bool otherSectors(sqlite3_file *file)
{
    return !of(file)->journal && of(file)->kind == OtherJournal::OtherSectorSize;
}

inline int sectorSize(sqlite3_file *file)
{
    return otherSectors(file) ? 4096 : below(file)->pMethods->xSectorSize(below(file));
}

inline int deviceCharacteristics(sqlite3_file *file)
{
    const int characteristics = below(file)->pMethods->xDeviceCharacteristics(below(file));
    return otherSectors(file) ? characteristics & ~SQLITE_IOCAP_POWERSAFE_OVERWRITE : characteristics;
}

inline const sqlite3_io_methods kMethods = {
    1,
    &closeFile,
    &readFile,
    &writeFile,
    &truncateFile,
    &syncFile,
    &fileSize,
    &lockFile,
    &unlockFile,
    &checkReservedLock,
    &fileControl,
    &sectorSize,
    &deviceCharacteristics,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

inline sqlite3_vfs *recorder()
{
    return sqlite3_vfs_find(journaltrace::name());
}

inline int openFile(sqlite3_vfs *vfs, const char *name, sqlite3_file *file, int flags, int *outFlags)
{
    const bool database = (flags & SQLITE_OPEN_MAIN_DB) != 0;
    const bool journal = (flags & SQLITE_OPEN_MAIN_JOURNAL) != 0;
    if (!name || (!database && !journal))
        return recorder()->xOpen(recorder(), name, file, flags, outFlags);
    auto *other = new (file) OtherFile;
    other->self.pMethods = nullptr;
    other->below = reinterpret_cast<sqlite3_file *>(reinterpret_cast<char *>(file) + kOtherBytes);
    other->below->pMethods = nullptr;
    other->name = name;
    const auto kind = *static_cast<const OtherJournal *>(vfs->pAppData);
    if (journal && kind == OtherJournal::OtherName) {
        const std::string renamed = std::string(sqlite3_filename_database(name)) + "-jornal";
        other->otherName = sqlite3_create_filename(sqlite3_filename_database(name), renamed.c_str(), "", 0, nullptr);
    }
    const int rc = recorder()->xOpen(recorder(), other->otherName ? sqlite3_filename_journal(other->otherName) : name,
                                     other->below, flags, outFlags);
    if (rc != SQLITE_OK) {
        sqlite3_free_filename(other->otherName);
        other->~OtherFile();
        file->pMethods = nullptr;
        return rc;
    }
    other->kind = kind;
    other->journal = journal;
    other->self.pMethods = &kMethods;
    return SQLITE_OK;
}

} // namespace otherjournal

// The name of the file system that stands for a SQLite whose journal differs
// as `kind` says (registered at the first call).
inline const char *otherJournalVfs(OtherJournal kind)
{
    static std::mutex registering;
    static std::array<OtherJournal, 9> kinds{};
    static std::array<std::string, 9> names;
    static std::array<sqlite3_vfs, 9> vfses{};
    const std::lock_guard<std::mutex> lock(registering);
    const auto i = std::size_t(kind);
    if (names[i].empty()) {
        sqlite3_vfs *recorder = otherjournal::recorder();
        kinds[i] = kind;
        names[i] = "zelto-test-other-journal-" + std::to_string(i);
        vfses[i] = *recorder;
        vfses[i].zName = names[i].c_str();
        vfses[i].pNext = nullptr;
        vfses[i].pAppData = &kinds[i];
        vfses[i].szOsFile = otherjournal::kOtherBytes + recorder->szOsFile;
        vfses[i].xOpen = &otherjournal::openFile;
        sqlite3_vfs_register(&vfses[i], 0);
    }
    return names[i].c_str();
}

// TMPDIR set to `folder` while it lives.
class TemporaryFolderAt
{
public:
    explicit TemporaryFolderAt(const QString &folder)
        : m_before(qgetenv("TMPDIR")), m_had(qEnvironmentVariableIsSet("TMPDIR"))
    {
        qputenv("TMPDIR", QFile::encodeName(folder));
    }
    ~TemporaryFolderAt()
    {
        if (m_had)
            qputenv("TMPDIR", m_before);
        else
            qunsetenv("TMPDIR");
    }
    TemporaryFolderAt(const TemporaryFolderAt &) = delete;
    TemporaryFolderAt &operator=(const TemporaryFolderAt &) = delete;

private:
    QByteArray m_before;
    bool m_had;
};

// While one lives, the program's openings are as with a SQLite whose
// journal is kept as `vfs` keeps it (null: the SQLite here): probed again
// at the next opening, and again once it is gone.
class ProbedThrough
{
public:
    explicit ProbedThrough(const char *vfs) { journalprobe::probeAgainThrough(vfs); }
    ~ProbedThrough() { journalprobe::probeAgainThrough(nullptr); }
    ProbedThrough(const ProbedThrough &) = delete;
    ProbedThrough &operator=(const ProbedThrough &) = delete;
};

} // namespace zelto::test

#include "storage/sqlite/check/committedfile.h"

#include "storage/sqlite/failure/damagedfiles.h"
#include "storage/sqlite/failure/sqlitecode.h"
#include "storage/sqlite/failure/storageerror.h"
#include "storage/sqlite/format/pageformat.h"
#include "storage/sqlite/vfs/guardedvfs.h"

#include <QFile>

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace zelto {

namespace {

// A read transaction on the connection for the object's lifetime: once its
// first statement has read, no other connection's commit changes the file
// (in a rollback-journal mode a writer waits for the read lock to go).
class ReadTransaction
{
public:
    explicit ReadTransaction(sqlite3 *handle) : m_handle(handle)
    {
        m_open = sqlite3_exec(m_handle, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    ~ReadTransaction()
    {
        if (m_open && sqlite3_get_autocommit(m_handle) == 0)
            sqlite3_exec(m_handle, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    ReadTransaction(const ReadTransaction &) = delete;
    ReadTransaction &operator=(const ReadTransaction &) = delete;
    bool open() const { return m_open; }

private:
    sqlite3 *m_handle;
    bool m_open = false;
};

// One prepared statement, finalized when the object goes.
class Statement
{
public:
    Statement(sqlite3 *handle, const char *sql) : m_prepared(sqlite3_prepare_v2(handle, sql, -1, &m_statement, nullptr))
    {
    }
    ~Statement() { sqlite3_finalize(m_statement); }
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;
    // SQLITE_ROW, SQLITE_DONE or the failure's code.
    int step() { return m_statement ? sqlite3_step(m_statement) : m_prepared; }
    sqlite3_stmt *get() const { return m_statement; }

private:
    sqlite3_stmt *m_statement = nullptr;
    int m_prepared;
};

// Whether SQLite's failure `code` says the file cannot be read as a database.
bool unreadable(int code)
{
    return sqlite::primary(code) == sqlite::Corrupt || sqlite::primary(code) == SQLITE_NOTADB;
}

// The pages among the first `pageCount` of the file (descriptor `fd`) that
// lie wholly or partly in a hole (never written, punched, or past the end
// of a file cut short), as ranges in their order, none touching another: a
// range a hole, however many pages it spans. A filesystem that keeps no
// holes shows none.
std::vector<CommittedFile::PageRange> pagesInHoles(int fd, int pageSize, qint64 pageCount)
{
    std::vector<CommittedFile::PageRange> ranges;
    const off_t end = off_t(pageCount) * pageSize;
    for (off_t hole = ::lseek(fd, 0, SEEK_HOLE); hole >= 0 && hole < end;) {
        off_t data = ::lseek(fd, hole, SEEK_DATA);
        if (data < 0 || data > end)
            data = end;
        const CommittedFile::PageRange range{hole / pageSize + 1, (data - 1) / pageSize + 1};
        if (!ranges.empty() && range.first <= ranges.back().last + 1)
            ranges.back().last = std::max(ranges.back().last, range.last);
        else
            ranges.push_back(range);
        if (data >= end)
            break;
        hole = ::lseek(fd, data, SEEK_HOLE);
    }
    return ranges;
}

// Whether a page of `now` lies in none of `before` (each as pagesInHoles()
// gives them).
bool holesAdded(const std::vector<CommittedFile::PageRange> &now, const std::vector<CommittedFile::PageRange> &before)
{
    std::size_t at = 0;
    for (const CommittedFile::PageRange &range : now) {
        while (at < before.size() && before[at].last < range.first)
            ++at;
        if (at == before.size() || before[at].first > range.first || before[at].last < range.last)
            return true;
    }
    return false;
}

// Whether the schema's pages are whole on the disk (descriptor `fd`): the
// file's first page a database's, holding the schema's b-tree, and each
// page it points to one of that b-tree's. Another program that zeroed the
// file in place past its first page (which a commit writes again from
// SQLite's memory) took the schema with it: why, when so. A page the file's
// header does not count is left to SQLite's own reading.
std::optional<QString> schemaPagesLost(int fd)
{
    using namespace pageformat;
    std::array<unsigned char, 65536> first{};
    const Bytes page(first);
    const std::size_t at = treeHeaderAt(1);
    const std::size_t pointers = at + cellPointersAt(kTableInterior);
    const ssize_t got = ::pread(fd, first.data(), 512, 0);
    if (got < ssize_t(pointers))
        return std::nullopt; // (a file too short: SQLite's own reading says so)
    if (!opensAsDatabase(page))
        return QStringLiteral("has no database header any more");
    const qint64 pageSize = headerPageSize(page);
    if (pageSize < 512 || (pageSize & (pageSize - 1)) != 0
        || ::pread(fd, first.data(), std::size_t(pageSize), 0) != ssize_t(pageSize))
        return std::nullopt;
    const quint32 pages = headerPageCount(page);
    const unsigned char type = first[at];
    if (type == kTableLeaf)
        return std::nullopt;
    if (type != kTableInterior)
        return QStringLiteral("has lost the first page of its schema");
    std::vector<quint32> children{get4(page, at + kRightMostAt)};
    const quint32 cells = quint32(get2(page, at + kCellCountAt));
    for (std::size_t i = 0; i < cells && pointers + 2 * i + 2 <= std::size_t(pageSize); ++i) {
        const quint32 cell = quint32(get2(page, pointers + 2 * i));
        if (cell + 4 <= pageSize)
            children.push_back(get4(page, cell));
    }
    for (const quint32 child : children) {
        if (child < 2 || (pages > 0 && child > pages))
            continue;
        unsigned char childType = 0;
        if (::pread(fd, &childType, 1, off_t(child - 1) * pageSize) == 1 && childType != kTableInterior
            && childType != kTableLeaf)
            return QStringLiteral("has lost page %1 of its schema").arg(child);
    }
    return std::nullopt;
}

} // namespace

void CommittedFile::remember(const QString &file, bool readOnly)
{
    forget();
    m_file = file;
    if (readOnly)
        return; // it commits nothing
    if (const auto opened = guardedvfs::takeOpenedDatabase()) {
        m_identity = Identity{opened->device, opened->inode, opened->descriptor};
        return;
    }
    // SQLite reused a descriptor it kept for the file, which it found by
    // this identity a moment ago.
    struct stat status {
    };
    if (::stat(QFile::encodeName(file).constData(), &status) == 0)
        m_identity = Identity{status.st_dev, status.st_ino, -1};
}

void CommittedFile::forget()
{
    m_identity.reset();
    m_whole.reset();
    m_holesLookedAt.clear();
}

bool CommittedFile::lostSince(const Extent &now) const
{
    return !m_whole || now.size < m_whole->size || now.allocated < m_whole->allocated;
}

void CommittedFile::refuseDamaged(const QString &why) const
{
    DamagedFiles::instance().add(m_file);
    throw StorageError(damagedSentence(m_file), sqlite::FileDamaged,
                       QStringLiteral("after a commit %1 %2").arg(m_file, why));
}

// The file at the name now, when it is still the one committed to.
struct stat CommittedFile::requireSameFile() const
{
    struct stat status {
    };
    if (::stat(QFile::encodeName(m_file).constData(), &status) != 0 || status.st_dev != m_identity->device
        || status.st_ino != m_identity->inode)
        throw StorageError(QStringLiteral("Não foi possível abrir o banco de dados %1.").arg(m_file), sqlite::CantOpen,
                           QStringLiteral("the file committed to is no longer %1").arg(m_file));
    return status;
}

// Within the check's read transaction: the pages SQLite reads in the file
// as the read begins (it finds a file shorter than its header's page count
// damaged, and a WAL file by its header); none when the read could not be
// made (another connection's lock outlasted the wait).
std::optional<CommittedFile::Pages> CommittedFile::pagesRead(sqlite3 *handle) const
{
    Statement pages(handle, "SELECT page_count, page_size, journal_mode FROM pragma_page_count(), "
                            "pragma_page_size(), pragma_journal_mode()");
    if (const int code = pages.step(); code != SQLITE_ROW) {
        if (unreadable(code))
            refuseDamaged(
                QStringLiteral("is not read as a database: %1").arg(QString::fromUtf8(sqlite3_errmsg(handle))));
        return std::nullopt;
    }
    const auto *mode = reinterpret_cast<const char *>(sqlite3_column_text(pages.get(), 2));
    return Pages{sqlite3_column_int64(pages.get(), 0), sqlite3_column_int(pages.get(), 1),
                 mode && qstrcmp(mode, "wal") == 0};
}

// The pages in holes not looked at before (SQLite's descriptor `fd`): the
// pages SQLite keeps in memory are read again from the file, the schema's
// first, whose loss is the whole file's (refused), each table's as its own
// statements come to them. False when the look could not be made (the
// statement interrupted): the next commit looks.
bool CommittedFile::lookAtHoles(sqlite3 *handle, int fd, const Pages &pages)
{
    std::vector<PageRange> holes = pagesInHoles(fd, pages.size, pages.count);
    if (holesAdded(holes, m_holesLookedAt)) {
        sqlite3_db_release_memory(handle);
        Statement schema(handle, "SELECT sum(length(sql)) FROM sqlite_master");
        if (const int code = schema.step(); code != SQLITE_ROW) {
            if (unreadable(code))
                refuseDamaged(
                    QStringLiteral("lacks a page of its schema: %1").arg(QString::fromUtf8(sqlite3_errmsg(handle))));
            return false;
        }
    }
    m_holesLookedAt = std::move(holes);
    return true;
}

CommittedFile::Kept CommittedFile::requireKept(sqlite3 *handle)
{
    if (!m_identity || !handle)
        return {};
    const struct stat status = requireSameFile();
    // Nothing of the file lost since it was last found whole, and no WAL
    // beside it: the commit only wrote pages into it, or added some.
    struct stat wal {
    };
    const bool walBeside = ::stat(QFile::encodeName(m_file + QStringLiteral("-wal")).constData(), &wal) == 0;
    if (!walBeside && m_identity->descriptor >= 0)
        if (const std::optional<QString> lost = schemaPagesLost(m_identity->descriptor))
            refuseDamaged(*lost);
    if (!walBeside && !lostSince(Extent{status.st_size, off_t(status.st_blocks) * 512})) {
        m_whole = Extent{status.st_size, off_t(status.st_blocks) * 512};
        return {};
    }

    const ReadTransaction read(handle);
    if (!read.open())
        return {};
    const std::optional<Pages> pages = pagesRead(handle);
    if (!pages)
        return {}; // not checked: another connection's lock outlasted the wait
    if (pages->wal)
        return Kept{true};
    if (pages->count <= 0)
        refuseDamaged(QStringLiteral("holds no page"));
    struct stat locked {
    };
    if (pages->size <= 0 || ::stat(QFile::encodeName(m_file).constData(), &locked) != 0
        || locked.st_ino != m_identity->inode || locked.st_dev != m_identity->device)
        return {}; // (another file at the name: the next commit's to tell)
    const Extent now{locked.st_size, off_t(locked.st_blocks) * 512};
    // (Without SQLite's descriptor of the file, its holes cannot be seen.)
    if (lostSince(now) && m_identity->descriptor >= 0 && !lookAtHoles(handle, m_identity->descriptor, *pages))
        return {};
    m_whole = now;
    return {};
}

} // namespace zelto

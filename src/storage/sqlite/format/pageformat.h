#pragma once

// SQLite's database file format, from the bytes alone, as every reader of
// the program's reads it (the page map, pagemap.h; the journal layer's
// knowledge of the file, journalvfs.h; the committed file's check,
// committedfile.h): the header's account of the pages, a b-tree page's
// header and cells, the overflow pages of a cell, the free list's trunk
// pages, and the pages no tree and no free list may hold.

#include <QString>
#include <QtGlobal>

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace zelto::pageformat {

using Bytes = std::span<const unsigned char>;

// The file format's big-endian numbers; `at` lies within `bytes`.
int get2(Bytes bytes, std::size_t at);
quint32 get4(Bytes bytes, std::size_t at);

// The file's header: its first 100 bytes (`first`, at least that many),
// which open with "SQLite format 3" and a zero byte in a database's.
inline constexpr std::size_t kHeaderBytes = 100;
bool opensAsDatabase(Bytes first);
// The page size its bytes 16-17 give (1 stands for 65,536), as they stand.
int headerPageSize(Bytes first);
// Whether it is in WAL mode (bytes 18-19, the versions to read and write).
bool headerSaysWal(Bytes first);
// The page count of bytes 28-31, as it stands; and the same only while it
// is valid (bytes 24-27, the change counter, equal bytes 92-95, the version
// it is valid for), else 0.
quint32 headerPageCount(Bytes first);
quint32 validPageCount(Bytes first);

// What the file's first 100 bytes say of its pages.
struct FileHeader {
    int pageSize = 0;
    int usableSize = 0; // the page less the bytes reserved at its end
    qint64 pageCount = 0;
    quint32 firstFreeTrunk = 0;
    quint32 freePages = 0;
    bool autoVacuum = false;
    bool wal = false;
};

// SQLite's rules for the header (`first`, the file's first 100 bytes, of a
// file of `fileSize` bytes): a page size (headerPageSize) that is a power
// of two from 512 to 65,536, at least 480 bytes of it usable, and the page
// count validPageCount() gives, else the file's size in pages, never more
// pages than the file holds. The fault, none when sound.
// (In WAL mode `first` and `fileSize` must be the snapshot's, through the
// WAL.)
std::optional<QString> readHeader(Bytes first, qint64 fileSize, FileHeader &header);

// The pages no tree and no free list may hold: the lock-byte page (the
// page holding the byte at 1 GiB), and the pointer-map pages of an
// auto-vacuum file (SQLite's ptrmapPageno: every usable/5 + 1 pages from
// page 2, the one after the lock-byte page where that falls on it).
qint64 lockBytePage(const FileHeader &header);
bool isPointerMapPage(const FileHeader &header, qint64 page);

// The b-tree page types (the first byte of a page's b-tree header).
constexpr unsigned char kIndexInterior = 2;
constexpr unsigned char kTableInterior = 5;
constexpr unsigned char kIndexLeaf = 10;
constexpr unsigned char kTableLeaf = 13;

inline bool isInterior(unsigned char type)
{
    return type == kIndexInterior || type == kTableInterior;
}

inline bool isIndexKind(unsigned char type)
{
    return type == kIndexInterior || type == kIndexLeaf;
}

// Where page `number`'s b-tree header lies (past the file's header on page
// 1), and where its fields lie from there: the number of cells, an interior
// page's right-most child, and the cell pointers (after the 12 bytes of an
// interior page's header, the 8 of a leaf's).
inline std::size_t treeHeaderAt(qint64 number)
{
    return number == 1 ? kHeaderBytes : 0;
}
inline constexpr std::size_t kCellCountAt = 3;
inline constexpr std::size_t kRightMostAt = 8;
inline std::size_t cellPointersAt(unsigned char type)
{
    return isInterior(type) ? 12 : 8;
}

// A b-tree page as its header says: its type, where its cells begin, and
// the child right of all of them (an interior page's).
struct TreePage {
    unsigned char type = 0;
    std::vector<int> cells;
    quint32 rightMost = 0;
};

// The b-tree header and cell pointers of page `number` (`bytes`, its
// usable bytes): its fault when they are none or do not fit.
std::optional<QString> readTreePage(qint64 number, Bytes bytes, TreePage &page);

// An interior page's children (`page`, of page `number`, `bytes`), from the
// left; the fault of a cell that lies outside the page.
std::optional<QString> childrenOf(qint64 number, Bytes bytes, const TreePage &page, std::vector<quint32> &children);

// The pages that continue a cell's payload past its page.
struct Overflow {
    quint32 first = 0;
    quint64 pages = 0; // none: the payload lies wholly in its page
};

// The overflow pages of cell `cell` (at `offset`) of page `number` (`bytes`,
// its usable bytes) of `type` (one with a payload), its fault when it lies
// outside the page.
std::optional<QString> cellOverflow(qint64 number, int cell, Bytes bytes, unsigned char type, int offset,
                                    Overflow &overflow);

// The page an overflow page (`bytes`) continues on, 0 where it is the last.
quint32 nextOverflowPage(Bytes bytes);

// A free list's trunk page (`bytes`, its usable bytes): the trunk page
// after it (0: the last), how many leaf pages it names (at most
// mostFreeLeaves(), usable/4 - 2), and the `i`th of them.
quint32 nextFreeTrunk(Bytes bytes);
quint32 freeLeafCount(Bytes bytes);
quint32 mostFreeLeaves(int usableSize);
quint32 freeLeaf(Bytes bytes, quint32 i);

// The fault of a cell that lies outside its page.
QString cellOutside(qint64 number, int cell);

} // namespace zelto::pageformat

#pragma once

// SQLite's file format as the page map (pagemap.h) reads it, from the bytes
// alone: the header's account of the pages, a b-tree page's header and
// cells, the overflow pages of a cell, and the pages no tree and no free
// list may hold.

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
// file of `fileSize` bytes): a page size that is a power of two from 512 to
// 65,536 (1 stands for 65,536), at least 480 bytes of it usable, and the
// page count of bytes 28-31 only while bytes 24-27 (the change counter)
// equal bytes 92-95 (the version it is valid for), else the file's size in
// pages, never more pages than the file holds. The fault, none when sound.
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

// The fault of a cell that lies outside its page.
QString cellOutside(qint64 number, int cell);

} // namespace zelto::pageformat

/*
 * Decodes a database file from bytes the caller has read, keeping no state between calls.
 * readHeader() comes first: its page and usable sizes feed the page arithmetic and tell how much
 * of a page to pass on. readTreePage() then yields a page's type and cell offsets, which
 * childrenOf() follows downwards and cellOverflow() turns into a chain's first page and length.
 * Functions that return an optional text give the fault, or nothing when sound; the plain getters
 * check no bounds.
 */
#include "storage/sqlite/format/pageformat.h"

#include <cstring>

namespace zelto::pageformat {

int get2(Bytes bytes, std::size_t at)
{
    return (bytes[at] << 8) | bytes[at + 1];
}

quint32 get4(Bytes bytes, std::size_t at)
{
    return (quint32(bytes[at]) << 24) | (quint32(bytes[at + 1]) << 16) | (quint32(bytes[at + 2]) << 8)
           | quint32(bytes[at + 3]);
}

namespace {

// A varint of the file format (one to nine bytes) at `at`, `at` moved past
// it; false when it runs past the end of `bytes`.
bool readVarint(Bytes bytes, std::size_t &at, quint64 &value)
{
    value = 0;
    for (int i = 0; i < 9; ++i) {
        if (at >= bytes.size())
            return false;
        const unsigned char byte = bytes[at++];
        // Eight bytes give seven bits each; the ninth gives all eight, which makes 64. A shorter
        // varint ends at a clear top bit: 0x81 0x00 is 128.
        if (i == 8) {
            value = (value << 8) | byte;
            return true;
        }
        value = (value << 7) | (byte & 0x7f);
        if ((byte & 0x80) == 0)
            return true;
    }
    return true;
}

// SQLite's rule for how much of a payload of `size` bytes a cell of a page
// of `type` keeps in its page (the rest goes to overflow pages).
quint64 localPayload(unsigned char type, int usable, quint64 size)
{
    const quint64 u = quint64(usable);
    const quint64 most = type == kTableLeaf ? u - 35 : (u - 12) * 64 / 255 - 23;
    const quint64 least = (u - 12) * 32 / 255 - 23;
    if (size <= most)
        return size;
    // Keeps what leaves the last overflow page full, if that fits. With 4096 usable bytes, a table
    // leaf's 5000-byte payload keeps 489 + 4511 % 4092 = 908, and the other 4092 fill one overflow
    // page.
    const quint64 kept = least + (size - least) % (u - 4);
    return kept <= most ? kept : least;
}

} // namespace

bool opensAsDatabase(Bytes first)
{
    static constexpr char kMagic[] = "SQLite format 3";
    // sizeof takes in the literal's closing zero, so 16 bytes are compared.
    return std::memcmp(first.data(), kMagic, sizeof kMagic) == 0;
}

int headerPageSize(Bytes first)
{
    return get2(first, 16) == 1 ? 65536 : get2(first, 16);
}

bool headerSaysWal(Bytes first)
{
    return first[18] == 2 || first[19] == 2;
}

quint32 headerPageCount(Bytes first)
{
    return get4(first, 28);
}

quint32 validPageCount(Bytes first)
{
    const quint32 counted = headerPageCount(first);
    return counted != 0 && std::memcmp(&first[24], &first[92], 4) == 0 ? counted : 0;
}

std::optional<QString> readHeader(Bytes first, qint64 fileSize, FileHeader &header)
{
    header.wal = headerSaysWal(first);
    const int size = headerPageSize(first);
    // The first test also refuses 0, which the power-of-two test alone would let through.
    if (size < 512 || (size & (size - 1)) != 0)
        return QStringLiteral("page size %1 in the header is invalid").arg(size);
    header.pageSize = size;
    header.usableSize = size - first[20];
    if (header.usableSize < 480)
        return QStringLiteral("usable page size %1 is too small").arg(header.usableSize);
    // Rounded up, so a partial last page counts: 4097 bytes at 4096 a page are 2 pages.
    const qint64 inFile = (fileSize + size - 1) / size;
    const quint32 inHeader = validPageCount(first);
    header.pageCount = inHeader != 0 ? qint64(inHeader) : inFile;
    if (header.pageCount > inFile)
        return QStringLiteral("the header counts %1 pages where the file holds %2").arg(header.pageCount).arg(inFile);
    header.firstFreeTrunk = get4(first, 32);
    header.freePages = get4(first, 36);
    header.autoVacuum = get4(first, 52) != 0;
    return std::nullopt;
}

qint64 lockBytePage(const FileHeader &header)
{
    return 0x40000000 / header.pageSize + 1;
}

bool isPointerMapPage(const FileHeader &header, qint64 page)
{
    if (!header.autoVacuum || page < 2)
        return false;
    // A map page has a five-byte entry for each page that follows it: with 4096 usable bytes that
    // is 819 pages plus itself, so maps lie at 2, 822, 1642.
    const qint64 every = header.usableSize / 5 + 1;
    const qint64 map = (page - 2) / every * every + 2;
    return (map == lockBytePage(header) ? map + 1 : map) == page;
}

std::optional<QString> readTreePage(qint64 number, Bytes bytes, TreePage &page)
{
    const std::size_t at = treeHeaderAt(number);
    page.type = bytes[at];
    if (page.type != kIndexInterior && page.type != kTableInterior && page.type != kIndexLeaf
        && page.type != kTableLeaf)
        return QStringLiteral("page %1 is no b-tree page (type %2)").arg(number).arg(page.type);
    const std::size_t pointers = at + cellPointersAt(page.type);
    const int count = get2(bytes, at + kCellCountAt);
    const std::size_t contentFrom = pointers + std::size_t(2) * std::size_t(count);
    if (contentFrom > bytes.size())
        return QStringLiteral("page %1: its %2 cells do not fit the page").arg(number).arg(count);
    page.rightMost = isInterior(page.type) ? get4(bytes, at + kRightMostAt) : 0;
    page.cells.clear();
    for (int i = 0; i < count; ++i) {
        const int offset = get2(bytes, pointers + std::size_t(2) * std::size_t(i));
        // A cell may not begin inside the header or the pointer array. Only its start is checked
        // here; childrenOf() and cellOverflow() check how far it reaches.
        if (std::size_t(offset) < contentFrom || std::size_t(offset) >= bytes.size())
            return cellOutside(number, i);
        page.cells.push_back(offset);
    }
    return std::nullopt;
}

std::optional<QString> childrenOf(qint64 number, Bytes bytes, const TreePage &page, std::vector<quint32> &children)
{
    children.clear();
    for (std::size_t i = 0; i < page.cells.size(); ++i) {
        if (std::size_t(page.cells[i]) + 4 > bytes.size())
            return cellOutside(number, int(i));
        children.push_back(get4(bytes, std::size_t(page.cells[i])));
    }
    children.push_back(page.rightMost);
    return std::nullopt;
}

std::optional<QString> cellOverflow(qint64 number, int cell, Bytes bytes, unsigned char type, int offset,
                                    Overflow &overflow)
{
    // An index interior cell opens with its four-byte child page; a table leaf cell has a rowid
    // between the size and the payload.
    std::size_t at = std::size_t(offset) + (type == kIndexInterior ? 4 : 0);
    quint64 size = 0;
    quint64 rowid = 0;
    if (!readVarint(bytes, at, size) || (type == kTableLeaf && !readVarint(bytes, at, rowid)))
        return cellOutside(number, cell);
    // The span's length serves as the usable size, so passing the reserved bytes too would shift
    // the split.
    const quint64 local = localPayload(type, int(bytes.size()), size);
    const bool overflows = local < size;
    if (at + local + (overflows ? 4 : 0) > bytes.size())
        return cellOutside(number, cell);
    // Each overflow page spends its first four bytes on the next page's number.
    const quint64 perPage = bytes.size() - 4;
    overflow = overflows ? Overflow{get4(bytes, at + local), (size - local + perPage - 1) / perPage} : Overflow{};
    return std::nullopt;
}

quint32 nextOverflowPage(Bytes bytes)
{
    return get4(bytes, 0);
}

quint32 nextFreeTrunk(Bytes bytes)
{
    return get4(bytes, 0);
}

quint32 freeLeafCount(Bytes bytes)
{
    return get4(bytes, 4);
}

quint32 mostFreeLeaves(int usableSize)
{
    // The two numbers ahead of the leaves take the place of two entries: 4096 usable bytes leave
    // room for 1022.
    return quint32(usableSize) / 4 - 2;
}

quint32 freeLeaf(Bytes bytes, quint32 i)
{
    // Keep `i` below both freeLeafCount() and mostFreeLeaves(), as a damaged count can point past
    // the page.
    return get4(bytes, 8 + std::size_t(4) * i);
}

QString cellOutside(qint64 number, int cell)
{
    return QStringLiteral("page %1: cell %2 lies outside the page").arg(number).arg(cell);
}

} // namespace zelto::pageformat

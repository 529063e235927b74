#include "storage/sqlite/pagemap.h"

#include <array>
#include <cstring>
#include <utility>

namespace zelto {

namespace {

using Bytes = std::span<const unsigned char>;

// The file format's big-endian numbers; `at` lies within `bytes`.
int get2(Bytes bytes, std::size_t at)
{
    return (bytes[at] << 8) | bytes[at + 1];
}

quint32 get4(Bytes bytes, std::size_t at)
{
    return (quint32(bytes[at]) << 24) | (quint32(bytes[at + 1]) << 16) | (quint32(bytes[at + 2]) << 8)
           | quint32(bytes[at + 3]);
}

// A varint of the file format (one to nine bytes) at `at`, `at` moved past
// it; false when it runs past the end of `bytes`.
bool readVarint(Bytes bytes, std::size_t &at, quint64 &value)
{
    value = 0;
    for (int i = 0; i < 9; ++i) {
        if (at >= bytes.size())
            return false;
        const unsigned char byte = bytes[at++];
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

// SQLite's rules for the header: a page size that is a power of two from
// 512 to 65,536 (1 stands for 65,536), at least 480 bytes of it usable, and
// the page count of bytes 28-31 only while bytes 24-27 (the change counter)
// equal bytes 92-95 (the version it is valid for), else the file's size in
// pages, never more pages than the file holds. The fault, none when sound
// (or in WAL mode, where nothing more is read).
std::optional<QString> readHeader(PageReader &reader, FileHeader &header)
{
    std::array<unsigned char, 100> bytes{};
    const qint64 fileSize = reader.fileSize();
    reader.read(0, bytes);
    header.wal = bytes[18] == 2 || bytes[19] == 2;
    if (header.wal)
        return std::nullopt; // the WAL's pages are no part of the file's
    const int size = get2(bytes, 16) == 1 ? 65536 : get2(bytes, 16);
    if (size < 512 || (size & (size - 1)) != 0)
        return QStringLiteral("page size %1 in the header is invalid").arg(size);
    header.pageSize = size;
    header.usableSize = size - bytes[20];
    if (header.usableSize < 480)
        return QStringLiteral("usable page size %1 is too small").arg(header.usableSize);
    const qint64 inFile = (fileSize + size - 1) / size;
    const quint32 inHeader = get4(bytes, 28);
    const bool headerCountValid = inHeader != 0 && std::memcmp(&bytes[24], &bytes[92], 4) == 0;
    header.pageCount = headerCountValid ? qint64(inHeader) : inFile;
    if (header.pageCount > inFile)
        return QStringLiteral("the header counts %1 pages where the file holds %2").arg(header.pageCount).arg(inFile);
    header.firstFreeTrunk = get4(bytes, 32);
    header.freePages = get4(bytes, 36);
    header.autoVacuum = get4(bytes, 52) != 0;
    return std::nullopt;
}

// The b-tree page types (the first byte of a page's b-tree header).
constexpr unsigned char kIndexInterior = 2;
constexpr unsigned char kTableInterior = 5;
constexpr unsigned char kIndexLeaf = 10;
constexpr unsigned char kTableLeaf = 13;

bool isInterior(unsigned char type)
{
    return type == kIndexInterior || type == kTableInterior;
}

bool isIndexKind(unsigned char type)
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
// `usable` first bytes in use): its fault when they are none or do not fit.
std::optional<QString> readTreePage(qint64 number, Bytes bytes, int usable, TreePage &page)
{
    const std::size_t at = number == 1 ? 100 : 0;
    page.type = bytes[at];
    if (page.type != kIndexInterior && page.type != kTableInterior && page.type != kIndexLeaf
        && page.type != kTableLeaf)
        return QStringLiteral("page %1 is no b-tree page (type %2)").arg(number).arg(page.type);
    const std::size_t pointers = at + (isInterior(page.type) ? 12 : 8);
    const int count = get2(bytes, at + 3);
    const std::size_t contentFrom = pointers + std::size_t(2) * std::size_t(count);
    if (contentFrom > std::size_t(usable))
        return QStringLiteral("page %1: its %2 cells do not fit the page").arg(number).arg(count);
    page.rightMost = isInterior(page.type) ? get4(bytes, at + 8) : 0;
    page.cells.clear();
    for (int i = 0; i < count; ++i) {
        const int offset = get2(bytes, pointers + std::size_t(2) * std::size_t(i));
        if (std::size_t(offset) < contentFrom || offset >= usable)
            return QStringLiteral("page %1: cell %2 lies outside the page").arg(number).arg(i);
        page.cells.push_back(offset);
    }
    return std::nullopt;
}

// The pages that continue a cell's payload past its page.
struct Overflow {
    quint32 first = 0;
    quint64 pages = 0; // none: the payload lies wholly in its page
};

// SQLite's rule for how much of a payload of `size` bytes a cell of a page
// of `type` keeps in its page (the rest goes to overflow pages).
quint64 localPayload(unsigned char type, int usable, quint64 size)
{
    const quint64 u = quint64(usable);
    const quint64 most = type == kTableLeaf ? u - 35 : (u - 12) * 64 / 255 - 23;
    const quint64 least = (u - 12) * 32 / 255 - 23;
    if (size <= most)
        return size;
    const quint64 kept = least + (size - least) % (u - 4);
    return kept <= most ? kept : least;
}

// The overflow pages of cell `cell` (at `offset`) of page `number` of
// `type` (one with a payload), its fault when it lies outside the page.
std::optional<QString> cellOverflow(qint64 number, int cell, Bytes bytes, unsigned char type, int offset,
                                    Overflow &overflow)
{
    const auto outside = [&] { return QStringLiteral("page %1: cell %2 lies outside the page").arg(number).arg(cell); };
    std::size_t at = std::size_t(offset) + (type == kIndexInterior ? 4 : 0);
    quint64 size = 0;
    quint64 rowid = 0;
    if (!readVarint(bytes, at, size) || (type == kTableLeaf && !readVarint(bytes, at, rowid)))
        return outside();
    const quint64 local = localPayload(type, int(bytes.size()), size);
    const bool overflows = local < size;
    if (at + local + (overflows ? 4 : 0) > bytes.size())
        return outside();
    const quint64 perPage = bytes.size() - 4;
    overflow = overflows ? Overflow{get4(bytes, at + local), (size - local + perPage - 1) / perPage} : Overflow{};
    return std::nullopt;
}

// Who holds a page, as far as the walk has got.
enum class Holder : unsigned char { None, Used, PointerMap, LockByte };

// What the schema says a tree's pages are.
enum class Kind { Table, Index, Either };

// The walk over the file's pages, each claimed once.
class Walk
{
public:
    Walk(PageReader &reader, const FileHeader &header)
        : m_reader(reader), m_header(header), m_holders(std::size_t(header.pageCount) + 1, Holder::None),
          m_page(std::size_t(header.pageSize)), m_overflowPage(std::size_t(header.pageSize))
    {
    }

    // The pages no tree and no free list may hold: the lock-byte page, and
    // the pointer-map pages of an auto-vacuum file (SQLite's ptrmapPageno:
    // every usable/5 + 1 pages from page 2, the one after the lock-byte
    // page where that falls on it).
    void reserveFixedPages()
    {
        const qint64 lockPage = 0x40000000 / m_header.pageSize + 1;
        if (lockPage <= m_header.pageCount)
            m_holders[std::size_t(lockPage)] = Holder::LockByte;
        if (!m_header.autoVacuum)
            return;
        const qint64 every = m_header.usableSize / 5 + 1;
        for (qint64 page = 2; page <= m_header.pageCount; page += every) {
            const qint64 map = page == lockPage ? page + 1 : page;
            if (map <= m_header.pageCount)
                m_holders[std::size_t(map)] = Holder::PointerMap;
        }
    }

    std::optional<QString> freeList();
    std::optional<QString> tree(qint64 root, Kind kind, bool ours);

private:
    std::optional<QString> claim(qint64 page, const char *what);
    void read(qint64 page, std::vector<unsigned char> &into) { m_reader.read((page - 1) * m_header.pageSize, into); }
    Bytes usable(const std::vector<unsigned char> &page) const
    {
        return Bytes(page).first(std::size_t(m_header.usableSize));
    }
    // Whether one more page of the system's trees may be read past their
    // interior pages (kPagesReadWholly), counted as it is.
    bool spend()
    {
        if (m_pagesLeft <= 0)
            return false;
        --m_pagesLeft;
        return true;
    }
    // Where the walk stands in one tree.
    struct InTree {
        qint64 root = 0;
        Kind kind = Kind::Either;
        unsigned char rootType = 0; // set as the root is read
        int leafDepth = -1;         // set as the first leaf is read
    };
    std::optional<QString> treePageFault(qint64 number, int depth, InTree &tree, TreePage &page,
                                         std::vector<qint64> &children) const;
    std::optional<QString> kindAndDepthFault(qint64 number, unsigned char type, int depth, InTree &tree) const;
    std::optional<QString> childrenOf(qint64 number, const TreePage &page, std::vector<qint64> &children) const;
    std::optional<QString> leavesRead(const std::vector<qint64> &leaves, InTree &tree);
    std::optional<QString> overflowPagesClaimed(qint64 number, const TreePage &page);
    std::optional<QString> overflowChain(qint64 number, int cell, Overflow overflow);

    PageReader &m_reader;
    const FileHeader m_header;
    std::vector<Holder> m_holders; // by page number (0 unused)
    std::vector<unsigned char> m_page;
    std::vector<unsigned char> m_overflowPage;
    qint64 m_pagesLeft = kPagesReadWholly; // (spend())
};

std::optional<QString> Walk::claim(qint64 page, const char *what)
{
    if (page < 1 || page > m_header.pageCount)
        return QStringLiteral("%1 %2 out of range (the file has %3 pages)")
            .arg(QLatin1String(what))
            .arg(page)
            .arg(m_header.pageCount);
    switch (std::exchange(m_holders[std::size_t(page)], Holder::Used)) {
    case Holder::None:
        return std::nullopt;
    case Holder::Used:
        return QStringLiteral("2nd reference to page %1").arg(page);
    case Holder::PointerMap:
        return QStringLiteral("pointer map page %1 is referenced").arg(page);
    case Holder::LockByte:
        return QStringLiteral("lock-byte page %1 is referenced").arg(page);
    }
    return std::nullopt;
}

// The free list: its trunk pages from the header's first, each naming at
// most usable/4 - 2 leaf pages, and as many pages in all as the header
// counts.
std::optional<QString> Walk::freeList()
{
    quint64 counted = 0;
    const quint32 mostLeaves = quint32(m_header.usableSize) / 4 - 2;
    for (qint64 trunk = m_header.firstFreeTrunk; trunk != 0;) {
        if (std::optional<QString> fault = claim(trunk, "free list trunk page"))
            return fault;
        read(trunk, m_page);
        const Bytes bytes = usable(m_page);
        const quint32 leaves = get4(bytes, 4);
        if (leaves > mostLeaves)
            return QStringLiteral("free list trunk page %1 names %2 leaf pages, more than it holds")
                .arg(trunk)
                .arg(leaves);
        for (quint32 i = 0; i < leaves; ++i)
            if (std::optional<QString> fault = claim(get4(bytes, 8 + std::size_t(4) * i), "free list leaf page"))
                return fault;
        counted += 1 + quint64(leaves);
        trunk = get4(bytes, 0);
    }
    if (counted != m_header.freePages)
        return QStringLiteral("free list holds %1 pages where the header counts %2")
            .arg(counted)
            .arg(m_header.freePages);
    return std::nullopt;
}

// A page's type against its tree's (the root's: a table's pages or an
// index's throughout) and its depth against the tree's leaves' (the first
// leaf met sets it: every leaf of a b-tree lies at one depth).
std::optional<QString> Walk::kindAndDepthFault(qint64 number, unsigned char type, int depth, InTree &tree) const
{
    if (isIndexKind(type) != isIndexKind(tree.rootType))
        return QStringLiteral("page %1: b-tree page of the wrong kind (type %2) in the tree of page %3 (type %4)")
            .arg(number)
            .arg(type)
            .arg(tree.root)
            .arg(tree.rootType);
    const bool leaf = !isInterior(type);
    if (leaf && tree.leafDepth < 0)
        tree.leafDepth = depth;
    if ((leaf && depth != tree.leafDepth) || (!leaf && tree.leafDepth >= 0 && depth >= tree.leafDepth))
        return QStringLiteral("page %1: child page depth differs in the tree of page %2").arg(number).arg(tree.root);
    return std::nullopt;
}

// An interior page's children, from the left.
std::optional<QString> Walk::childrenOf(qint64 number, const TreePage &page, std::vector<qint64> &children) const
{
    const Bytes bytes = usable(m_page);
    children.clear();
    for (std::size_t i = 0; i < page.cells.size(); ++i) {
        if (std::size_t(page.cells[i]) + 4 > bytes.size())
            return QStringLiteral("page %1: cell %2 lies outside the page").arg(number).arg(i);
        children.push_back(get4(bytes, std::size_t(page.cells[i])));
    }
    children.push_back(page.rightMost);
    return std::nullopt;
}

// Page `number` of a tree (just read) as its tree's page: a b-tree page,
// of its tree's kind, at its depth, its children (an interior page's)
// within it.
std::optional<QString> Walk::treePageFault(qint64 number, int depth, InTree &tree, TreePage &page,
                                           std::vector<qint64> &children) const
{
    if (std::optional<QString> fault = readTreePage(number, usable(m_page), m_header.usableSize, page))
        return fault;
    if (depth == 0) {
        tree.rootType = page.type;
        if ((tree.kind == Kind::Index && !isIndexKind(page.type))
            || (tree.kind == Kind::Table && isIndexKind(page.type)))
            return QStringLiteral("page %1: root page of the wrong kind (type %2)").arg(number).arg(page.type);
    }
    if (std::optional<QString> fault = kindAndDepthFault(number, page.type, depth, tree))
        return fault;
    children.clear();
    return isInterior(page.type) ? childrenOf(number, page, children) : std::nullopt;
}

// A b-tree from its root: every page claimed, interior pages read, depth
// first from the left, so that the first leaf met (read, to set the
// leaves' depth) is the leftmost. A page of another program's tree (not
// `ours`) that is not its tree's is that tree's own damage, which that
// table's own check finds and tells as the table's: the walk goes on
// without the pages below it (they go unclaimed). Of one of the system's
// trees the leaves are read too (leavesRead()).
std::optional<QString> Walk::tree(qint64 root, Kind kind, bool ours)
{
    std::vector<std::pair<qint64, int>> pending{{root, 0}};
    InTree tree{root, kind};
    TreePage page;
    std::vector<qint64> children;
    std::vector<qint64> leaves; // claimed, left to read
    while (!pending.empty()) {
        const auto [number, depth] = pending.back();
        pending.pop_back();
        if (std::optional<QString> fault = claim(number, "b-tree page"))
            return fault;
        if (depth == tree.leafDepth) {
            if (ours)
                leaves.push_back(number);
            continue;
        }
        read(number, m_page);
        if (std::optional<QString> fault = treePageFault(number, depth, tree, page, children)) {
            if (ours)
                return fault;
            continue;
        }
        for (auto child = children.rbegin(); child != children.rend(); ++child)
            pending.emplace_back(*child, depth + 1);
        if (ours)
            if (std::optional<QString> fault = overflowPagesClaimed(number, page))
                return fault;
    }
    return ours ? leavesRead(leaves, tree) : std::nullopt;
}

// The leaves of one of the system's trees (all but the first, read
// already), each as its tree's leaf, the overflow pages of its cells
// claimed, while the pages read so past the interior ones number at most
// kPagesReadWholly in all. A tree with more leaves than are left (another
// program's rows by the hundred thousand in one of the system's tables) is
// left as another program's is.
std::optional<QString> Walk::leavesRead(const std::vector<qint64> &leaves, InTree &tree)
{
    if (qint64(leaves.size()) > m_pagesLeft)
        return std::nullopt;
    TreePage page;
    std::vector<qint64> children;
    for (const qint64 number : leaves) {
        if (!spend())
            return std::nullopt;
        read(number, m_page);
        if (std::optional<QString> fault = treePageFault(number, tree.leafDepth, tree, page, children))
            return fault;
        if (std::optional<QString> fault = overflowPagesClaimed(number, page))
            return fault;
    }
    return std::nullopt;
}

// The overflow pages of every cell of `page` (just read) that has a payload.
std::optional<QString> Walk::overflowPagesClaimed(qint64 number, const TreePage &page)
{
    if (page.type == kTableInterior)
        return std::nullopt;
    // (Collected first: the chains are read into a page of their own.)
    std::vector<std::pair<int, Overflow>> chains;
    for (std::size_t i = 0; i < page.cells.size(); ++i) {
        Overflow overflow;
        if (std::optional<QString> fault = cellOverflow(number, int(i), usable(m_page), page.type, page.cells[i],
                                                        overflow))
            return fault;
        if (overflow.pages > 0)
            chains.emplace_back(int(i), overflow);
    }
    for (const auto &[cell, overflow] : chains)
        if (std::optional<QString> fault = overflowChain(number, cell, overflow))
            return fault;
    return std::nullopt;
}

// One cell's overflow pages: as many as its payload needs, each naming the
// next, the last none (read while kPagesReadWholly allows).
std::optional<QString> Walk::overflowChain(qint64 number, int cell, Overflow overflow)
{
    qint64 next = overflow.first;
    for (quint64 counted = 0; counted < overflow.pages; ++counted) {
        if (next == 0)
            return QStringLiteral("page %1: cell %2: overflow list length is %3 but should be %4")
                .arg(number)
                .arg(cell)
                .arg(counted)
                .arg(overflow.pages);
        if (std::optional<QString> fault = claim(next, "overflow page"))
            return fault;
        if (!spend())
            return std::nullopt; // (the rest of the chain unclaimed)
        read(next, m_overflowPage);
        next = get4(m_overflowPage, 0);
    }
    if (next != 0)
        return QStringLiteral("page %1: cell %2: overflow list runs on past its %3 pages")
            .arg(number)
            .arg(cell)
            .arg(overflow.pages);
    return std::nullopt;
}

} // namespace

PageMapVerdict pageMapCheck(PageReader &reader, const std::vector<PageTree> &trees)
{
    if (reader.fileSize() == 0)
        return {}; // no page yet: nothing to hold
    FileHeader header;
    if (std::optional<QString> fault = readHeader(reader, header))
        return {false, fault};
    if (header.wal)
        return {true, std::nullopt};
    Walk walk(reader, header);
    walk.reserveFixedPages();
    if (std::optional<QString> fault = walk.freeList())
        return {false, fault};
    if (std::optional<QString> fault = walk.tree(1, Kind::Table, true))
        return {false, fault};
    for (const PageTree &tree : trees)
        if (std::optional<QString> fault = walk.tree(tree.root, tree.index ? Kind::Index : Kind::Either, tree.ours))
            return {false, fault};
    return {};
}

} // namespace zelto

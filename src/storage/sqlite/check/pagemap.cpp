#include "storage/sqlite/check/pagemap.h"

#include "storage/sqlite/format/pageformat.h"

#include <algorithm>
#include <array>
#include <unordered_map>
#include <utility>

namespace zelto {

namespace {

using namespace pageformat;

// The pages claimed so far, a bit each, in chunks of kChunkPages made as a
// page of theirs is first claimed: the claims take memory for the pages the
// trees and the free list name, whatever the file's size.
class Claims
{
public:
    // Whether `page` was claimed before; it is from now on.
    bool claimedBefore(quint32 page)
    {
        quint64 &word = m_chunks[page / kChunkPages][page % kChunkPages / 64];
        const quint64 bit = quint64(1) << (page % 64);
        return (std::exchange(word, word | bit) & bit) != 0;
    }
    // The bytes the chunks take, with the hash map's nodes and buckets.
    qint64 bytes() const
    {
        return qint64(m_chunks.size()) * qint64(sizeof(Chunk) + 4 * sizeof(void *))
               + qint64(m_chunks.bucket_count()) * qint64(sizeof(void *));
    }

private:
    static constexpr quint32 kChunkPages = 1024;
    using Chunk = std::array<quint64, kChunkPages / 64>;
    std::unordered_map<quint32, Chunk> m_chunks;
};

// The map's reads of the file: runs of pages, each one read of the file,
// from a page wanted to another, over the pages between while they are few
// (kGapBytes), of at most kRunBytes, never over the lock-byte page (no
// page's bytes).
class Runs
{
public:
    static constexpr qint64 kRunBytes = qint64(1024) * 1024;
    static constexpr qint64 kGapBytes = qint64(32) * 1024;

    Runs(PageReader &reader, const FileHeader &header)
        : m_reader(reader), m_header(header), m_runPages(std::max<qint64>(1, kRunBytes / header.pageSize)),
          m_gapPages(kGapBytes / header.pageSize), m_lockPage(lockBytePage(header))
    {
    }

    // Whether a run from page `first` to `last` may hold page `wanted`
    // (not before `first`) too.
    bool reaches(qint64 first, qint64 last, qint64 wanted) const
    {
        return wanted <= last
               || (wanted - first < m_runPages && wanted - last - 1 <= m_gapPages
                   && !(first < m_lockPage && wanted > m_lockPage));
    }
    // The last page of a run from `first` that is to reach `last`, as far
    // as a run may.
    qint64 endOf(qint64 first, qint64 last) const
    {
        last = std::min({last, first + m_runPages - 1, m_header.pageCount});
        return first < m_lockPage ? std::min(last, m_lockPage - 1) : last;
    }
    // Reads pages `first` to `last`, a run (endOf(first, last) is `last`).
    void read(qint64 first, qint64 last)
    {
        m_first = first;
        m_last = last;
        m_bytes.resize(std::size_t(last - first + 1) * std::size_t(m_header.pageSize));
        m_reader.read((first - 1) * m_header.pageSize, m_bytes);
    }
    bool holds(qint64 page) const { return page >= m_first && page <= m_last; }
    // The usable bytes of page `page` of the run last read (it holds it).
    Bytes page(qint64 page) const
    {
        return Bytes(m_bytes).subspan(std::size_t(page - m_first) * std::size_t(m_header.pageSize),
                                      std::size_t(m_header.usableSize));
    }
    qint64 bytes() const { return qint64(m_bytes.capacity()); }

private:
    PageReader &m_reader;
    const FileHeader &m_header;
    const qint64 m_runPages;
    const qint64 m_gapPages;
    const qint64 m_lockPage;
    qint64 m_first = 0;
    qint64 m_last = -1;
    std::vector<unsigned char> m_bytes;
};

// What the schema says a tree's pages are.
enum class Kind { Table, Index, Either };

// Where the walk stands in one tree.
struct InTree {
    qint64 root = 0;
    Kind kind = Kind::Either;
    bool ours = false;
    bool wholly = false;        // its leaves read, the overflow pages of every cell claimed
    unsigned char rootType = 0; // set as the root is read
    int leafDepth = -1;         // set as the first page of its leaves' level is read
};

// A leaf page to read, of tree `tree` (the walk's count of them).
struct Leaf {
    quint32 page = 0;
    quint32 tree = 0;
};

// An overflow chain under way: its page `next` claimed and to be read, of
// the `pages` that cell `cell` of page `cellPage` needs, `claimed` of them
// claimed so far.
struct Chain {
    quint32 next = 0;
    quint32 cellPage = 0;
    int cell = 0;
    bool ours = false;
    quint64 pages = 0;
    quint64 claimed = 0;
};

// The walk over the file's pages, each claimed once: the free list, then
// the interior pages of each tree level by level (the leaves claimed from
// their parents and listed), then the leaves listed, then the overflow
// chains of their cells, each step's pages read in runs in the order of
// their numbers.
class Walk
{
public:
    Walk(PageReader &reader, const FileHeader &header) : m_header(header), m_runs(reader, m_header) {}

    std::optional<QString> freeList();
    std::optional<QString> tree(qint64 root, Kind kind, bool ours, bool wholly);
    std::optional<QString> leaves();
    std::optional<QString> overflowChains();
    // The most bytes the walk held (above).
    qint64 heldBytes()
    {
        note();
        return m_claims.bytes() + m_mostListed + m_runs.bytes();
    }

private:
    std::optional<QString> claim(qint64 page, const char *what);
    // Reads the pages pageAt(from) to pageAt(to - 1) (ascending, each once)
    // in runs, `each(i, bytes)` for each in turn: the first fault it gives.
    template <class PageAt, class Each>
    std::optional<QString> readInRuns(std::size_t from, std::size_t to, PageAt pageAt, Each each);
    std::optional<QString> treePageFault(qint64 number, Bytes bytes, int depth, InTree &tree, TreePage &page) const;
    std::optional<QString> interiorRead(qint64 number, Bytes bytes, int depth, InTree &tree);
    std::optional<QString> leafRead(qint64 number, Bytes bytes, InTree &tree);
    std::optional<QString> chainsBegun(qint64 number, Bytes bytes, const TreePage &page, bool ours);
    std::optional<QString> chainBegun(qint64 number, int cell, Overflow overflow, bool ours);
    std::optional<QString> chainFollowed(Chain chain);
    // The bytes of the lists, at their most so far.
    void note()
    {
        const auto held = [](const auto &list) { return qint64(list.capacity()) * qint64(sizeof(list[0])); };
        m_mostListed = std::max(m_mostListed, held(m_level) + held(m_nextLevel) + held(m_leaves) + held(m_chains)
                                                  + held(m_later) + held(m_trees));
    }

    const FileHeader m_header;
    Runs m_runs;
    Claims m_claims;
    std::vector<InTree> m_trees;
    std::vector<quint32> m_level;     // a tree's pages at the depth read
    std::vector<quint32> m_nextLevel; // their children
    std::vector<quint32> m_children;
    std::vector<Leaf> m_leaves;
    std::vector<Chain> m_chains; // under way, to read
    std::vector<Chain> m_later;  // to read after them
    qint64 m_mostListed = 0;
};

std::optional<QString> Walk::claim(qint64 page, const char *what)
{
    if (page < 1 || page > m_header.pageCount)
        return QStringLiteral("%1 %2 out of range (the file has %3 pages)")
            .arg(QLatin1String(what))
            .arg(page)
            .arg(m_header.pageCount);
    if (page == lockBytePage(m_header))
        return QStringLiteral("lock-byte page %1 is referenced").arg(page);
    if (isPointerMapPage(m_header, page))
        return QStringLiteral("pointer map page %1 is referenced").arg(page);
    if (m_claims.claimedBefore(quint32(page)))
        return QStringLiteral("2nd reference to page %1").arg(page);
    return std::nullopt;
}

template <class PageAt, class Each>
std::optional<QString> Walk::readInRuns(std::size_t from, std::size_t to, PageAt pageAt, Each each)
{
    for (std::size_t i = from; i < to;) {
        std::size_t end = i + 1;
        while (end < to && m_runs.reaches(pageAt(i), pageAt(end - 1), pageAt(end)))
            ++end;
        m_runs.read(pageAt(i), pageAt(end - 1));
        note();
        for (; i < end; ++i)
            if (std::optional<QString> fault = each(i, m_runs.page(pageAt(i))))
                return fault;
    }
    return std::nullopt;
}

// The free list: its trunk pages from the header's first, each naming at
// most usable/4 - 2 leaf pages, and as many pages in all as the header
// counts.
std::optional<QString> Walk::freeList()
{
    quint64 counted = 0;
    const quint32 mostLeaves = mostFreeLeaves(m_header.usableSize);
    for (qint64 trunk = m_header.firstFreeTrunk; trunk != 0;) {
        if (std::optional<QString> fault = claim(trunk, "free list trunk page"))
            return fault;
        m_runs.read(trunk, trunk);
        const Bytes bytes = m_runs.page(trunk);
        const quint32 leaves = freeLeafCount(bytes);
        if (leaves > mostLeaves)
            return QStringLiteral("free list trunk page %1 names %2 leaf pages, more than it holds")
                .arg(trunk)
                .arg(leaves);
        for (quint32 i = 0; i < leaves; ++i)
            if (std::optional<QString> fault = claim(freeLeaf(bytes, i), "free list leaf page"))
                return fault;
        counted += 1 + quint64(leaves);
        trunk = nextFreeTrunk(bytes);
    }
    if (counted != m_header.freePages)
        return QStringLiteral("free list holds %1 pages where the header counts %2")
            .arg(counted)
            .arg(m_header.freePages);
    return std::nullopt;
}

// Page `number` (`bytes`) of a tree at `depth`, as its tree's page: a
// b-tree page of its tree's kind (the root's: a table's pages or an index's
// throughout), a leaf at the depth of the tree's leaves and an interior
// page above it (every leaf of a b-tree lies at one depth).
std::optional<QString> Walk::treePageFault(qint64 number, Bytes bytes, int depth, InTree &tree, TreePage &page) const
{
    if (std::optional<QString> fault = readTreePage(number, bytes, page))
        return fault;
    if (depth == 0) {
        tree.rootType = page.type;
        if ((tree.kind == Kind::Index && !isIndexKind(page.type))
            || (tree.kind == Kind::Table && isIndexKind(page.type)))
            return QStringLiteral("page %1: root page of the wrong kind (type %2)").arg(number).arg(page.type);
    }
    if (isIndexKind(page.type) != isIndexKind(tree.rootType))
        return QStringLiteral("page %1: b-tree page of the wrong kind (type %2) in the tree of page %3 (type %4)")
            .arg(number)
            .arg(page.type)
            .arg(tree.root)
            .arg(tree.rootType);
    if (isInterior(page.type) == (depth == tree.leafDepth))
        return QStringLiteral("page %1: child page depth differs in the tree of page %2").arg(number).arg(tree.root);
    return std::nullopt;
}

// An interior page of a tree at `depth` (just read): its children claimed
// and listed for the next depth, and, in a tree read wholly, the overflow
// pages of its cells (an index's). A page of another program's tree (not
// `ours`) that is not its tree's is that tree's own damage, which that
// table's own check finds and tells as the table's: the walk goes on
// without the pages below it (they go unclaimed).
std::optional<QString> Walk::interiorRead(qint64 number, Bytes bytes, int depth, InTree &tree)
{
    TreePage page;
    std::optional<QString> fault = treePageFault(number, bytes, depth, tree, page);
    if (!fault)
        fault = childrenOf(number, bytes, page, m_children);
    if (fault)
        return tree.ours ? fault : std::nullopt;
    for (const quint32 child : m_children) {
        if (std::optional<QString> claimFault = claim(child, "b-tree page"))
            return claimFault;
        m_nextLevel.push_back(child);
    }
    return tree.wholly ? chainsBegun(number, bytes, page, tree.ours) : std::nullopt;
}

// A leaf of a tree read wholly (just read): its cells' overflow pages.
std::optional<QString> Walk::leafRead(qint64 number, Bytes bytes, InTree &tree)
{
    TreePage page;
    if (std::optional<QString> fault = treePageFault(number, bytes, tree.leafDepth, tree, page))
        return tree.ours ? fault : std::nullopt;
    return chainsBegun(number, bytes, page, tree.ours);
}

// A b-tree from its root, a depth at a time: the first page of a depth
// (the leftmost that reads as a b-tree page) says whether the depth holds
// the tree's leaves or its interior pages; the interior pages are read and
// their children claimed, and the leaves, of a tree read wholly, listed to
// read (leaves()). Of another tree only the first leaf is read.
std::optional<QString> Walk::tree(qint64 root, Kind kind, bool ours, bool wholly)
{
    m_trees.push_back({root, kind, ours, wholly || ours});
    const quint32 index = quint32(m_trees.size() - 1);
    InTree &tree = m_trees.back();
    if (std::optional<QString> fault = claim(root, "b-tree page"))
        return fault;
    m_level.assign(1, quint32(root));
    for (int depth = 0; !m_level.empty(); ++depth, std::swap(m_level, m_nextLevel)) {
        m_nextLevel.clear();
        std::size_t first = 0;
        for (TreePage page;; ++first) {
            if (first == m_level.size())
                return std::nullopt; // (no page of the depth is a tree's: another program's damage)
            m_runs.read(m_level[first], m_level[first]);
            const std::optional<QString> fault = readTreePage(m_level[first], m_runs.page(m_level[first]), page);
            if (!fault) {
                if (!isInterior(page.type))
                    tree.leafDepth = depth;
                break;
            }
            if (ours)
                return fault;
        }
        const Bytes firstBytes = m_runs.page(m_level[first]);
        if (depth == tree.leafDepth) {
            if (!tree.wholly)
                return std::nullopt;
            for (std::size_t i = first + 1; i < m_level.size(); ++i)
                m_leaves.push_back({m_level[i], index});
            note();
            return leafRead(m_level[first], firstBytes, tree);
        }
        if (std::optional<QString> fault = interiorRead(m_level[first], firstBytes, depth, tree))
            return fault;
        std::sort(m_level.begin() + std::ptrdiff_t(first) + 1, m_level.end());
        if (std::optional<QString> fault = readInRuns(
                first + 1, m_level.size(), [&](std::size_t i) { return qint64(m_level[i]); },
                [&](std::size_t i, Bytes bytes) { return interiorRead(m_level[i], bytes, depth, tree); }))
            return fault;
    }
    return std::nullopt;
}

// The leaves listed, in runs: each as its tree's leaf, the overflow chains
// of its cells begun.
std::optional<QString> Walk::leaves()
{
    std::sort(m_leaves.begin(), m_leaves.end(), [](const Leaf &a, const Leaf &b) { return a.page < b.page; });
    return readInRuns(
        0, m_leaves.size(), [&](std::size_t i) { return qint64(m_leaves[i].page); },
        [&](std::size_t i, Bytes bytes) { return leafRead(m_leaves[i].page, bytes, m_trees[m_leaves[i].tree]); });
}

// The overflow pages of every cell of `page` (page `number`, just read)
// that has a payload, their chains begun. (Collected first: a cell outside
// the page of another program's tree is that tree's damage, and the page's
// chains are left.)
std::optional<QString> Walk::chainsBegun(qint64 number, Bytes bytes, const TreePage &page, bool ours)
{
    if (page.type == kTableInterior)
        return std::nullopt;
    std::vector<std::pair<int, Overflow>> chains;
    for (std::size_t i = 0; i < page.cells.size(); ++i) {
        Overflow overflow;
        if (std::optional<QString> fault = cellOverflow(number, int(i), bytes, page.type, page.cells[i], overflow))
            return ours ? fault : std::nullopt;
        if (overflow.pages > 0)
            chains.emplace_back(int(i), overflow);
    }
    for (const auto &[cell, overflow] : chains)
        if (std::optional<QString> fault = chainBegun(number, cell, overflow, ours))
            return fault;
    return std::nullopt;
}

QString chainShort(const Chain &chain)
{
    return QStringLiteral("page %1: cell %2: overflow list length is %3 but should be %4")
        .arg(chain.cellPage)
        .arg(chain.cell)
        .arg(chain.claimed)
        .arg(chain.pages);
}

// One cell's overflow pages: its first claimed, and the chain listed to
// read on where it holds more. The system's chains are read to their last
// page (which must name no next one); of another program's only the pages
// that name one yet to claim. A chain of another program's cut short is
// that table's own damage.
std::optional<QString> Walk::chainBegun(qint64 number, int cell, Overflow overflow, bool ours)
{
    const Chain chain{overflow.first, quint32(number), cell, ours, overflow.pages, 0};
    if (overflow.first == 0)
        return ours ? std::optional<QString>(chainShort(chain)) : std::nullopt;
    if (std::optional<QString> fault = claim(overflow.first, "overflow page"))
        return fault;
    if (ours || overflow.pages > 1)
        m_chains.push_back({chain.next, chain.cellPage, cell, ours, chain.pages, 1});
    return std::nullopt;
}

// A chain through the pages of the run last read: each page it meets there
// read, the next it names claimed, until it ends or leaves the run (it is
// listed to read on then).
std::optional<QString> Walk::chainFollowed(Chain chain)
{
    while (m_runs.holds(chain.next)) {
        const quint32 next = nextOverflowPage(m_runs.page(chain.next));
        if (chain.claimed == chain.pages) {
            if (next != 0 && chain.ours)
                return QStringLiteral("page %1: cell %2: overflow list runs on past its %3 pages")
                    .arg(chain.cellPage)
                    .arg(chain.cell)
                    .arg(chain.pages);
            return std::nullopt;
        }
        if (next == 0)
            return chain.ours ? std::optional<QString>(chainShort(chain)) : std::nullopt;
        if (std::optional<QString> fault = claim(next, "overflow page"))
            return fault;
        ++chain.claimed;
        chain.next = next;
        if (!chain.ours && chain.claimed == chain.pages)
            return std::nullopt;
    }
    m_later.push_back(chain);
    return std::nullopt;
}

// The overflow chains begun, in rounds: each round reads, in the order of
// their pages, the next page of every chain, in runs that take in as many
// of a chain's pages as it has left to read (a value's overflow pages are
// mostly written one after the other), and follows each chain as far as
// the run holds it.
std::optional<QString> Walk::overflowChains()
{
    const auto toRead = [](const Chain &chain) {
        return qint64(std::min<quint64>(chain.pages - chain.claimed + (chain.ours ? 1 : 0), quint64(1) << 32));
    };
    while (!m_chains.empty()) {
        std::sort(m_chains.begin(), m_chains.end(), [](const Chain &a, const Chain &b) { return a.next < b.next; });
        m_later.clear();
        for (std::size_t i = 0; i < m_chains.size();) {
            const qint64 first = m_chains[i].next;
            qint64 last = m_runs.endOf(first, first + toRead(m_chains[i]) - 1);
            std::size_t end = i + 1;
            for (; end < m_chains.size() && m_runs.reaches(first, last, m_chains[end].next); ++end)
                last = std::max(last, m_runs.endOf(first, m_chains[end].next + toRead(m_chains[end]) - 1));
            m_runs.read(first, last);
            note();
            for (; i < end; ++i)
                if (std::optional<QString> fault = chainFollowed(m_chains[i]))
                    return fault;
        }
        std::swap(m_chains, m_later);
    }
    return std::nullopt;
}

} // namespace

PageMapVerdict pageMapCheck(PageReader &reader, const std::vector<PageTree> &trees)
{
    const qint64 fileSize = reader.fileSize();
    if (fileSize == 0)
        return {}; // no page yet: nothing to hold
    std::array<unsigned char, 100> first{};
    reader.read(0, first);
    FileHeader header;
    if (std::optional<QString> fault = readHeader(first, fileSize, header))
        return {false, fault};
    if (header.wal && !reader.readsThroughWal())
        return {true, std::nullopt};
    Walk walk(reader, header);
    const auto found = [&walk](std::optional<QString> fault) {
        return PageMapVerdict{false, std::move(fault), walk.heldBytes()};
    };
    if (std::optional<QString> fault = walk.freeList())
        return found(fault);
    // The writer takes its new pages from the free list (past the file's
    // end when it is empty): each page it names must be no tree's page and
    // no page of an overflow chain, which only every tree's leaves tell.
    const bool wholly = header.firstFreeTrunk != 0;
    if (std::optional<QString> fault = walk.tree(1, Kind::Table, true, wholly))
        return found(fault);
    for (const PageTree &tree : trees)
        if (std::optional<QString> fault = walk.tree(tree.root, tree.index ? Kind::Index : Kind::Either, tree.ours,
                                                     wholly))
            return found(fault);
    if (std::optional<QString> fault = walk.leaves())
        return found(fault);
    return found(walk.overflowChains());
}

} // namespace zelto

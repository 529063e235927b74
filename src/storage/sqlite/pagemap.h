#pragma once

// The page map of a SQLite database file: which of its pages the free list
// and each b-tree use, read from the pages themselves (SQLite's file format,
// as every SQLite writes it), with nothing of SQLite's own. A page claimed
// twice is damage SQLite's writer would spread: it takes a free page for
// new rows while a b-tree still holds that page, or writes one tree's page
// over another's.

#include <QString>
#include <QtGlobal>

#include <optional>
#include <span>
#include <vector>

namespace zelto {

// The bytes of the file the map reads.
class PageReader
{
public:
    virtual ~PageReader() = default;
    // The file's length in bytes.
    virtual qint64 fileSize() = 0;
    // Fills `into` with the file's bytes from `offset` (bytes past its end
    // read as zeros). What it throws ends the map's walk and comes out of
    // pageMapCheck() as it was thrown: a read that fails, or a stop asked
    // for (checked between two reads).
    virtual void read(qint64 offset, std::span<unsigned char> into) = 0;
};

// A b-tree the schema names: a table's, or an index's, by its root page.
struct PageTree {
    qint64 root = 0;
    // The schema calls it an index: its pages must be an index's (a table
    // may be either: one WITHOUT ROWID is stored as an index).
    bool index = false;
    // One of the system's trees (a table the program writes into, an index
    // of one): a page of it that is not its tree's is damage, and its
    // leaves are read too, the overflow pages of every cell claimed (see
    // kPagesReadWholly). Of any other only the interior pages are read (and
    // its leftmost leaf), its leaves' page numbers taken from their parents.
    bool ours = false;
};

// The pages of the system's trees that the map reads past their interior
// pages (their leaves, the overflow pages of their cells), at most, in
// all: 8 MiB of 4 KiB pages, two seconds at a millisecond a read, as a
// small file's one quick check. A tree of them with more leaves than are
// left (another program's rows by the hundred thousand in one of the
// system's tables) is read as another program's; an overflow chain read
// when none are left is claimed no further. The map stays short enough to
// be one piece of the check.
inline constexpr qint64 kPagesReadWholly = 2048;

// What the map found of the file: damage (SQLite's words for it, in
// English), none, or nothing looked at (the file is in WAL mode).
struct PageMapVerdict {
    // Header bytes 18/19 say WAL: the file's newest pages may lie in the
    // WAL, so its pages as they stand in the file are no map of it, and
    // nothing was walked.
    bool inWal = false;
    std::optional<QString> fault;
};

// Walks the file's page map and gives the first fault it meets: the free
// list from the header (its trunk pages, the leaf pages each names, and
// the header's count of them), then page 1 (the schema's b-tree, one of
// the system's trees) and each of `trees`; in an auto-vacuum file its
// pointer-map pages, and the lock-byte page (the page holding the byte at
// 1 GiB) in a file that reaches it, are claimed before, as no b-tree's and
// no free list's. It is damage when a page is claimed twice (in two trees,
// twice in one, in a tree and in the free list, a loop in either) or a
// page number is 0 or past the file's page count, in any tree: the writer
// would take a free page that a tree still holds. In one of the system's
// trees it is damage too when a page is not of its tree's kind (its type
// byte), lies at another depth than the tree's leaves, or has a cell
// outside it; such a page of another program's tree is that tree's own
// damage, which that table's own check finds: the walk goes on without the
// pages below it.
//
// The page size and page count are the header's (the count only where
// bytes 24 and 92 agree, else the file's size in pages). The reads are one
// page each: the free list's trunk pages and the interior pages of every
// tree, plus, for the system's trees, their leaves and overflow pages (see
// kPagesReadWholly). What it cannot see: the overflow pages of another
// program's tree are known only from its leaves, which it does not read, so
// pages that no tree and no free list claims are not reported (they may be
// such pages), and a leaf of such a tree is claimed by its number only
// (neither its type nor its cells are read). The reader's reads must be of
// one state of the file (a read transaction that keeps every writer out).
PageMapVerdict pageMapCheck(PageReader &reader, const std::vector<PageTree> &trees);

} // namespace zelto

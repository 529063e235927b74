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
    // Fills `into` (a page, or a run of pages of up to 1 MiB) with the
    // file's bytes from `offset` (bytes past its end read as zeros). What it throws ends the map's walk and comes out
    // of pageMapCheck() as it was thrown: a read that fails, or a stop asked for (checked between two reads).
    virtual void read(qint64 offset, std::span<unsigned char> into) = 0;
    // Whether the bytes read are a WAL-mode file's as its snapshot has
    // them (each page from its latest frame in the WAL within the snapshot,
    // else from the file; the length the database's): else a file in WAL
    // mode is not walked.
    virtual bool readsThroughWal() const { return false; }
};

// A b-tree the schema names: a table's, or an index's, by its root page.
struct PageTree {
    qint64 root = 0;
    // The schema calls it an index: its pages must be an index's (a table
    // may be either: one WITHOUT ROWID is stored as an index).
    bool index = false;
    // One of the system's trees (a table the program writes into, an index
    // of one): a page of it that is not its tree's is damage, and its
    // leaves are read, the overflow pages of every cell claimed, however
    // many they are. Of any other the leaves are read only while the free
    // list names a page (pageMapCheck()).
    bool ours = false;
};

// What the map found of the file: damage (SQLite's words for it, in
// English), none, or nothing looked at (the file is in WAL mode, its pages
// not read through the WAL).
struct PageMapVerdict {
    // Header bytes 18/19 say WAL and the reader does not read through it:
    // the file's newest pages may lie in the WAL, so its pages as they
    // stand in the file are no map of it, and nothing was walked.
    bool inWal = false;
    std::optional<QString> fault;
    // The most bytes the walk held at once, by its own count (its claims,
    // its lists of pages to read and its read's buffer): they grow with
    // the pages the trees and the free list name, not with the file's size
    // (a sparse file's holes cost nothing).
    qint64 heldBytes = 0;
};

// Walks the file's page map and gives the first fault it meets: the free
// list from the header (its trunk pages, the leaf pages each names, and
// the header's count of them), then page 1 (the schema's b-tree, one of
// the system's trees) and each of `trees`, then the overflow pages of
// their cells; in an auto-vacuum file its pointer-map pages, and the
// lock-byte page (the page holding the byte at 1 GiB) in a file that
// reaches it, are no b-tree's and no free list's. It is damage when a page
// is claimed twice (in two trees, twice in one, in a tree and in the free
// list, in an overflow chain and anywhere else, a loop in any) or a page
// number is 0 or past the file's page count, in any tree: the writer would
// take a free page that a tree or a value still holds. In one of the
// system's trees it is damage too when a page is not of its tree's kind
// (its type byte), lies at another depth than the tree's leaves, has a cell
// outside it, or an overflow chain is shorter or longer than its cell's
// payload; such a page or chain of another program's tree is that tree's
// own damage, which that table's own check finds: the walk goes on without
// the pages below it.
//
// The writer takes its new pages from the free list, past the file's end
// where it is empty. So while the free list names a page, every tree is
// read wholly, another program's too (its leaves, and the pages of its
// overflow chains that name a next one), and a free page that any b-tree
// or overflow chain holds is found. Where the free list is empty, another
// program's tree is read by its interior pages and its leftmost leaf only,
// its leaves claimed by their parents' numbers (neither their type nor
// their cells read), and pages that no tree and no free list claims are
// not reported (they may be another program's overflow pages): the writer
// takes none of them.
//
// The page size and page count are the header's (the count only where
// bytes 24 and 92 agree, else the file's size in pages). The reads come a
// step at a time (the free list's trunks, each depth of a tree, the leaves,
// the overflow chains), each step's pages in the order of their numbers and
// read in runs: one read of up to 1 MiB for pages one after another, or a
// few pages apart. The reader's reads must be of one state of the file (a
// read transaction that keeps every writer out).
PageMapVerdict pageMapCheck(PageReader &reader, const std::vector<PageTree> &trees);

} // namespace zelto

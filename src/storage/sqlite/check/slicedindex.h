#pragma once

// An index compared with its table in slices, each one statement that lets
// the file go at its end: a large table (another program's million rows in
// one of the system's tables) is compared while another program's commits
// get in between two slices, and a slice that meets such a commit is read
// again once it is done, from where the comparison had got. A table without
// rowid is read in slices so too, by its primary key.

#include <QList>
#include <QSqlDatabase>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <optional>

struct sqlite3;

namespace zelto {

class StartCheckStop;

namespace slicedindex {

// How long a slice reads at most, and how many rows (0: as many as its
// time allows). A slice also ends as soon as the program's own writer's
// COMMIT waits for it, and begins once that commit has ended
// (StartCheckStop::letWriterFirst).
struct SliceBound {
    std::chrono::milliseconds time{250};
    int rows = 0;
};

// What the comparison reads with: the connection, the stop that ends it
// (may be null), and what a slice that meets another program's lock waits
// for before it is read again (empty: the lock is the failure thrown).
struct Reading {
    sqlite3 *handle = nullptr;
    const StartCheckStop *stop = nullptr;
    std::function<void()> waitForOthers;
    SliceBound bound;
};

// The key of an index as the comparison reads it: its columns (quoted) and
// the collation of each, the name under which the table's rowid is read
// (one its columns leave free), and whether the index is UNIQUE.
struct IndexKey {
    QStringList columns;
    QStringList collations;
    QString rowid;
    bool unique = false;
};

// The key of `index` (of `table`), none where it cannot be read in slices:
// a key on an expression or on a virtual generated column (never computed:
// another program's own function may), a descending column, no column at
// all, or `rowid` empty (no name left for the table's rowid). Throws the
// statement's failure.
std::optional<IndexKey> sliceableKey(const QSqlDatabase &db, const QString &table, const QString &index,
                                     const QString &rowid);

// Whether `index` holds an entry for each row of `table` and no other: each
// row's entry looked up in the index (the rows read by rowid in slices),
// and each entry's row looked up in the table with the entry's values (the
// entries read in the index's order in slices, NULL keys among them; two
// entries alike are one too many, within a slice or either side of its
// edge; values matched byte for byte). Of an index and a table whose
// b-trees are both in their order, it finds what the comparison of the
// whole in one statement finds (the counts and digests of the rows and the
// entries): an entry missing, one too many, or one unlike its row. Where a
// b-tree is out of order, each slice's seek may pass over rows or entries:
// one too many or unlike its row may go unfound, and one no seek reaches is
// told missing. Each slice reads the table and the
// index as one state of the file, so that another program's commits
// between two slices make no difference: no count of the whole is
// compared. The fault found (in English, for the log), none when there is
// none. Throws the statements' other failures: SQLITE_INTERRUPT once the
// stop is requested.
std::optional<QString> indexUnlikeItsTable(const Reading &reading, const QString &table, const QString &index,
                                           const IndexKey &key);

// The primary key of a table without rowid (WITHOUT ROWID), whose index
// holds its rows: that index, its columns (quoted), the collation of each
// (quoted) and whether each is in descending order. Its columns hold no
// NULL (SQLite refuses one).
struct PrimaryKey {
    QString index;
    QStringList columns;
    QStringList collations;
    QList<bool> descending;
};

// The primary key of `table`, none where it has a rowid. Throws the
// statement's failure.
std::optional<PrimaryKey> primaryKeyWithoutRowid(const QSqlDatabase &db, const QString &table);

// The rows of `table` (a table without rowid, `key` its primary key) read in
// slices in the key's order, `columns` (quoted, comma-separated) of each and
// every value read (each leaf and overflow page parsed): the damage SQLite
// meets in its pages, none when none. Throws the statements' other
// failures, as indexUnlikeItsTable().
std::optional<QString> damageInRows(const Reading &reading, const QString &table, const PrimaryKey &key,
                                    const QString &columns);

} // namespace slicedindex

} // namespace zelto

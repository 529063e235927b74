#pragma once

// An index compared with its table in slices, each one statement that lets
// the file go at its end: a large table (another program's million rows in
// one of the system's tables) is compared while another program's commits
// get in between two slices, and a slice that meets such a commit is read
// again once it is done, from where the comparison had got.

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
// time allows). A slice also ends as soon as the program's own writer waits
// to commit, and begins once it has (StartCheckStop::letWriterFirst).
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
// the collation of each, and the name under which the table's rowid is
// read (one its columns leave free).
struct IndexKey {
    QStringList columns;
    QStringList collations;
    QString rowid;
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
// entries read in the index's order in slices; two entries alike are one
// too many). Each slice reads the table and the index as one state of the
// file, so that another program's commits between two slices make no
// difference: no count of the whole is compared. The fault found (in
// English, for the log), none when there is none. Throws the statements'
// other failures: SQLITE_INTERRUPT once the stop is requested.
std::optional<QString> indexUnlikeItsTable(const Reading &reading, const QString &table, const QString &index,
                                           const IndexKey &key);

} // namespace slicedindex

} // namespace zelto

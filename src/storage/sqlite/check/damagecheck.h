#pragma once

// The check of a database file for damage: SQLite's quick check, then each
// index of the system's tables against its table. It reads the whole file,
// which takes long on a large file or a slow disk: the start runs it on a
// thread of its own (startcheck.h), and a stop (StartCheckStop) ends it
// within a page read. It reads in pieces, each one statement of its own
// that lets the file go at its end, so that another program's write waits
// for one piece at most, and it gives way to one that has waited long.

#include "storage/sqlite/check/checkstop.h"
#include "storage/sqlite/check/givingway.h"
#include "storage/sqlite/failure/storageerror.h"

#include <QSqlDatabase>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

struct sqlite3;

namespace zelto {

// What is damaged in the file open on `db`, none when nothing: SQLite's
// quick check (each b-tree read once: its pages and cells), then each index
// of the system's tables (but a partial one) against its table, entry for
// row (the table read once for each index, the index once, a lookup in the
// other for each row and entry), so that their cost grows with the file's
// size and, for a lookup, with its b-tree's depth. Throws the
// statement's failure: SQLITE_INTERRUPT once `stop` (may be null) is
// requested; SQLITE_CORRUPT or SQLITE_NOTADB where a statement met damage;
// any other where it could not read the file's own part (below) on (a
// lock, the disk), which says nothing of the file's soundness. A piece
// after the file's own part that cannot be read for such a cause (another
// program's collation, the disk) is left and logged, and the check reads
// on.
//
// The quick check is one piece for a file of up to kWholeCheckBytes (the
// pages' accounting included: a page of two b-trees, or of none), and one
// piece a table (with its indexes) for a larger one, whose single
// statement would keep another program's commits out for as long as it
// reads. Another program's table is read row by row instead, in slices by
// its rowid or, where it has none, by its primary key, and so is any table
// whose quick check this SQLite cannot run (that of one table comes with
// 3.33; one that would compute a generated column by another program's own
// function does not prepare); a small file whose quick check
// does not prepare is checked table by table (each refusal said in the
// log). A file checked table by table has its pages' accounting made by its
// page map (pagemap.h: the free list and every b-tree's pages each claimed
// once), a piece of its own before the tables; in WAL mode, where the
// file's pages are no map of it, the whole file's quick check instead (see
// checkPieces in damagecheck.cpp). Only the columns the file stores are
// read: a virtual generated column is never computed. It uses only what
// SQLite 3.31 has (its tables known from sqlite_master). With `descriptor`
// (SQLite's own of the file, -1: none) the check gives way: a piece that
// has kept a program waiting at its commit for kGiveWayAfter is cut off and
// read again once that program is done, at most kTimesGivingWay times a
// piece (then it reads on: the check ends).
//
// The pieces come in three parts: first what makes the file fit to be
// written (the pages the writer may take: the page map or the whole file's
// quick check; the schema: the file's own part), then the system's tables
// and their indexes, then another program's tables. `steps` (may be null)
// is told as the first part ends and of damage the third finds; damage in
// the second is the file's, and ends the check as damage in the first.
struct DamageCheckSteps;
std::optional<QString> damageFound(const QSqlDatabase &db, StartCheckStop *stop, int descriptor = -1,
                                   const DamageCheckSteps *steps = nullptr);

// What damageFound() tells as it goes (each may be empty), on the check's
// thread.
struct DamageCheckSteps {
    // The file's own part was found sound: no page the writer takes is
    // another tree's, and it may write from now on while the rest is read
    // (damage found in the system's tables then is still the file's).
    // Called once, before damageFound() returns without failure (at its
    // end where there is nothing after the own part).
    std::function<void()> writable;
    // Damage found in another program's table `table` once `writable` was
    // called: that table's, not the file's, and the check goes on with the
    // next piece. Without it such damage is what damageFound() returns.
    std::function<void(const QString &table, const QString &fault)> otherTableDamaged;
};

// Up to this size the quick check reads the whole file in one statement:
// 2,048 pages of 4 KiB, two seconds at a millisecond a read.
inline constexpr qint64 kWholeCheckBytes = qint64(8) * 1024 * 1024;
// How long the check waits, as it begins, for another program that holds
// the file: SQLite's usual wait for a lock.
inline constexpr std::chrono::milliseconds kListingWait{5000};

} // namespace zelto

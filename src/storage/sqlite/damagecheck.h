#pragma once

// The check of a database file for damage: SQLite's quick check, then each
// index of the system's tables against its table. It reads the whole file,
// which takes long on a large file or a slow disk: the start runs it on a
// thread of its own (startcheck.h), and a stop (StartCheckStop) ends it
// within a page read. It reads in pieces, each one statement of its own
// that lets the file go at its end, so that another program's write waits
// for one piece at most, and it gives way to one that has waited long.

#include <QSqlDatabase>
#include <QString>

#include <mutex>
#include <optional>

struct sqlite3;

namespace zelto {

// Ends the start's checks from any thread: the statement they run is
// interrupted at once (SQLITE_INTERRUPT), and none begins after it.
class StartCheckStop
{
public:
    void request();
    bool requested() const;

    // How far the check has got: the pieces done, of how many (0 of 0
    // until they are known). Any thread.
    struct Progress {
        int done = 0;
        int total = 0;
    };
    void setProgress(Progress progress);
    Progress progress() const;

    // While one lives, request() interrupts the connection `handle`'s
    // statement (one requested before interrupts the first).
    class Interrupting
    {
    public:
        Interrupting(StartCheckStop *stop, sqlite3 *handle);
        ~Interrupting();
        Interrupting(const Interrupting &) = delete;
        Interrupting &operator=(const Interrupting &) = delete;

    private:
        StartCheckStop *m_stop;
    };

private:
    mutable std::mutex m_mutex;
    bool m_requested = false;
    sqlite3 *m_handle = nullptr;
    Progress m_progress;
};

// What is damaged in the file open on `db`, none when nothing: SQLite's
// quick check (every page read once: each b-tree's pages and cells), then
// each index of the system's tables (but a partial one) against its table,
// entry for row (each b-tree read once more). Both read in one pass each, so
// that their cost grows with the file's size and nothing else. Throws the
// statement's failure: SQLITE_INTERRUPT once `stop` (may be null) is
// requested; SQLITE_CORRUPT or SQLITE_NOTADB where a statement met damage;
// any other where it could not read on (a lock, the disk), which says
// nothing of the file's soundness.
//
// The quick check is one piece for a file of up to kWholeCheckBytes (the
// pages' accounting included: a page of two b-trees, or of none), and one
// piece a table (with its indexes) for a larger one, whose single
// statement would keep another program's commits out for as long as it
// reads. Another program's rowid table is read row by row instead, and so
// is any table whose quick check this SQLite cannot run (that of one table
// comes with 3.33; one that would compute a generated column by another
// program's own function does not prepare); a small file whose quick check
// does not prepare is checked table by table (each refusal said in the
// log). Only the columns the file stores are read: a virtual generated
// column is never computed. It uses only what SQLite 3.31 has (its tables
// known from sqlite_master). With `descriptor` (SQLite's own of the file,
// -1: none) the check gives way: a piece that has kept a program waiting at
// its commit for kGiveWayAfter is cut off and read again once that program
// is done, at most kTimesGivingWay times a piece (then it reads on: the
// check ends).
std::optional<QString> damageFound(const QSqlDatabase &db, StartCheckStop *stop, int descriptor = -1);

// Up to this size the quick check reads the whole file in one statement:
// 2,048 pages of 4 KiB, two seconds at a millisecond a read.
inline constexpr qint64 kWholeCheckBytes = qint64(8) * 1024 * 1024;
// How long another program waits at its commit for a piece of the check
// before the piece gives way: within a fifth of SQLite's usual 5 s wait.
inline constexpr int kGiveWayAfterMs = 1000;
inline constexpr int kTimesGivingWay = 2;

} // namespace zelto

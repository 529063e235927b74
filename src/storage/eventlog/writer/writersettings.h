#pragma once

// How the background writer works; the defaults are the program's.

#include <chrono>
#include <functional>

class QString;

namespace zelto {

class Database;
struct DatabaseOptions;

// The most rows of one table the writer's queue holds, the batch being
// written apart: two minutes of the expansion maximum (80 rows a second a
// device), so that a disk that cannot commit for that long (a slow sync,
// another program's read held, the start's check) lets no row go. Twenty
// tables' 192,000 rows take 21 MB at most (writer::Entry: 112 bytes a
// row, their texts shared with the rows of their device).
inline constexpr int queuedRowsPerTable = 120 * 80;

// How the background writer works; the defaults are the program's.
struct EventWriterSettings {
    // How long one attempt waits for another connection's lock. The
    // writer retries anyway, so this only decides when the operator is
    // told that rows are waiting. The wait is made of short slices, so that
    // stopping the writer never waits out a whole one.
    int busyTimeoutMs = 5000;
    // Most entries of one batch: a batch takes what is queued up to this
    // bound, so that the writer keeps pace with a disk whose syncs are slow
    // (a commit costs its four syncs whatever it holds: with each 3 s
    // longer, the expansion maximum queues some 21,000 rows meanwhile).
    // What keeps one attempt's cost in hand is its time (batchTime,
    // longestBatchTime); this only bounds the entries one attempt goes
    // through, at twice that.
    int batchLimit = 40000;
    // Most rows a table that refuses its rows refuses in one attempt before
    // the rest of its rows wait (and never more than batchLimit tried): what
    // a retry of such a table costs. The rows it accepts meanwhile do not
    // count, so a table that refuses some of its rows keeps the pace of the
    // others however many a slow disk's batch holds.
    int refusedRowsLimit = 200;
    // Most time one transaction spends on the healthy tables' rows (once one
    // is written): the rest wait for the next. The lock is held for that and
    // the commit's four syncs, so that another program's statement waiting
    // for it (SQLite's busy wait, 5 s for one) gets in on a disk that makes
    // each sync a second longer.
    std::chrono::milliseconds batchTime{500};
    // Most time one transaction spends on the healthy tables' rows however
    // many its floors take (the rows queued while the batch before was
    // written, half of those older) and whoever waits for them (the exit, a
    // flush): another program's busy wait (SQLite's, 5 s for one). The
    // batch a commit takes so stays bounded by the time it may hold the
    // lock; what it leaves waits for the next.
    std::chrono::milliseconds longestBatchTime{5000};
    // Pause after a failed attempt: the first, then doubled after every
    // further failure up to the longest.
    std::chrono::milliseconds firstPause{100};
    std::chrono::milliseconds longestPause{3000};
    // How long the exit waits for the entries still queued.
    std::chrono::milliseconds stopWait{10000};
    // How long a device deletion waits while the writer meets another
    // connection's lock before it is refused as busy: its window waits for
    // the answer.
    std::chrono::milliseconds removeWait{200};
    // Most rows of one table the queue holds (queuedRowsPerTable; a test
    // may take fewer, never more).
    int queuedRows = queuedRowsPerTable;
    // The writer begins held: it opens nothing and stores nothing until
    // EventWriter::letWrite() (the start's check of the file reads on), the
    // rows queued meanwhile up to the queue's bound.
    bool startsHeld = false;
    // Opens the writer's connection; by default Database::open with the
    // options given (their busy timeout is one slice of the wait above).
    // Runs on the writer's thread.
    std::function<void(Database &, const QString &file, const DatabaseOptions &)> open;
    // Runs on the writer's thread with every entry of a batch written and
    // the transaction still open, just before the commit; throwing there
    // fails the batch like a failed commit.
    std::function<void(int entries)> beforeCommit;
};

} // namespace zelto

#pragma once

#include <chrono>

namespace zelto {

// A place in line for the write lock of an SQLite file in a rollback
// journal mode, which SQLite itself only polls for. Beside a program that
// commits again and again, the lock is free for a few microseconds between
// two of its transactions, and a poll every few milliseconds seldom meets
// that moment: the connection would wait for as long as that program writes.
//
// In line, the kernel wakes the waiter as the lock is let go: the byte of
// SQLite's RESERVED lock is asked for with an open file description lock on
// SQLite's own descriptor of the file, blocking, and let go again in the
// very next call once granted; the connection then tries at once, in the
// moment the other program's commit has just left free.
//
// The byte is never held past its grant: SQLite's test for a hot journal
// reads any lock on it as a live writer, so a place held while a writer
// that died inside its transaction leaves its journal would make another
// connection (another program's, or this program's own) read that writer's
// pages as committed instead of playing the journal back. Where the byte is
// free already, nothing is taken at all.
//
// Only a connection that holds no lock of the file may wait in line: one
// that holds RESERVED would wait for itself. The descriptor is SQLite's and
// is never closed here (closing any descriptor of the file would drop the
// process's own locks on it).
class WriteLockLine
{
public:
    // `descriptor`: SQLite's descriptor of the file, or -1 when it is not
    // known (SQLite reused one it had kept): then no wait takes a place.
    explicit WriteLockLine(int descriptor = -1) : m_descriptor(descriptor) {}
    WriteLockLine(const WriteLockLine &) = delete;
    WriteLockLine &operator=(const WriteLockLine &) = delete;

    // Waits up to `timeout` until no other connection, of this program or
    // another, holds the file's RESERVED lock or one above it; the byte is
    // let go before it returns, so the caller tries for the lock at once.
    // False when the time passed first or no place can be taken (no
    // descriptor, a file system without such locks): the caller polls.
    // The wait ends at its time whatever signals the process was started
    // with blocked or ignored: the real-time signal that wakes it
    // (SIGRTMIN + 4) is let through to the waiting thread for the wait, and
    // given the line's handler where it was at its default or ignored (one
    // someone else set is left alone, and the caller polls then).
    bool waitForTurn(std::chrono::milliseconds timeout);
    // Whether the last turn was had without waiting: the lock was already
    // free, and what the connection met is something else.
    bool hadAtOnce() const { return m_atOnce; }

private:
    int m_descriptor = -1;
    bool m_atOnce = false;
};

} // namespace zelto

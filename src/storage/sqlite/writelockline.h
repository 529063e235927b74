#pragma once

#include <QByteArray>

#include <chrono>
#include <functional>
#include <utility>

namespace zelto {

// A place in line for the write lock of an SQLite file in a rollback
// journal mode, which SQLite itself only polls for. Beside a program that
// commits again and again, the lock is free for a few microseconds between
// two of its transactions, and a poll every few milliseconds seldom meets
// that moment: the connection would wait for as long as that program writes.
//
// In line, the kernel wakes the waiter as the lock is let go: the byte of
// SQLite's RESERVED lock is asked for, blocking, with an open file
// description lock on SQLite's own descriptor of the file, and let go of in
// the very next call once granted. Then the journal's name is looked at,
// and only where no journal may be left to play back is the byte taken
// again, by a try that does not wait, and held until the connection's next
// try (letGo() first). The other program, meeting it, waits in its own busy
// handler for a millisecond or more, and that try takes the lock.
//
// SQLite's test for a hot journal reads any lock on that byte as a live
// writer: a writer that died inside its transaction leaves its journal (its
// pages may be in the file already), and a byte held then would let the
// next reader, another program's or this program's own, read that writer's
// pages as committed. So the byte is never held while the journal is
// looked at, nor after a look that found one that may be left: then the
// connection's try plays it back as any reader would. While the byte is
// held no journal can be left: only the holder of RESERVED writes one.
// What is left of that risk is two moments: from the kernel's grant to its
// let go (two calls in a row, nothing read between them: microseconds, more
// only where the thread is preempted there), when a writer that died just
// then has its journal taken for a live writer's by another connection's
// test that falls in them; and from the look to the byte taken again, for a
// writer that would take the lock, write and spill its journal and die
// within them. No wait the kernel ends as the lock is let go avoids the
// first (each ends with the byte held), and waiting without a place where a
// journal stands before the wait would give up the line just where it
// serves (a live writer's journal stands for most of its transaction).
//
// The look never waits on what stands at the name (a pipe, a device, a
// folder), and never opens the database by it (a link): only a regular
// file other than the database is read. Only a connection that holds no
// lock of the file may wait in line: one that holds RESERVED would wait for
// itself. The descriptor is SQLite's and is never closed here (closing any
// descriptor of the file would drop the process's own locks on it).
class WriteLockLine
{
public:
    // `descriptor`: SQLite's descriptor of the file, or -1 when it is not
    // known (SQLite reused one it had kept): then no wait takes a place.
    // `journal`: the file's rollback journal (its name and "-journal").
    explicit WriteLockLine(int descriptor = -1, QByteArray journal = {})
        : m_descriptor(descriptor), m_journal(std::move(journal))
    {
    }
    ~WriteLockLine() { letGo(); }
    WriteLockLine(const WriteLockLine &) = delete;
    WriteLockLine &operator=(const WriteLockLine &) = delete;

    // Waits up to `timeout` until no other connection, of this program or
    // another, holds the file's RESERVED lock or one above it. True when the
    // connection is to try at once: the byte held (no journal may be left),
    // or the lock let go at the end of a wait though the byte was not taken
    // again (a journal that may be left, which the try plays back, or the
    // lock taken meanwhile, which the try meets and waits in line for
    // again). False when the time passed first, no place can be taken (no
    // descriptor, a file system without such locks), or the lock was free
    // already and the byte not taken (as above): the caller polls.
    // The wait ends at its time whatever signals the process was started
    // with blocked or ignored: the real-time signal that wakes it
    // (SIGRTMIN + 4) is let through to the waiting thread for the wait, and
    // given the line's handler where it was at its default or ignored (one
    // someone else set is left alone, and the caller polls then).
    bool waitForTurn(std::chrono::milliseconds timeout);
    // Whether the byte is held now.
    bool holding() const { return m_holding; }
    // Whether the last turn was had without waiting: the lock was already
    // free, and what the connection met is something else.
    bool hadAtOnce() const { return m_atOnce; }
    // Lets go of the byte, if held.
    void letGo();

    // For tests: `hook` runs on the waiting thread just before each look at
    // the journal's name (none: nothing runs).
    static void runAtLook(std::function<void()> hook);

private:
    // Takes the byte, by a try that does not wait, where no journal may be
    // left (looked at with the byte not held); whether it is held.
    bool takeWhereNoJournal();

    int m_descriptor = -1;
    QByteArray m_journal;
    bool m_holding = false;
    bool m_atOnce = false;
};

} // namespace zelto

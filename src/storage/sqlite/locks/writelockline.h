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
// SQLite's RESERVED lock is taken, blocking, with an open file description
// lock on SQLite's own descriptor of the file, and held until the
// connection's next try (letGo() first). The other program, meeting it,
// waits in its own busy handler for a millisecond or more, and that try
// takes the lock.
//
// SQLite's test for a hot journal reads any lock on that byte as a live
// writer: a writer that died inside its transaction leaves its journal (its
// pages may be in the file already), and a byte held then would let the
// next reader, another program's or this program's own, read that writer's
// pages as committed. So the byte is held past its grant only where no
// journal can stand at the journal's name, as its status alone tells
// (lstat: nothing there, an empty file, the database itself by that name),
// and let go at once otherwise; a file there is then read with the byte
// free, and the byte taken again, by a try that does not wait, only where
// its first byte is zero (a byte found free at once is taken only after
// the same look). A journal that may be left is played back by the
// connection's try, as by any reader. While the byte is held no journal
// can be left: only the holder of RESERVED writes one.
// What is left of that risk: from the kernel's grant to the let go after
// that one lstat (a microsecond or so; more only where the thread is
// preempted there, or a file system is slow to tell a name's status),
// another connection's test would take a writer's journal that it left by
// dying just then for a live writer's; and from the read to the byte taken
// again, a writer would have to take the lock, write and spill its journal
// and die within microseconds. No wait the kernel ends as the lock is let
// go avoids the first (each ends with the byte held). A let go before any
// look would shrink it to the gap between two calls but give up the line:
// beside a program that begins its next transaction at once, that
// transaction takes the lock before the byte is taken again in nearly half
// the turns. Nor can a journal seen before the wait spare the look: a live
// writer's stands, its first byte not zero, for most of its transaction.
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
    // or the lock had at the end of a wait though the byte is not held (a
    // journal that may be left, which the try plays back; the lock taken
    // meanwhile by another, which the try meets and waits in line for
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

    // For tests: `hook` runs on the waiting thread just before each read of
    // the file at the journal's name (none: nothing runs).
    static void runAtRead(std::function<void()> hook);

private:
    int m_descriptor = -1;
    QByteArray m_journal;
    bool m_holding = false;
    bool m_atOnce = false;
};

} // namespace zelto

#pragma once

#include <QByteArray>

#include <chrono>
#include <utility>

namespace zelto {

// A place in line for the write lock of an SQLite file in a rollback
// journal mode, which SQLite itself only polls for. Beside a program that
// commits again and again, the lock is free for a few microseconds between
// two of its transactions, and a poll every few milliseconds seldom meets
// that moment: the connection would wait for as long as that program writes.
//
// In line, the kernel wakes the waiter as the lock is let go: the byte of
// SQLite's RESERVED lock is taken with an open file description lock on
// SQLite's own descriptor of the file and held until the connection's next
// try (letGo() first). The other program, meeting it, waits in its own busy
// handler for a millisecond or more, and that try takes the lock.
//
// SQLite's test for a hot journal reads any lock on that byte as a live
// writer. So the byte is held past its grant only while no journal is left
// to play back: a writer that died inside its transaction leaves one (its
// pages may be in the file already), and a byte held then would let the
// next reader, another program's or this program's own, read that writer's
// pages as committed. With such a journal the byte is let go at once, and
// the connection's try plays the journal back as any reader would. While
// the byte is held no journal can be left: only the holder of RESERVED
// writes one.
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
    // `journal`: the file's rollback journal (its name and "-journal").
    explicit WriteLockLine(int descriptor = -1, QByteArray journal = {})
        : m_descriptor(descriptor), m_journal(std::move(journal))
    {
    }
    ~WriteLockLine() { letGo(); }
    WriteLockLine(const WriteLockLine &) = delete;
    WriteLockLine &operator=(const WriteLockLine &) = delete;

    // Waits up to `timeout` until no other connection, of this program or
    // another, holds the file's RESERVED lock or one above it, and holds its
    // byte then, unless a journal is left to play back (then the byte is
    // let go before it returns, and holding() is false). False when the time
    // passed first or no place can be taken (no descriptor, a file system
    // without such locks): the caller polls.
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

private:
    // Lets go of the byte taken where a journal is left to play back.
    void keepOnlyWithoutJournal();

    int m_descriptor = -1;
    QByteArray m_journal;
    bool m_holding = false;
    bool m_atOnce = false;
};

} // namespace zelto

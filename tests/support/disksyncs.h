#pragma once

// The disk syncs (fsync, fdatasync) of a program that uses this piece pass
// through it before the system's own, SQLite's among them: it defines both
// functions for the whole program. A program whose shared libraries sync
// (SQLite's) must export them (CMake's ENABLE_EXPORTS) unless a library on
// its link line already calls them.
//
// Any thread may mark itself as the event writer's; the syncs made on such a
// thread can be slowed, as on a disk another program keeps busy. SQLite holds
// the database's lock through the syncs of a commit, so a reader that comes
// meanwhile waits for them.
namespace zelto::test::disksyncs {

// Marks the calling thread as an event writer's until it ends.
void markWriterThread();
bool onWriterThread();

// Every sync on a writer's thread takes this many milliseconds longer
// (0, the start: none; a negative number counts as 0).
void setWriterDelayMs(int ms);
int writerDelayMs();

// Called with the file's descriptor before every sync of every thread (after
// the writer's delay), on the syncing thread; nullptr, the start: none.
using Observer = void (*)(int fd);
void setObserver(Observer observer);

} // namespace zelto::test::disksyncs

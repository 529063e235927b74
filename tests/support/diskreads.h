#pragma once

// The positioned reads (pread64, SQLite's) of a program that uses this piece
// pass through it before the system's own: it defines the function for the
// whole program, as disksyncs.h does the syncs. The reads of one file can be
// slowed, as on a disk another program keeps busy, and are counted.

#include <QString>

#include <functional>

namespace zelto::test::diskreads {

// From now on every read of `file` (the file it names now, whatever its
// name later), by any thread, takes `ms` milliseconds longer; a read of any
// other file is left alone.
void slowDown(const QString &file, int ms);
// Ends the slowing down.
void endSlowing();

// The reads of the slowed file made so far, by every thread.
long long count();

// From now on every positioned read of the calling thread, of any file,
// first runs `before` with the read's descriptor (where a test holds the
// thread off the processor at a read of its choosing); empty ends it.
void beforeReadsOfThisThread(std::function<void(int fd)> before);

} // namespace zelto::test::diskreads

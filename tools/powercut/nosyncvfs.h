#pragma once

// The name of an SQLite file system for reading a rebuilt folder: SQLite's
// default one, except that a sync returns at once, having done nothing.
// A connection that plays a hot journal back syncs the file and the journal
// as it goes; a folder rebuilt only to be read and thrown away needs none
// of it, and the reads see the same bytes either way (they come from the
// kernel's cache). Registered on first use (any thread), never the default.
namespace zelto::powercut {
const char *noSyncVfsName();
} // namespace zelto::powercut

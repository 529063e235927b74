#pragma once

#include <QString>

#include <cstddef>
#include <optional>
#include <vector>

#include <sys/stat.h>
#include <sys/types.h>

struct sqlite3;

namespace zelto {

// The file one connection commits to, and the check made after each of its
// commits that what was committed is in the file at the connection's name.
//
// The file is refused (damaged, SQLITE_CORRUPT, added to DamagedFiles) only
// where SQLite itself cannot read it as sound, in a read transaction of its
// own made after the commit (the file then as the last commit left it, and
// no other connection's commit half-written): the file is shorter than the
// pages its header counts (SQLite's own check as the read begins), holds
// none, or lacks a page of its schema. A hole in the file (a page never
// written, or one another program punched or cut away) is only a reason to
// look: SQLite's cache is dropped and the schema read again from the file,
// so that a sound page that is all zeros (a free page, the page SQLite's
// locks take at 1 GiB, a zero-filled page in use that a sparse copy made a
// hole, the empty end of a large page) costs nothing, and a table's page
// that lies in a hole is met by that table's own statements as SQLite's
// error for it, which costs that table's rows only. The holes are found
// and kept a hole at a time (SEEK_HOLE, SEEK_DATA), never a page at a time:
// a look costs as much as the file has holes, however large they are (a
// sparse file of a terabyte). In WAL mode (another program's choice) the
// main file's length and holes are no measure: SQLite's own reading is the
// only check. While nothing of the file was lost since
// it was last found whole (its size and its allocated bytes no smaller) and
// no WAL stands beside it, a commit only wrote or added pages: the check is
// then two file-status calls, and the read transaction is made only after a
// commit that left the file smaller (auto_vacuum), in WAL mode, or when
// another program took something from it.
class CommittedFile
{
public:
    // What the connection opened to `file`: the opening's record of the
    // file (the guarded VFS's), or the identity at the name. Nothing is
    // checked for a read-only connection, which commits nothing.
    void remember(const QString &file, bool readOnly);
    void forget();
    // SQLite's descriptor of the file it opened, -1 when not known (it
    // reused one it had kept, or nothing is remembered).
    int descriptor() const { return m_identity ? m_identity->descriptor : -1; }

    // What the check found of the connection's journal.
    struct Kept {
        bool wal = false; // the file is in WAL mode
    };
    // After a COMMIT on `handle` that returned. Throws the failure of the
    // whole file when what was committed is not in the file at the name:
    // another file stands there, or none (SQLITE_CANTOPEN), or SQLite cannot
    // read the file as sound (SQLITE_CORRUPT: then refused by every later
    // opening). A check that cannot be made (another connection's lock
    // outlasts the wait) refuses nothing.
    Kept requireKept(sqlite3 *handle);

    // Pages `first` to `last` of the file.
    struct PageRange {
        qint64 first = 0;
        qint64 last = 0;
    };
    // The ranges of pages in holes the last look kept (what the next look
    // compares with, and walks): a range a hole, however many pages it spans.
    std::size_t holesKept() const { return m_holesLookedAt.size(); }

private:
    struct Identity {
        dev_t device = 0;
        ino_t inode = 0;
        int descriptor = -1; // -1: SQLite reused a descriptor it had kept
    };
    // The file's size and allocated bytes when last found whole.
    struct Extent {
        off_t size = 0;
        off_t allocated = 0;
    };
    bool lostSince(const Extent &now) const;
    struct Pages {
        qint64 count = 0;
        int size = 0;
        bool wal = false;
    };
    struct stat requireSameFile() const;
    std::optional<Pages> pagesRead(sqlite3 *handle) const;
    bool lookAtHoles(sqlite3 *handle, int fd, const Pages &pages);
    [[noreturn]] void refuseDamaged(const QString &why) const;

    QString m_file;
    std::optional<Identity> m_identity;
    std::optional<Extent> m_whole;
    std::vector<PageRange> m_holesLookedAt; // pages last found in holes, with the file whole
};

} // namespace zelto

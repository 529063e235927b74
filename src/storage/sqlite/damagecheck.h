#pragma once

// The check of a database file for damage: SQLite's quick check, then each
// index of the system's tables against its table. It reads the whole file,
// which takes long on a large file or a slow disk: the start runs it on a
// thread of its own (startcheck.h), and a stop (StartCheckStop) ends it
// within a page read.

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
};

// What is damaged in the file open on `db`, none when nothing: SQLite's
// quick check (every page read once: each b-tree's pages and cells), then
// each index of the system's tables (but a partial one) against its table,
// entry for row (each b-tree read once more). Both read in one pass each, so
// that their cost grows with the file's size and nothing else. Throws the
// statement's failure: SQLITE_INTERRUPT once `stop` (may be null) is
// requested.
std::optional<QString> damageFound(const QSqlDatabase &db, StartCheckStop *stop);

} // namespace zelto

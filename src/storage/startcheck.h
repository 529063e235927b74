#pragma once

// The start's checks of the installed database file: the file is there, and
// it is sound (SQLite's quick check, then each index of the system's tables
// against its table). They read the whole file, which takes long on a large
// file or a slow disk: they run on a thread of their own (StartCheck), and a
// stop (StartCheckStop) ends them within a page read.

#include "storage/database.h"

#include <QSqlDatabase>
#include <QString>
#include <QStringList>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

struct sqlite3;

namespace zelto {

// Every table the system reads or writes, in the order the data layer
// opened them.
QStringList requiredTables();

// The installation's database file must be there before anything opens it:
// throws "Arquivo de Equipamentos não encontrado, favor verificar!" when it
// is not, or is not a file.
void requireInstallationFile(const QString &file);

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

// The start's opening of the installed file (DatabaseOptions::Check::
// Installation) on a thread of its own, from construction: what it finds is
// what an opening with that check would throw. The window's connection then
// opens the file without that check (Check::Installed).
class StartCheck
{
public:
    // `ended` is called on the check's thread once it has ended (to wake
    // the thread that waits for it).
    StartCheck(const QString &file, DatabaseOptions options, std::function<void()> ended = {});
    // Stops the check and waits for its thread.
    ~StartCheck();
    StartCheck(const StartCheck &) = delete;
    StartCheck &operator=(const StartCheck &) = delete;

    // Any thread: the check ends soon (a page read on a slow disk), its
    // outcome an interrupted statement's failure.
    void stop();
    bool ended() const;
    // Blocks the calling thread until the check has ended, at most `limit`;
    // whether it has.
    bool waitFor(std::chrono::milliseconds limit) const;
    // Once ended(): what the opening threw, null when the file passed.
    std::exception_ptr failure() const;

private:
    void run(const QString &file, const DatabaseOptions &options);

    std::shared_ptr<StartCheckStop> m_stop = std::make_shared<StartCheckStop>();
    std::function<void()> m_ended;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_doneChanged;
    bool m_done = false;
    std::exception_ptr m_failure;
    std::thread m_thread;
};

} // namespace zelto

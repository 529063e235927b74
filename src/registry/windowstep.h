#pragma once

#include "storage/sqlite/database.h"

#include <QScopeGuard>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace zelto {

// The busy pointer over the program's windows from show() on, until the
// object goes.
class BusyPointer
{
public:
    BusyPointer() = default;
    ~BusyPointer();
    BusyPointer(const BusyPointer &) = delete;
    BusyPointer &operator=(const BusyPointer &) = delete;
    void show();

private:
    bool m_shown = false;
};

// Runs `work` on a thread of its own while the window's thread answers its
// events as they come (the window manager's pings, repaints, timers), never
// asleep while one waits (runWhileAnswering); the operator's keys and
// clicks, and the window manager's closes, wait until `work` is done and
// are taken right after. The busy pointer shows meanwhile. What `work`
// throws is thrown here. For the window's thread only.
void answeringEventsWhile(const std::function<void()> &work);

// A step of the window's connection to the database, made while the
// program's own event writer is out of the file: the window's thread never
// waits inside SQLite for the writer's commit, however slow the disk. Where
// the writer is in a transaction, the thread waits for its end answering
// its events (answeringEventsWhile), with the busy pointer shown, and the
// writer begins no further transaction meanwhile. From then until the object
// goes the writer knows the step as the program's own (OwnWriterLock::
// beginOwnStep) and waits for it however long it takes. The thread
// answering, the wait lasts however long a commit takes: it throws
// StorageError (sqlite::BusyOwnWriter) only where the writer's transaction
// never ends (OwnWriterHold::beyondAnyCommit), not after the connection's
// wait for the writer, which bounds the statements made outside a step.
class WindowStep
{
public:
    explicit WindowStep(const Database &database);
    ~WindowStep();
    WindowStep(const WindowStep &) = delete;
    WindowStep &operator=(const WindowStep &) = delete;

    // How many times a window's thread has answered its events while a step
    // waited for the writer or for a job on a connection of its own (tests).
    static int slicesWaited();

private:
    std::shared_ptr<const OwnWriterLock> m_writer;
};

// Runs `job` on a connection of its own to the file of `database` (with its
// options: Database::siblingOptions), on a thread of its own, as a
// WindowStep: the window's thread answers its events while the job's
// statements wait for the disk (a write's syncs). The step is the job's
// thread's, from the writer's transaction's end to the job's: the writer
// waits for the whole job. The connection is opened for the job and closed
// after it. What the job throws is thrown here.
void runOnOwnConnection(const Database &database, const std::function<void(Database &)> &job);

// The same, returning what `job(connection)` returns.
template <typename Job>
auto onOwnConnection(const Database &database, Job &&job)
{
    using Result = std::invoke_result_t<Job, Database &>;
    if constexpr (std::is_void_v<Result>) {
        runOnOwnConnection(database, std::forward<Job>(job));
    } else {
        std::optional<Result> result;
        runOnOwnConnection(database, [&](Database &own) { result.emplace(job(own)); });
        return std::move(*result);
    }
}

// `read()` made beside the program's own event writer: at once where the
// writer's transaction lets the file be read (it holds the write lock and
// has not begun its commit, and SQLite's readers read on), as a WindowStep
// where it does not (a lock met: its commit under way, or another
// program's). Either way the window's thread never waits inside SQLite, and
// it waits for the writer only for the rest of a commit, not for a whole
// transaction. `read` must only read: it may run twice.
template <typename Read>
decltype(auto) besideOwnWriter(const Database &database, Read &&read)
{
    if (const std::shared_ptr<const OwnWriterLock> writer = database.ownWriter()) {
        try {
            database.failLocksAtOnce(true);
            const auto restore = qScopeGuard([&database] { database.failLocksAtOnce(false); });
            // A read made beside the writer is the step a keep-out waited
            // for (OwnWriterLock::keepOutUntilNextStep): the writer goes on.
            // One that met a lock leaves it to the step below.
            const int unwinding = std::uncaught_exceptions();
            const auto keptOutEnd = qScopeGuard([&writer, unwinding] {
                if (std::uncaught_exceptions() == unwinding)
                    writer->dropKeptOut();
            });
            return read();
        } catch (const StorageError &error) {
            if (!error.isBusy())
                throw;
        }
    }
    const WindowStep hold(database);
    return read();
}

// `step()` made as a WindowStep on `database`; returns what it returns.
template <typename Step>
decltype(auto) outsideOwnWriter(const Database &database, Step &&step)
{
    const WindowStep hold(database);
    return std::forward<Step>(step)();
}

} // namespace zelto

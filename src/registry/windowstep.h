#pragma once

#include "storage/database.h"

#include <functional>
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

// A step of the window's connection to the database, made once the program's
// own event writer is out of the file (OwnWriterHold): the window's thread
// never waits inside SQLite for the writer's commit, however slow the disk.
// Where the commit takes longer than a quiet disk's few milliseconds, the
// thread waits for it in short slices and answers its events between them
// (the window manager's pings, repaints, timers; the operator's keys and
// clicks wait until the step is done), with the busy pointer shown. The
// thread answering, the step waits however long a commit takes: it throws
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
    BusyPointer m_pointer;
    OwnWriterHold m_hold;
};

// Runs `job` on a connection of its own to the file of `database` (with its
// options: Database::siblingOptions), on a thread of its own, as a
// WindowStep: the window's thread answers its events while the job's
// statements wait for the disk (a write's syncs). The connection is opened
// for the job and closed after it. What the job throws is thrown here.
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

// `step()` made as a WindowStep on `database`; returns what it returns.
template <typename Step>
decltype(auto) outsideOwnWriter(const Database &database, Step &&step)
{
    const WindowStep hold(database);
    return std::forward<Step>(step)();
}

} // namespace zelto

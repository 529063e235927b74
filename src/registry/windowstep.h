#pragma once

#include "storage/database.h"

#include <utility>

namespace zelto {

// A step of the window's connection to the database, made once the program's
// own event writer is out of the file (OwnWriterHold): the window's thread
// never waits inside SQLite for the writer's commit, however slow the disk.
// Where the commit takes longer than a quiet disk's few milliseconds, the
// thread waits for it in short slices and answers its events between them
// (the window manager's pings, repaints, timers; the operator's keys and
// clicks wait until the step is done), with the busy pointer shown. Throws
// StorageError (sqlite::BusyOwnWriter) where the writer's transaction
// outlasts the connection's wait for it.
class WindowStep
{
public:
    explicit WindowStep(const Database &database);
    ~WindowStep();
    WindowStep(const WindowStep &) = delete;
    WindowStep &operator=(const WindowStep &) = delete;

    // How many times a window's thread has answered its events while a step
    // waited for the writer (tests).
    static int slicesWaited();

private:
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

    BusyPointer m_pointer;
    OwnWriterHold m_hold;
};

// `step()` made as a WindowStep on `database`; returns what it returns.
template <typename Step>
decltype(auto) outsideOwnWriter(const Database &database, Step &&step)
{
    const WindowStep hold(database);
    return std::forward<Step>(step)();
}

} // namespace zelto

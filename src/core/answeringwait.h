#pragma once

#include <QObject>

#include <functional>

namespace zelto {

// How a thread answers its events while it waits.
struct AnsweringOptions {
    // The operator's input (keys, clicks, the window manager's closes)
    // waits in the window system's queue until the wait is over and is
    // taken as soon as the caller returns to its event loop; the rest (the
    // window manager's pings, repaints, timers, queued calls) is answered as
    // it comes all the same.
    bool inputHeld = false;
    // Called on the waiting thread each time it goes to answer its events.
    std::function<void()> eachSlice;
};

// A thread waiting for what other threads settle while it answers its
// events as they come: asleep between them, it looks at its condition after
// each slice of events, so whatever wakes the thread makes it look: a queued
// call (wake()) from another thread that has something for it, or any event
// of its own (the exit's wait, whose writer calls no wake(), keeps a 20 ms
// timer for it). It sets no timer of its own.
// Not an event loop of its own: an exit asked for meanwhile ends every loop,
// and the wait must outlast it. What the events run meanwhile (such an exit)
// runs to its end. Nested waits on one thread each go on once their own
// condition holds and the waits inside them are over.
class AnsweringWait
{
public:
    explicit AnsweringWait(AnsweringOptions options = {});

    // Has the waiting thread look at its condition again; from any thread,
    // while the object lives.
    void wake();

    // Answers the calling thread's events until `settled()`, which is looked
    // at on the calling thread, first and after each slice of events, so it
    // may take there and then what it finds. The threads that settle it call
    // wake() once they have.
    void until(const std::function<bool()> &settled);

private:
    AnsweringOptions m_options;
    // Receives the calls that wake the wait.
    QObject m_woken;
};

// Runs `work` on a thread of its own while the calling thread answers its
// events (an AnsweringWait with `options`), and returns once the work has
// ended, rethrowing what it threw. The work is waited for however the events
// run meanwhile, so that nothing it uses goes before it.
void runWhileAnswering(const std::function<void()> &work, const AnsweringOptions &options = {});

// Answers the events that wait for the calling thread (the window manager's
// pings, repaints, timers), without waiting for more; the operator's keys
// and clicks, and the window manager's closes, are taken as soon as the
// caller returns to the event loop. For the window's thread only, between
// stretches of work that together would keep it from answering for too
// long.
void answerWaitingEvents();

} // namespace zelto

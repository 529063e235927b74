#pragma once

#include <functional>

namespace zelto {

// Runs `work` on a thread of its own while the calling thread (the
// window's) goes on answering its events, and returns once the work has
// ended, rethrowing what it threw. What the events run meanwhile (an exit
// asked for by a signal among them) runs to its end; the work is waited for
// all the same, so that nothing it uses goes before it.
void runWhileAnswering(const std::function<void()> &work);

} // namespace zelto

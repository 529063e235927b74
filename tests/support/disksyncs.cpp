/*
 * Defines fsync and fdatasync, which each look up the system's function of the same name once and
 * go through passOn(): sleep if the thread is marked, tell the observer, make the real sync and
 * return its result. The mark belongs to one thread, while the delay and the observer are shared
 * by all.
 */
#include "disksyncs.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <dlfcn.h>
#include <thread>

namespace zelto::test::disksyncs {

namespace {

std::atomic<int> delayMs{0};
std::atomic<Observer> observer{nullptr};
thread_local bool writerThread = false;

using Sync = int (*)(int);

Sync systemSync(const char *name)
{
    // RTLD_NEXT skips the definitions made here; finding those again would recurse without end.
    return reinterpret_cast<Sync>(dlsym(RTLD_NEXT, name));
}

// The writer's delay and the observer, then the system's sync `real`.
int passOn(Sync real, int fd)
{
    if (const int ms = delayMs.load(); ms > 0 && writerThread)
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    // Loaded once into a local, so that clearing the observer between the test and the call cannot
    // lead to a null call.
    if (const Observer o = observer.load())
        o(fd);
    return real(fd);
}

} // namespace

void markWriterThread()
{
    writerThread = true;
}

bool onWriterThread()
{
    return writerThread;
}

void setWriterDelayMs(int ms)
{
    delayMs = std::max(0, ms);
}

int writerDelayMs()
{
    return delayMs;
}

void setObserver(Observer o)
{
    observer = o;
}

} // namespace zelto::test::disksyncs

extern "C" int fsync(int fd)
{
    using namespace zelto::test::disksyncs;
    static const Sync real = systemSync("fsync");
    return passOn(real, fd);
}

extern "C" int fdatasync(int fd)
{
    using namespace zelto::test::disksyncs;
    static const Sync real = systemSync("fdatasync");
    return passOn(real, fd);
}

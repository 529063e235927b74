#include "slowsync.h"

#include <chrono>
#include <dlfcn.h>
#include <thread>

namespace zelto::uistall {

std::atomic<int> slowSyncMs{0};
thread_local bool writerThread = false;

} // namespace zelto::uistall

namespace {

template <class Sync>
int delayedSync(const char *name, int fd)
{
    using namespace zelto::uistall;
    static const auto real = reinterpret_cast<Sync>(dlsym(RTLD_NEXT, name));
    if (writerThread && slowSyncMs > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(slowSyncMs.load()));
    return real(fd);
}

} // namespace

// The disk syncs of the whole program (SQLite's among them) come here first.
extern "C" int fsync(int fd)
{
    return delayedSync<int (*)(int)>("fsync", fd);
}

extern "C" int fdatasync(int fd)
{
    return delayedSync<int (*)(int)>("fdatasync", fd);
}

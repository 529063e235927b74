// libzelto_slowsync.so: makes every disk sync of a program take longer, as on
// a disk that another program keeps busy. Loaded with LD_PRELOAD, it defines
// fsync and fdatasync, sleeps ZELTO_SLOW_SYNC_MS milliseconds (read once; 0 or
// unset: no delay) and passes the call on to the system's. SQLite syncs while
// it holds the database's lock, so the program's commits hold it that much
// longer. bench_ui_stall --outside --slow-sync MS runs the program with it.
//
// With ZELTO_SLOW_SYNC_FILE naming a file, a sync is slowed only while that
// file exists (looked at at every sync): a test lets the program start at the
// disk's own pace and slows it from the moment it creates the file.

#include <dlfcn.h>

#include <algorithm>
#include <cstdlib>
#include <unistd.h>

namespace {

int delayMs()
{
    static const int ms = [] {
        const char *text = std::getenv("ZELTO_SLOW_SYNC_MS");
        return text ? std::max(0, std::atoi(text)) : 0;
    }();
    return ms;
}

// Whether syncs are slowed now: always, unless a switch file is named and
// does not exist.
bool slowedNow()
{
    static const char *const switchFile = std::getenv("ZELTO_SLOW_SYNC_FILE");
    return !switchFile || !*switchFile || ::access(switchFile, F_OK) == 0;
}

template <class Sync>
int delayed(const char *name, int fd)
{
    static const auto real = reinterpret_cast<Sync>(dlsym(RTLD_NEXT, name));
    if (const int ms = delayMs(); ms > 0 && slowedNow())
        usleep(useconds_t(ms) * 1000);
    return real(fd);
}

} // namespace

extern "C" int fsync(int fd)
{
    return delayed<int (*)(int)>("fsync", fd);
}

extern "C" int fdatasync(int fd)
{
    return delayed<int (*)(int)>("fdatasync", fd);
}

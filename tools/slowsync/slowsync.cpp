// libzelto_slowsync.so: makes every disk sync of a program take longer, as on
// a disk that another program keeps busy. Loaded with LD_PRELOAD, it defines
// fsync and fdatasync, sleeps ZELTO_SLOW_SYNC_MS milliseconds (read once, as
// it is loaded; 0 or unset: no delay) and passes each call on as itself, to
// the system's fsync or fdatasync (or to a library preloaded after this one,
// such as libzelto_iorecord.so). SQLite syncs while it holds the database's
// lock, so the program's commits hold it that much longer. bench_ui_stall --outside --slow-sync MS runs the program
// with it.
//
// With ZELTO_SLOW_SYNC_FILE naming a file, a sync is slowed only while that
// file exists (looked at at every sync): a test lets the program start at the
// disk's own pace and slows it from the moment it creates the file.
//
// ZELTO_SLOW_READ_US makes every positioned read (pread64, SQLite's) that
// many microseconds longer, as on a disk that seeks for each page: the start's
// check of a large file reads every page.

#include <dlfcn.h>

#include <algorithm>
#include <cstdlib>
#include <unistd.h>

namespace {

// The delay and the switch file, read from the environment as the library
// is loaded: before the program's main, while the program has one thread,
// so no setenv can run meanwhile.
int g_delayMs = 0;
int g_readDelayUs = 0;
const char *g_switchFile = nullptr;

__attribute__((constructor)) void readEnvironment()
{
    // NOLINTNEXTLINE(concurrency-mt-unsafe): read while the program has one thread (above)
    const char *text = std::getenv("ZELTO_SLOW_SYNC_MS");
    g_delayMs = text ? std::max(0, std::atoi(text)) : 0;
    // NOLINTNEXTLINE(concurrency-mt-unsafe): read while the program has one thread (above)
    g_switchFile = std::getenv("ZELTO_SLOW_SYNC_FILE");
    // NOLINTNEXTLINE(concurrency-mt-unsafe): read while the program has one thread (above)
    const char *read = std::getenv("ZELTO_SLOW_READ_US");
    g_readDelayUs = read ? std::max(0, std::atoi(read)) : 0;
}

// Whether syncs are slowed now: always, unless a switch file is named and
// does not exist.
bool slowedNow()
{
    return !g_switchFile || !*g_switchFile || ::access(g_switchFile, F_OK) == 0;
}

// One kind of sync, delayed and passed on to its own real function (the
// system's, or a library's loaded under this one): each kind of sync reaches
// the system as itself.
template <const char *Name>
int delayed(int fd)
{
    static const auto real = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, Name));
    if (g_delayMs > 0 && slowedNow())
        usleep(useconds_t(g_delayMs) * 1000);
    return real(fd);
}

constexpr char kFsync[] = "fsync";
constexpr char kFdatasync[] = "fdatasync";

} // namespace

extern "C" int fsync(int fd)
{
    return delayed<kFsync>(fd);
}

extern "C" int fdatasync(int fd)
{
    return delayed<kFdatasync>(fd);
}

extern "C" ssize_t pread64(int fd, void *buffer, size_t count, off64_t offset)
{
    static const auto real = reinterpret_cast<ssize_t (*)(int, void *, size_t, off64_t)>(dlsym(RTLD_NEXT, "pread64"));
    if (g_readDelayUs > 0)
        usleep(useconds_t(g_readDelayUs));
    return real(fd, buffer, count, offset);
}

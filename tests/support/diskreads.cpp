/*
 * Defines pread64 for the program and forwards each call to the next definition in lookup order,
 * found once with dlsym. Before that a call runs its thread's hook and, if a delay is set and the
 * descriptor is the slowed file, is counted and sleeps. The shared settings are atomics, as any
 * thread may read while a test changes them.
 */
#include "diskreads.h"

#include <QFile>

#include <atomic>
#include <chrono>
#include <dlfcn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <thread>

namespace zelto::test::diskreads {

namespace {

std::atomic<int> delayMs{0};
std::atomic<dev_t> slowDevice{0};
std::atomic<ino_t> slowInode{0};
std::atomic<long long> reads{0};
thread_local std::function<void(int)> beforeRead;

// Compares inode and device, not the name, because an inode number is unique only within one file
// system.
bool isSlowFile(int fd)
{
    struct stat status {
    };
    return ::fstat(fd, &status) == 0 && status.st_ino == slowInode.load() && status.st_dev == slowDevice.load();
}

} // namespace

void slowDown(const QString &file, int ms)
{
    struct stat status {
    };
    // A file that cannot be examined leaves the earlier settings as they were.
    if (::stat(QFile::encodeName(file).constData(), &status) != 0)
        return;
    slowDevice = status.st_dev;
    slowInode = status.st_ino;
    // Stored last: a read that sees the delay go up from 0 also sees the file it belongs to.
    delayMs = ms;
}

void endSlowing()
{
    delayMs = 0;
}

// Nothing resets the count, so a caller compares two values of it.
long long count()
{
    return reads;
}

void beforeReadsOfThisThread(std::function<void(int fd)> before)
{
    beforeRead = std::move(before);
}

} // namespace zelto::test::diskreads

// Not declared through <unistd.h>, whose fortified builds define the name
// inline.
extern "C" ssize_t pread64(int fd, void *buffer, size_t size, off64_t offset)
{
    using Read = ssize_t (*)(int, void *, size_t, off64_t);
    static const auto real = reinterpret_cast<Read>(dlsym(RTLD_NEXT, "pread64"));
    using namespace zelto::test::diskreads;
    if (beforeRead)
        beforeRead(fd);
    if (const int ms = delayMs.load(); ms > 0 && isSlowFile(fd)) {
        ++reads;
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
    return real(fd, buffer, size, offset);
}

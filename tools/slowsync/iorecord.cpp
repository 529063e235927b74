// libzelto_iorecord.so: records every change a program makes to the files of
// one folder, in the order the calls returned, so that tools/powercut can
// rebuild the folder as a power cut at any point could have left it. Loaded
// with LD_PRELOAD; ZELTO_IO_RECORD_DIR names the folder (its files, not
// those of folders inside it) and ZELTO_IO_RECORD_LOG the log file. Without
// both it records nothing.
//
// Recorded: open (the descriptor, whether the call created the file, O_TRUNC),
// close, write and pwrite (offset and bytes), ftruncate, fsync and
// fdatasync (of a file or of the folder itself), unlink and rename of names
// in the folder. Each call on a recorded descriptor or name runs under one
// lock with its record, so the log's order is the order the calls took
// effect in, whichever thread made them. A program may add marks of its own
// (zelto_iorecord_mark, looked up with dlsym) to say what had returned by
// then. The log's format is tools/powercut/iolog.h's.

#include "../powercut/iolog.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_set>

namespace {

using zelto::iolog::Kind;
using zelto::iolog::RecordHeader;

template <class F>
F real(const char *name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

struct Recorder {
    std::mutex mutex;
    std::string folder; // absolute, without a trailing slash
    int log = -1;
    std::unordered_set<int> recorded; // descriptors of the folder's files, or of the folder
    std::uint64_t sequence = 0;

    Recorder()
    {
        // The programs recorded set no environment variable while they run:
        // the first call reads what the environment held at their start.
        const char *dir = std::getenv("ZELTO_IO_RECORD_DIR");  // NOLINT(concurrency-mt-unsafe)
        const char *file = std::getenv("ZELTO_IO_RECORD_LOG"); // NOLINT(concurrency-mt-unsafe)
        if (!dir || !*dir || !file || !*file)
            return;
        folder = dir;
        while (folder.size() > 1 && folder.back() == '/')
            folder.pop_back();
        static const auto realOpen = real<int (*)(const char *, int, ...)>("open");
        log = realOpen(file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    }

    bool active() const { return log >= 0; }

    // The path as an absolute one, as the folder is named.
    static std::string absolute(const char *path, int dirfd)
    {
        if (path[0] == '/')
            return path;
        std::string base;
        if (dirfd == AT_FDCWD) {
            char cwd[4096];
            if (!getcwd(cwd, sizeof cwd))
                return path;
            base = cwd;
        } else {
            char link[64], target[4096];
            std::snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
            const ssize_t n = readlink(link, target, sizeof target - 1);
            if (n <= 0)
                return path;
            base.assign(target, std::size_t(n));
        }
        std::string p = path;
        while (p.rfind("./", 0) == 0)
            p.erase(0, 2);
        return base + "/" + p;
    }

    // The name inside the folder ("" for the folder itself), or nothing.
    bool inFolder(const std::string &path, std::string &name) const
    {
        if (path == folder || path == folder + "/" || path == folder + "/.") {
            name.clear();
            return true;
        }
        if (path.size() <= folder.size() + 1 || path.compare(0, folder.size(), folder) != 0
            || path[folder.size()] != '/')
            return false;
        name = path.substr(folder.size() + 1);
        return name.find('/') == std::string::npos;
    }

    void put(Kind kind, int fd, std::int64_t a, std::int64_t b, const std::string &name, const void *data,
             std::size_t size)
    {
        static const auto realWrite = real<ssize_t (*)(int, const void *, size_t)>("write");
        RecordHeader header{};
        header.kind = static_cast<std::uint32_t>(kind);
        header.fd = fd;
        header.a = a;
        header.b = b;
        header.sequence = ++sequence;
        header.nameSize = static_cast<std::uint32_t>(name.size());
        header.dataSize = static_cast<std::uint64_t>(size);
        auto all = [&](const void *p, std::size_t n) {
            const char *c = static_cast<const char *>(p);
            while (n > 0) {
                const ssize_t w = realWrite(log, c, n);
                if (w <= 0)
                    return;
                c += w;
                n -= std::size_t(w);
            }
        };
        all(&header, sizeof header);
        all(name.data(), name.size());
        if (size > 0)
            all(data, size);
    }
};

Recorder &recorder()
{
    static Recorder r;
    return r;
}

using OpenAt = int (*)(int, const char *, int, mode_t);

int openedAt(int dirfd, const char *path, int flags, mode_t mode, OpenAt open)
{
    Recorder &r = recorder();
    std::string name;
    const bool watch = r.active() && path && r.inFolder(Recorder::absolute(path, dirfd), name);
    auto call = [&] { return open(dirfd, path, flags, mode); };
    if (!watch)
        return call();
    std::lock_guard lock(r.mutex);
    struct stat before {
    };
    const bool existed = ::fstatat(dirfd, path, &before, 0) == 0;
    const int fd = call();
    if (fd >= 0) {
        r.recorded.insert(fd);
        const bool truncates = (flags & O_TRUNC) && (flags & O_ACCMODE) != O_RDONLY;
        r.put(Kind::Open, fd, existed ? 0 : 1, truncates ? 1 : 0, name, nullptr, 0);
    }
    return fd;
}

mode_t modeOf(int flags, va_list args)
{
    return (flags & (O_CREAT | O_TMPFILE)) ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

// The system's open, openat and their 64-bit names, called alike.
template <const char *Name, bool At>
int realOpenAt(int dirfd, const char *path, int flags, mode_t mode)
{
    if constexpr (At) {
        static const auto f = real<int (*)(int, const char *, int, ...)>(Name);
        return f(dirfd, path, flags, mode);
    } else {
        static const auto f = real<int (*)(const char *, int, ...)>(Name);
        (void)dirfd;
        return f(path, flags, mode);
    }
}

constexpr char kOpen[] = "open";
constexpr char kOpen64[] = "open64";
constexpr char kOpenat[] = "openat";
constexpr char kOpenat64[] = "openat64";

// A call on a descriptor: recorded when it is one of the folder's.
template <class Call, class Record>
auto onDescriptor(int fd, Call call, Record record)
{
    Recorder &r = recorder();
    if (!r.active())
        return call();
    std::lock_guard lock(r.mutex);
    if (!r.recorded.count(fd))
        return call();
    const auto result = call();
    record(result);
    return result;
}

ssize_t writeAt(int fd, const void *buffer, size_t count, off_t offset, bool positioned,
                ssize_t (*call)(int, const void *, size_t, off_t), ssize_t (*plain)(int, const void *, size_t))
{
    Recorder &r = recorder();
    if (!r.active())
        return positioned ? call(fd, buffer, count, offset) : plain(fd, buffer, count);
    std::lock_guard lock(r.mutex);
    if (!r.recorded.count(fd))
        return positioned ? call(fd, buffer, count, offset) : plain(fd, buffer, count);
    off_t at = offset;
    if (!positioned) {
        at = (::fcntl(fd, F_GETFL) & O_APPEND) ? ::lseek(fd, 0, SEEK_END) : ::lseek(fd, 0, SEEK_CUR);
    }
    const ssize_t written = positioned ? call(fd, buffer, count, offset) : plain(fd, buffer, count);
    if (written > 0)
        r.put(Kind::Write, fd, at, written, {}, buffer, std::size_t(written));
    return written;
}

int syncOf(int fd, bool dataOnly)
{
    static const auto fsyncReal = real<int (*)(int)>("fsync");
    static const auto fdatasyncReal = real<int (*)(int)>("fdatasync");
    return onDescriptor(
        fd, [&] { return dataOnly ? fdatasyncReal(fd) : fsyncReal(fd); },
        [&](int result) {
            if (result == 0)
                recorder().put(Kind::Sync, fd, dataOnly ? 1 : 0, 0, {}, nullptr, 0);
        });
}

int truncated(int fd, off_t length, int (*call)(int, off_t))
{
    return onDescriptor(
        fd, [&] { return call(fd, length); },
        [&](int result) {
            if (result == 0)
                recorder().put(Kind::Truncate, fd, length, 0, {}, nullptr, 0);
        });
}

// A call on names: recorded when one of them is in the folder.
template <class Call>
int onNames(Kind kind, int fromDir, const char *from, int toDir, const char *to, Call call)
{
    Recorder &r = recorder();
    std::string fromName, toName;
    const bool fromIn = r.active() && from && r.inFolder(Recorder::absolute(from, fromDir), fromName);
    const bool toIn = r.active() && to && r.inFolder(Recorder::absolute(to, toDir), toName);
    if (!fromIn && !toIn)
        return call();
    std::lock_guard lock(r.mutex);
    const int result = call();
    if (result == 0) {
        // A rename out of the folder removes a file from it; one into it
        // brings in bytes the log never saw (tools/powercut refuses such
        // a log).
        if (kind == Kind::Rename && fromIn && toIn)
            r.put(Kind::Rename, -1, std::int64_t(fromName.size()), 0, fromName + toName, nullptr, 0);
        else if (kind == Kind::Rename && toIn)
            r.put(Kind::Appeared, -1, 0, 0, toName, nullptr, 0);
        else
            r.put(Kind::Unlink, -1, 0, 0, fromName, nullptr, 0);
    }
    return result;
}

} // namespace

extern "C" {

void zelto_iorecord_mark(const char *text)
{
    Recorder &r = recorder();
    if (!r.active())
        return;
    std::lock_guard lock(r.mutex);
    r.put(Kind::Mark, -1, 0, 0, text, nullptr, 0);
}

int open(const char *path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = modeOf(flags, args);
    va_end(args);
    return openedAt(AT_FDCWD, path, flags, mode, &realOpenAt<kOpen, false>);
}

int open64(const char *path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = modeOf(flags, args);
    va_end(args);
    return openedAt(AT_FDCWD, path, flags, mode, &realOpenAt<kOpen64, false>);
}

int openat(int dirfd, const char *path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = modeOf(flags, args);
    va_end(args);
    return openedAt(dirfd, path, flags, mode, &realOpenAt<kOpenat, true>);
}

int openat64(int dirfd, const char *path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = modeOf(flags, args);
    va_end(args);
    return openedAt(dirfd, path, flags, mode, &realOpenAt<kOpenat64, true>);
}

int close(int fd)
{
    static const auto call = real<int (*)(int)>("close");
    Recorder &r = recorder();
    if (!r.active())
        return call(fd);
    std::lock_guard lock(r.mutex);
    if (!r.recorded.count(fd))
        return call(fd);
    r.recorded.erase(fd);
    r.put(Kind::Close, fd, 0, 0, {}, nullptr, 0);
    return call(fd);
}

ssize_t write(int fd, const void *buffer, size_t count)
{
    static const auto plain = real<ssize_t (*)(int, const void *, size_t)>("write");
    return writeAt(fd, buffer, count, 0, false, nullptr, plain);
}

ssize_t pwrite(int fd, const void *buffer, size_t count, off_t offset)
{
    static const auto call = real<ssize_t (*)(int, const void *, size_t, off_t)>("pwrite");
    return writeAt(fd, buffer, count, offset, true, call, nullptr);
}

ssize_t pwrite64(int fd, const void *buffer, size_t count, off_t offset)
{
    static const auto call = real<ssize_t (*)(int, const void *, size_t, off_t)>("pwrite64");
    return writeAt(fd, buffer, count, offset, true, call, nullptr);
}

int fsync(int fd)
{
    return syncOf(fd, false);
}

int fdatasync(int fd)
{
    return syncOf(fd, true);
}

int ftruncate(int fd, off_t length)
{
    static const auto call = real<int (*)(int, off_t)>("ftruncate");
    return truncated(fd, length, call);
}

int ftruncate64(int fd, off_t length)
{
    static const auto call = real<int (*)(int, off_t)>("ftruncate64");
    return truncated(fd, length, call);
}

int unlink(const char *path)
{
    static const auto call = real<int (*)(const char *)>("unlink");
    return onNames(Kind::Unlink, AT_FDCWD, path, AT_FDCWD, nullptr, [&] { return call(path); });
}

int unlinkat(int dirfd, const char *path, int flags)
{
    static const auto call = real<int (*)(int, const char *, int)>("unlinkat");
    return onNames(Kind::Unlink, dirfd, path, AT_FDCWD, nullptr, [&] { return call(dirfd, path, flags); });
}

int rename(const char *from, const char *to)
{
    static const auto call = real<int (*)(const char *, const char *)>("rename");
    return onNames(Kind::Rename, AT_FDCWD, from, AT_FDCWD, to, [&] { return call(from, to); });
}

int renameat(int fromDir, const char *from, int toDir, const char *to)
{
    static const auto call = real<int (*)(int, const char *, int, const char *)>("renameat");
    return onNames(Kind::Rename, fromDir, from, toDir, to, [&] { return call(fromDir, from, toDir, to); });
}

} // extern "C"

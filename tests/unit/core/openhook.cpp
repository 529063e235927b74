// The definition of open(2) below must not meet the C library's inline one.
#undef _FORTIFY_SOURCE

#include "openhook.h"

#include <QByteArray>
#include <QFile>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <dlfcn.h>
#include <fcntl.h>

namespace zelto::test {

namespace {

struct Hook {
    QByteArray path;
    std::function<void()> action; // may be empty
    int refusal = 0;              // the errno the open fails with; 0: the system opens
    std::atomic<bool> fired{false};
};

// The hook waiting for its open; the open that takes it leaves none.
std::atomic<Hook *> waiting{nullptr};
// The hook of the living BeforeOpen or RefusedOpen, fired or not.
Hook *current = nullptr;

void set(Hook *hook)
{
    current = hook;
    waiting = current;
}

void unset()
{
    waiting = nullptr;
    delete current;
    current = nullptr;
}

} // namespace

BeforeOpen::BeforeOpen(const QString &path, std::function<void()> action)
{
    set(new Hook{QFile::encodeName(path), std::move(action)});
}

BeforeOpen::~BeforeOpen()
{
    unset();
}

bool BeforeOpen::fired() const
{
    return current->fired;
}

RefusedOpen::RefusedOpen(const QString &path, int error)
{
    set(new Hook{QFile::encodeName(path), {}, error});
}

RefusedOpen::~RefusedOpen()
{
    unset();
}

bool RefusedOpen::fired() const
{
    return current->fired;
}

} // namespace zelto::test

extern "C" int open(const char *path, int flags, ...)
{
    using zelto::test::Hook;
    int mode = 0;
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list rest;
        va_start(rest, flags);
        mode = va_arg(rest, int);
        va_end(rest);
    }
    Hook *hook = zelto::test::waiting.load();
    if (hook && hook->path == path && zelto::test::waiting.compare_exchange_strong(hook, nullptr)) {
        if (hook->action)
            hook->action();
        hook->fired = true;
        if (hook->refusal != 0) {
            errno = hook->refusal;
            return -1;
        }
    }
    using Open = int (*)(const char *, int, ...);
    static const auto system = reinterpret_cast<Open>(dlsym(RTLD_NEXT, "open"));
    return system(path, flags, mode);
}

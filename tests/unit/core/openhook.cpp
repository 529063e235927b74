// The definition of open(2) below must not meet the C library's inline one.
#undef _FORTIFY_SOURCE

#include "openhook.h"

#include <QByteArray>
#include <QFile>

#include <atomic>
#include <cstdarg>
#include <dlfcn.h>
#include <fcntl.h>

namespace zelto::test {

namespace {

struct Hook {
    QByteArray path;
    std::function<void()> action;
    std::atomic<bool> fired{false};
};

// The hook waiting for its open; the open that takes it leaves none.
std::atomic<Hook *> waiting{nullptr};
// The hook of the living BeforeOpen, fired or not.
Hook *current = nullptr;

} // namespace

BeforeOpen::BeforeOpen(const QString &path, std::function<void()> action)
{
    current = new Hook{QFile::encodeName(path), std::move(action)};
    waiting = current;
}

BeforeOpen::~BeforeOpen()
{
    waiting = nullptr;
    delete current;
    current = nullptr;
}

bool BeforeOpen::fired() const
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
        hook->action();
        hook->fired = true;
    }
    using Open = int (*)(const char *, int, ...);
    static const auto system = reinterpret_cast<Open>(dlsym(RTLD_NEXT, "open"));
    return system(path, flags, mode);
}

#pragma once

// Guards for a test of what must never wait on a named pipe: should the
// work still run after ten seconds (an open waiting for the pipe's writer,
// or for its reader), the guard opens the other end until the work ends, so
// that the test fails instead of hanging.

#include <QByteArray>
#include <QFile>
#include <QString>

#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace zelto::test {

// Runs `work` under the guard for the pipe `fifo`; whether the guard had to
// open the writer.
inline bool hadToUnblock(const QString &fifo, const std::function<void()> &work)
{
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    bool unblocked = false;
    std::thread watchdog([&] {
        const QByteArray name = QFile::encodeName(fifo);
        std::unique_lock lock(mutex);
        if (finished.wait_for(lock, std::chrono::seconds(10), [&] { return done; }))
            return;
        while (!finished.wait_for(lock, std::chrono::milliseconds(100), [&] { return done; })) {
            const int fd = ::open(name.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) {
                ::close(fd);
                unblocked = true;
            }
        }
    });
    work();
    {
        const std::lock_guard lock(mutex);
        done = true;
    }
    finished.notify_one();
    watchdog.join();
    return unblocked;
}

// Runs `work` under the guard for the pipe `fifo` that the work must never
// wait to write to; whether the guard had to open a reader. That reader reads
// all that comes until the work ends, so no write of the work fails for
// want of one.
inline bool hadToDrain(const QString &fifo, const std::function<void()> &work)
{
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    bool drained = false;
    std::thread watchdog([&] {
        const QByteArray name = QFile::encodeName(fifo);
        std::unique_lock lock(mutex);
        if (finished.wait_for(lock, std::chrono::seconds(10), [&] { return done; }))
            return;
        const int fd = ::open(name.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            return;
        drained = true;
        char buffer[4096];
        do {
            while (::read(fd, buffer, sizeof buffer) > 0) {}
        } while (!finished.wait_for(lock, std::chrono::milliseconds(10), [&] { return done; }));
        ::close(fd);
    });
    work();
    {
        const std::lock_guard lock(mutex);
        done = true;
    }
    finished.notify_one();
    watchdog.join();
    return drained;
}

} // namespace zelto::test

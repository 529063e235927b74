#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zelto::test {

// Makes a file or folder one that the system refuses to write, as on a
// read-only mount, and gives it back when it goes. The superuser (whom
// permissions do not stop) gets the immutable flag, as `chattr +i` sets it:
// every write, new file and rename is refused with "operation not
// permitted". Anyone else gets the write permission taken away. refused()
// says whether it worked; a test skips where it did not (a superuser without
// the right to set the flag, a file system without it).
class Unwritable
{
public:
    explicit Unwritable(const QString &path) : m_path(QFile::encodeName(path))
    {
        struct stat info {
        };
        if (::stat(m_path.constData(), &info) != 0)
            return;
        m_mode = info.st_mode & 07777;
        if (::geteuid() == 0)
            m_immutable = setImmutable(true);
        else
            m_chmodded = ::chmod(m_path.constData(), m_mode & ~mode_t(0222)) == 0;
    }
    ~Unwritable() { restore(); }
    Unwritable(const Unwritable &) = delete;
    Unwritable &operator=(const Unwritable &) = delete;

    bool refused() const { return ::access(m_path.constData(), W_OK) != 0; }
    // Whether the flag was set: then even a file already open for writing,
    // or replaced by a rename, is refused.
    bool immutable() const { return m_immutable; }

    // Writable again before the object goes (the cause is mended).
    void restore()
    {
        if (m_immutable)
            setImmutable(false);
        if (m_chmodded)
            ::chmod(m_path.constData(), m_mode);
        m_immutable = m_chmodded = false;
    }

private:
    bool setImmutable(bool on)
    {
        const int fd = ::open(m_path.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            return false;
        int flags = 0;
        bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        if (done) {
            flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
            done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        }
        ::close(fd);
        return done;
    }

    QByteArray m_path;
    mode_t m_mode = 0;
    bool m_immutable = false;
    bool m_chmodded = false;
};

} // namespace zelto::test

#include "storage/settings/pendingfile.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace zelto::pendingfile {

namespace {

// The files this process made and has not removed nor renamed yet.
struct Made {
    std::mutex mutex;
    std::vector<std::pair<dev_t, ino_t>> files;

    bool contains(dev_t device, ino_t inode)
    {
        const std::lock_guard lock(mutex);
        return std::find(files.begin(), files.end(), std::pair{device, inode}) != files.end();
    }
    void add(dev_t device, ino_t inode)
    {
        const std::lock_guard lock(mutex);
        files.emplace_back(device, inode);
    }
    void remove(dev_t device, ino_t inode)
    {
        const std::lock_guard lock(mutex);
        files.erase(std::remove(files.begin(), files.end(), std::pair{device, inode}), files.end());
    }
};

Made &made()
{
    static Made files;
    return files;
}

// What another program's thing at the name is, in the operator's words
// (a device node is "um arquivo de dispositivo": the program's
// "dispositivo" is a relay device).
QString kindOf(const struct stat &status)
{
    switch (status.st_mode & S_IFMT) {
    case S_IFDIR:
        return QStringLiteral("uma pasta");
    case S_IFLNK:
        return QStringLiteral("um link simbólico");
    case S_IFIFO:
        return QStringLiteral("um pipe nomeado");
    case S_IFSOCK:
        return QStringLiteral("um soquete");
    case S_IFCHR:
    case S_IFBLK:
        return QStringLiteral("um arquivo de dispositivo");
    default:
        break;
    }
    return status.st_nlink > 1 ? QStringLiteral("um arquivo com outros nomes no disco (links)")
                               : QStringLiteral("um arquivo");
}

bool leftByACut(const struct stat &status, qint64 maxBytes)
{
    return S_ISREG(status.st_mode) && status.st_nlink == 1 && status.st_uid == ::geteuid()
           && status.st_size <= maxBytes;
}

} // namespace

Standing lookAt(const QString &pending, bool afterACut, qint64 maxBytes)
{
    struct stat status {
    };
    if (::lstat(QFile::encodeName(pending).constData(), &status) != 0)
        return {};
    Standing seen{Standing::Kind::Other, QString(), status.st_dev, status.st_ino};
    if (made().contains(status.st_dev, status.st_ino) || (afterACut && leftByACut(status, maxBytes)))
        seen.kind = Standing::Kind::Own;
    else
        seen.what = kindOf(status);
    return seen;
}

bool removeOwn(const QString &pending, const Standing &seen)
{
    if (seen.kind != Standing::Kind::Own || !stillThere(pending, seen)
        || ::unlink(QFile::encodeName(pending).constData()) != 0)
        return false;
    made().remove(seen.device, seen.inode);
    return true;
}

int make(const QString &pending, mode_t permissions, Standing &madeFile)
{
    const int fd = ::open(QFile::encodeName(pending).constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          permissions);
    struct stat status {
    };
    if (fd < 0)
        return fd;
    if (::fstat(fd, &status) != 0) {
        const int error = errno;
        ::close(fd);
        ::unlink(QFile::encodeName(pending).constData()); // made by this open a moment ago
        errno = error;
        return -1;
    }
    madeFile = Standing{Standing::Kind::Own, QString(), status.st_dev, status.st_ino};
    made().add(status.st_dev, status.st_ino);
    return fd;
}

bool stillThere(const QString &pending, const Standing &seen)
{
    struct stat status {
    };
    return ::lstat(QFile::encodeName(pending).constData(), &status) == 0 && status.st_dev == seen.device
           && status.st_ino == seen.inode;
}

void taken(const Standing &madeFile)
{
    made().remove(madeFile.device, madeFile.inode);
}

} // namespace zelto::pendingfile

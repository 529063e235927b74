#include "storage/settings/pendingfile.h"

#include "core/logging.h"

#include <QFile>
#include <QFileInfo>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace zelto::pendingfile {

namespace {

// The files this process made at a pending name and has not removed nor
// renamed yet, by that name: each known by its device and inode and held by
// an open descriptor of its own, so that no other file can get its inode
// while it is remembered (a file that has the remembered inode at the name
// is the very file made). An entry is forgotten, its descriptor closed, as
// soon as a look finds the name empty or holding another file.
struct Made {
    struct Entry {
        dev_t device = 0;
        ino_t inode = 0;
        int held = -1;
    };
    std::mutex mutex;
    std::map<QString, Entry> files;

    // The descriptor that holds the file made at `pending` when it is the
    // one that stands there with identity (device, inode); -1 otherwise.
    int heldIfThere(const QString &pending, dev_t device, ino_t inode)
    {
        const std::lock_guard lock(mutex);
        const auto found = files.find(pending);
        return found != files.end() && found->second.device == device && found->second.inode == inode
                   ? found->second.held
                   : -1;
    }
    void add(const QString &pending, dev_t device, ino_t inode, int held)
    {
        const std::lock_guard lock(mutex);
        forgetLocked(pending);
        files[pending] = Entry{device, inode, held};
    }
    void forget(const QString &pending)
    {
        const std::lock_guard lock(mutex);
        forgetLocked(pending);
    }
    void forget(dev_t device, ino_t inode)
    {
        const std::lock_guard lock(mutex);
        for (auto it = files.begin(); it != files.end();) {
            if (it->second.device == device && it->second.inode == inode) {
                if (it->second.held >= 0)
                    ::close(it->second.held);
                it = files.erase(it);
            } else {
                ++it;
            }
        }
    }

private:
    void forgetLocked(const QString &pending)
    {
        if (const auto found = files.find(pending); found != files.end()) {
            if (found->second.held >= 0)
                ::close(found->second.held);
            files.erase(found);
        }
    }
};

Made &made()
{
    static Made files;
    return files;
}

bool sameFile(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Removes the file open as `held` from `pending`, and only that file:
// whatever stands at the name is first moved, in one step, to a name of the
// program's own in the same folder (through the folder's descriptor, never
// replacing anything there), and removed from that name only when it is the
// file `held` holds; anything else (put at the name since the last look) is
// moved back. True when the file was removed.
bool removeHeld(const QString &pending, int held)
{
    struct stat mine {
    };
    if (::fstat(held, &mine) != 0 || mine.st_nlink == 0)
        return false;
    const QFileInfo info(pending);
    const int folder = ::open(QFile::encodeName(info.absolutePath()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0)
        return false;
    const QByteArray name = QFile::encodeName(info.fileName());
    static std::atomic<unsigned> counter{0};
    const QByteArray aside = name + ".zelto-" + QByteArray::number(::getpid()) + "-"
                             + QByteArray::number(counter.fetch_add(1));
    bool removed = false;
    struct stat there {
    };
    if (::renameat2(folder, name.constData(), folder, aside.constData(), RENAME_NOREPLACE) == 0) {
        if (::fstatat(folder, aside.constData(), &there, AT_SYMLINK_NOFOLLOW) == 0 && sameFile(there, mine)) {
            removed = ::unlinkat(folder, aside.constData(), 0) == 0;
        } else if (::renameat2(folder, aside.constData(), folder, name.constData(), RENAME_NOREPLACE) != 0) {
            qCWarning(logStore).noquote()
                << QStringLiteral("Um arquivo que outro programa pôs em %1 durante a remoção do arquivo pendente "
                                  "ficou com o nome %2.")
                       .arg(pending, QFile::decodeName(aside));
        }
    } else if (errno == EINVAL || errno == ENOSYS) {
        // (A filesystem that cannot rename without replacing: the look and
        // the removal through the folder's descriptor, one after the other.)
        if (::fstatat(folder, name.constData(), &there, AT_SYMLINK_NOFOLLOW) == 0 && sameFile(there, mine))
            removed = ::unlinkat(folder, name.constData(), 0) == 0;
    }
    ::close(folder);
    return removed;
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
    if (::lstat(QFile::encodeName(pending).constData(), &status) != 0) {
        made().forget(pending); // gone: whatever gets its inode later is not ours
        return {};
    }
    Standing seen{Standing::Kind::Other, QString(), status.st_dev, status.st_ino};
    if (made().heldIfThere(pending, status.st_dev, status.st_ino) >= 0) {
        seen.kind = Standing::Kind::Own;
        return seen;
    }
    made().forget(pending); // another file there now
    if (afterACut && leftByACut(status, maxBytes))
        seen.kind = Standing::Kind::Own;
    else
        seen.what = kindOf(status);
    return seen;
}

bool removeOwn(const QString &pending, const Standing &seen)
{
    if (seen.kind != Standing::Kind::Own) {
        made().forget(pending);
        return false;
    }
    bool removed = false;
    if (const int held = made().heldIfThere(pending, seen.device, seen.inode); held >= 0) {
        removed = removeHeld(pending, held);
    } else if (const int opened = ::open(QFile::encodeName(pending).constData(),
                                         O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
               opened >= 0) {
        // What a cut of an earlier run left: the file looked at, opened
        // and proved by its descriptor before it is removed.
        struct stat status {
        };
        if (::fstat(opened, &status) == 0 && status.st_dev == seen.device && status.st_ino == seen.inode
            && S_ISREG(status.st_mode))
            removed = removeHeld(pending, opened);
        ::close(opened);
    }
    made().forget(pending); // removed, or gone, or another file there
    return removed;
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
    made().add(pending, status.st_dev, status.st_ino, ::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    return fd;
}

bool stillThere(const QString &pending, const Standing &seen)
{
    struct stat status {
    };
    if (::lstat(QFile::encodeName(pending).constData(), &status) != 0 || status.st_dev != seen.device
        || status.st_ino != seen.inode)
        return false;
    // The file made, held open since: no other file can have its inode.
    const int held = made().heldIfThere(pending, seen.device, seen.inode);
    struct stat heldStatus {
    };
    return held >= 0 && ::fstat(held, &heldStatus) == 0 && sameFile(heldStatus, status);
}

void taken(const Standing &madeFile)
{
    made().forget(madeFile.device, madeFile.inode);
}

} // namespace zelto::pendingfile

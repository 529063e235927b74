#include "core/regularfile.h"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <variant>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zelto {

namespace {

using Cause = FileRefusal::Cause;

// The first read's room: what the file tells it holds, or a page when it
// tells nothing; more is made as it is filled, up to the most read.
constexpr qint64 kFirstRoom = 4096;

// What a failure of the system's call, with `error` (an errno), says of the
// file: nothing there, or a file that cannot be read.
FileRefusal failed(int error)
{
    if (error == ENOENT || error == ENOTDIR)
        return {Cause::Missing, 0};
    return {Cause::Unreadable, error};
}

// How much of a file is read: all of it up to a bound (a larger file is
// refused), or its start only, whatever its size.
enum class Extent { Whole, Start };

// What `status` alone refuses: not a regular file, or one beyond the bound
// (of a file read whole).
std::optional<FileRefusal> refusedBy(const struct stat &status, qint64 maxBytes, Extent extent)
{
    if (S_ISDIR(status.st_mode))
        return FileRefusal{Cause::Folder, 0};
    if (!S_ISREG(status.st_mode))
        return FileRefusal{Cause::NotAFile, 0};
    if (extent == Extent::Whole && status.st_size > maxBytes)
        return FileRefusal{Cause::BeyondBound, 0};
    return std::nullopt;
}

// At most `limit` bytes of the open file `fd`, whose size was told as
// `toldSize`; the errno when a read fails.
std::variant<QByteArray, int> readAtMost(int fd, qint64 limit, qint64 toldSize)
{
    QByteArray bytes(std::min(limit, std::max(toldSize + 1, kFirstRoom)), Qt::Uninitialized);
    qint64 got = 0;
    while (got < limit) {
        if (got == bytes.size())
            bytes.resize(std::min(limit, 2 * bytes.size()));
        const ssize_t n = ::read(fd, bytes.data() + got, std::size_t(bytes.size() - got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        if (n == 0)
            break;
        got += n;
    }
    bytes.truncate(got);
    return bytes;
}

// What the file open as `fd` holds, looked at again first.
std::variant<QByteArray, FileRefusal> readOpenFile(int fd, qint64 maxBytes, Extent extent)
{
    struct stat status {
    };
    if (::fstat(fd, &status) != 0)
        return FileRefusal{Cause::Unreadable, errno};
    if (std::optional<FileRefusal> refused = refusedBy(status, maxBytes, extent))
        return *refused;
    const qint64 limit = extent == Extent::Whole ? maxBytes + 1 : maxBytes;
    std::variant<QByteArray, int> read = readAtMost(fd, limit, status.st_size);
    if (const int *error = std::get_if<int>(&read))
        return FileRefusal{Cause::Unreadable, *error};
    QByteArray &bytes = std::get<QByteArray>(read);
    if (bytes.size() > maxBytes)
        return FileRefusal{Cause::BeyondBound, 0};
    return std::move(bytes);
}

std::variant<QByteArray, FileRefusal> readFile(const QString &path, qint64 maxBytes, Extent extent)
{
    const QByteArray name = QFile::encodeName(path);
    struct stat status {
    };
    if (::stat(name.constData(), &status) != 0)
        return failed(errno);
    if (std::optional<FileRefusal> refused = refusedBy(status, maxBytes, extent))
        return *refused;
    const int fd = ::open(name.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return failed(errno);
    std::variant<QByteArray, FileRefusal> outcome = readOpenFile(fd, maxBytes, extent);
    ::close(fd);
    return outcome;
}

// readFile()'s outcome as the callers take it.
std::optional<QByteArray> given(std::variant<QByteArray, FileRefusal> outcome, FileRefusal *why)
{
    if (QByteArray *bytes = std::get_if<QByteArray>(&outcome))
        return std::move(*bytes);
    if (why)
        *why = std::get<FileRefusal>(outcome);
    return std::nullopt;
}

// What the system's refusal to open a file to be written, with `error` (an
// errno), says of it.
FileRefusal writeFailed(int error)
{
    switch (error) {
    case ENOENT:
    case ENOTDIR:
        return {Cause::Missing, 0};
    case EISDIR:
        return {Cause::Folder, 0};
    case ENXIO: // a pipe without a reader, a socket
        return {Cause::NotAFile, 0};
    default:
        return {Cause::Unwritable, error};
    }
}

// Whether what `status` describes may be written anew; what refuses it when not.
std::optional<FileRefusal> notWritable(const struct stat &status)
{
    if (S_ISDIR(status.st_mode))
        return FileRefusal{Cause::Folder, 0};
    if (!S_ISREG(status.st_mode))
        return FileRefusal{Cause::NotAFile, 0};
    return std::nullopt;
}

std::variant<int, FileRefusal> openToWrite(const QString &path)
{
    const QByteArray name = QFile::encodeName(path);
    struct stat status {
    };
    if (::stat(name.constData(), &status) == 0) {
        if (std::optional<FileRefusal> refused = notWritable(status))
            return *refused;
    } else if (errno != ENOENT) {
        return writeFailed(errno);
    }
    const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd < 0)
        return writeFailed(errno);
    std::optional<FileRefusal> refused;
    if (::fstat(fd, &status) != 0)
        refused = FileRefusal{Cause::Unwritable, errno};
    else
        refused = notWritable(status);
    if (!refused && ::ftruncate(fd, 0) != 0)
        refused = FileRefusal{Cause::Unwritable, errno};
    if (!refused && ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0)
        refused = FileRefusal{Cause::Unwritable, errno};
    if (refused) {
        ::close(fd);
        return *refused;
    }
    return fd;
}

} // namespace

std::optional<QByteArray> readRegularFile(const QString &path, qint64 maxBytes, FileRefusal *why)
{
    return given(readFile(path, std::clamp<qint64>(maxBytes, 0, std::numeric_limits<qint64>::max() - 1), Extent::Whole),
                 why);
}

std::optional<QByteArray> readRegularFileStart(const QString &path, qint64 size, FileRefusal *why)
{
    return given(readFile(path, std::max<qint64>(size, 0), Extent::Start), why);
}

bool holdsOtherThanARegularFile(const QString &path)
{
    struct stat status {
    };
    return ::stat(QFile::encodeName(path).constData(), &status) == 0 && !S_ISREG(status.st_mode);
}

std::unique_ptr<QFile> openRegularFileToWrite(const QString &path, FileRefusal *why)
{
    const std::variant<int, FileRefusal> opened = openToWrite(path);
    if (const FileRefusal *refused = std::get_if<FileRefusal>(&opened)) {
        if (why)
            *why = *refused;
        return nullptr;
    }
    auto file = std::make_unique<QFile>(path);
    const int fd = std::get<int>(opened);
    if (!file->open(fd, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        if (why)
            *why = FileRefusal{Cause::Unwritable, EBADF};
        return nullptr;
    }
    return file;
}

QString refusalText(const FileRefusal &refusal)
{
    switch (refusal.cause) {
    case Cause::Missing:
        return QStringLiteral("o arquivo não existe");
    case Cause::Folder:
        return QStringLiteral("existe uma pasta com esse nome");
    case Cause::NotAFile:
        return QStringLiteral("não é um arquivo comum (é um pipe nomeado, um arquivo de dispositivo ou um soquete)");
    case Cause::BeyondBound:
        return QStringLiteral("o arquivo é maior do que o tamanho aceito");
    case Cause::Unreadable:
        return refusal.error == EACCES ? QStringLiteral("sem permissão de leitura")
                                       : QStringLiteral("erro de leitura no disco");
    case Cause::Unwritable:
        break;
    }
    if (refusal.error == EACCES || refusal.error == EROFS)
        return QStringLiteral("o arquivo ou a pasta é somente leitura");
    if (refusal.error == ENOSPC)
        return QStringLiteral("o disco está cheio");
    return QStringLiteral("erro de gravação no disco");
}

} // namespace zelto

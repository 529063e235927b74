#pragma once

// The one way the program reads a file that anyone may have put at a path
// of its working folder (the mode file, the pictures, the report template),
// and writes one at a path the operator names (the exported report): only a
// regular file, or a link to one, is read or written; no open of it waits;
// and no more of it is read than a bound the caller sets.

#include <QByteArray>
#include <QFile>
#include <QString>
#include <memory>
#include <optional>

namespace zelto {

// Why a file was not read.
struct FileRefusal {
    enum class Cause {
        Missing,     // nothing there: no entry, a link to nothing, a folder on the way missing
        Folder,      // a folder
        NotAFile,    // a pipe, a device or a socket
        BeyondBound, // a regular file of more bytes than the bound
        Unreadable,  // the system refused to look at, open or read it; `error` says why
        Unwritable,  // the system refused to open, empty or write it; `error` says why
    };
    Cause cause = Cause::Missing;
    int error = 0; // the errno of Unreadable and Unwritable; 0 for the other causes
};

// The bytes of the file at `path`, when it is a regular file of at most
// `maxBytes` bytes (0 or more); otherwise std::nullopt, with the cause in
// *why (when given).
//
// What stands at `path` is looked at first (stat, following links): only a
// regular file within the bound is opened, so a folder, a pipe, a device
// or a socket is never opened. The open cannot wait (O_NONBLOCK: a pipe put
// there meanwhile has no writer to wait for), and what was opened is looked
// at again (fstat) before a byte is read, since something else may stand at
// the path by then. At most `maxBytes` + 1 bytes are read, whatever the
// size the file tells: one that grows meanwhile, or tells no size, is
// refused as beyond the bound once that byte more is read. The descriptor
// is never handed to a child process (O_CLOEXEC).
std::optional<QByteArray> readRegularFile(const QString &path, qint64 maxBytes, FileRefusal *why = nullptr);

// The first `size` bytes (0 or more) of the file at `path`, fewer where it
// holds fewer, when it is a regular file of any size; otherwise
// std::nullopt, with the cause in *why (when given). Looked at, opened and
// looked at again as readRegularFile() does.
std::optional<QByteArray> readRegularFileStart(const QString &path, qint64 size, FileRefusal *why = nullptr);

// Whether something other than a regular file stands at `path` (a folder,
// a pipe, a device or a socket; a link is followed), from one look at it:
// nothing is opened. Nothing there, or a path the system will not let be
// looked at, is not.
bool holdsOtherThanARegularFile(const QString &path);

// The file at `path` open to be written anew (write only): created when
// nothing stands there, emptied when it is a regular file (a link to one is
// written through). Otherwise nullptr, with the cause in *why (when given):
// what is not a regular file is left as it is (a folder, a pipe, a device
// or a socket is never opened to be written), and the open cannot wait for
// a pipe's reader (O_NONBLOCK), what was opened being looked at again
// (fstat) before it is emptied. Missing is a folder on the way missing.
std::unique_ptr<QFile> openRegularFileToWrite(const QString &path, FileRefusal *why = nullptr);

// The cause, in the operator's few words ("existe uma pasta com esse nome",
// "sem permissão de leitura", ...).
QString refusalText(const FileRefusal &refusal);

} // namespace zelto

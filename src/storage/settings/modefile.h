#pragma once

#include <QByteArray>
#include <QString>
#include <optional>
#include <stdexcept>

namespace zelto {

// A mode file that cannot be read, parsed or written. what() is the UTF-8
// form of message().
class ModeFileError : public std::runtime_error
{
public:
    explicit ModeFileError(const QString &message);
    const QString &message() const { return m_message; }

private:
    QString m_message;
};

// The mode file "Dados/config.xml": the element Vek/Parametro/Expansao holds
// "S" for dashboards with expansion boards, anything else for those without.
//
// Only a regular file (or a link to one) is read as the mode file: a folder,
// a pipe, a device or a socket there cannot be read, and is never opened to
// be read nor replaced. A file is read as the mode file only within bounds,
// so that what another program leaves there costs the start some
// milliseconds and a few megabytes at most: at most kMaxBytes bytes (a mode
// file is about 130 bytes; a larger file is refused by its size, and no more
// than one byte beyond the bound is ever read), elements nested at most
// kMaxDepth deep (the root is depth 1, the mode depth 3), and, entities
// expanded, at most kMaxRead tokens and characters (twice the bytes: only
// entities make a file read as more than it holds), no entity declared
// longer than kMaxEntityChars characters nor expanding into more. A file
// beyond them cannot be read as the mode file, like one that is not
// well-formed XML. The file is read by a stream reader that keeps no tree of
// it: only the mode and where it stands are taken, and the whole file is
// checked to be well-formed.
class ModeFile
{
public:
    static constexpr qint64 kMaxBytes = qint64{64} * 1024;
    static constexpr int kMaxDepth = 32;
    static constexpr qint64 kMaxRead = 2 * kMaxBytes;
    static constexpr int kMaxEntityChars = 64;

    static QString defaultPath();

    // A new mode file holding `mode`: the declaration, a line break and the
    // root element on one line, no trailing line break.
    static QByteArray createdContent(const QString &mode = QStringLiteral("N"));

    // The mode the bytes of a mode file hold: the text of the first
    // "Expansao" child of the root's first "Parametro" child ("" without
    // "Expansao"), its text spread over child elements and CDATA sections
    // included, text made only of white space left out. std::nullopt when
    // the bytes cannot be read as the mode file: beyond the bounds above,
    // not well-formed XML (no bytes at all included), or no "Parametro".
    static std::optional<QString> modeIn(const QByteArray &bytes);

    // The bytes of a mode file that `modeIn` reads as `mode`, every other
    // byte of `bytes` kept as it was: only the content of that "Expansao" is
    // replaced by `mode` (written in the document's own encoding, its markup
    // characters as references), an empty-element "Expansao" given that
    // content, or an "Expansao" holding `mode` added at the end of
    // "Parametro" when it has none. std::nullopt when `modeIn(bytes)` is
    // std::nullopt, or when the change cannot be made that way: bytes that do
    // not encode back to themselves in their encoding, a result that would
    // not be read back with the mode a new file holding `mode` has (beyond
    // the bounds, for one).
    static std::optional<QByteArray> withMode(const QByteArray &bytes, const QString &mode);

    // The mode at start-up. A missing file is created with "N" (where a link
    // to nothing leads: its target); a file of zero bytes means "N" and is
    // left alone; otherwise the mode `modeIn` reads. Throws ModeFileError
    // when the file cannot be read (not a regular file, larger than
    // kMaxBytes: "Não foi possível ler …", with the cause) or written, or
    // cannot be read as the mode file ("Arquivo de configuração inválido:
    // …"). No open of it waits, whatever stands at `path`. A pending file that
    // a write cut short left beside the mode file (pendingPath()) is removed
    // first; another program's thing there is left as it is, and the log
    // says so (pendingfile.h tells the two apart).
    static QString readOrCreate(const QString &path);

    // Stores `mode` for the next start. A file read as the mode file gets it
    // through `withMode`, every other byte kept; one where `withMode` cannot
    // do that is left as it is (ModeFileError: the mode was not stored). A
    // file that is missing, empty, or cannot be read as the mode file
    // (unreadable, beyond the bounds, not well-formed, no "Parametro") is
    // replaced by a new file. Left as it is, with a ModeFileError that says
    // so: what is not a regular file; a file with other names on the disk
    // (hard links: they would keep the old mode); and, where `path` is a
    // symbolic link, anything behind it but a file read as the mode file, an
    // empty file or nothing (a link is followed to read, and written through
    // to the file it leads to). What this writes, `readOrCreate` reads as
    // `mode`. The write survives a power cut whole or not at all: the new
    // bytes go into pendingPath() beside the file, synced, which then takes
    // the file's place (keeping its permissions), and the folder is synced;
    // when it fails, or another file took the place meanwhile, the old file
    // stays as it was and no pending file is left (ModeFileError, naming
    // why). Whatever another program put at the pending name (pendingfile.h)
    // is left as it is, and so is the mode file, with a ModeFileError naming
    // it.
    static void write(const QString &path, const QString &mode);

    // The fixed name of the file a write fills before it takes the place of
    // `file`: `file` + ".zelto-novo".
    static QString pendingPath(const QString &file);
};

} // namespace zelto

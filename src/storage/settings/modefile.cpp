#include "storage/settings/modefile.h"

#include "core/logging.h"
#include "core/regularfile.h"
#include "core/systemerror.h"
#include "storage/settings/pendingfile.h"

#include <QBuffer>
#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QStorageInfo>
#include <QStringConverter>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zelto {

ModeFileError::ModeFileError(const QString &message) : std::runtime_error(message.toStdString()), m_message(message) {}

namespace {

const QString kParametro = QStringLiteral("Parametro");
const QString kExpansao = QStringLiteral("Expansao");

// Where the root's first "Parametro" and its first "Expansao" stand in the
// text the reader decoded: the character offset just past each one's start
// tag and just past its end (equal for an empty-element tag); -1 for an
// element not met.
struct ModePlace {
    qint64 parametroStartTagEnd = -1;
    qint64 parametroEnd = -1;
    qint64 expansaoStartTagEnd = -1;
    qint64 expansaoEnd = -1;
};

// One pass of a stream reader over the bytes of a mode file: it finds the
// mode and where it stands. No tree is kept; the pass stops at the first
// fault (not well-formed, or beyond one of ModeFile's bounds). Element names
// are compared whole, prefix included, as the file's own names: no namespace
// processing.
class ModeScan
{
public:
    explicit ModeScan(const QByteArray &bytes) : m_reader(bytes)
    {
        m_reader.setNamespaceProcessing(false);
        m_reader.setEntityExpansionLimit(ModeFile::kMaxEntityChars);
    }

    // Whether the bytes were read whole as a mode file.
    bool run();
    // The mode read: the text of the mode element ("" without one).
    const QString &mode() const { return m_mode; }
    const ModePlace &place() const { return m_place; }
    // The encoding the document declares ("" when it declares none).
    const QString &declaredEncoding() const { return m_declaredEncoding; }

private:
    bool withinBounds();
    void startElement();
    void endElement();
    void otherToken();

    QXmlStreamReader m_reader;
    int m_depth = 0;
    qint64 m_read = 0; // tokens and characters read so far, entities expanded
    bool m_inParametro = false;
    bool m_inExpansao = false;
    ModePlace m_place;
    QString m_mode{QLatin1String("")};
    QString m_declaredEncoding;
};

bool ModeScan::run()
{
    while (!m_reader.atEnd()) {
        m_reader.readNext();
        if (!withinBounds())
            break;
        switch (m_reader.tokenType()) {
        case QXmlStreamReader::StartDocument:
            m_declaredEncoding = m_reader.documentEncoding().toString();
            break;
        case QXmlStreamReader::StartElement:
            startElement();
            break;
        case QXmlStreamReader::EndElement:
            endElement();
            break;
        default:
            otherToken();
            break;
        }
    }
    return !m_reader.hasError() && m_place.parametroStartTagEnd >= 0;
}

// Whether what was read so far keeps within ModeFile's bounds; raises the
// reader's error when not. Only entities make a file read as more than its
// bytes; each of its references stands for at most kMaxEntityChars.
bool ModeScan::withinBounds()
{
    m_read += 1 + m_reader.text().size();
    for (const QXmlStreamAttribute &attribute : m_reader.attributes())
        m_read += attribute.value().size();
    QString beyond;
    if (m_read > ModeFile::kMaxRead)
        beyond = QStringLiteral("more than %1 tokens and characters").arg(ModeFile::kMaxRead);
    else if (m_reader.tokenType() == QXmlStreamReader::StartElement && m_depth + 1 > ModeFile::kMaxDepth)
        beyond = QStringLiteral("elements nested deeper than %1").arg(ModeFile::kMaxDepth);
    if (m_reader.tokenType() == QXmlStreamReader::DTD)
        for (const QXmlStreamEntityDeclaration &entity : m_reader.entityDeclarations())
            if (entity.value().size() > ModeFile::kMaxEntityChars)
                beyond = QStringLiteral("an entity of more than %1 characters").arg(ModeFile::kMaxEntityChars);
    if (beyond.isEmpty())
        return true;
    m_reader.raiseError(beyond);
    return false;
}

void ModeScan::startElement()
{
    ++m_depth;
    const QStringView name = m_reader.qualifiedName();
    if (m_depth == 2 && m_place.parametroStartTagEnd < 0 && name == kParametro) {
        m_inParametro = true;
        m_place.parametroStartTagEnd = m_reader.characterOffset();
    } else if (m_depth == 3 && m_inParametro && m_place.expansaoStartTagEnd < 0 && name == kExpansao) {
        m_inExpansao = true;
        m_place.expansaoStartTagEnd = m_reader.characterOffset();
    }
}

void ModeScan::endElement()
{
    const int depth = m_depth--;
    if (m_inExpansao && depth == 3) {
        m_inExpansao = false;
        m_place.expansaoEnd = m_reader.characterOffset();
    } else if (m_inParametro && depth == 2) {
        m_inParametro = false;
        m_place.parametroEnd = m_reader.characterOffset();
    }
}

void ModeScan::otherToken()
{
    // Text made only of white space is layout, not part of the mode.
    if (m_inExpansao && m_reader.tokenType() == QXmlStreamReader::Characters && !m_reader.isWhitespace())
        m_mode += m_reader.text();
}

// Text the mode file holds as character data: `text` with its markup
// characters written as references.
QString escaped(const QString &text)
{
    QString out;
    for (const QChar c : text) {
        if (c == QLatin1Char('&'))
            out += QLatin1String("&amp;");
        else if (c == QLatin1Char('<'))
            out += QLatin1String("&lt;");
        else if (c == QLatin1Char('>'))
            out += QLatin1String("&gt;");
        else
            out += c;
    }
    return out;
}

// The bytes of a mode file as the text its reader decodes, with the way back
// from a character of that text to the byte where it begins. Only a text
// that encodes back to the very bytes it was decoded from (a byte order mark
// aside) is taken: a change spliced into it keeps every other byte.
class DecodedText
{
public:
    DecodedText(const QByteArray &bytes, const QString &declaredEncoding);

    bool isValid() const { return m_valid; }
    const QString &text() const { return m_text; }
    // The byte where character `offset` begins; -1 when that cannot be told.
    qint64 byteOffset(qint64 offset) const;
    // `text` in the document's encoding; std::nullopt when it cannot be.
    std::optional<QByteArray> encoded(const QString &text) const;

private:
    const QByteArray &m_bytes;
    std::optional<QStringConverter::Encoding> m_encoding; // else m_name
    QByteArray m_name;
    QString m_text;
    qint64 m_markBytes = 0; // the byte order mark's
    bool m_valid = false;
};

DecodedText::DecodedText(const QByteArray &bytes, const QString &declaredEncoding) : m_bytes(bytes)
{
    // As the reader decides: a byte order mark (or the bytes of a '<' in
    // UTF-16 or UTF-32) before the declared encoding, UTF-8 without either.
    m_encoding = QStringConverter::encodingForData(bytes, u'<');
    if (!m_encoding) {
        if (declaredEncoding.isEmpty())
            m_encoding = QStringConverter::Utf8;
        else
            m_name = declaredEncoding.toLatin1();
    }
    QStringDecoder decoder = m_encoding ? QStringDecoder(*m_encoding) : QStringDecoder(m_name.constData());
    if (!decoder.isValid())
        return;
    m_text = decoder(bytes);
    if (decoder.hasError())
        return;
    const std::optional<QByteArray> whole = encoded(m_text);
    if (!whole || !bytes.endsWith(*whole))
        return;
    m_markBytes = bytes.size() - whole->size();
    m_valid = true;
}

std::optional<QByteArray> DecodedText::encoded(const QString &text) const
{
    QStringEncoder encoder = m_encoding ? QStringEncoder(*m_encoding) : QStringEncoder(m_name.constData());
    if (!encoder.isValid())
        return std::nullopt;
    QByteArray bytes = encoder(text);
    if (encoder.hasError())
        return std::nullopt;
    return bytes;
}

qint64 DecodedText::byteOffset(qint64 offset) const
{
    if (!m_valid || offset < 0 || offset > m_text.size())
        return -1;
    const std::optional<QByteArray> before = encoded(m_text.left(offset));
    if (!before || !QByteArrayView(m_bytes).sliced(m_markBytes).startsWith(*before))
        return -1;
    return m_markBytes + before->size();
}

// A change to a mode file: the characters [from, to) of its decoded text
// replaced by `text`.
struct Splice {
    qint64 from = -1;
    qint64 to = -1;
    QString text;
};

// Whether `tag` is an end tag of the element `name`: "</", the name, blanks.
bool isEndTag(QStringView tag, const QString &name)
{
    if (!tag.startsWith(QLatin1String("</")) || !tag.endsWith(QLatin1Char('>')))
        return false;
    const QStringView rest = tag.sliced(2, tag.size() - 3);
    return rest.startsWith(name) && rest.sliced(name.size()).trimmed().isEmpty();
}

// Where the end tag of an element that ends at character `end` begins: its
// '<' (an end tag holds no other); -1 when `end` is not just past an end tag
// of `name`.
qint64 endTagStart(const QString &text, qint64 end, const QString &name)
{
    if (end < 1 || end > text.size())
        return -1;
    const qint64 start = text.lastIndexOf(QLatin1Char('<'), end - 1);
    if (start < 0 || !isEndTag(QStringView(text).sliced(start, end - start), name))
        return -1;
    return start;
}

// Whether the element whose start tag ends at `startTagEnd` and which ends at
// `end` is an empty-element tag ("…/>").
bool isEmptyElementTag(const QString &text, qint64 startTagEnd, qint64 end)
{
    return startTagEnd == end && startTagEnd >= 2 && QStringView(text).sliced(startTagEnd - 2, 2) == u"/>";
}

// What turns the mode in `text` (found at `place`) into `mode`, leaving the
// rest of the text as it is: the content of "Expansao" replaced, or an
// "Expansao" added at the end of "Parametro". std::nullopt when the place
// found is not where the text says it is.
std::optional<Splice> modeSplice(const QString &text, const ModePlace &place, const QString &mode)
{
    const QString value = escaped(mode);
    const QString element = QLatin1Char('<') + kExpansao + QLatin1Char('>') + value + QLatin1String("</") + kExpansao
                            + QLatin1Char('>');
    if (place.expansaoStartTagEnd >= 0) {
        const qint64 open = place.expansaoStartTagEnd;
        if (isEmptyElementTag(text, open, place.expansaoEnd))
            return Splice{open - 2, open,
                          QLatin1Char('>') + value + QLatin1String("</") + kExpansao + QLatin1Char('>')};
        const qint64 close = endTagStart(text, place.expansaoEnd, kExpansao);
        if (open < 1 || text.at(open - 1) != QLatin1Char('>') || close < open)
            return std::nullopt;
        return Splice{open, close, value};
    }
    const qint64 open = place.parametroStartTagEnd;
    if (isEmptyElementTag(text, open, place.parametroEnd))
        return Splice{open - 2, open, QLatin1Char('>') + element + QLatin1String("</") + kParametro + QLatin1Char('>')};
    const qint64 close = endTagStart(text, place.parametroEnd, kParametro);
    if (close < 0)
        return std::nullopt;
    return Splice{close, close, element};
}

// `bytes` with `splice` made in their own encoding, every other byte kept;
// std::nullopt when the bytes cannot be told apart that exactly.
std::optional<QByteArray> spliced(const QByteArray &bytes, const DecodedText &decoded, const Splice &splice)
{
    const qint64 from = decoded.byteOffset(splice.from);
    const qint64 to = decoded.byteOffset(splice.to);
    const std::optional<QByteArray> text = decoded.encoded(splice.text);
    if (from < 0 || to < from || !text)
        return std::nullopt;
    return bytes.left(from) + *text + bytes.sliced(to);
}

[[noreturn]] void invalid(const QString &path)
{
    throw ModeFileError(QStringLiteral("Arquivo de configuração inválido: %1").arg(path));
}

// What stands at the path of the mode file, as far as its read is concerned.
enum class Found {
    Nothing,     // no file (a link to nothing included)
    Bytes,       // a regular file, read whole
    BeyondBound, // a regular file of more than ModeFile::kMaxBytes
    Unreadable,  // a regular file that cannot be read
    NotAFile,    // a folder, a pipe, a device or a socket: never opened to be read
};

struct ReadOutcome {
    Found found = Found::Nothing;
    QByteArray bytes;
    QString cause; // why it is not read, in the operator's few words
};

// What the operator is told of a mode file that cannot be read.
QString readRefusal(const QString &path, const QString &cause)
{
    return QStringLiteral("Não foi possível ler o arquivo de configuração %1: %2.").arg(path, cause);
}

// The bytes of the mode file at `path`, read as every file of the working
// folder is (readRegularFile): only a regular file within
// ModeFile::kMaxBytes, from an open that cannot wait. A file the system
// refuses to read has the system's words in the log.
ReadOutcome readBytes(const QString &path)
{
    FileRefusal why;
    std::optional<QByteArray> bytes = readRegularFile(path, ModeFile::kMaxBytes, &why);
    if (bytes)
        return {Found::Bytes, std::move(*bytes), {}};
    switch (why.cause) {
    case FileRefusal::Cause::Missing:
        return {};
    case FileRefusal::Cause::BeyondBound:
        return {Found::BeyondBound, {}, refusalText(why)};
    case FileRefusal::Cause::Folder:
    case FileRefusal::Cause::NotAFile:
        return {Found::NotAFile, {}, refusalText(why)};
    case FileRefusal::Cause::Unreadable:
    case FileRefusal::Cause::Unwritable:
        break;
    }
    qCWarning(logStore).noquote()
        << QStringLiteral("Arquivo de configuração %1: %2").arg(path, systemErrorText(why.error));
    return {Found::Unreadable, {}, refusalText(why)};
}

// Why the mode file could not be written, as the operator is told it, in
// the words of a file that is not written (refusalText). The system's own
// text goes to the log.
QString writeFailureCause(const QString &path)
{
    const QFileInfo file(path);
    const QFileInfo folder(file.absolutePath());
    if (!folder.isDir())
        return QStringLiteral("a pasta %1 não existe").arg(QFileInfo(path).path());
    if (file.isDir())
        return refusalText({FileRefusal::Cause::Folder});
    int error = EIO;
    if (!folder.isWritable() || (file.exists() && !file.isWritable()))
        error = EACCES;
    else if (const QStorageInfo disk(folder.absoluteFilePath()); disk.isValid() && disk.bytesAvailable() == 0)
        error = ENOSPC;
    return refusalText({FileRefusal::Cause::Unwritable, error});
}

// A switch that leaves the mode file as it is: the log and the operator are
// told `refusal`.
[[noreturn]] void keepAsItIs(const QString &refusal)
{
    qCWarning(logStore).noquote() << refusal;
    throw ModeFileError(refusal);
}

// What the mode file's path leads to, as a write sees it: the file a new
// file takes the place of (the path itself, or the file a link there leads
// to, resolved) and what stood there when it was looked at.
struct Destination {
    QString file;
    bool throughLink = false; // a symbolic link stands at the path
    bool exists = false;      // `file` exists (false for a link to nothing)
    nlink_t names = 0;        // its names on the disk (hard links)
    dev_t device = 0;
    ino_t inode = 0;
    mode_t permissions = 0;
    uid_t owner = 0;
    gid_t group = 0;
};

// The file the link at `path` leads to when it leads to nothing: the last
// link's target, made absolute (empty for links that lead round in a loop).
QString targetOfDanglingLink(const QString &path)
{
    constexpr int kMostLinks = 40; // as the system follows
    QString file = path;
    for (int i = 0; i < kMostLinks; ++i) {
        const QFileInfo link(file);
        if (!link.isSymLink())
            return file;
        file = link.symLinkTarget();
    }
    return {};
}

Destination destinationOf(const QString &path)
{
    Destination to{path};
    struct stat entry {
    };
    if (::lstat(QFile::encodeName(path).constData(), &entry) != 0)
        return to;
    if (S_ISLNK(entry.st_mode)) {
        to.throughLink = true;
        const QString target = QFileInfo(path).canonicalFilePath(); // empty for a link to nothing
        to.file = target.isEmpty() ? targetOfDanglingLink(path) : target;
        if (target.isEmpty())
            return to;
    }
    struct stat status {
    };
    if (::stat(QFile::encodeName(to.file).constData(), &status) != 0)
        return to;
    to.exists = true;
    to.names = status.st_nlink;
    to.device = status.st_dev;
    to.inode = status.st_ino;
    to.permissions = status.st_mode & 07777;
    to.owner = status.st_uid;
    to.group = status.st_gid;
    return to;
}

// Whether what stands at `to.file` is still what was looked at: the same
// file, or nothing where there was nothing.
bool unchanged(const Destination &to)
{
    struct stat status {
    };
    if (::lstat(QFile::encodeName(to.file).constData(), &status) != 0)
        return !to.exists && errno == ENOENT;
    return to.exists && status.st_dev == to.device && status.st_ino == to.inode;
}

// Why the mode file cannot be written while another program's thing
// (`what`: "uma pasta", "um arquivo com outros nomes no disco (links)")
// stands at the pending name beside `file`; said so that nothing after
// `what` reads as its own.
QString pendingTaken(const QString &file, const QString &what)
{
    return QStringLiteral("no nome %1, que a gravação usa, outro programa deixou %2")
        .arg(ModeFile::pendingPath(file), what);
}

// At the start: removes the pending file a cut left beside `file`
// (pendingfile.h tells it from another program's thing, which is left as it
// is and told: no switch can write the mode file meanwhile).
void removeLeftOver(const QString &path, const QString &file)
{
    const QString pending = ModeFile::pendingPath(file);
    const pendingfile::Standing there = pendingfile::lookAt(pending, true, ModeFile::kMaxBytes);
    if (there.kind == pendingfile::Standing::Kind::Own && pendingfile::removeOwn(pending, there))
        qCInfo(logStore).noquote()
            << QStringLiteral("Arquivo %1, deixado por uma gravação interrompida do arquivo de configuração, removido.")
                   .arg(pending);
    else if (there.kind == pendingfile::Standing::Kind::Other)
        qCWarning(logStore).noquote()
            << QStringLiteral("Arquivo de configuração %1: %2; o que está lá continua como está, e o modo não poderá "
                              "ser gravado enquanto estiver lá.")
                   .arg(path, pendingTaken(file, there.what));
}

bool writeAll(int fd, const QByteArray &bytes)
{
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + done, std::size_t(bytes.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += n;
    }
    return true;
}

// Syncs the folder of `file`, so that a rename in it survives a power cut;
// the errno when it cannot, 0 when done.
int syncFolder(const QString &file)
{
    const int fd = ::open(QFile::encodeName(QFileInfo(file).absolutePath()).constData(),
                          O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    const int error = ::fsync(fd) == 0 ? 0 : errno;
    ::close(fd);
    return error;
}

// Gives the new file `fd` the old file's owner and permissions, as the old
// file had them: a switch run as the superuser leaves another user's mode
// file that user's. The owner first, since a change of owner can take
// set-id bits away. (A user other than the superuser can give a file only
// to itself: where the old file was another's, the new one is this user's.)
bool keepOwnerAndPermissions(int fd, const Destination &to)
{
    struct stat made {
    };
    if (::fstat(fd, &made) == 0 && (made.st_uid != to.owner || made.st_gid != to.group)
        && ::fchown(fd, to.owner, to.group) != 0 && errno != EPERM)
        return false;
    return ::fchmod(fd, to.permissions) == 0;
}

// Writes `bytes` in place of `to.file` (the mode file at `path`) whole or
// not at all: into ModeFile::pendingPath(), synced, renamed onto the file
// unless another file stands there meanwhile, and the folder synced. The new file
// keeps the old one's permissions. When it fails, the old file stays as it
// was and no pending file is left.
void saveBytes(const QString &path, const Destination &to, const QByteArray &bytes)
{
    const QString pendingName = ModeFile::pendingPath(to.file);
    const QByteArray pending = QFile::encodeName(pendingName);
    const auto takenRefusal = [&] {
        const pendingfile::Standing there = pendingfile::lookAt(pendingName, false, ModeFile::kMaxBytes);
        keepAsItIs(QStringLiteral("Não foi possível gravar o arquivo de configuração %1: %2; o arquivo de "
                                  "configuração e o que está lá continuam como estavam.")
                       .arg(path, pendingTaken(to.file, there.what)));
    };
    if (const pendingfile::Standing there = pendingfile::lookAt(pendingName, false, ModeFile::kMaxBytes);
        there.kind == pendingfile::Standing::Kind::Other
        || (there.kind == pendingfile::Standing::Kind::Own && !pendingfile::removeOwn(pendingName, there)))
        takenRefusal();
    int error = 0;
    bool replaced = false;
    pendingfile::Standing made;
    const int fd = pendingfile::make(pendingName, 0666, made);
    if (fd < 0 && errno == EEXIST)
        takenRefusal(); // put there since the look
    if (fd < 0) {
        error = errno;
    } else {
        if ((to.exists && !keepOwnerAndPermissions(fd, to)) || !writeAll(fd, bytes) || ::fsync(fd) != 0)
            error = errno;
        if (::close(fd) != 0 && error == 0)
            error = errno;
        replaced = error == 0 && unchanged(to) && pendingfile::stillThere(pendingName, made);
        if (replaced && ::rename(pending.constData(), QFile::encodeName(to.file).constData()) != 0) {
            error = errno;
            replaced = false;
        }
        if (replaced)
            pendingfile::taken(made);
        else
            pendingfile::removeOwn(pendingName, made);
    }
    if (!replaced && error == 0)
        keepAsItIs(QStringLiteral("Não foi possível gravar o arquivo de configuração %1: outro programa o trocou "
                                  "durante a gravação; ele continua como o outro programa o deixou.")
                       .arg(path));
    if (!replaced) {
        qCWarning(logStore).noquote()
            << QStringLiteral("Arquivo de configuração %1: %2").arg(to.file, systemErrorText(error));
        throw ModeFileError(QStringLiteral("Não foi possível gravar o arquivo de configuração %1: %2.")
                                .arg(path, writeFailureCause(to.file)));
    }
    if (const int unsynced = syncFolder(to.file))
        qCWarning(logStore).noquote()
            << QStringLiteral("Arquivo de configuração %1 gravado, mas a pasta não pôde ser sincronizada com o disco: "
                              "%2")
                   .arg(to.file, systemErrorText(unsynced));
}

// Replaces the mode file by a new one holding `mode`. `unusable`, when not
// empty, says why the old file could not be kept; the log then says what
// became of it once that is known.
void replaceByNew(const QString &path, const Destination &to, const QString &mode, const QString &unusable)
{
    try {
        saveBytes(path, to, ModeFile::createdContent(mode));
    } catch (const ModeFileError &) {
        if (!unusable.isEmpty())
            qCWarning(logStore).noquote()
                << QStringLiteral("%1 O arquivo não foi substituído e continua como estava.").arg(unusable);
        throw;
    }
    if (!unusable.isEmpty())
        qCWarning(logStore).noquote()
            << QStringLiteral("%1 Um arquivo novo com o modo \"%2\" o substituiu.").arg(unusable, mode);
}

// Why a link at the mode file's path is not written through: it leads to
// nothing, or to a file not read as the mode file.
QString linkRefusal(const Destination &to)
{
    return to.exists ? QStringLiteral("é um link para um arquivo que não foi lido como arquivo de configuração")
                     : QStringLiteral("é um link para um arquivo que não existe");
}

} // namespace

QString ModeFile::pendingPath(const QString &file)
{
    // Fixed, so that one a power cut left behind is known and removed.
    return file + QStringLiteral(".zelto-novo");
}

QString ModeFile::defaultPath()
{
    return QStringLiteral("Dados/config.xml");
}

QByteArray ModeFile::createdContent(const QString &mode)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    buffer.write("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
    QXmlStreamWriter writer(&buffer);
    writer.writeStartElement(QStringLiteral("Vek"));
    writer.writeAttribute(QStringLiteral("xmlns:i"), QStringLiteral("http://www.w3.org/2001/XMLSchema-instance"));
    writer.writeStartElement(kParametro);
    writer.writeAttribute(QStringLiteral("Id"), QStringLiteral("CONFIG"));
    writer.writeTextElement(kExpansao, mode);
    writer.writeEndElement();
    writer.writeEndElement();
    return bytes;
}

std::optional<QString> ModeFile::modeIn(const QByteArray &bytes)
{
    if (bytes.size() > kMaxBytes)
        return std::nullopt;
    ModeScan scan(bytes);
    if (!scan.run())
        return std::nullopt;
    return scan.mode();
}

std::optional<QByteArray> ModeFile::withMode(const QByteArray &bytes, const QString &mode)
{
    if (bytes.size() > kMaxBytes)
        return std::nullopt;
    ModeScan scan(bytes);
    if (!scan.run())
        return std::nullopt;
    const DecodedText decoded(bytes, scan.declaredEncoding());
    if (!decoded.isValid())
        return std::nullopt;
    const std::optional<Splice> splice = modeSplice(decoded.text(), scan.place(), mode);
    const std::optional<QByteArray> changed = splice ? spliced(bytes, decoded, *splice) : std::nullopt;
    // The change is read back as the next start reads it: it must hold the
    // mode as a new file holding `mode` does.
    if (!changed || modeIn(*changed) != modeIn(createdContent(mode)))
        return std::nullopt;
    return changed;
}

QString ModeFile::readOrCreate(const QString &path)
{
    const QString plain = QStringLiteral("N");
    // A write cut short leaves its pending file beside the mode file, or
    // beside the file a link there leads to when that is the mode file.
    const Destination to = destinationOf(path);
    removeLeftOver(path, path);
    const ReadOutcome read = readBytes(path);
    if (to.file != path && read.found == Found::Bytes && modeIn(read.bytes))
        removeLeftOver(path, to.file);
    switch (read.found) {
    case Found::Nothing: // created where the path leads (a link to nothing: its target)
        if (to.file.isEmpty())
            throw ModeFileError(readRefusal(path, linkRefusal(to)));
        saveBytes(path, to, createdContent(plain));
        return plain;
    case Found::Unreadable:
    case Found::NotAFile:
    case Found::BeyondBound:
        throw ModeFileError(readRefusal(path, read.cause));
    case Found::Bytes:
        break;
    }
    if (read.bytes.isEmpty())
        return plain;
    const std::optional<QString> mode = modeIn(read.bytes);
    if (!mode)
        invalid(path);
    return *mode;
}

void ModeFile::write(const QString &path, const QString &mode)
{
    // A file that cannot be read as the mode file (reported when the program
    // started) is replaced by a sound one: what it held is of no use. So is
    // an empty one. What is not a regular file is left alone, and so is what
    // a write could not keep whole: a file with other names (they would keep
    // the old mode), and, behind a link, any file but one read as the mode
    // file.
    const QString invalidFile = QStringLiteral("Arquivo de configuração inválido: %1.").arg(path);
    const Destination to = destinationOf(path);
    const ReadOutcome read = readBytes(path);
    // (What is there may be a folder, a pipe: said of it as of any thing.)
    if (read.found == Found::NotAFile)
        keepAsItIs(QStringLiteral("Não foi possível gravar o arquivo de configuração %1: %2; o que está lá continua "
                                  "como está.")
                       .arg(path, read.cause));
    const bool readAsModeFile = read.found == Found::Bytes && !read.bytes.isEmpty() && modeIn(read.bytes);
    const bool noModeYet = read.found == Found::Nothing || (read.found == Found::Bytes && read.bytes.isEmpty());
    if (to.throughLink && (to.file.isEmpty() || (!readAsModeFile && !noModeYet)))
        keepAsItIs(QStringLiteral("Não foi possível gravar o arquivo de configuração %1: %2; o link continua como "
                                  "estava.")
                       .arg(path, linkRefusal(to)));
    if (to.exists && to.names > 1)
        keepAsItIs(QStringLiteral("O modo não foi gravado: o arquivo de configuração %1 tem outros nomes no disco "
                                  "(links), que ficariam com o modo anterior; o arquivo continua como estava.")
                       .arg(path));
    switch (read.found) {
    case Found::Nothing:
        replaceByNew(path, to, mode, QString());
        return;
    case Found::Unreadable:
    case Found::BeyondBound:
        replaceByNew(path, to, mode, readRefusal(path, read.cause));
        return;
    case Found::NotAFile: // left as it is above
    case Found::Bytes:
        break;
    }
    if (!readAsModeFile) {
        replaceByNew(path, to, mode, read.bytes.isEmpty() ? QString() : invalidFile);
        return;
    }
    // A file read as the mode file keeps all else it holds, byte for byte;
    // one that cannot is left as it is.
    const std::optional<QByteArray> kept = withMode(read.bytes, mode);
    if (!kept)
        keepAsItIs(QStringLiteral("O modo não foi gravado: o arquivo de configuração %1 não pode ser alterado sem "
                                  "mudar o resto do que ele contém; o arquivo continua como estava.")
                       .arg(path));
    saveBytes(path, to, *kept);
}

} // namespace zelto

// The mode file "Dados/config.xml" as any editor, program or damaged disk may
// leave it: the read gives a mode or refuses the file within its bounds; what
// the mode switch writes from an accepted file, the next start reads as the
// mode it was given, and only the mode's bytes change (every token outside
// the mode is the same; for a file in ASCII the very bytes expected); the
// switch refuses only what it cannot keep so; and the switch on disk writes
// only the file it read as the mode file: a file of other names, or anything
// but the mode file behind a link, is left as it is.

#include "fuzzcheck.h"
#include "storage/settings/modefile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QTemporaryDir>
#include <QXmlStreamReader>

#include <algorithm>
#include <memory>
#include <unistd.h>

using namespace zelto;

namespace {

// How many bytes of `after` stand where `before` had others: what is left
// once the longest common beginning and end of both are taken away.
qsizetype changedBytes(const QByteArray &before, const QByteArray &after)
{
    const qsizetype shorter = std::min(before.size(), after.size());
    qsizetype head = 0;
    while (head < shorter && before[head] == after[head])
        ++head;
    qsizetype tail = 0;
    while (tail < shorter - head && before[before.size() - 1 - tail] == after[after.size() - 1 - tail])
        ++tail;
    return after.size() - head - tail;
}

// The most a switch adds: "><Expansao>S</Expansao></Parametro>" in UTF-32.
constexpr qsizetype kLongestChange = 4 * 35;

const QString kParametro = QStringLiteral("Parametro");
const QString kExpansao = QStringLiteral("Expansao");

// One token as the reader gives it, in words that tell every token apart.
QString tokenText(const QXmlStreamReader &reader)
{
    QStringList parts{reader.tokenString(), reader.qualifiedName().toString(), reader.text().toString(),
                      reader.isCDATA() ? QStringLiteral("C") : QStringLiteral("-")};
    for (const QXmlStreamAttribute &a : reader.attributes())
        parts << a.qualifiedName().toString() + QLatin1Char('=') + a.value().toString();
    if (reader.tokenType() == QXmlStreamReader::StartDocument)
        parts << reader.documentVersion().toString() << reader.documentEncoding().toString()
              << (reader.isStandaloneDocument() ? QStringLiteral("S") : QStringLiteral("-"));
    if (reader.tokenType() == QXmlStreamReader::ProcessingInstruction)
        parts << reader.processingInstructionTarget().toString() << reader.processingInstructionData().toString();
    return parts.join(QLatin1Char('|'));
}

// What a read of the bytes finds, in one pass: every token but those inside
// the mode (the root's first child "Parametro", its first child "Expansao"),
// whose element stands with its attributes and no content; where that
// "Parametro" has no "Expansao", one without attributes stands where an
// added one would, at the end of the "Parametro". And where the mode stands
// in the text, as the reader's character offsets.
struct Reading {
    QStringList tokens;
    QString encoding;         // the encoding the document declares
    qint64 contentStart = -1; // just past the mode element's start tag
    qint64 modeEnd = -1;      // just past its end
    bool emptyElement = false;
    qint64 parametroEnd = -1; // just past the end of a "Parametro" without mode
    bool parametroEmpty = false;
};

Reading readingOf(const QByteArray &bytes)
{
    Reading r;
    QXmlStreamReader reader(bytes);
    reader.setNamespaceProcessing(false);
    reader.setEntityExpansionLimit(ModeFile::kMaxEntityChars);
    enum class At { Before, InParametro, InMode, After } at = At::Before;
    int depth = 0;
    qint64 last = 0; // the offset just past the token before
    while (!reader.atEnd()) {
        const QXmlStreamReader::TokenType type = reader.readNext();
        const qint64 offset = reader.characterOffset();
        if (type == QXmlStreamReader::StartDocument)
            r.encoding = reader.documentEncoding().toString();
        if (type == QXmlStreamReader::StartElement) {
            ++depth;
            if (at == At::Before && depth == 2 && reader.qualifiedName() == kParametro) {
                at = At::InParametro;
            } else if (at == At::InParametro && depth == 3 && reader.qualifiedName() == kExpansao) {
                at = At::InMode;
                r.contentStart = offset;
                r.tokens << tokenText(reader);
            }
        }
        if (type == QXmlStreamReader::EndElement) {
            if (at == At::InMode && depth == 3) {
                at = At::After;
                r.modeEnd = offset;
                r.emptyElement = offset == last;
            } else if (at == At::InParametro && depth == 2) {
                at = At::After;
                r.parametroEnd = offset;
                r.parametroEmpty = offset == last;
                r.tokens << QStringLiteral("StartElement|Expansao||-") << QStringLiteral("EndElement|Expansao||-");
            }
            --depth;
        }
        if (at != At::InMode)
            r.tokens << tokenText(reader);
        last = offset;
    }
    return r;
}

// Whether the bytes are ASCII read as ASCII: each byte is one character of
// the text the reader reads, so its offsets are the bytes' own.
bool readAsAscii(const QByteArray &bytes, const Reading &reading)
{
    if (std::any_of(bytes.begin(), bytes.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
        return false;
    const QString e = reading.encoding.toLower();
    return e.isEmpty() || e == QLatin1String("utf-8") || e == QLatin1String("us-ascii")
           || e == QLatin1String("iso-8859-1");
}

// The bytes of an ASCII mode file with `mode` (no markup characters) in
// place of its mode's content, or an "Expansao" holding it added at the end
// of its "Parametro", every other byte as it was.
QByteArray expectedAscii(const QByteArray &bytes, const Reading &r, const QByteArray &mode)
{
    // An end tag holds no '<' but its first.
    const auto endTagStart = [&bytes](qint64 end) { return bytes.lastIndexOf('<', end - 1); };
    const QByteArray element = "<Expansao>" + mode + "</Expansao>";
    if (r.contentStart >= 0 && r.emptyElement) // "<Expansao …/>" becomes "<Expansao …>S</Expansao>"
        return bytes.left(r.contentStart - 2) + ">" + mode + "</Expansao>" + bytes.sliced(r.contentStart);
    if (r.contentStart >= 0)
        return bytes.left(r.contentStart) + mode + bytes.sliced(endTagStart(r.modeEnd));
    if (r.parametroEmpty) // "<Parametro …/>" becomes "<Parametro …><Expansao>S</Expansao></Parametro>"
        return bytes.left(r.parametroEnd - 2) + ">" + element + "</Parametro>" + bytes.sliced(r.parametroEnd);
    const qint64 close = endTagStart(r.parametroEnd);
    return bytes.left(close) + element + bytes.sliced(close);
}

// ---- the switch on disk ---------------------------------------------------

// What stands at the mode file's path before the switch.
enum class Layout {
    File,      // a file of its own
    Link,      // a symbolic link to a file beside it
    OtherName, // a file with another name on the disk (a hard link)
};

// A folder of the process's own, the working folder's "Dados" in it: in
// memory where the system has a folder there (its syncs cost nothing, so
// the harness runs at the pace of the code, not of a disk).
const QString &dataFolder()
{
    static const auto folder = QFileInfo(QStringLiteral("/dev/shm")).isDir() ? std::make_unique<QTemporaryDir>(
                                   QStringLiteral("/dev/shm/zelto-fuzz-modefile-XXXXXX"))
                                                                             : std::make_unique<QTemporaryDir>();
    static const QString path = folder->path() + QStringLiteral("/Dados");
    static const bool made = QDir().mkpath(path);
    ZELTO_FUZZ_CHECK(made);
    return path;
}

QByteArray contents(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The switch to "S" of a mode file holding `bytes`, laid out as `layout`:
// what it writes, or refuses and leaves as it was.
void checkSwitchOnDisk(const QByteArray &bytes, Layout layout)
{
    const QString folder = dataFolder();
    const QString path = folder + QStringLiteral("/config.xml");
    const QString file = layout == Layout::Link ? folder + QStringLiteral("/outro.xml") : path;
    const QString other = folder + QStringLiteral("/segundo.xml");
    for (const QString &name : {path, file, other, ModeFile::pendingPath(file)})
        QFile::remove(name);
    {
        QFile f(file);
        ZELTO_FUZZ_CHECK(f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size());
    }
    if (layout == Layout::Link)
        ZELTO_FUZZ_CHECK(QFile::link(QStringLiteral("outro.xml"), path));
    if (layout == Layout::OtherName)
        ZELTO_FUZZ_CHECK(::link(QFile::encodeName(file).constData(), QFile::encodeName(other).constData()) == 0);

    const bool modeFile = !bytes.isEmpty() && ModeFile::modeIn(bytes).has_value();
    const std::optional<QByteArray> kept = modeFile ? ModeFile::withMode(bytes, QStringLiteral("S")) : std::nullopt;
    bool refused = false;
    try {
        ModeFile::write(path, QStringLiteral("S"));
    } catch (const ModeFileError &) {
        refused = true;
    }
    const QByteArray after = contents(file);
    // Refused exactly where it cannot keep the file whole: another name,
    // anything but the mode file behind a link, a mode file whose mode
    // cannot change alone.
    const bool keepable = layout == Layout::OtherName ? false
                          : layout == Layout::Link    ? modeFile && kept.has_value()
                                                      : !modeFile || kept.has_value();
    ZELTO_FUZZ_CHECK(refused == !keepable);
    if (refused)
        ZELTO_FUZZ_CHECK(after == bytes);
    else
        ZELTO_FUZZ_CHECK(after == (modeFile ? *kept : ModeFile::createdContent(QStringLiteral("S"))));
    ZELTO_FUZZ_CHECK(QFileInfo(path).isSymLink() == (layout == Layout::Link));
    if (layout == Layout::OtherName)
        ZELTO_FUZZ_CHECK(contents(other) == bytes);
    ZELTO_FUZZ_CHECK(!QFileInfo::exists(ModeFile::pendingPath(file)));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static const bool quiet = [] {
        // The switch tells each refusal in the log; here they are counted.
        QLoggingCategory::setFilterRules(QStringLiteral("zelto.*=false"));
        return true;
    }();
    (void)quiet;
    const QByteArray bytes(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
    // Each input is switched on disk too, laid out as its size picks.
    checkSwitchOnDisk(bytes, static_cast<Layout>(size % 3));

    const std::optional<QString> mode = ModeFile::modeIn(bytes);
    if (!mode)
        return 0;
    const Reading reading = readingOf(bytes);
    const std::optional<QByteArray> withS = ModeFile::withMode(bytes, QStringLiteral("S"));
    const std::optional<QByteArray> withN = ModeFile::withMode(bytes, QStringLiteral("N"));
    for (const auto &[next, written] : {std::pair{QStringLiteral("S"), withS}, std::pair{QStringLiteral("N"), withN}}) {
        ZELTO_FUZZ_CHECK(ModeFile::modeIn(ModeFile::createdContent(next)) == next);
        if (readAsAscii(bytes, reading)) {
            // The very bytes expected, refused only where they would not be
            // read back with the mode (beyond the bounds).
            const QByteArray expected = expectedAscii(bytes, reading, next.toLatin1());
            const bool readBack = ModeFile::modeIn(expected) == next;
            ZELTO_FUZZ_CHECK(written.has_value() == readBack);
            ZELTO_FUZZ_CHECK(!written || *written == expected);
        }
        if (!written)
            continue;
        ZELTO_FUZZ_CHECK(ModeFile::modeIn(*written) == next);
        // One place changes, by no more than an "Expansao" added, and no
        // token outside the mode changes.
        ZELTO_FUZZ_CHECK(changedBytes(bytes, *written) <= kLongestChange);
        ZELTO_FUZZ_CHECK(readingOf(*written).tokens == reading.tokens);
    }
    if (withS && withN) {
        // Both differ in the mode's one character only, and switching one
        // gives the other.
        ZELTO_FUZZ_CHECK(withS->size() == withN->size());
        ZELTO_FUZZ_CHECK(changedBytes(*withS, *withN) <= 4);
        ZELTO_FUZZ_CHECK(ModeFile::withMode(*withS, QStringLiteral("N")) == withN);
    }
    return 0;
}

#include "storage/modefile.h"

#include "core/logging.h"

#include <QBuffer>
#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStorageInfo>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>

namespace zelto {

ModeFileError::ModeFileError(const QString &message) : std::runtime_error(message.toStdString()), m_message(message) {}

namespace {

const QString kParametro = QStringLiteral("Parametro");
const QString kExpansao = QStringLiteral("Expansao");

// Every mode file written starts with this declaration and a line break.
const QByteArray kDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

// One pass of a stream reader over the bytes of a mode file: it finds the
// mode and, given a writer, copies the document with the mode replaced. No
// tree is kept; the pass stops at the first fault (not well-formed, or
// beyond one of ModeFile's bounds). Element names are compared
// whole, prefix included, as the file's own names: no namespace processing.
class ModeScan
{
public:
    ModeScan(const QByteArray &bytes, QXmlStreamWriter *copy, const QString &newMode)
        : m_reader(bytes), m_copy(copy), m_newMode(newMode)
    {
        m_reader.setNamespaceProcessing(false);
        m_reader.setEntityExpansionLimit(ModeFile::kMaxEntityChars);
    }

    // Whether the bytes were read whole as a mode file.
    bool run();
    // The mode read: the text of the mode element ("" without one).
    const QString &mode() const { return m_mode; }

private:
    bool withinBounds();
    void startElement();
    void endElement();
    void otherToken();
    void copyStartElement();
    void writeExpansao();

    QXmlStreamReader m_reader;
    QXmlStreamWriter *m_copy; // null: only read
    QString m_newMode;
    int m_depth = 0;
    qint64 m_read = 0;            // tokens and characters read so far, entities expanded
    bool m_parametroSeen = false; // the root's first "Parametro" began
    bool m_inParametro = false;
    bool m_expansaoSeen = false; // its first "Expansao" began
    bool m_inExpansao = false;
    QString m_mode{QLatin1String("")};
};

bool ModeScan::run()
{
    while (!m_reader.atEnd()) {
        m_reader.readNext();
        if (!withinBounds())
            break;
        switch (m_reader.tokenType()) {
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
    return !m_reader.hasError() && m_parametroSeen;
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
    if (m_inExpansao)
        return; // its content is the mode's text, replaced in a copy
    const QStringView name = m_reader.qualifiedName();
    if (m_depth == 2 && !m_parametroSeen && name == kParametro) {
        m_parametroSeen = m_inParametro = true;
    } else if (m_depth == 3 && m_inParametro && !m_expansaoSeen && name == kExpansao) {
        m_expansaoSeen = m_inExpansao = true;
        copyStartElement();
        if (m_copy)
            m_copy->writeCharacters(m_newMode);
        return;
    }
    copyStartElement();
}

void ModeScan::endElement()
{
    const int depth = m_depth--;
    if (m_inExpansao && depth > 3)
        return;
    if (m_inExpansao) {
        m_inExpansao = false;
    } else if (m_inParametro && depth == 2) {
        m_inParametro = false;
        if (!m_expansaoSeen)
            writeExpansao();
    }
    if (m_copy)
        m_copy->writeEndElement();
}

void ModeScan::otherToken()
{
    const QXmlStreamReader::TokenType token = m_reader.tokenType();
    if (m_inExpansao) {
        // Text made only of white space is layout, not part of the mode.
        if (token == QXmlStreamReader::Characters && !m_reader.isWhitespace())
            m_mode += m_reader.text();
        return;
    }
    if (!m_copy)
        return;
    switch (token) {
    case QXmlStreamReader::Characters:
        if (m_reader.isCDATA())
            m_copy->writeCDATA(m_reader.text().toString());
        else
            m_copy->writeCharacters(m_reader.text().toString());
        break;
    case QXmlStreamReader::Comment:
        m_copy->writeComment(m_reader.text().toString());
        break;
    case QXmlStreamReader::ProcessingInstruction:
        m_copy->writeProcessingInstruction(m_reader.processingInstructionTarget().toString(),
                                           m_reader.processingInstructionData().toString());
        break;
    case QXmlStreamReader::DTD:
        m_copy->writeDTD(m_reader.text().toString());
        break;
    case QXmlStreamReader::EntityReference:
        m_copy->writeEntityReference(m_reader.name().toString());
        break;
    default:
        break; // the declaration is the copy's own; the rest is no content
    }
}

void ModeScan::copyStartElement()
{
    if (!m_copy)
        return;
    m_copy->writeStartElement(m_reader.qualifiedName().toString());
    // Attributes the document type only gives a default to stay implicit.
    for (const QXmlStreamAttribute &attribute : m_reader.attributes())
        if (!attribute.isDefault())
            m_copy->writeAttribute(attribute.qualifiedName().toString(), attribute.value().toString());
}

void ModeScan::writeExpansao()
{
    if (m_copy)
        m_copy->writeTextElement(kExpansao, m_newMode);
}

[[noreturn]] void invalid(const QString &path)
{
    throw ModeFileError(QStringLiteral("Arquivo de configuração inválido: %1").arg(path));
}

// Why the mode file could not be read, as the operator is told it.
QString readFailureCause(const QString &path)
{
    const QFileInfo file(path);
    if (file.isDir())
        return QStringLiteral("existe uma pasta com esse nome");
    if (!file.isReadable())
        return QStringLiteral("sem permissão de leitura");
    return QStringLiteral("erro de leitura no disco");
}

// The bytes of a mode file: at most one more than ModeFile::kMaxBytes,
// enough to tell that a file is beyond the bound without reading it all.
QByteArray readBytes(const QString &path)
{
    QFile file(path);
    QByteArray bytes;
    bool read = file.open(QIODevice::ReadOnly);
    if (read) {
        bytes = file.read(ModeFile::kMaxBytes + 1);
        read = file.error() == QFileDevice::NoError;
    }
    if (!read) {
        qCWarning(logStore).noquote() << QStringLiteral("Arquivo de configuração %1: %2").arg(path, file.errorString());
        throw ModeFileError(
            QStringLiteral("Não foi possível ler o arquivo de configuração %1: %2.").arg(path, readFailureCause(path)));
    }
    return bytes;
}

// Why the mode file could not be written, as the operator is told it. The
// system's own text goes to the log.
QString writeFailureCause(const QString &path)
{
    const QFileInfo file(path);
    const QFileInfo folder(file.absolutePath());
    if (!folder.isDir())
        return QStringLiteral("a pasta %1 não existe").arg(QFileInfo(path).path());
    if (file.isDir())
        return QStringLiteral("existe uma pasta com esse nome");
    if (!folder.isWritable() || (file.exists() && !file.isWritable()))
        return QStringLiteral("o arquivo ou a pasta é somente leitura");
    const QStorageInfo disk(folder.absoluteFilePath());
    if (disk.isValid() && disk.bytesAvailable() == 0)
        return QStringLiteral("o disco está cheio");
    return QStringLiteral("erro de gravação no disco");
}

void saveBytes(const QString &path, const QByteArray &bytes)
{
    QSaveFile file(path);
    // The explicit flush matters: a write error while commit() flushes the
    // buffer would otherwise go unnoticed and a cut file would replace the
    // old one.
    const bool written = file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size() && file.flush();
    if (!written || !file.commit()) {
        qCWarning(logStore).noquote() << QStringLiteral("Arquivo de configuração %1: %2").arg(path, file.errorString());
        throw ModeFileError(QStringLiteral("Não foi possível gravar o arquivo de configuração %1: %2.")
                                .arg(path, writeFailureCause(path)));
    }
}

// A mode file written by `fill`: the declaration, then what `fill` writes.
template <typename Fill>
QByteArray written(Fill fill)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    buffer.write(kDeclaration);
    QXmlStreamWriter writer(&buffer);
    fill(writer);
    return bytes;
}

// Replaces the mode file by a new one holding `mode`. `unusable`, when not
// empty, says why the old file could not be kept; the log then says what
// became of it once that is known.
void replaceByNew(const QString &path, const QString &mode, const QString &unusable)
{
    try {
        saveBytes(path, ModeFile::createdContent(mode));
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

} // namespace

QString ModeFile::defaultPath()
{
    return QStringLiteral("Dados/config.xml");
}

QByteArray ModeFile::createdContent(const QString &mode)
{
    return written([&](QXmlStreamWriter &writer) {
        writer.writeStartElement(QStringLiteral("Vek"));
        writer.writeAttribute(QStringLiteral("xmlns:i"), QStringLiteral("http://www.w3.org/2001/XMLSchema-instance"));
        writer.writeStartElement(kParametro);
        writer.writeAttribute(QStringLiteral("Id"), QStringLiteral("CONFIG"));
        writer.writeTextElement(kExpansao, mode);
        writer.writeEndElement();
        writer.writeEndElement();
    });
}

std::optional<QString> ModeFile::modeIn(const QByteArray &bytes)
{
    if (bytes.size() > kMaxBytes)
        return std::nullopt;
    ModeScan scan(bytes, nullptr, QString());
    if (!scan.run())
        return std::nullopt;
    return scan.mode();
}

std::optional<QByteArray> ModeFile::withMode(const QByteArray &bytes, const QString &mode)
{
    if (bytes.size() > kMaxBytes)
        return std::nullopt;
    bool read = false;
    const QByteArray copy = written([&](QXmlStreamWriter &writer) { read = ModeScan(bytes, &writer, mode).run(); });
    // The copy is read back as the next start reads it: it must hold the
    // mode as a new file holding `mode` does.
    if (const auto again = modeIn(copy); !read || !again || again != modeIn(createdContent(mode)))
        return std::nullopt;
    return copy;
}

QString ModeFile::readOrCreate(const QString &path)
{
    const QString plain = QStringLiteral("N");
    if (!QFileInfo::exists(path)) {
        saveBytes(path, createdContent(plain));
        return plain;
    }
    const QByteArray bytes = readBytes(path);
    if (bytes.isEmpty())
        return plain;
    const std::optional<QString> mode = modeIn(bytes);
    if (!mode)
        invalid(path);
    return *mode;
}

void ModeFile::write(const QString &path, const QString &mode)
{
    // A file that cannot be read as the mode file (reported when the program
    // started) is replaced by a sound one: what it held is of no use. So is
    // one that cannot be written back as it was read: the next start must
    // read what is written.
    std::optional<QByteArray> kept; // the file with the new mode, all else kept
    QString unusable;               // why the file is not kept
    try {
        const QByteArray bytes = QFileInfo::exists(path) ? readBytes(path) : QByteArray();
        if (!bytes.isEmpty()) {
            if (!modeIn(bytes))
                invalid(path);
            kept = withMode(bytes, mode);
            if (!kept)
                unusable = QStringLiteral("O arquivo de configuração %1 tem partes que não podem ser regravadas como "
                                          "foram lidas.")
                               .arg(path);
        }
    } catch (const ModeFileError &error) {
        unusable = error.message();
        if (!unusable.endsWith(QLatin1Char('.')))
            unusable += QLatin1Char('.');
    }
    if (kept)
        saveBytes(path, *kept);
    else
        replaceByNew(path, mode, unusable);
}

} // namespace zelto

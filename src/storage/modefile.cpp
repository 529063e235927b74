#include "storage/modefile.h"

#include "core/logging.h"

#include <QDebug>
#include <QDomDocument>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStorageInfo>

namespace zelto {

ModeFileError::ModeFileError(const QString &message) : std::runtime_error(message.toStdString()), m_message(message) {}

namespace {

const QString kParametro = QStringLiteral("Parametro");
const QString kExpansao = QStringLiteral("Expansao");

QDomProcessingInstruction declaration(QDomDocument &doc)
{
    return doc.createProcessingInstruction(QStringLiteral("xml"), QStringLiteral("version=\"1.0\" encoding=\"UTF-8\""));
}

QByteArray serialize(const QDomDocument &doc)
{
    return doc.toByteArray(-1);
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

QByteArray readBytes(const QString &path)
{
    QFile file(path);
    QByteArray bytes;
    bool read = file.open(QIODevice::ReadOnly);
    if (read) {
        bytes = file.readAll();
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

QDomDocument parse(const QString &path, const QByteArray &bytes)
{
    QDomDocument doc;
    if (!doc.setContent(bytes))
        invalid(path);
    return doc;
}

QDomElement parametro(const QDomDocument &doc, const QString &path)
{
    const QDomElement element = doc.documentElement().firstChildElement(kParametro);
    if (element.isNull())
        invalid(path);
    return element;
}

} // namespace

QString ModeFile::defaultPath()
{
    return QStringLiteral("Dados/config.xml");
}

QByteArray ModeFile::createdContent(const QString &mode)
{
    QDomDocument doc;
    doc.appendChild(declaration(doc));
    QDomElement root = doc.createElement(QStringLiteral("Vek"));
    root.setAttribute(QStringLiteral("xmlns:i"), QStringLiteral("http://www.w3.org/2001/XMLSchema-instance"));
    doc.appendChild(root);
    QDomElement param = doc.createElement(kParametro);
    param.setAttribute(QStringLiteral("Id"), QStringLiteral("CONFIG"));
    root.appendChild(param);
    QDomElement expansao = doc.createElement(kExpansao);
    expansao.appendChild(doc.createTextNode(mode));
    param.appendChild(expansao);
    return serialize(doc);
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
    const QDomDocument doc = parse(path, bytes);
    const QDomElement expansao = parametro(doc, path).firstChildElement(kExpansao);
    return expansao.isNull() ? QString(QLatin1String("")) : expansao.text();
}

void ModeFile::write(const QString &path, const QString &mode)
{
    // A file that cannot be read as the mode file (reported when the program
    // started) is replaced by a sound one: what it held is of no use.
    QDomDocument doc;
    QDomElement param;
    QString unusable; // why the file could not be read as the mode file
    try {
        const QByteArray bytes = QFileInfo::exists(path) ? readBytes(path) : QByteArray();
        if (!bytes.isEmpty()) {
            doc = parse(path, bytes);
            param = parametro(doc, path);
        }
    } catch (const ModeFileError &error) {
        unusable = error.message();
        if (!unusable.endsWith(QLatin1Char('.')))
            unusable += QLatin1Char('.');
    }
    if (param.isNull()) {
        // The log says what became of an unusable file once it is known.
        try {
            saveBytes(path, createdContent(mode));
        } catch (const ModeFileError &) {
            if (!unusable.isEmpty())
                qCWarning(logStore).noquote()
                    << QStringLiteral("%1 O arquivo não foi substituído e continua como estava.").arg(unusable);
            throw;
        }
        if (!unusable.isEmpty())
            qCWarning(logStore).noquote()
                << QStringLiteral("%1 Um arquivo novo com o modo \"%2\" o substituiu.").arg(unusable, mode);
        return;
    }
    QDomElement expansao = param.firstChildElement(kExpansao);
    if (expansao.isNull())
        expansao = param.appendChild(doc.createElement(kExpansao)).toElement();
    while (expansao.hasChildNodes())
        expansao.removeChild(expansao.firstChild());
    expansao.appendChild(doc.createTextNode(mode));

    // The file is written as UTF-8, so its declaration says so.
    const QDomNode first = doc.firstChild();
    if (first.isProcessingInstruction() && first.toProcessingInstruction().target() == QLatin1String("xml"))
        doc.removeChild(first);
    doc.insertBefore(declaration(doc), doc.firstChild());

    saveBytes(path, serialize(doc));
}

} // namespace zelto

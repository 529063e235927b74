/*
 * Supplies the lamp pictures and button icons as images, read from disk or painted in code. A lamp
 * request goes to a static cache, and an empty slot is filled by load(), which looks the file up
 * without regard to case, reads its bytes under a size limit and decodes them from memory. Where
 * one of these steps fails, the cause is logged and a painted lamp takes the slot instead. The
 * button icons skip the cache and are painted anew on each call. The cache has no lock, so callers
 * have to stay on one thread.
 */
#include "platform/pictures.h"

#include "core/logging.h"
#include "core/regularfile.h"

#include <QBuffer>
#include <QDir>
#include <QImageReader>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>

#include <array>
#include <optional>

namespace zelto {

namespace {

// Has to match the enumerators of Picture. They run from 0 without gaps and index the cache array
// unchecked, so a fourth picture added without raising this would reach past its end.
constexpr int PictureCount = 3;
const QString PictureFolder = QStringLiteral("Imagem");

int indexOf(Picture picture)
{
    return int(picture);
}

struct Cache {
    // An empty slot means the picture has not been asked for since the start or the last reset().
    std::array<std::optional<QImage>, PictureCount> images;
};

Cache &cache()
{
    static Cache c;
    return c;
}

const QString kNotFound = QStringLiteral("não encontrada");

// What is wrong with a picture file that is not read, in the log's words:
// the cause, as every file of the working folder tells it.
// Why the picture's bytes are no picture, in the operator's words (Qt's
// own are English).
QString imageProblem(QImageReader::ImageReaderError error)
{
    switch (error) {
    case QImageReader::UnsupportedFormatError:
        return QStringLiteral("o formato da imagem não é reconhecido");
    case QImageReader::InvalidDataError:
        return QStringLiteral("os dados da imagem são inválidos");
    case QImageReader::FileNotFoundError:
        return kNotFound;
    case QImageReader::DeviceError:
        return QStringLiteral("erro de leitura da imagem");
    case QImageReader::UnknownError:
        break;
    }
    return QStringLiteral("a imagem não pôde ser lida");
}

QString refusalProblem(const FileRefusal &why)
{
    // A name that findFile() has just listed can be gone by the time it is read, so this stage
    // needs the same wording as a failed lookup.
    return why.cause == FileRefusal::Cause::Missing ? kNotFound : refusalText(why);
}

// Three failures (no such name, a refused read, bytes that do not decode) each set `problem` and
// meet at the one warning below. A success returns before it.
QImage load(Picture picture)
{
    const QString name = Pictures::fileName(picture);
    const QString path = Pictures::findFile(QDir::currentPath(), PictureFolder, name);
    QString problem;
    FileRefusal why;
    if (path.isEmpty()) {
        problem = kNotFound;
    } else if (std::optional<QByteArray> bytes = readRegularFile(path, Pictures::MaxFileBytes, &why)) {
        // The buffer works on the bytes inside `bytes` without copying them, so they must outlive
        // the reader. Decoding from memory also means the path is not opened a second time, and
        // the format is told from the content, not from the file's suffix.
        QBuffer buffer(&*bytes);
        buffer.open(QIODevice::ReadOnly);
        QImageReader reader(&buffer);
        QImage image = reader.read();
        if (!image.isNull())
            return image;
        problem = imageProblem(reader.error());
    } else {
        problem = refusalProblem(why);
    }
    qCWarning(logUi, "Figura %s/%s: %s; uma lâmpada simples é desenhada no lugar.", qUtf8Printable(PictureFolder),
              qUtf8Printable(name), qUtf8Printable(problem));
    return Pictures::drawLamp(Pictures::colour(picture));
}

// Returns an exact match wherever it stands in the listing, otherwise the first entry that differs
// only in case. For "led_azul.png", a folder with "LED_AZUL.PNG" and "Led_Azul.png" gives the
// former, as it sorts first. The result is empty when nothing matches or the folder cannot be
// listed.
QString matchEntry(const QDir &dir, const QString &name, QDir::Filters filters)
{
    QString found;
    const QStringList entries = dir.entryList(filters, QDir::Name);
    for (const QString &entry : entries) {
        if (entry == name)
            return entry;
        if (found.isEmpty() && entry.compare(name, Qt::CaseInsensitive) == 0)
            found = entry;
    }
    return found;
}

} // namespace

QString Pictures::fileName(Picture picture)
{
    switch (picture) {
    case Picture::Cinza:
        return QStringLiteral("led_cinza.png");
    case Picture::Amarelo:
        return QStringLiteral("led_amarelo.png");
    case Picture::Azul:
        return QStringLiteral("led_azul.png");
    }
    return {};
}

QColor Pictures::colour(Picture picture)
{
    switch (picture) {
    case Picture::Cinza:
        return QColor(0x9a, 0x9a, 0x9a);
    case Picture::Amarelo:
        return QColor(0xf5, 0xc2, 0x00);
    case Picture::Azul:
        return QColor(0x1e, 0x6f, 0xd9);
    }
    return Qt::gray;
}

const QImage &Pictures::image(Picture picture)
{
    auto &slot = cache().images[std::size_t(indexOf(picture))];
    // A substitute lamp fills the slot as well, so a missing file costs one lookup and one
    // warning, not one per repaint.
    if (!slot)
        slot = load(picture);
    return *slot;
}

void Pictures::reset()
{
    // Emptying a slot destroys its image, so references handed out by image() dangle from here on.
    // Copies of the image and icons made from it stay usable.
    for (auto &slot : cache().images)
        slot.reset();
}

QString Pictures::findFile(const QString &base, const QString &folder, const QString &name)
{
    const QDir root(base);
    // Only one folder is searched. With both "Imagem" and "imagem" present, the exact name is
    // taken even if the file lies in the other.
    const QString dirName = matchEntry(root, folder, QDir::Dirs | QDir::NoDotAndDotDot);
    if (dirName.isEmpty())
        return {};
    // A file first; where none has the name, whatever else has it (a pipe,
    // a device, a folder, a link to nothing), so that the read tells what
    // it is.
    const QDir dir(root.filePath(dirName));
    QString fileName = matchEntry(dir, name, QDir::Files);
    if (fileName.isEmpty())
        fileName = matchEntry(dir, name, QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot);
    if (fileName.isEmpty())
        return {};
    // Joins the spelling found on disk, since the requested one may not open on a case-sensitive
    // file system.
    return dir.filePath(fileName);
}

namespace {

// A square picture `size` pixels wide: `paint` draws it with antialiasing on
// a transparent ground; it comes back with straight (not premultiplied) alpha.
template <typename Paint>
QImage paintedSquare(int size, Paint &&paint)
{
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    // A QImage built from a size has uninitialised pixels, so the ground must be cleared before
    // painting.
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    paint(p);
    p.end();
    return image.convertToFormat(QImage::Format_ARGB32);
}

// The same for an icon drawn on a grid of 16 by 16 units.
template <typename Paint>
QImage paintedIcon(int size, Paint &&paint)
{
    return paintedSquare(size, [&](QPainter &p) {
        // Pen widths scale along with the shapes: at 24 pixels the factor is 1.5 and a 0.8 pen
        // draws 1.2 pixels wide.
        p.scale(size / 16.0, size / 16.0);
        paint(p);
    });
}

} // namespace

QImage Pictures::drawLamp(const QColor &colour, int size)
{
    return paintedSquare(size, [&](QPainter &p) {
        // The margin leaves room for the outer half of the rim. At size 32 it is 2 pixels, the
        // body is 28 wide with radius 14, and the 1.33 pixel rim reaches only 0.67 beyond it.
        const qreal margin = size / 16.0;
        const QRectF body(margin, margin, size - 2 * margin, size - 2 * margin);
        const QPointF centre = body.center();
        const qreal radius = body.width() / 2;

        // Rim.
        p.setPen(QPen(colour.darker(220), qMax(1.0, size / 24.0)));
        // Body: lighter towards the upper left, darker towards the edge.
        QRadialGradient shade(centre, radius, centre - QPointF(radius / 3, radius / 3));
        shade.setColorAt(0.0, colour.lighter(150));
        shade.setColorAt(0.6, colour);
        shade.setColorAt(1.0, colour.darker(160));
        p.setBrush(shade);
        p.drawEllipse(body);

        // Highlight.
        const QRectF shine(centre.x() - radius * 0.55, centre.y() - radius * 0.75, radius * 0.9, radius * 0.6);
        // The gradient's radius is half the width, so the gloss fades out fully at the left and
        // right ends. The flatter ellipse cuts it off earlier at the top and bottom (at 4.2 of 6.3
        // pixels for size 32).
        QRadialGradient gloss(shine.center(), shine.width() / 2);
        gloss.setColorAt(0.0, QColor(255, 255, 255, 190));
        gloss.setColorAt(1.0, QColor(255, 255, 255, 0));
        p.setPen(Qt::NoPen);
        p.setBrush(gloss);
        p.drawEllipse(shine);
    });
}

QImage Pictures::drawPrinter(int size)
{
    return paintedIcon(size, [](QPainter &p) {
        const QColor outline(0x40, 0x40, 0x40);
        p.setPen(QPen(outline, 0.8));
        // Paper going in.
        p.setBrush(Qt::white);
        // The painting order makes the overlap: the body, starting at 6, covers the foot of this
        // sheet, which ends at 6.5, and the printed sheet is later drawn over the body.
        p.drawRect(QRectF(4.5, 1.5, 7, 5));
        // Body.
        QLinearGradient body(0, 6, 0, 12);
        body.setColorAt(0, QColor(0xb8, 0xbc, 0xc4));
        body.setColorAt(1, QColor(0x70, 0x74, 0x7c));
        p.setBrush(body);
        p.drawRoundedRect(QRectF(1.5, 6, 13, 6.5), 1.2, 1.2);
        // Printed sheet coming out.
        p.setBrush(Qt::white);
        p.drawRect(QRectF(4.5, 10, 7, 4.5));
        p.setPen(QPen(QColor(0x80, 0x80, 0x80), 0.6));
        p.drawLine(QPointF(5.5, 11.7), QPointF(10.5, 11.7));
        p.drawLine(QPointF(5.5, 13.2), QPointF(9.5, 13.2));
        // Status light.
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0x3c, 0xc0, 0x3c));
        p.drawEllipse(QPointF(12.5, 8), 0.8, 0.8);
    });
}

QImage Pictures::drawCancel(int size)
{
    return paintedIcon(size, [](QPainter &p) {
        QRadialGradient disc(QPointF(8, 8), 7, QPointF(6, 5.5));
        disc.setColorAt(0, QColor(0xf0, 0x60, 0x50));
        disc.setColorAt(1, QColor(0xb0, 0x18, 0x10));
        p.setPen(QPen(QColor(0x80, 0x10, 0x08), 0.8));
        p.setBrush(disc);
        p.drawEllipse(QPointF(8, 8), 7, 7);
        p.setPen(QPen(Qt::white, 2.0, Qt::SolidLine, Qt::RoundCap));
        // The arms end about 4.8 units from the centre, round caps included, so the cross stays
        // inside the disc of radius 7.
        p.drawLine(QPointF(5.3, 5.3), QPointF(10.7, 10.7));
        p.drawLine(QPointF(10.7, 5.3), QPointF(5.3, 10.7));
    });
}

} // namespace zelto

#pragma once

#include <QColor>
#include <QIcon>
#include <QImage>
#include <QString>

namespace zelto {

// The indicator pictures of the channel cells.
enum class Picture {
    Cinza,   // "led_cinza.png": off / not active
    Amarelo, // "led_amarelo.png": input active
    Azul     // "led_azul.png": output on
};

// Pictures are read once, on first use, from the working folder's "Imagem"
// folder. Folder and file names are matched without regard to letter case
// ("imagem/LED_CINZA.PNG" serves too). A picture file is read as every file
// of the working folder is (readRegularFile): only a regular file of at most
// MaxFileBytes, from an open that cannot wait. A picture that is missing,
// is not such a file or cannot be read is reported once, with its cause
// (refusalText(): a pipe, a device or a folder is named as such), and
// replaced by a plain lamp of its colour, so a picture never fails the
// caller.
//
// Use from the user-interface thread only.
class Pictures
{
public:
    static constexpr int LampSize = 32;
    static constexpr int IconSize = 16;
    // The largest picture file read; the lamps shipped are under 2 KB.
    static constexpr qint64 MaxFileBytes = qint64{1024} * 1024;

    // The picture, loaded on first use; the reference stays valid until reset().
    static const QImage &image(Picture picture);
    static QIcon icon(Picture picture) { return QIcon(QPixmap::fromImage(image(picture))); }

    static QString fileName(Picture picture);
    static QColor colour(Picture picture);

    // Forgets what was loaded and reported, so the next use reads the
    // (perhaps different) working folder again.
    static void reset();

    // Finds `name` inside `folder` (both relative to `base`) ignoring letter
    // case; a file wins over anything else of the name, and then an exact
    // match. Where no file has the name, whatever has it is found, a pipe, a
    // device or a folder too (the read then tells what it is). Empty when
    // nothing has it.
    static QString findFile(const QString &base, const QString &folder, const QString &name);

    // A round, shaded lamp of the given colour on a transparent background.
    static QImage drawLamp(const QColor &colour, int size = LampSize);

    // The small pictures of the print and clear buttons.
    static QImage drawPrinter(int size = IconSize);
    static QImage drawCancel(int size = IconSize);
    static QIcon printerIcon() { return QIcon(QPixmap::fromImage(drawPrinter())); }
    static QIcon cancelIcon() { return QIcon(QPixmap::fromImage(drawCancel())); }
};

} // namespace zelto

/*
 * Checks how lamp pictures are found in a working folder's Imagem directory, loaded and cached,
 * and what is drawn and logged when one can't be used. The fixture gives each test its own folder,
 * which the test fills with images, pipes, links or broken files before asking for a picture.
 * Loaded results stay in state shared by the whole process, so that state has to be reset whenever
 * the files change and a fresh load is wanted. Captured warnings show which cause was reported and
 * how often.
 */
#include "platform/pictures.h"

#include "logcapture.h"
#include "pipewatchdog.h"
#include "workfolder.h"

#include <QDir>
#include <QFile>
#include <gtest/gtest.h>

#include <functional>

#include <sys/stat.h>

namespace zelto {
namespace {

// The loops below cover just the values listed here, so a new picture has to be added by hand.
const Picture AllPictures[] = {Picture::Cinza, Picture::Amarelo, Picture::Azul};

// A working folder without the shipped pictures; each test lays out its own.
class PicturesTest : public ::testing::Test
{
protected:
    PicturesTest() : folder(test::WorkFolder::Options{.database = false, .pictures = false, .report = false})
    {
        // The cache outlives a test, so it is cleared on both sides: here against leftovers from
        // earlier code, and in the destructor so that no later test sees this folder's images.
        Pictures::reset();
    }
    ~PicturesTest() override { Pictures::reset(); }

    void writeImage(const QString &relative, const QImage &image)
    {
        // QImage::save does not create directories, so the parent folder has to exist first.
        QDir().mkpath(QFileInfo(folder.file(relative)).path());
        ASSERT_TRUE(image.save(folder.file(relative), "PNG"));
    }

    // The size identifies the file an image came from: a 5x7 result can't be a drawn lamp, which
    // is square.
    static QImage marker(int w, int h)
    {
        QImage image(w, h, QImage::Format_ARGB32);
        image.fill(Qt::red);
        return image;
    }

    test::WorkFolder folder;
};

TEST_F(PicturesTest, ShippedPicturesAreRoundLampsOfTheirColours)
{
    for (Picture p : AllPictures) {
        SCOPED_TRACE(Pictures::fileName(p).toStdString());
        // Reads the shipped file directly instead of through Pictures::image, where a drawn lamp
        // could stand in for a missing file and hide the loss.
        const QImage image(test::WorkFolder::resource(QStringLiteral("Imagem/") + Pictures::fileName(p)));
        ASSERT_FALSE(image.isNull());
        EXPECT_EQ(image.size(), QSize(Pictures::LampSize, Pictures::LampSize));
        EXPECT_TRUE(image.hasAlphaChannel());
        EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0) << "corners are transparent";
        // Samples the middle column two thirds of the way down; a 24-pixel-high image would give
        // row 16.
        const QColor centre = image.pixelColor(image.width() / 2, image.height() * 2 / 3);
        EXPECT_EQ(centre.alpha(), 255);
        const QColor expected = Pictures::colour(p);
        // A nearly grey colour has no meaningful hue (Qt gives -1 for a fully grey one), so only
        // its low saturation is compared. Other colours may differ by up to 12 degrees of hue.
        if (expected.hsvSaturation() < 30) {
            EXPECT_LT(centre.hsvSaturation(), 30);
        } else {
            EXPECT_NEAR(centre.hsvHue(), expected.hsvHue(), 12);
        }
    }
}

TEST_F(PicturesTest, LoadsTheWorkingFoldersPicturesOnce)
{
    for (Picture p : AllPictures)
        writeImage(QStringLiteral("Imagem/") + Pictures::fileName(p), marker(5, 7));
    test::LogCapture warnings;
    for (Picture p : AllPictures)
        EXPECT_EQ(Pictures::image(p).size(), QSize(5, 7));
    // Loaded once: a later change of the file is not seen.
    writeImage(QStringLiteral("Imagem/led_cinza.png"), marker(9, 9));
    EXPECT_EQ(Pictures::image(Picture::Cinza).size(), QSize(5, 7));
    EXPECT_TRUE(warnings.warnings().isEmpty());
}

// A picture that is a link to a named pipe is never opened (the open would
// wait for the pipe's writer): the lamp is drawn in its place.
TEST_F(PicturesTest, APictureLinkedToAPipeIsDrawnWithoutWaiting)
{
    ASSERT_TRUE(QDir().mkpath(folder.file(QStringLiteral("Imagem"))));
    const QString fifo = folder.file(QStringLiteral("Imagem/pipe"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0644), 0);
    // The picture's name is a symbolic link, so the pipe is only found out when the link is
    // followed.
    ASSERT_TRUE(QFile::link(fifo, folder.file(QStringLiteral("Imagem/led_cinza.png"))));
    test::LogCapture warnings;
    QSize size;
    EXPECT_FALSE(test::hadToUnblock(fifo, [&] { size = Pictures::image(Picture::Cinza).size(); }));
    EXPECT_EQ(size, QSize(Pictures::LampSize, Pictures::LampSize));
    // Comparing the whole list also proves that nothing else was logged.
    EXPECT_EQ(warnings.warnings(),
              QStringList{QStringLiteral("Figura Imagem/led_cinza.png: não é um arquivo comum (é um pipe nomeado, "
                                         "um arquivo de dispositivo ou um soquete); uma lâmpada simples é "
                                         "desenhada no lugar.")});
}

// What stands at a picture's name but is no file is logged as what it is,
// whatever the case of its name, and a file of the name in another case
// wins over it.
TEST_F(PicturesTest, WhatIsNoFileIsLoggedAsWhatItIs)
{
    const QString notAFile = QStringLiteral(
        "não é um arquivo comum (é um pipe nomeado, um arquivo de dispositivo ou um soquete)");
    // Each case creates one unusable entry with make; cause is the text expected in place of %1 in
    // the warning.
    const struct {
        const char *name;
        const char *entry; // inside Imagem
        std::function<bool(const QString &)> make;
        QString cause;
    } cases[] = {
        {"a pipe", "led_cinza.png",
         [](const QString &path) { return ::mkfifo(QFile::encodeName(path).constData(), 0644) == 0; }, notAFile},
        {"a pipe in another case", "LED_CINZA.PNG",
         [](const QString &path) { return ::mkfifo(QFile::encodeName(path).constData(), 0644) == 0; }, notAFile},
        {"a folder", "led_cinza.png", [](const QString &path) { return QDir().mkdir(path); },
         QStringLiteral("existe uma pasta com esse nome")},
        {"a link to nothing", "led_cinza.png",
         [](const QString &path) { return QFile::link(QStringLiteral("nada.png"), path); },
         QStringLiteral("não encontrada")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The previous case ended with the 5x7 image cached; without a reset it would be returned
        // again and the new entry never looked at.
        Pictures::reset();
        ASSERT_TRUE(QDir().mkpath(folder.file(QStringLiteral("Imagem"))));
        const QString path = folder.file(QStringLiteral("Imagem/") + QLatin1String(c.entry));
        ASSERT_TRUE(c.make(path));
        {
            test::LogCapture warnings;
            EXPECT_EQ(Pictures::image(Picture::Cinza), Pictures::drawLamp(Pictures::colour(Picture::Cinza)));
            // The warning names led_cinza.png even when the entry on disk is LED_CINZA.PNG.
            EXPECT_EQ(warnings.warnings(),
                      QStringList{QStringLiteral("Figura Imagem/led_cinza.png: %1; uma lâmpada simples é desenhada "
                                                 "no lugar.")
                                      .arg(c.cause)});
        }
        // This spelling differs from every entry in the table, so both can stand side by side on a
        // case-sensitive file system. Where the entry has the exact name, the usable file must
        // still be preferred to it.
        writeImage(QStringLiteral("Imagem/Led_Cinza.png"), marker(5, 7));
        Pictures::reset();
        EXPECT_EQ(Pictures::image(Picture::Cinza).size(), QSize(5, 7)) << "a file of the name wins";
        ASSERT_TRUE(QFile::remove(folder.file(QStringLiteral("Imagem/Led_Cinza.png"))));
        // One of these two calls fails in each case, which is expected: remove deletes a pipe or
        // link, rmdir a folder. Together they leave Imagem empty for the next case.
        QFile::remove(path);
        QDir().rmdir(path);
    }
}

TEST_F(PicturesTest, MatchesFolderAndFileWhateverTheirCase)
{
    writeImage(QStringLiteral("imagem/LED_CINZA.PNG"), marker(5, 7));
    writeImage(QStringLiteral("imagem/Led_Azul.png"), marker(6, 6));
    test::LogCapture warnings;
    EXPECT_EQ(Pictures::image(Picture::Cinza).size(), QSize(5, 7));
    EXPECT_EQ(Pictures::image(Picture::Azul).size(), QSize(6, 6));
    EXPECT_EQ(warnings.countWarnings(QStringLiteral("led_cinza.png")), 0);
}

TEST_F(PicturesTest, ExactNameWinsOverOtherCases)
{
    writeImage(QStringLiteral("Imagem/LED_CINZA.png"), marker(5, 7));
    writeImage(QStringLiteral("Imagem/led_cinza.png"), marker(3, 3));
    // Asks for the path alone, without loading or caching; a name with no match in any case gives
    // an empty string.
    EXPECT_EQ(Pictures::findFile(folder.path(), QStringLiteral("Imagem"), QStringLiteral("led_cinza.png")),
              folder.file(QStringLiteral("Imagem/led_cinza.png")));
    EXPECT_EQ(Pictures::findFile(folder.path(), QStringLiteral("Imagem"), QStringLiteral("led_azul.png")), QString());
}

TEST_F(PicturesTest, MissingOrUnreadablePictureBecomesAPlainLampReportedOnce)
{
    QDir().mkpath(folder.file(QStringLiteral("Imagem")));
    // This file exists but does not decode, while the other two pictures are missing, so both
    // kinds of failure are covered.
    QFile broken(folder.file(QStringLiteral("Imagem/led_amarelo.png")));
    ASSERT_TRUE(broken.open(QIODevice::WriteOnly));
    broken.write("not a picture");
    broken.close();

    test::LogCapture warnings;
    // Nine requests may log only one warning per picture, so the fallback lamp has to be
    // remembered just like a loaded image.
    for (int round = 0; round < 3; ++round) {
        for (Picture p : AllPictures)
            EXPECT_EQ(Pictures::image(p), Pictures::drawLamp(Pictures::colour(p)));
    }
    for (Picture p : AllPictures)
        EXPECT_EQ(warnings.countWarnings(Pictures::fileName(p)), 1) << Pictures::fileName(p).toStdString();
    // In Portuguese, as every line of the program on standard error.
    EXPECT_EQ(
        warnings.countWarnings(QStringLiteral("Figura Imagem/led_cinza.png: não encontrada; uma lâmpada simples é "
                                              "desenhada no lugar.")),
        1)
        << warnings.warnings().join(u'\n').toStdString();
}

// Needs no fixture, as the icons are drawn in code and no working folder is read.
TEST(PictureDrawing, IconsAreDrawnWithTransparency)
{
    for (const QImage &icon : {Pictures::drawPrinter(), Pictures::drawCancel()}) {
        EXPECT_EQ(icon.size(), QSize(Pictures::IconSize, Pictures::IconSize));
        EXPECT_EQ(qAlpha(icon.pixel(0, 0)), 0);
        // Together with the clear corner, an opaque pixel at (8, 8) rules out both an empty image
        // and a filled square.
        EXPECT_EQ(qAlpha(icon.pixel(8, 8)), 255);
    }
    EXPECT_FALSE(Pictures::printerIcon().isNull());
    EXPECT_FALSE(Pictures::cancelIcon().isNull());
}

} // namespace
} // namespace zelto

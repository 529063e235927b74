/*
 * Checks the help window's look and its one link, and the QR picture generator on its own. The
 * window tests share a fixture that puts a recording opener in place of the real one, so a click
 * is judged by the addresses recorded and no browser starts. Expected maker texts come from
 * makerInfo(), so new contact data needs no change here, while positions, sizes and colours are
 * fixed in the tests.
 */
#include "shell/tfajuda.h"

#include "platform/urlopener.h"
#include "recordingurlopener.h"
#include "report/qrpicture.h"
#include "shell/makerinfo.h"

#include <QFontMetrics>
#include <QLabel>
#include <QTest>

#include <gtest/gtest.h>

using namespace zelto;

namespace {

class HelpWindow : public ::testing::Test
{
protected:
    void SetUp() override { setUrlOpener(&opener); }
    // Unregisters the opener while it still exists: it is a member of the fixture, which is
    // destroyed after TearDown.
    void TearDown() override { setUrlOpener(nullptr); }

    RecordingUrlOpener opener;
};

} // namespace

TEST_F(HelpWindow, ShowsTheMakerDataInWhiteCentredLabels)
{
    TFAjuda help;
    help.show();
    EXPECT_EQ(help.windowTitle(), QStringLiteral("Informações"));
    EXPECT_EQ(help.size(), QSize(400, 492));
    EXPECT_EQ(help.palette().color(QPalette::Window), QColor(0x46, 0x82, 0xB4));

    const MakerInfo &maker = makerInfo();
    struct Case {
        QLabel *label;
        QString text;
        QRect geometry;
        int pixelSize;
    };
    const Case cases[] = {
        {help.Label1, maker.webAddress, {88, 48, 233, 40}, 26},
        {help.Label2, maker.supportEmail, {104, 90, 200, 40}, 18},
        {help.Label3, maker.salesEmail, {104, 127, 200, 40}, 18},
        {help.Label4, QStringLiteral("fone: ") + maker.phone, {104, 164, 200, 40}, 18},
        {help.Label5, QStringLiteral("whatsapp: ") + maker.whatsapp, {76, 201, 257, 40}, 18},
        {help.Label7,
         QStringLiteral("Aponte a camera do seu celular para o QRCode abaixo e saiba mais sobre este software"),
         {24, 238, 353, 67},
         14},
        {help.Label6, QStringLiteral("Versão 1.0 - 07/2021"), {68, 406, 257, 40}, 14},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label->objectName().toStdString());
        EXPECT_EQ(c.label->text(), c.text);
        // The designed place, or wider on both sides when the text needs it.
        EXPECT_TRUE(c.label->geometry().contains(c.geometry));
        EXPECT_EQ(c.label->y(), c.geometry.y());
        EXPECT_EQ(c.label->height(), c.geometry.height());
        // QRect::center() works in whole pixels, so widening a label evenly on both sides can move
        // its centre by one.
        EXPECT_NEAR(c.label->geometry().center().x(), c.geometry.center().x(), 1);
        // A wrapped text may be longer than its label is wide, so only single-line labels must
        // hold the whole text in one line.
        if (!c.label->wordWrap()) {
            EXPECT_LE(QFontMetrics(c.label->font()).horizontalAdvance(c.text), c.label->width());
        }
        // A label wider than designed must owe it to its text: at most 8 pixels beyond the text's
        // own width.
        if (c.label->width() > c.geometry.width()) {
            EXPECT_LE(c.label->width(), QFontMetrics(c.label->font()).horizontalAdvance(c.text) + 8);
        }
        EXPECT_EQ(c.label->font().pixelSize(), c.pixelSize);
        EXPECT_EQ(c.label->palette().color(QPalette::WindowText), QColor(Qt::white));
        EXPECT_TRUE(c.label->alignment() & Qt::AlignHCenter);
    }
    EXPECT_EQ(help.Label1->cursor().shape(), Qt::PointingHandCursor);
    EXPECT_EQ(help.ImageControl1->geometry(), QRect(150, 296, 100, 100));
    EXPECT_FALSE(help.ImageControl1->pixmap().isNull());
}

TEST_F(HelpWindow, OnlyTheWebAddressOpensThePage)
{
    TFAjuda help;
    help.show();
    for (QWidget *other : {static_cast<QWidget *>(help.Label2), static_cast<QWidget *>(help.Label6),
                           static_cast<QWidget *>(help.Label7), static_cast<QWidget *>(help.ImageControl1)})
        QTest::mouseClick(other, Qt::LeftButton);
    // Checked before Label1 is clicked, so an address opened by another widget cannot pass for
    // Label1's.
    EXPECT_TRUE(opener.urls().isEmpty());

    QTest::mouseClick(help.Label1, Qt::LeftButton);
    ASSERT_EQ(opener.urls().size(), 1);
    EXPECT_EQ(opener.urls().at(0), QUrl(makerInfo().webUrl));
    EXPECT_TRUE(help.isVisible()); // the window stays open
}

TEST(QrPicture, DrawsASquareCodeWithFinderPatterns)
{
    const QImage qr = qrPicture(QStringLiteral("https://www.example.com"), 200);
    ASSERT_EQ(qr.size(), QSize(200, 200));
    // Quiet zone white; the three finder patterns' dark outer rings sit just
    // inside it at the top left, top right and bottom left, not bottom right.
    auto dark = [&](int x, int y) { return qGray(qr.pixel(x, y)) < 128; };
    EXPECT_FALSE(dark(2, 2));
    // Walks the diagonal from the top left to the first dark pixel, the outer corner of that
    // finder pattern. The bound of 100, half the picture, ends the walk on a blank image.
    int cornerModule = 0;
    while (cornerModule < 100 && !dark(cornerModule, cornerModule))
        ++cornerModule;
    ASSERT_LT(cornerModule, 100);
    // Mirrors the corner to the far edge: a first dark pixel at 12 gives 199 - 12 = 187. The
    // checks also accept 186, one pixel further in.
    const int last = 199 - cornerModule;
    EXPECT_TRUE(dark(last, cornerModule) || dark(last - 1, cornerModule));
    EXPECT_TRUE(dark(cornerModule, last) || dark(cornerModule, last - 1));
    EXPECT_TRUE(qrPicture(QString(), 200).isNull());
}

/*
 * Fills a fixed-size window with centred white labels and a QR picture, all built once in the
 * constructor from the values of makerInfo(). After that only events do work: a show started by
 * the program centres the window, and a left click released on the first label passes through the
 * event filter to Label1Click(), which opens the maker's page. The label helper measures against
 * its parent's width, so the window gets its size before any label is made.
 */
#include "shell/tfajuda.h"

#include "platform/placement.h"
#include "platform/urlopener.h"
#include "report/qrpicture.h"
#include "shell/makerinfo.h"

#include <QEvent>
#include <QFontMetrics>
#include <QLabel>
#include <QMouseEvent>
#include <QPalette>
#include <QPixmap>
#include <QShowEvent>
#include <QUrl>

#include <algorithm>

namespace zelto {

namespace {

// The parent owns the returned label. The box x, y, w, h is only the wanted place: a one-line text
// may change x and w, while y and h stay as given.
QLabel *label(QWidget *parent, const char *name, const QString &text, int x, int y, int w, int h, int pixelSize,
              bool wrap = false)
{
    auto *l = new QLabel(text, parent);
    l->setObjectName(QLatin1String(name));
    l->setTextFormat(Qt::PlainText);
    l->setAlignment(Qt::AlignHCenter | Qt::AlignVCenter);
    l->setWordWrap(wrap);
    QFont font = l->font();
    // A size in pixels keeps the text in step with the pixel geometry, whatever the screen's DPI.
    font.setPixelSize(pixelSize);
    l->setFont(font);
    QPalette palette = l->palette();
    palette.setColor(QPalette::WindowText, Qt::white);
    l->setPalette(palette);
    // A one-line text wider than its label (a longer address, a wider font)
    // widens the label on both sides, so it stays centred and whole.
    const int needed = wrap ? 0 : QFontMetrics(font).horizontalAdvance(text) + 8;
    if (needed > w) {
        // With x 88, w 233 and needed 300 in a parent 400 wide, x becomes 88 + 116 - 150 = 54, so
        // the centre stays at 204. The cap at the parent's width keeps the clamp's upper bound
        // from going below zero; a text wider still starts at 0 and is cut.
        const int width = std::min(needed, parent->width());
        x = std::clamp(x + w / 2 - width / 2, 0, parent->width() - width);
        w = width;
    }
    l->setGeometry(x, y, w, h);
    return l;
}

} // namespace

TFAjuda::TFAjuda(QWidget *parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint)
{
    setObjectName(QStringLiteral("FAjuda"));
    setWindowTitle(QStringLiteral("Informações"));
    setFixedSize(400, 492);
    QPalette background = palette();
    background.setColor(QPalette::Window, QColor(0x46, 0x82, 0xB4)); // steel blue
    setPalette(background);
    setAutoFillBackground(true);

    const MakerInfo &maker = makerInfo();
    Label1 = label(this, "Label1", maker.webAddress, 88, 48, 233, 40, 26);
    Label1->setCursor(Qt::PointingHandCursor);
    // QLabel has no clicked signal, so its mouse events are watched here.
    Label1->installEventFilter(this);
    Label2 = label(this, "Label2", maker.supportEmail, 104, 90, 200, 40, 18);
    Label3 = label(this, "Label3", maker.salesEmail, 104, 127, 200, 40, 18);
    Label4 = label(this, "Label4", QStringLiteral("fone: ") + maker.phone, 104, 164, 200, 40, 18);
    Label5 = label(this, "Label5", QStringLiteral("whatsapp: ") + maker.whatsapp, 76, 201, 257, 40, 18);
    Label7 = label(this, "Label7",
                   QStringLiteral("Aponte a camera do seu celular para o QRCode abaixo e saiba mais "
                                  "sobre este software"),
                   24, 238, 353, 67, 14, true);

    // The 200-pixel picture shown in a 100 x 100 control, centred.
    ImageControl1 = new QLabel(this);
    ImageControl1->setObjectName(QStringLiteral("ImageControl1"));
    ImageControl1->setGeometry(150, 296, 100, 100);
    ImageControl1->setAlignment(Qt::AlignCenter);
    const QImage qr = qrPicture(maker.webUrl, 200);
    // Without a picture the label stays empty and the rest of the window still works. Halving
    // without smoothing adds no grey edges between the modules.
    if (!qr.isNull())
        ImageControl1->setPixmap(QPixmap::fromImage(qr.scaled(100, 100, Qt::KeepAspectRatio, Qt::FastTransformation)));

    Label6 = label(this, "Label6", QStringLiteral("Versão 1.0 - 07/2021"), 68, 406, 257, 40, 14);
}

// Opens webUrl, the address in the QR code, not the webAddress text shown on the label.
void TFAjuda::Label1Click()
{
    openUrl(QUrl(makerInfo().webUrl));
}

void TFAjuda::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    // A spontaneous show comes from the window system, such as a restore after minimising, and
    // must not move the window from where the user put it.
    if (!event->spontaneous())
        centreOnScreen(this);
}

bool TFAjuda::eventFilter(QObject *watched, QEvent *event)
{
    // A click (press and release on the label) or a tap opens the page.
    if (watched == Label1) {
        if (event->type() == QEvent::MouseButtonRelease) {
            auto *mouse = static_cast<QMouseEvent *>(event);
            // Qt sends the release to the label that got the press even when the pointer has left
            // it, so a release outside the label opens nothing.
            if (mouse->button() == Qt::LeftButton && Label1->rect().contains(mouse->position().toPoint())) {
                Label1Click();
                return true;
            }
        }
    }
    return QDialog::eventFilter(watched, event);
}

} // namespace zelto

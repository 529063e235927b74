/*
 * Turns text into a square QR picture: libqrencode computes the grid of modules, and QPainter
 * draws the dark ones over a white image.
 */
#include "report/qrpicture.h"

#include <QPainter>

#include <cmath>
#include <memory>
#include <qrencode.h>

namespace zelto {

QImage qrPicture(const QString &text, int size)
{
    if (text.isEmpty() || size <= 0)
        return {};
    const QByteArray utf8 = text.toUtf8();
    std::unique_ptr<QRcode, void (*)(QRcode *)> code(
        QRcode_encodeString(utf8.constData(), 0, QR_ECLEVEL_M, QR_MODE_8, 1), QRcode_free);
    if (!code)
        return {};

    constexpr int quiet = 4;
    const int modules = code->width;
    const int total = modules + 2 * quiet;
    QImage image(size, size, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::black);
    // Whole pixels per module when they fit, so every module has the same size.
    const double cell = size >= total ? std::floor(double(size) / total) : double(size) / total;
    // The pixels left over by whole-pixel modules are split evenly around the code, then the quiet
    // zone is skipped. With size 200 and 21 modules, total is 29, cell is 6 and 26 pixels are left
    // over, so the first module starts at 13 + 24 = 37.
    const double offset = std::floor((size - cell * total) / 2) + quiet * cell;
    for (int y = 0; y < modules; ++y)
        for (int x = 0; x < modules; ++x)
            if (code->data[y * modules + x] & 1)
                painter.drawRect(QRectF(offset + x * cell, offset + y * cell, cell, cell));
    return image;
}

} // namespace zelto

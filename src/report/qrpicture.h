#pragma once

#include <QImage>
#include <QString>

namespace zelto {

// A square black-on-white QR code of `text` (UTF-8, error correction level M,
// four modules of quiet zone), scaled to `size` x `size` pixels. A null image
// when the text cannot be encoded.
QImage qrPicture(const QString &text, int size = 200);

} // namespace zelto

// Decoding pictures from outside: the size is read before any pixel, so a small file that
// expands to gigabytes of pixels is refused instead of decoded.
#pragma once

#include <QImage>
#include <QSize>
#include <QString>

namespace orrenta {

// Pictures larger than this many pixels are not shown (4096 x 4096: 64 MiB decoded).
constexpr long long kMaxImagePixels = 4096LL * 4096;

// The picture in the file at `path` (format decided by its content), scaled to fit `box`
// keeping its aspect ratio, with smooth filtering. Formats that can scale while decoding do
// so. A null image when the file cannot be decoded, its size cannot be read first, or it
// holds more than kMaxImagePixels pixels.
QImage read_scaled_image(const QString& path, const QSize& box);

}  // namespace orrenta

/*
 * Reads a picture's size from its header before decoding any pixel and refuses empty or oversized
 * pictures. It then decodes, shrinking during the decode where the format can, and smooth-scales
 * the result otherwise.
 */
#include "service/image_decode.h"

#include <QImageReader>

namespace orrenta {

QImage read_scaled_image(const QString& path, const QSize& box) {
    QImageReader reader(path);
    reader.setDecideFormatFromContent(true);  // cache files end in .png whatever they hold
    const QSize size = reader.size();
    if (!size.isValid() || size.isEmpty() || !box.isValid() || box.isEmpty()) return QImage();
    if (static_cast<long long>(size.width()) * size.height() > kMaxImagePixels) return QImage();
    const QSize fitted = size.scaled(box, Qt::KeepAspectRatio);
    // Only shrinking is left to the reader. A picture smaller than the box, or a format that
    // cannot scale, comes back at its own size and is fitted by the final scaled call.
    if (fitted.width() < size.width() && reader.supportsOption(QImageIOHandler::ScaledSize)) {
        reader.setScaledSize(fitted);
    }
    QImage image = reader.read();
    if (image.isNull() || image.size() == fitted) return image;
    return image.scaled(box, Qt::KeepAspectRatio, Qt::SmoothTransformation);
}

}  // namespace orrenta

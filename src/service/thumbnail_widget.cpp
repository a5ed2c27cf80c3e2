/*
 * A dark, rounded label with a drop shadow that shows one image. The constructor fixes the height
 * and look. Each set_image call reads the file again, decoded to target_size for the widget's
 * width at that moment, and clears the picture when the file is missing, cannot be decoded or
 * throws.
 */
#include "service/thumbnail_widget.h"

#include <QColor>
#include <QFileInfo>
#include <QGraphicsDropShadowEffect>
#include <QPixmap>
#include <exception>

#include "base/log.h"
#include "service/image_decode.h"

namespace orrenta {

ThumbnailWidget::ThumbnailWidget(int height, const QString& aspect_, QWidget* parent)
    : QLabel(parent), aspect(aspect_) {
    setFixedHeight(height);
    setAlignment(Qt::AlignCenter);
    setStyleSheet(QStringLiteral(
        "border-radius:12px; background: qlineargradient(x1:0,y1:0,x2:1,y2:1, stop:0 #15161a, "
        "stop:1 #0b0c0f);"));
    auto* shadow = new QGraphicsDropShadowEffect(this);
    shadow->setBlurRadius(20);
    shadow->setOffset(0, 6);
    shadow->setColor(QColor(Qt::black));
    setGraphicsEffect(shadow);
}

QSize ThumbnailWidget::target_size(int width, const QString& aspect) {
    // For example, width 100 gives 76 wide and, at 16:9, 76*9/16 = 42.75, cut to 42 high; every
    // width up to 48 gives 24.
    const int w = std::max(width - 24, 24);
    const int h = aspect == QStringLiteral("1:1") ? w : (w * 9) / 16;
    return QSize(w, h);
}

void ThumbnailWidget::set_image(const QString& path) {
    try {
        if (path.isEmpty() || !QFileInfo::exists(path)) {
            setPixmap(QPixmap());
            return;
        }
        // Decoded straight to the size shown; a picture bomb is refused before its pixels.
        const QImage image = read_scaled_image(path, target_size(width(), aspect));
        setPixmap(image.isNull() ? QPixmap() : QPixmap::fromImage(image));
    } catch (const std::exception& e) {
        log(std::string("Image load error: ") + e.what());
        setPixmap(QPixmap());
    }
}

}  // namespace orrenta

// The picture of a details card: a rounded, shadowed label showing one scaled image.
#pragma once

#include <QLabel>
#include <QString>

namespace orrenta {

class ThumbnailWidget : public QLabel {
    Q_OBJECT

  public:
    explicit ThumbnailWidget(int height = 220, const QString& aspect = QStringLiteral("16:9"),
                             QWidget* parent = nullptr);

    // Shows the image at `path` scaled to the current width, or an empty picture.
    void set_image(const QString& path);

    // Target size for a widget `width` pixels wide: width - 24 (at least 24), and the height
    // from the aspect ("1:1" square, otherwise 16:9 with the fraction dropped).
    static QSize target_size(int width, const QString& aspect);

    QString aspect;
};

}  // namespace orrenta

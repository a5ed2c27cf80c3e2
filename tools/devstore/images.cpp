// Generated game pictures, so the repository holds no binary art.
#include <QBuffer>
#include <QColor>
#include <QFont>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QStringList>

#include "devstore.h"

namespace orrenta::devstore {

namespace {

// Encodes the image as PNG into an in-memory QByteArray through a QBuffer, then copies the bytes
// out with their explicit length, so NUL bytes inside the PNG data stay in the std::string.
std::string png_of(const QImage& image) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return std::string(bytes.constData(), static_cast<size_t>(bytes.size()));
}

// Upper-cases the first letter of at most two space-separated words: "Lantern Keep" gives "LK", a
// one-word title gives one letter, and a blank title gives an empty string.
QString initials(const std::string& title) {
    QString out;
    for (const QString& word : QString::fromStdString(title).split(' ', Qt::SkipEmptyParts)) {
        out += word.at(0).toUpper();
        if (out.size() == 2) break;
    }
    return out;
}

void fill_background(QPainter& p, const QRectF& area, QColor colour, qreal radius) {
    // The gradient runs diagonally from a lighter shade at the top left to a darker one at the
    // bottom right; only the rounded rectangle is filled, so the corners outside it keep what was
    // drawn before.
    QLinearGradient g(area.topLeft(), area.bottomRight());
    g.setColorAt(0, colour.lighter(135));
    g.setColorAt(1, colour.darker(180));
    QPainterPath path;
    path.addRoundedRect(area, radius, radius);
    p.fillPath(path, g);
}

}  // namespace

std::string render_logo(const std::string& title, uint32_t colour) {
    // A transparent 128-pixel square holds a 120-pixel rounded tile inset by 4 pixels, so the
    // margin and the corners stay transparent; fromRgb ignores any alpha in the colour value.
    QImage image(128, 128, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    fill_background(p, QRectF(4, 4, 120, 120), QColor::fromRgb(colour), 24);
    QFont font("sans-serif");
    font.setBold(true);
    font.setPixelSize(52);
    p.setFont(font);
    p.setPen(Qt::white);
    p.drawText(image.rect(), Qt::AlignCenter, initials(title));
    p.end();
    return png_of(image);
}

std::string render_thumbnail(const std::string& title, const std::string& developer,
                             uint32_t colour) {
    QImage image(640, 360, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor base = QColor::fromRgb(colour);
    fill_background(p, QRectF(0, 0, 640, 360), base, 18);
    // A few soft circles, placed from the title so every game looks different.
    uint32_t h = 2166136261u;
    // An FNV-1a hash of the title bytes seeds the linear congruential steps below, so the same
    // title always yields the same five circles.
    for (char c : title) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
    for (int i = 0; i < 5; ++i) {
        h = h * 1103515245u + 12345u;
        // x comes from the low bits (0 to 639), y from the bits from 10 up (0 to 359), and the
        // radius from the bits from 20 up (40 to 159 pixels); circles that reach past the edge are
        // clipped.
        const int x = static_cast<int>(h % 640);
        const int y = static_cast<int>((h >> 10) % 360);
        const int r = 40 + static_cast<int>((h >> 20) % 120);
        QColor c = base.lighter(160);
        c.setAlpha(45);
        p.setBrush(c);
        p.setPen(Qt::NoPen);
        p.drawEllipse(QPoint(x, y), r, r);
    }
    QFont font("sans-serif");
    font.setBold(true);
    font.setPixelSize(48);
    p.setFont(font);
    p.setPen(Qt::white);
    p.drawText(QRect(32, 200, 576, 70), Qt::AlignLeft | Qt::AlignVCenter,
               QString::fromStdString(title));
    font.setBold(false);
    font.setPixelSize(22);
    p.setFont(font);
    p.setPen(QColor(230, 237, 247, 210));
    p.drawText(QRect(34, 270, 576, 40), Qt::AlignLeft | Qt::AlignVCenter,
               QString::fromStdString(developer));
    p.end();
    return png_of(image);
}

}  // namespace orrenta::devstore

/*
 * Checks that read_scaled_image fits a picture into a box while keeping its aspect ratio, scaling
 * down and also up. It reads a picture by its content rather than by its file name's extension. It
 * returns an empty image for a missing file and for a header that claims too many pixels.
 * ThumbnailWidget is then expected to show nothing for that oversized file and a scaled copy of
 * the wide one.
 */
#include <gtest/gtest.h>

#include <QImage>

#include "service/image_decode.h"
#include "service/thumbnail_widget.h"
#include "support/test_support.h"
#include "support/ui_support.h"

namespace orrenta {
namespace {

// The head of a PNG that claims 16000 x 16000 pixels (1 GB decoded): its size is all that is
// read before it is refused.
const std::string kBombHead(
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x3e\x80\x00\x00"
    "\x3e\x80\x08\x06\x00\x00\x00\x41\x7e\xdf\xde",
    33);

TEST(ImageDecode, PicturesAreSizedFirstAndDecodedToWhatIsShown) {
    test::TempHome home;
    const QString wide = QString::fromStdString((home.path() / "wide.png").string());
    const QString jpeg_as_png = QString::fromStdString((home.path() / "photo.png").string());
    const QString bomb = QString::fromStdString((home.path() / "bomb.png").string());
    QImage picture(400, 200, QImage::Format_RGB32);
    picture.fill(Qt::red);
    ASSERT_TRUE(picture.save(wide, "PNG"));
    // The JPEG is saved under a .png name, so reading it has to go by the content.
    ASSERT_TRUE(picture.save(jpeg_as_png, "JPG"));
    // The file holds only the header, so there are no pixels to decode.
    test::write_bytes(home.path() / "bomb.png", kBombHead);

    struct Case {
        const char* what;
        QString path;
        QSize box;
        QSize shown;  // 0 x 0 for no picture
    };
    // Worked: 400 x 200 into a 40 x 40 box is scaled by 0.1 to 40 x 20, and into 800 x 800 by 2 to
    // 800 x 400; the width limits the scale in both cases.
    const std::vector<Case> cases = {
        {"scaled down into the box, aspect kept", wide, QSize(40, 40), QSize(40, 20)},
        {"scaled up as before", wide, QSize(800, 800), QSize(800, 400)},
        {"a JPEG under a .png name, scaled while decoded", jpeg_as_png, QSize(100, 100),
         QSize(100, 50)},
        {"a picture past the pixel budget", bomb, QSize(40, 40), QSize(0, 0)},
        {"no file", QStringLiteral("/nonexistent/x.png"), QSize(40, 40), QSize(0, 0)},
    };
    for (const auto& c : cases) {
        const QImage image = read_scaled_image(c.path, c.box);
        // An empty QImage has size 0 x 0, which is how the no-picture cases compare.
        EXPECT_EQ(image.size(), c.shown) << c.what;
    }

    ThumbnailWidget widget(220, QStringLiteral("16:9"));
    widget.resize(200, 220);
    widget.set_image(bomb);
    // The refused picture leaves the widget with no pixmap at all.
    EXPECT_TRUE(widget.pixmap(Qt::ReturnByValue).isNull());
    widget.set_image(wide);
    // The wide picture keeps its 2:1 shape in the widget.
    EXPECT_EQ(widget.pixmap(Qt::ReturnByValue).size(), QSize(176, 88));
}

}  // namespace
}  // namespace orrenta

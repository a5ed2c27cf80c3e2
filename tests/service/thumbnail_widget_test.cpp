/*
 * Exercises ThumbnailWidget in three ways: its fixed look, the target_size arithmetic that turns a
 * width and an aspect ratio into a picture box, and set_image. set_image loads a file, scales it
 * to fit inside that box while keeping its shape, and clears the picture when nothing can be
 * loaded. write_image creates the images on the fly in a TempHome directory, so the file format
 * and the file name can disagree on purpose.
 */
#include <gtest/gtest.h>

#include <QGraphicsDropShadowEffect>
#include <QImage>
#include <QPixmap>
#include <fstream>

#include "service/thumbnail_widget.h"
#include "support/test_support.h"
#include "support/ui_support.h"

namespace orrenta::test {
namespace {

// Saves a solid-colour RGB32 image in the given format whatever the file's extension, and returns
// the path as a QString ready for set_image.
QString write_image(const fs::path& dir, const std::string& name, QSize size, const char* format) {
    QImage image(size, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    const QString path = QString::fromStdString((dir / name).string());
    image.save(path, format);
    return path;
}

TEST(ThumbnailWidget, LooksAsDesigned) {
    ThumbnailWidget plain;
    // The default widget is 220 high with a 16:9 aspect. Equal minimum and maximum heights mean
    // the height is fixed.
    EXPECT_EQ(plain.minimumHeight(), 220);
    EXPECT_EQ(plain.maximumHeight(), 220);
    EXPECT_EQ(plain.aspect, "16:9");
    ThumbnailWidget store(260, "1:1");
    EXPECT_EQ(store.minimumHeight(), 260);
    EXPECT_EQ(store.maximumHeight(), 260) << "the picture height must not follow the layout";
    EXPECT_EQ(store.aspect, "1:1");
    EXPECT_EQ(store.alignment(), Qt::AlignCenter);
    EXPECT_EQ(store.styleSheet(),
              "border-radius:12px; background: qlineargradient(x1:0,y1:0,x2:1,y2:1, stop:0 "
              "#15161a, stop:1 #0b0c0f);");
    auto* shadow = qobject_cast<QGraphicsDropShadowEffect*>(store.graphicsEffect());
    ASSERT_NE(shadow, nullptr);
    EXPECT_EQ(shadow->blurRadius(), 20);
    EXPECT_EQ(shadow->offset(), QPointF(0, 6));
    EXPECT_EQ(shadow->color(), QColor(Qt::black));
    // A new widget shows no pixmap until set_image is called.
    EXPECT_TRUE(store.pixmap(Qt::ReturnByValue).isNull());
}

TEST(ThumbnailWidget, TargetSizeFollowsWidthAndAspect) {
    struct Case {
        int width;
        const char* aspect;
        QSize target;
    };
    // Width minus a 24-pixel margin gives the target width, with 24 as the floor. For example, 200
    // gives 176 and 176*9/16 = 99, while 40, 10 and 0 all drop to 24. With 16:9, 24 wide gives
    // 13.5 high, which is cut to 13.
    const std::vector<Case> cases = {
        {200, "16:9", {176, 99}}, {40, "16:9", {24, 13}}, {300, "1:1", {276, 276}},
        {10, "16:9", {24, 13}},   {0, "1:1", {24, 24}},   {1124, "4:3", {1100, 618}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ThumbnailWidget::target_size(c.width, c.aspect), c.target)
            << c.width << " " << c.aspect;
    }
}

TEST(ThumbnailWidget, ScalesTheImageToFitKeepingItsShape) {
    TempHome home;
    struct Case {
        int width;
        const char* aspect;
        QSize image;
        const char* format;
        QSize shown;
    };
    // The image is fitted inside the target box with its shape kept. 1600x900 fills 176x99
    // exactly, and 50x50 is scaled up to 276x276. The tall 100x400 is limited by the 99-pixel
    // height, giving 24.75, cut to 24, wide.
    const std::vector<Case> cases = {
        {200, "16:9", {1600, 900}, "PNG", {176, 99}},
        {300, "1:1", {50, 50}, "PNG", {276, 276}},
        {200, "16:9", {100, 400}, "PNG", {24, 99}},
        {200, "16:9", {1600, 900}, "JPG", {176, 99}},  // a JPEG under a .png name
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(n);
        const QString path =
            write_image(home.path(), "img" + std::to_string(n++) + ".png", c.image, c.format);
        ThumbnailWidget w(220, c.aspect);
        // The box is taken from the widget's width. The 220 height only matches the fixed height.
        w.resize(c.width, 220);
        w.set_image(path);
        EXPECT_EQ(w.pixmap(Qt::ReturnByValue).size(), c.shown);
    }
}

TEST(ThumbnailWidget, NothingToShowGivesAnEmptyPictureSilently) {
    TempHome home;
    const QString good = write_image(home.path(), "good.png", {160, 90}, "PNG");
    // A file with a .png name whose bytes are not an image.
    std::ofstream(home.path() / "broken.png") << "not an image";
    StdoutCapture out;
    // Three ways to have nothing to show: an empty path, a missing file and an unreadable file.
    for (const QString& path :
         {QString(), QString::fromStdString((home.path() / "absent.png").string()),
          QString::fromStdString((home.path() / "broken.png").string())}) {
        ThumbnailWidget w;
        w.resize(200, 220);
        // A good image is set first each time, so the test proves that set_image clears an old
        // picture instead of merely leaving an empty widget empty.
        w.set_image(good);
        ASSERT_FALSE(w.pixmap(Qt::ReturnByValue).isNull());
        w.set_image(path);
        EXPECT_TRUE(w.pixmap(Qt::ReturnByValue).isNull())
            << "the previous game's picture stayed on screen for " << path.toStdString();
    }
    // Failed loads must print nothing to stdout.
    EXPECT_EQ(out.text(), "");
}

}  // namespace
}  // namespace orrenta::test

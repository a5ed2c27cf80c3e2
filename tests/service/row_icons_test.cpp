/*
 * Checks that RowIcons decodes row logos on background threads and sets them as icons on a
 * QListWidget's rows, scaled to fit 48 pixels. The fixture builds a three-row list and saves cyan
 * test pictures in a temporary home. The tests cover content-based decoding and scaling, reuse of
 * an already decoded logo in a later fill, a begin_fill that drops logos still decoding for the
 * old list, and unreadable or missing files leaving no icon.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QImage>
#include <QListWidget>
#include <fstream>

#include "base/ui_thread.h"
#include "service/row_icons.h"
#include "support/test_support.h"
#include "support/ui_support.h"

namespace orrenta {
namespace {

class RowIconsTest : public ::testing::Test {
  protected:
    RowIconsTest() {
        for (int i = 0; i < 3; ++i) list.addItem(QStringLiteral("row %1").arg(i));
    }

    // The default 96 x 48 picture has a 2:1 shape, so its scaled sizes are easy to predict.
    QString picture(const std::string& name, const char* format, QSize size = {96, 48}) {
        QImage image(size, QImage::Format_ARGB32);
        image.fill(Qt::cyan);
        const QString path = QString::fromStdString((home.path() / name).string());
        EXPECT_TRUE(image.save(path, format));
        return path;
    }

    bool has_icon(int row) const { return !list.item(row)->icon().isNull(); }

    test::TempHome home;
    BackgroundThreads background;
    QListWidget list;
    // Declared last, so it is built after the list and background threads it is given; members are
    // constructed in declaration order.
    RowIcons icons{&list, 48, background, nullptr};
};

TEST_F(RowIconsTest, RowsGetTheirLogoScaledToFit) {
    // Cache files are named .png whatever they hold.
    const QString jpeg_named_png = picture("logo.png", "JPG");
    icons.begin_fill();
    icons.set_row_logo(0, jpeg_named_png);
    icons.set_row_logo(2, jpeg_named_png);
    // Waits until no logo is left waiting, so the icon checks see the finished decodes.
    ASSERT_TRUE(test::wait_until([&] { return icons.waiting() == 0; }));
    EXPECT_TRUE(has_icon(0));
    EXPECT_FALSE(has_icon(1));
    EXPECT_TRUE(has_icon(2));
    // Worked: 96 x 48 fitted into 48 keeps 2:1, giving 48 x 24; into 40 it gives 40 x 20.
    EXPECT_EQ(list.item(0)->icon().availableSizes().value(0), QSize(48, 24));
    EXPECT_EQ(RowIcons::decode_scaled(jpeg_named_png, 40).size(), QSize(40, 20));

    // A later fill that shows the same logo gets it at once, without decoding again.
    icons.begin_fill();
    // The icon is cleared first, so has_icon(1) right after set_row_logo shows the logo was set
    // without waiting.
    list.item(1)->setIcon(QIcon());
    icons.set_row_logo(1, jpeg_named_png);
    EXPECT_TRUE(has_icon(1));
    EXPECT_EQ(icons.waiting(), 0);
}

TEST_F(RowIconsTest, ARebuiltListDropsLogosOfTheOldRows) {
    const QString path = picture("late.png", "PNG");
    icons.begin_fill();
    icons.set_row_logo(0, path);
    QCoreApplication::processEvents();  // decoding starts
    icons.begin_fill();                 // the list is rebuilt before the logo arrives
    // Waits for the background decode to finish, then processes events, so any delivery of its
    // result has had its chance to land.
    test::wait_until([&] { return background.running() == 0; }, std::chrono::seconds(5));
    QCoreApplication::processEvents();
    EXPECT_FALSE(has_icon(0)) << "a logo for a row of the old list landed on the new one";
}

TEST_F(RowIconsTest, AFileThatIsNoPictureLeavesNoIcon) {
    const std::filesystem::path broken = home.path() / "broken.png";
    std::ofstream(broken) << "not a picture";
    icons.begin_fill();
    icons.set_row_logo(0, QString::fromStdString(broken.string()));
    icons.set_row_logo(1, QString::fromStdString((home.path() / "missing.png").string()));
    ASSERT_TRUE(test::wait_until([&] { return icons.waiting() == 0; }));
    EXPECT_FALSE(has_icon(0));
    EXPECT_FALSE(has_icon(1));
}

}  // namespace
}  // namespace orrenta

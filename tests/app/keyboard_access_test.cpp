// The window for a keyboard user, a screen reader and a small screen: rows picked with Enter
// and Space, names for every control, the tab order, and the size it needs.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAccessible>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <QTextEdit>
#include <memory>

#include "app/launcher.h"
#include "data/installed_db.h"
#include "library/library_activity.h"
#include "service/thumbnail_widget.h"
#include "support/test_support.h"
#include "support/ui_support.h"

namespace orrenta {
namespace {

// A store of two games, one of them installed, and a signed-in window on it.
class KeyboardAccess : public ::testing::Test {
  protected:
    void SetUp() override {
        store.server.Get("/games", [](const httplib::Request&, httplib::Response& res) {
            const Json games =
                Json::array({{{"id", "neb"}, {"title", "Nebula"}, {"developer", "Orbit"}},
                             {{"id", "star"}, {"title", "Starfall"}, {"developer", "Comet"}}});
            res.set_content(games.dump(), "application/json");
        });
        store.start();
        settings.emplace(store.url("/games"));
        add_game_to_db("neb", {{"title", "Nebula"}, {"developer", "Orbit"}});
        add_game_to_db("star", {{"title", "Starfall"}, {"developer", "Comet"}});
        window = test::open_signed_in_window();
        ASSERT_TRUE(test::wait_until([&] { return inside(window).store_list()->count() == 2; }))
            << "the store never filled";
    }

    void TearDown() override { window.reset(); }

    // Shows the window and gives it the keyboard, as a desktop does.
    void activate() {
        window->show();
        QApplication::setActiveWindow(window.get());
        ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    }

    test::TempHome home;
    test::LoopbackServer store;
    std::optional<test::ScopedSettings> settings;
    test::BoxRecorder boxes;
    std::unique_ptr<Launcher> window;
};

QString accessible_name(QWidget* widget) {
    QAccessibleInterface* face = QAccessible::queryAccessibleInterface(widget);
    return face == nullptr ? QString() : face->text(QAccessible::Name);
}

TEST_F(KeyboardAccess, EnterAndSpaceShowTheRowArrowsDoNot) {
    struct Case {
        const char* list_name;
        QListWidget* list;
        QLabel* card_title;
        QString empty_title;
    };
    const Case cases[] = {
        {"store", inside(window).store_list(), inside(window).title(), "Select a game"},
        {"library", inside(window).lib_list(), inside(window).lib_title(), "Select installed game"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.list_name);
        c.list->setCurrentRow(0);
        QTest::keyClick(c.list, Qt::Key_Down);
        EXPECT_EQ(c.list->currentRow(), 1);
        EXPECT_EQ(c.card_title->text(), c.empty_title) << "an arrow key changed the card";

        QTest::keyClick(c.list, Qt::Key_Return);
        EXPECT_EQ(c.card_title->text(), "Starfall") << "Enter did not show the row";
        QTest::keyClick(c.list, Qt::Key_Up);
        EXPECT_EQ(c.card_title->text(), "Starfall") << "an arrow key changed the card";
        QTest::keyClick(c.list, Qt::Key_Space);
        EXPECT_EQ(c.card_title->text(), "Nebula") << "Space did not show the row";
        QTest::keyClick(c.list, Qt::Key_Down);
        QTest::keyClick(c.list, Qt::Key_Enter, Qt::KeypadModifier);
        EXPECT_EQ(c.card_title->text(), "Starfall") << "Enter of the keypad did not show the row";
    }
    EXPECT_EQ(member_or(*inside(window).selected_store(), "id", ""), "star");
    EXPECT_EQ(member_or(*inside(window).selected_lib(), "id", ""), "star");
    EXPECT_TRUE(inside(window).play_btn()->isEnabled()) << "Play stays off for the shown game";

    // A row hidden by the search is not shown, even while it is still current.
    inside(window).store_list()->setCurrentRow(0);
    inside(window).search()->setText("starfall");
    QTest::keyClick(inside(window).store_list(), Qt::Key_Return);
    EXPECT_EQ(member_or(*inside(window).selected_store(), "id", ""), "star");
}

TEST_F(KeyboardAccess, EveryControlAndListHasAName) {
    inside(window)._on_store_selected(inside(window).store_list()->item(0));
    int checked = 0;
    for (QWidget* widget : window->findChildren<QWidget*>()) {
        const bool control = qobject_cast<QAbstractButton*>(widget) != nullptr ||
                             qobject_cast<QLineEdit*>(widget) != nullptr ||
                             qobject_cast<QAbstractItemView*>(widget) != nullptr ||
                             qobject_cast<QTextEdit*>(widget) != nullptr ||
                             qobject_cast<QProgressBar*>(widget) != nullptr ||
                             qobject_cast<ThumbnailWidget*>(widget) != nullptr;
        // Scroll bars and the tab bar's scroll arrows name themselves.
        if (!control || widget->parentWidget() == nullptr ||
            qobject_cast<QTabBar*>(widget->parentWidget()) != nullptr) {
            continue;
        }
        ++checked;
        EXPECT_FALSE(accessible_name(widget).trimmed().isEmpty())
            << widget->metaObject()->className() << " " << widget->objectName().toStdString()
            << " has no name for a screen reader";
    }
    EXPECT_GE(checked, 14);
    EXPECT_EQ(accessible_name(inside(window).store_list()), "Games in the store");
    EXPECT_EQ(accessible_name(inside(window).search()), "Search games");
    EXPECT_EQ(accessible_name(inside(window).progress()), "Download progress");
}

TEST_F(KeyboardAccess, TabWalksTheWindowTopToBottom) {
    activate();
    inside(window)._on_store_selected(inside(window).store_list()->item(1));
    inside(window).logout_btn()->setFocus(Qt::TabFocusReason);
    std::vector<QWidget*> walked;
    for (int i = 0; i < 8; ++i) {
        walked.push_back(QApplication::focusWidget());
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    }
    const std::vector<QWidget*> expected = {
        inside(window).logout_btn(), inside(window).settings_btn(), inside(window).tabs()->tabBar(),
        inside(window).search(),     inside(window).refresh_btn(),  inside(window).store_list(),
        inside(window).desc(),       inside(window).install_btn()};
    EXPECT_EQ(walked, expected);

    // The Library page: its list, description and buttons, in that order.
    inside(window).tabs()->setCurrentIndex(1);
    inside(window)._on_lib_selected(inside(window).lib_list()->item(0));
    inside(window).lib_list()->setFocus(Qt::TabFocusReason);
    walked.clear();
    for (int i = 0; i < 6; ++i) {
        walked.push_back(QApplication::focusWidget());
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    }
    const std::vector<QWidget*> library = {
        inside(window).lib_list(),      inside(window).lib_desc(),
        inside(window).play_btn(),      inside(window).library_activity()->verify_btn,
        inside(window).uninstall_btn(), inside(window).move_btn()};
    EXPECT_EQ(walked, library);
}

// A 1280 x 720 screen, less a title bar and a panel: every control of both pages is there
// and whole at the smallest size the window allows.
TEST_F(KeyboardAccess, TheSmallestWindowFitsA1280By720Screen) {
    const QSize smallest = window->minimumSizeHint().expandedTo(window->minimumSize());
    EXPECT_LE(smallest.width(), 1280);
    EXPECT_LE(smallest.height(), 660) << "the window does not fit a 1280 x 720 screen";
    window->resize(smallest);
    activate();
    for (int page = 0; page < 2; ++page) {
        inside(window).tabs()->setCurrentIndex(page);
        QApplication::processEvents();
        QWidget* const controls[][5] = {
            {inside(window).search(), inside(window).store_list(), inside(window).desc(),
             inside(window).install_btn(), inside(window).install_btn()},
            {inside(window).lib_list(), inside(window).lib_desc(), inside(window).play_btn(),
             inside(window).library_activity()->verify_btn, inside(window).uninstall_btn()}};
        for (QWidget* control : controls[page]) {
            EXPECT_EQ(control->visibleRegion().boundingRect(), control->rect())
                << control->metaObject()->className() << " of page " << page
                << " is cut off or hidden at " << smallest.width() << " x " << smallest.height();
        }
    }
    EXPECT_EQ(inside(window).progress()->visibleRegion().boundingRect(),
              inside(window).progress()->rect());
}

}  // namespace
}  // namespace orrenta

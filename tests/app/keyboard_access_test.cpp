// The window for a keyboard user, a screen reader and a small screen: rows
// picked with Enter and Space, names for every control, the tab order, and the
// size it needs.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAccessible>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <QTextEdit>
#include <memory>

#include "app/launcher.h"
#include "data/installed_db.h"
#include "install/disk_space.h"
#include "library/library_activity.h"
#include "service/thumbnail_widget.h"
#include "support/file_server.h"
#include "support/test_support.h"
#include "support/ui_support.h"

namespace orrenta {
namespace {

// A store of two games, one of them installed, and a signed-in window on it.
class KeyboardAccess : public ::testing::Test {
  protected:
    void SetUp() override {
        // The fake catalogue answers with two games in a fixed order, so row 0 is Nebula and row 1
        // is Starfall in every test below.
        store.server.Get("/games", [](const httplib::Request&, httplib::Response& res) {
            const Json games =
                Json::array({{{"id", "neb"}, {"title", "Nebula"}, {"developer", "Orbit"}},
                             {{"id", "star"}, {"title", "Starfall"}, {"developer", "Comet"}}});
            res.set_content(games.dump(), "application/json");
        });
        store.start();
        // settings is optional so that it can be built only after start() has given the store a
        // URL.
        settings.emplace(store.url("/games"));
        // Both games are added with add_game_to_db. The library tests below expect Nebula and
        // Starfall as rows 0 and 1 there too.
        add_game_to_db("neb", {{"title", "Nebula"}, {"developer", "Orbit"}});
        add_game_to_db("star", {{"title", "Starfall"}, {"developer", "Comet"}});
        window = test::open_signed_in_window();
        // The store list holds two rows only once the catalogue request has been answered and its
        // results shown.
        ASSERT_TRUE(test::wait_until([&] { return inside(window).store_list()->count() == 2; }))
            << "the store never filled";
    }

    // Destroys the window before the server, settings and HOME it uses are torn down.
    void TearDown() override { window.reset(); }

    // Shows the window and gives it the keyboard, as a desktop does.
    void activate() {
        window->show();
        QApplication::setActiveWindow(window.get());
        // Key clicks reach the focus widget only once the window is active.
        ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    }

    // Declared first, so the temporary HOME exists before the settings and the window are made,
    // and it is destroyed last.
    test::TempHome home;
    test::LoopbackServer store;
    std::optional<test::ScopedSettings> settings;
    test::BoxRecorder boxes;
    std::unique_ptr<Launcher> window;
};

QString accessible_name(QWidget* widget) {
    QAccessibleInterface* face = QAccessible::queryAccessibleInterface(widget);
    // A widget with no accessible interface yields an empty name, which the tests treat as
    // unnamed.
    return face == nullptr ? QString() : face->text(QAccessible::Name);
}

TEST_F(KeyboardAccess, EnterAndSpaceShowTheRowArrowsDoNot) {
    struct Case {
        const char* list_name;
        QListWidget* list;
        QLabel* card_title;
        QString empty_title;
    };
    // empty_title is the card's title while no row has been shown in it.
    const Case cases[] = {
        {"store", inside(window).store_list(), inside(window).title(), "Select a game"},
        {"library", inside(window).lib_list(), inside(window).lib_title(), "Select installed game"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.list_name);
        // Moving the current row, by code or by arrow key, must leave the card on its placeholder.
        // Only Enter or Space shows a row.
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
        // The keypad's Enter is Key_Enter with KeypadModifier, a different key from Return.
        QTest::keyClick(c.list, Qt::Key_Enter, Qt::KeypadModifier);
        EXPECT_EQ(c.card_title->text(), "Starfall") << "Enter of the keypad did not show the row";
    }
    // After both loops, the last row shown in each list is Starfall, so both selections are
    // "star".
    EXPECT_EQ(member_or(*inside(window).selected_store(), "id", ""), "star");
    EXPECT_EQ(member_or(*inside(window).selected_lib(), "id", ""), "star");
    // Starfall is installed, so Play must be enabled for it.
    EXPECT_TRUE(inside(window).play_btn()->isEnabled()) << "Play stays off for the shown game";

    // A row hidden by the search is not shown, even while it is still current.
    inside(window).store_list()->setCurrentRow(0);
    // The search hides the Nebula row while row 0 stays current, so Return must leave Starfall
    // selected.
    inside(window).search()->setText("starfall");
    QTest::keyClick(inside(window).store_list(), Qt::Key_Return);
    EXPECT_EQ(member_or(*inside(window).selected_store(), "id", ""), "star");
}

TEST_F(KeyboardAccess, EveryControlAndListHasAName) {
    // Shows Nebula on the card first, so the card's controls are named in the state a user meets.
    inside(window)._on_store_selected(inside(window).store_list()->item(0));
    int checked = 0;
    for (QWidget* widget : window->findChildren<QWidget*>()) {
        // Only these widget kinds count as controls; labels and plain containers are not checked.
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
    // The floor of 14 keeps the loop from passing because it found nothing to check.
    EXPECT_GE(checked, 14);
    EXPECT_EQ(accessible_name(inside(window).store_list()), "Games in the store");
    EXPECT_EQ(accessible_name(inside(window).search()), "Search games");
    EXPECT_EQ(accessible_name(inside(window).progress()), "Download progress");
    EXPECT_EQ(accessible_name(inside(window).tabs()), "Store and Library");
}

TEST_F(KeyboardAccess, TabWalksTheWindowTopToBottom) {
    activate();
    inside(window)._on_store_selected(inside(window).store_list()->item(1));
    // The walk starts at Logout. TabFocusReason gives it the focus as a Tab press would.
    inside(window).logout_btn()->setFocus(Qt::TabFocusReason);
    std::vector<QWidget*> walked;
    // The focus widget is recorded before each Tab, so eight presses record eight stops, the
    // starting one included.
    for (int i = 0; i < 8; ++i) {
        walked.push_back(QApplication::focusWidget());
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    }
    const std::vector<QWidget*> expected = {
        inside(window).logout_btn(), inside(window).settings_btn(), inside(window).tabs()->tabBar(),
        inside(window).search(),     inside(window).refresh_btn(),  inside(window).store_list(),
        inside(window).desc(),       inside(window).install_btn()};
    // The order must match exactly, ending with the description and then Install.
    EXPECT_EQ(walked, expected);

    // The Library page: its list, description and buttons, in that order.
    inside(window).tabs()->setCurrentIndex(1);
    // A row is shown first, so the library card's buttons are part of the Tab order.
    inside(window)._on_lib_selected(inside(window).lib_list()->item(0));
    inside(window).lib_list()->setFocus(Qt::TabFocusReason);
    walked.clear();
    for (int i = 0; i < 9; ++i) {
        walked.push_back(QApplication::focusWidget());
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    }
    const std::vector<QWidget*> library = {inside(window).lib_list(),
                                           inside(window).lib_desc(),
                                           inside(window).play_btn(),
                                           inside(window).library_activity()->verify_btn,
                                           inside(window).uninstall_btn(),
                                           inside(window).move_btn(),
                                           inside(window).launch_options_btn(),
                                           inside(window).desktop_btn(),
                                           inside(window).menu_btn()};
    EXPECT_EQ(walked, library);
}

// The download queue's menu (a menu of the window) marks its current item,
// whether the arrow keys or the mouse made it current.
TEST_F(KeyboardAccess, AMenuMarksItsCurrentItem) {
    activate();
    QMenu menu(window.get());
    QAction* first = menu.addAction("Cancel Nebula (downloading)");
    QAction* second = menu.addAction("Remove Starfall from the queue");
    // The menu opens 40 px into the window, on the window's own screen.
    menu.popup(window->mapToGlobal(QPoint(40, 40)));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&menu));
    // A point of the item's own background, left of its text.
    auto colour = [&](QAction* action) {
        // Grabs the whole menu on every call, so the colour reflects the current highlight. It
        // samples 6 px in from the item's left edge at its vertical middle.
        const QRect item = menu.actionGeometry(action);
        return menu.grab().toImage().pixelColor(item.left() + 6, item.center().y());
    };
    // Down moves through the items and wraps round.
    for (int i = 0; i < 3 && menu.activeAction() != first; ++i)
        QTest::keyClick(&menu, Qt::Key_Down);
    ASSERT_EQ(menu.activeAction(), first);
    EXPECT_NE(colour(first), colour(second)) << "the current item looks like the others";
    // The marked colour that every later check compares against.
    const QColor current = colour(first);
    QTest::keyClick(&menu, Qt::Key_Down);
    ASSERT_EQ(menu.activeAction(), second);
    EXPECT_EQ(colour(second), current) << "the keys' item is not marked";
    // A menu takes the mouse once it has moved over it: two moves.
    QTest::mouseMove(&menu, menu.actionGeometry(first).topLeft() + QPoint(2, 2));
    QTest::mouseMove(&menu, menu.actionGeometry(first).center());
    ASSERT_EQ(menu.activeAction(), first);
    EXPECT_EQ(colour(first), current) << "the item under the mouse is not marked";
    EXPECT_NE(colour(second), current);
    menu.close();
}

// A 1280 x 720 screen, less a title bar and a panel: every control of both
// pages is there and whole at the smallest size the window allows.
TEST_F(KeyboardAccess, TheSmallestWindowFitsA1280By720Screen) {
    // The smallest size is the larger of the size hint and the set minimum in each dimension.
    const QSize smallest = window->minimumSizeHint().expandedTo(window->minimumSize());
    EXPECT_LE(smallest.width(), 1280);
    // A height of 660 leaves 60 of the 720 pixels for the title bar and the panel.
    EXPECT_LE(smallest.height(), 660) << "the window does not fit a 1280 x 720 screen";
    window->resize(smallest);
    activate();
    for (int page = 0; page < 2; ++page) {
        inside(window).tabs()->setCurrentIndex(page);
        // Lets the page that was just shown lay itself out before it is measured.
        QApplication::processEvents();
        // Each row needs five entries, so the store row repeats install_btn to fill its last slot.
        QWidget* const controls[][5] = {
            {inside(window).search(), inside(window).store_list(), inside(window).desc(),
             inside(window).install_btn(), inside(window).install_btn()},
            {inside(window).lib_list(), inside(window).lib_desc(), inside(window).play_btn(),
             inside(window).library_activity()->verify_btn, inside(window).uninstall_btn()}};
        for (QWidget* control : controls[page]) {
            // The bounding rect of the visible region equals rect() only when the whole control is
            // on screen and uncovered; a clipped or hidden control gives a smaller or empty rect.
            EXPECT_EQ(control->visibleRegion().boundingRect(), control->rect())
                << control->metaObject()->className() << " of page " << page
                << " is cut off or hidden at " << smallest.width() << " x " << smallest.height();
        }
    }
    // The progress bar is checked once, after both pages.
    EXPECT_EQ(inside(window).progress()->visibleRegion().boundingRect(),
              inside(window).progress()->rect());
}

// Keys only, as the user has them: into the list, Space on a game, Tab to
// Install, Space, Enter on the question and on the Success box. Qt moves the
// focus on its own when Install turns off and when Cancel goes away; wherever
// it lands, the next Space must not ask "Logout?".
TEST(FocusByKeys, AnInstallLeavesTheFocusWhereTheNextSpaceIsHarmless) {
    test::TempHome home;
    test::FileServer server;
    const Json files = Json::array({{{"path", "game.bin"}, {"size", 4}}});
    // A manifest of one 4-byte file, matching the 4 bytes of "game" served below.
    server.serve("/games/neb/manifest.json", Json{{"files", files}}.dump());
    server.serve("/games/neb/files/game.bin", "game");
    server.serve("/games", Json::array({{{"id", "neb"},
                                         {"title", "Nebula"},
                                         {"manifest_url", server.url("/games/neb/manifest.json")},
                                         {"base_url", server.url("/games/neb/files")}}})
                               .dump());
    test::ScopedSettings settings(server.url("/games"));
    struct PlentyOfSpace {
        // Reports 1 << 50 free bytes for any path, so the install never stops for lack of space.
        // The destructor removes the provider even when an ASSERT returns early.
        PlentyOfSpace() {
            set_free_space_provider_for_testing(
                [](const std::filesystem::path&) { return 1LL << 50; });
        }
        ~PlentyOfSpace() { set_free_space_provider_for_testing(nullptr); }
    } space;
    std::unique_ptr<Launcher> window = test::open_signed_in_window();
    ASSERT_TRUE(test::wait_until([&] { return inside(window).store_list()->count() == 1; }));
    auto activate = [&] {
        window->show();
        QApplication::setActiveWindow(window.get());
        return QTest::qWaitForWindowActive(window.get());
    };
    ASSERT_TRUE(activate());
    auto press = [](Qt::Key key) { QTest::keyClick(QApplication::focusWidget(), key); };
    QWidget* const first = QApplication::focusWidget();
    // The window must open with the focus on the search field or the store list.
    EXPECT_TRUE(first == inside(window).search() || first == inside(window).store_list())
        << "the window opened with the focus on "
        << (first ? first->metaObject()->className() : "nothing");

    // Real boxes, answered with Enter on whatever holds the focus in them.
    std::vector<QString> answered;
    auto enter_on = [&](const char* text) {
        // Handles only a message box that already holds the focus and whose text contains the
        // given words. It presses Return on whatever widget is focused in that box; any other
        // modal gets false.
        return [&answered, text](QWidget* modal) {
            auto* box = qobject_cast<QMessageBox*>(modal);
            // Keys go where the focus is, once the box has it.
            if (box == nullptr || !box->isAncestorOf(QApplication::focusWidget())) return false;
            if (!box->text().contains(text)) return false;
            answered.push_back(box->text());
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
            return true;
        };
    };
    // The two answers are given in this order: the download question first, then the success box.
    test::ModalDriver driver({enter_on("Ready to download Nebula"), enter_on("installed!")});
    press(Qt::Key_Tab);  // Refresh
    press(Qt::Key_Tab);  // the list, on its first row
    press(Qt::Key_Space);
    ASSERT_EQ(inside(window).title()->text(), "Nebula");
    press(Qt::Key_Tab);  // the description
    // The second Tab moves on to Install.
    press(Qt::Key_Tab);
    ASSERT_EQ(QApplication::focusWidget(), inside(window).install_btn());
    press(Qt::Key_Space);
    // Up to 30 s for both boxes to be answered. The message reports how many were answered and the
    // text of any box still open.
    ASSERT_TRUE(test::wait_until([&] { return driver.finished(); }, std::chrono::seconds(30)))
        << "answered " << answered.size() << " boxes; open: "
        << (qobject_cast<QMessageBox*>(QApplication::activeModalWidget())
                ? qobject_cast<QMessageBox*>(QApplication::activeModalWidget())
                      ->text()
                      .toStdString()
                : std::string("none"));
    // The download must have ended before the installed database and the button name are checked.
    ASSERT_TRUE(test::wait_until([&] { return !inside(window).is_downloading(); }));
    EXPECT_TRUE(inside(window).installed_db().contains("neb"));
    // After the install, the card's button must carry its new name for a screen reader too.
    EXPECT_EQ(accessible_name(inside(window).install_btn()), "Show in Library")
        << "a screen reader still hears the old name of the card's button";

    // The window is activated again after the boxes have closed, before the focus is checked.
    ASSERT_TRUE(activate());
    EXPECT_NE(QApplication::focusWidget(), inside(window).logout_btn())
        << "the focus fell onto Logout";
    // Records the boxes opened from here on; none of them may be titled Logout.
    test::BoxRecorder boxes(false);
    press(Qt::Key_Space);
    for (const ShownBox& box : boxes.boxes())
        EXPECT_NE(box.title, "Logout") << "Space asked Logout?";
}

}  // namespace
}  // namespace orrenta

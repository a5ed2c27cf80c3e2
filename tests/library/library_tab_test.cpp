#include <gtest/gtest.h>
#include <unistd.h>

#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>
#include <QTextEdit>
#include <cerrno>
#include <fstream>
#include <memory>

#include "app/launcher.h"
#include "data/installed_db.h"
#include "data/paths.h"
#include "library/game_folder_ops.h"
#include "service/entry_rows.h"
#include "support/test_support.h"
#include "support/ui_support.h"

namespace orrenta {
namespace {

using test::write_bytes;

// A window whose catalogue load fails at once (nothing listens), with a few installed games.
class LibraryTab : public ::testing::Test {
  protected:
    void SetUp() override {
        test::save_sign_in("test-token");
        settings.emplace("http://127.0.0.1:1/games");
    }

    void open_window() {
        window = std::make_unique<Launcher>();
        ASSERT_TRUE(test::wait_until([&] { return inside(window).background().running() == 0; }));
    }

    std::vector<QString> row_texts() const {
        std::vector<QString> texts;
        for (int i = 0; i < inside(window).lib_list()->count(); ++i)
            texts.push_back(inside(window).lib_list()->item(i)->text());
        return texts;
    }

    QListWidgetItem* row_of(const std::string& id) const {
        for (int i = 0; i < inside(window).lib_list()->count(); ++i) {
            if (member_or(row_entry(inside(window).lib_list()->item(i)), "id", "") == id)
                return inside(window).lib_list()->item(i);
        }
        return nullptr;
    }

    // Installs "neb" with a manifest, a hand-off file and a game file.
    fs::path install_nebula() {
        EXPECT_TRUE(add_game_to_db("neb", {{"title", "Nebula"}, {"description", "Fly"}}));
        const fs::path folder = library_dir() / "neb";
        write_bytes(folder / "bin" / "neb", 1000);
        std::ofstream(folder / "manifest.json") << "{\"files\": []}";  // 13 bytes
        std::ofstream(folder / "auth_token.txt") << "token";           // 5 bytes
        return folder;
    }

    std::vector<ShownBox> shown() const { return boxes.boxes(); }

    test::TempHome home;
    test::BoxRecorder boxes{true};
    std::optional<test::ScopedSettings> settings;
    std::unique_ptr<Launcher> window;
};

TEST_F(LibraryTab, RowsFollowTheDatabaseOrderWithTitleOrId) {
    ASSERT_TRUE(add_game_to_db("zeta", {{"title", "Zeta"}, {"developer", "Z"}}));
    ASSERT_TRUE(add_game_to_db("alpha", {{"developer", "A"}}));
    ASSERT_TRUE(add_game_to_db("mid", {{"title", "Mid"}, {"id", "other"}}));
    open_window();
    EXPECT_EQ(row_texts(), (std::vector<QString>{"Zeta", "alpha", "Mid"}));
    QListWidgetItem* first = inside(window).lib_list()->item(0);
    EXPECT_EQ(first->sizeHint(), QSize(280, 64));
    EXPECT_EQ(row_entry(first).dump(), R"({"id":"zeta","title":"Zeta","developer":"Z"})");
    EXPECT_EQ(row_entry(inside(window).lib_list()->item(2)).dump(),
              R"({"id":"other","title":"Mid"})");
}

TEST_F(LibraryTab, SelectingShowsTheCardWithTheInstalledSize) {
    install_nebula();
    ASSERT_TRUE(add_game_to_db("bare", {{"title", "Bare"}}));
    write_bytes(library_dir() / "bare" / "game.bin", 4096);  // no manifest.json
    open_window();

    inside(window)._on_lib_selected(row_of("neb"));
    EXPECT_EQ(inside(window).lib_title()->text(), "Nebula");
    EXPECT_EQ(inside(window).lib_author()->text(), "by Unknown");
    EXPECT_EQ(inside(window).lib_metadata()->text(), "Installed: 1018.00 B")
        << "manifest.json and auth_token.txt count with the game's files";
    EXPECT_EQ(inside(window).lib_desc()->toPlainText(), "Fly");
    EXPECT_TRUE(inside(window).play_btn()->isEnabled());
    EXPECT_TRUE(inside(window).uninstall_btn()->isEnabled());

    inside(window).is_downloading() = true;
    inside(window)._on_lib_selected(row_of("bare"));
    EXPECT_EQ(inside(window).lib_metadata()->text(), "Installed: Unknown")
        << "no manifest.json, no size";
    EXPECT_FALSE(inside(window).play_btn()->isEnabled()) << "Play must stay off during a download";
    EXPECT_FALSE(inside(window).uninstall_btn()->isEnabled());

    // A rebuilt list leaves the card alone.
    inside(window).refresh_library_list();
    EXPECT_EQ(inside(window).lib_title()->text(), "Bare");
    EXPECT_EQ(inside(window).lib_list()->currentItem(), nullptr);
}

TEST_F(LibraryTab, ShowInLibrarySelectsTheGameWhenItHasARow) {
    install_nebula();
    open_window();
    ASSERT_EQ(inside(window).tabs()->currentWidget(), inside(window).store_tab());

    inside(window)._show_in_library("nobody");
    EXPECT_EQ(inside(window).tabs()->currentWidget(), inside(window).library_tab());
    EXPECT_EQ(inside(window).lib_title()->text(), "Select installed game");
    EXPECT_FALSE(inside(window).selected_lib().has_value());

    inside(window).tabs()->setCurrentWidget(inside(window).store_tab());
    inside(window)._show_in_library("neb");
    EXPECT_EQ(inside(window).tabs()->currentWidget(), inside(window).library_tab());
    EXPECT_EQ(inside(window).lib_list()->currentItem(), row_of("neb"));
    EXPECT_EQ(inside(window).lib_title()->text(), "Nebula");
    ASSERT_TRUE(inside(window).selected_lib().has_value());
    EXPECT_EQ(member_or(*inside(window).selected_lib(), "id", ""), "neb");
}

TEST_F(LibraryTab, UninstallRemovesFolderAndRecordAfterYes) {
    const fs::path folder = install_nebula();
    open_window();
    inside(window)._on_lib_selected(row_of("neb"));

    boxes.set_answer(false);
    inside(window)._on_uninstall();
    EXPECT_TRUE(fs::exists(folder / "bin" / "neb")) << "No must delete nothing";
    EXPECT_TRUE(load_installed_db().contains("neb"));

    boxes.set_answer(true);
    inside(window)._on_uninstall();
    EXPECT_FALSE(fs::exists(folder)) << "the game folder is still there after Uninstall";
    EXPECT_FALSE(load_installed_db().contains("neb"));
    EXPECT_TRUE(row_texts().empty());
    EXPECT_EQ(inside(window).status_label()->text(), "Uninstalled successfully");
    const auto b = shown();
    ASSERT_EQ(b.size(), 3u);
    EXPECT_EQ(b[0].kind, BoxKind::Question);
    EXPECT_EQ(b[0].title, "Uninstall");
    EXPECT_EQ(b[0].text, "Uninstall Nebula?");
    EXPECT_EQ(b[2].kind, BoxKind::Information);
    EXPECT_EQ(b[2].title, "Success");
    EXPECT_EQ(b[2].text, "Nebula uninstalled");
    // The removed game leaves the card: Play would download it all again.
    EXPECT_EQ(inside(window).lib_title()->text(), "Select installed game");
    EXPECT_EQ(inside(window).lib_author()->text(), "");
    EXPECT_EQ(inside(window).lib_metadata()->text(), "");
    EXPECT_EQ(inside(window).lib_desc()->toPlainText(), "");
    EXPECT_FALSE(inside(window).play_btn()->isEnabled()) << "Play would reinstall the game";
    EXPECT_FALSE(inside(window).uninstall_btn()->isEnabled());
    EXPECT_FALSE(inside(window).selected_lib().has_value());

    inside(window)._on_uninstall();
    EXPECT_EQ(shown().size(), 3u) << "a second Uninstall asked about a game that is gone";
}

TEST_F(LibraryTab, AGameFolderThatIsALinkIsNotFollowed) {
    ASSERT_TRUE(add_game_to_db("linked", {{"title", "Linked"}}));
    const fs::path elsewhere = home.path() / "elsewhere";
    write_bytes(elsewhere / "precious.txt", 10);
    fs::create_symlink(elsewhere, library_dir() / "linked");
    open_window();
    inside(window)._on_lib_selected(row_of("linked"));
    inside(window)._on_uninstall();
    EXPECT_TRUE(fs::exists(elsewhere / "precious.txt")) << "uninstall deleted files behind a link";
    EXPECT_TRUE(fs::is_symlink(library_dir() / "linked"));
    EXPECT_FALSE(load_installed_db().contains("linked"));
    EXPECT_EQ(shown().back().title, "Success");
}

TEST_F(LibraryTab, AnEntryThatCannotBeRemovedIsAnErrorNotASuccess) {
    const fs::path folder = install_nebula();
    open_window();
    inside(window)._on_lib_selected(row_of("neb"));
    // Root ignores permission bits, so the refusal comes through the unlink hook.
    set_unlink_at_hook_for_testing([](int dir_fd, const char* name, int flags) {
        return std::string(name) == "neb" && flags == 0 ? EACCES
                                                        : system_unlink_at(dir_fd, name, flags);
    });
    inside(window)._on_uninstall();
    set_unlink_at_hook_for_testing(nullptr);

    const auto b = shown();
    ASSERT_EQ(b.size(), 2u);
    EXPECT_EQ(b[1].kind, BoxKind::Critical);
    EXPECT_EQ(b[1].title, "Uninstall Error");
    EXPECT_TRUE(b[1].text.contains(QString::fromStdString((folder / "bin" / "neb").string())))
        << "the error must name what stayed: " << b[1].text.toStdString();
    EXPECT_TRUE(fs::exists(folder / "bin" / "neb"));
    EXPECT_TRUE(load_installed_db().contains("neb"))
        << "a game whose files stayed left the database";
    EXPECT_EQ(row_texts(), (std::vector<QString>{"Nebula"}));
    EXPECT_NE(inside(window).status_label()->text(), "Uninstalled successfully");
    // The game is still there, so the card keeps it for another try.
    EXPECT_EQ(inside(window).lib_title()->text(), "Nebula");
    EXPECT_TRUE(inside(window).uninstall_btn()->isEnabled());
}

TEST_F(LibraryTab, AnUnsafeIdDeletesNothing) {
    const Json db = {{"..", {{"title", "Escape"}}}, {"keep", {{"title", "Keep"}}}};
    save_installed_db(db);
    write_bytes(library_dir() / "keep" / "game.bin", 10);
    std::ofstream(library_dir() / "keep" / "manifest.json") << "{}";
    open_window();
    inside(window)._on_lib_selected(row_of(".."));
    EXPECT_EQ(inside(window).lib_metadata()->text(), "Installed: Unknown");
    inside(window)._on_uninstall();

    const auto b = shown();
    ASSERT_EQ(b.size(), 2u);
    EXPECT_EQ(b[1].title, "Uninstall Error");
    EXPECT_TRUE(b[1].text.contains("not a valid folder name")) << b[1].text.toStdString();
    EXPECT_TRUE(fs::exists(library_dir() / "keep" / "game.bin"))
        << "an unsafe id deleted the library";
    EXPECT_EQ(load_installed_db(), db);
}

// The database is a file on disk that anything may have edited.
TEST_F(LibraryTab, OddRecordsNeverHarmTheWindow) {
    save_installed_db(Json::parse(R"({"num": 5, "list": [1, 2], "text": "x", "nul": null,
        "odd": {"id": 7, "title": ["t"], "developer": {}, "logo_url": 3, "thumbnail_url": 4,
                "description": 5, "linux_exe": 6, "exe": [], "manifest_url": 8},
        "": {"title": "Empty id"}})"));
    open_window();
    ASSERT_EQ(inside(window).lib_list()->count(), 6);

    for (int i = 0; i < inside(window).lib_list()->count(); ++i) {
        QListWidgetItem* row = inside(window).lib_list()->item(i);
        SCOPED_TRACE(row->text().toStdString() + " " + row_entry(row).dump());
        inside(window)._on_lib_selected(row);
        EXPECT_FALSE(inside(window).lib_metadata()->text().isEmpty());
        const size_t boxes_before = shown().size();
        QTest::mouseClick(inside(window).play_btn(), Qt::LeftButton);
        ASSERT_TRUE(test::wait_until([&] { return inside(window).background().running() == 0; }));
        QCoreApplication::processEvents();
        // Nothing to start: the user hears why, on the status line or in a box.
        EXPECT_TRUE(inside(window).status_label()->text().startsWith("Verify failed: ") ||
                    shown().size() > boxes_before)
            << inside(window).status_label()->text().toStdString();
    }
    EXPECT_TRUE(fs::is_empty(library_dir())) << "Play wrote into the library";
}

}  // namespace
}  // namespace orrenta

// A game installed to a folder of the user's choice, and moved with Move…: every step that
// finds the game (the record of its download, the size, Play, Verify files, Uninstall) finds
// it there.
#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <atomic>

#include "data/game_places.h"
#include "data/installed_db.h"
#include "data/json_io.h"
#include "data/user_settings.h"
#include "install/disk_space.h"
#include "library/game_folder_ops.h"
#include "library/library_activity.h"
#include "service/folder_names.h"
#include "service/md5.h"
#include "service/rules.h"
#include "support/library_fixture.h"
#include "support/ui_support.h"

namespace orrenta::test {
namespace {

// Fixture that serves a two-file game from the test store and replaces the free-space lookup, so
// an install can be run through the window against any chosen folder.
class InstallFolder : public LibraryFixture {
  protected:
    void SetUp() override {
        LibraryFixture::SetUp();
        // The stand-in game and a data file, served as the store serves a game.
        const std::string game = read_bytes(STAND_IN_GAME);
        store.set("/files/quest/bin/game", game);
        store.set("/files/quest/data.pak", "level data v1");
        // Sizes and md5 values are taken from the served bytes: 13 is the length of "level data
        // v1", so verification of the installed files succeeds.
        manifest = {{"version", "1.0"},
                    {"files",
                     {{{"path", "bin/game"}, {"size", game.size()}, {"md5", md5_hex(game)}},
                      {{"path", "data.pak"}, {"size", 13}, {"md5", md5_hex("level data v1")}}}}};
        store.set("/games/manifest/quest", manifest.dump());
        entry = {{"id", "quest"},
                 {"title", "Play Quest"},
                 {"developer", "Orrenta"},
                 {"manifest_url", store.url("/games/manifest/quest")},
                 {"base_url", store.url("/files/quest")},
                 {"linux_exe", "bin/game"},
                 {"linux_supported", true}};
        // The provider records the folder it was asked about and reports 2^50 bytes, so no install
        // is refused for space and the test can check which folder was measured.
        set_free_space_provider_for_testing([this](const fs::path& where) {
            measured = where;
            return 1LL << 50;
        });
    }
    void TearDown() override {
        // Cleared so the lambda, which captures this fixture, is not called after the fixture is
        // gone.
        set_free_space_provider_for_testing(nullptr);
        LibraryFixture::TearDown();
    }

    // Selects the entry, starts the install and waits up to 30 seconds for both worker threads to
    // finish and downloading to stop. It then selects the game in the library so that Play,
    // Verify, Move and Uninstall act on it.
    void install() {
        inside(window).selected_store() = entry;
        inside(window)._on_install();
        ASSERT_TRUE(wait_until(
            [&] {
                return inside(window).install_thread() == nullptr &&
                       inside(window).download_thread() == nullptr &&
                       !inside(window).is_downloading();
            },
            std::chrono::seconds(30)))
            << "the installation never ended";
        ASSERT_TRUE(inside(window).installed_db().contains("quest")) << "the game was not recorded";
        inside(window)._show_in_library("quest");
    }

    Json manifest;
    Json entry;
    fs::path measured;
};

TEST_F(InstallFolder, AGameInstalledElsewhereIsSizedPlayedVerifiedAndUninstalledThere) {
    const fs::path root = home.path() / "disk2";
    fs::create_directory(root);
    UserSettings settings;
    // The saved install_dir is the folder of the user's choice; the game is expected in a
    // sub-folder named by its id.
    settings.install_dir = root.string();
    save_user_settings(settings);

    install();
    const fs::path folder = root / "quest";
    EXPECT_EQ(measured, root) << "free space measured outside the chosen folder";
    EXPECT_EQ(read_bytes(folder / "data.pak"), "level data v1");
    EXPECT_FALSE(fs::exists(library_dir() / "quest")) << "the game went to the library";
    // The chosen folder is recorded per id in the places file, outside the installed record.
    EXPECT_EQ(read_json_file(game_places_file()), (Json{{"quest", folder.string()}}));
    const Json db = load_installed_db();
    Json members = Json::array();
    // Keys are compared as an ordered list, so adding, dropping or reordering a member of the
    // installed record fails.
    for (const auto& member : db["quest"].items()) members.push_back(member.key());
    EXPECT_EQ(members, (Json{"title", "description", "thumbnail_url", "logo_url", "manifest_url",
                             "exe", "linux_exe", "no_sandbox", "base_url", "developer", "version",
                             "linux_supported"}))
        << "the installed record changed its members";

    // The shown size is computed from the chosen folder, so sizing in the library folder would
    // give a different text.
    EXPECT_EQ(inside(window).lib_metadata()->text().toStdString(),
              "Installed: " + format_bytes(static_cast<double>(*folder_size(folder))));

    inside(window)._on_play();
    finish_background();
    EXPECT_EQ(wait_for_record(folder / "bin").values["cwd"], (folder / "bin").string());

    inside(window)._on_verify_files();
    finish_background();
    EXPECT_EQ(status(), "All 2 files are intact");

    inside(window)._on_uninstall();
    EXPECT_FALSE(fs::exists(folder)) << "Uninstall left the game's files";
    EXPECT_FALSE(load_installed_db().contains("quest"));
    // Uninstall must also drop the place record, leaving an empty object.
    EXPECT_EQ(read_json_file(game_places_file()), Json::object()) << "its place stayed recorded";
}

TEST_F(InstallFolder, MoveIsRefusedWhileTheGameRunsThenMovesItOnAThreadOfItsOwn) {
    install();
    const fs::path root = home.path() / "disk3";
    fs::create_directory(root);
    int asked = 0;
    // The folder chooser is replaced and counts its calls; asked staying 0 proves each refusal
    // came before any folder was asked for.
    inside(window).choose_folder() = [&](const QString&, const QString&) {
        ++asked;
        return QString::fromStdString(root.string());
    };
    ASSERT_TRUE(inside(window).move_btn()->isEnabled()) << "Move… is off for an installed game";

    RunningGames& running = inside(window).library_activity()->running;
    const size_t shown = boxes.boxes().size();
    // begin_start marks the game as starting, which is enough for Move to refuse; end_start
    // releases it before the next step.
    ASSERT_TRUE(running.begin_start("quest"));
    inside(window)._on_move();
    running.end_start("quest");
    // Exactly one new box: the refusal, and nothing else.
    ASSERT_EQ(boxes.boxes().size(), shown + 1);
    EXPECT_EQ(boxes.boxes().back().text, "Play Quest is running. Close the game, then move it.");
    EXPECT_EQ(asked, 0) << "a folder was asked for a running game";

    // A Play check of the game holds Move… off until it ends.
    inside(window)._on_play();
    // The Play check just started keeps the game marked as running, so this refusal names the
    // update check instead.
    inside(window)._on_move();
    ASSERT_EQ(boxes.boxes().size(), shown + 2);
    EXPECT_EQ(boxes.boxes().back().text,
              "Play Quest is being checked for updates. Move it once the check has ended.");
    finish_background();
    // Move may only proceed once the Play check has released the game.
    ASSERT_TRUE(wait_until([&] { return !running.is_running("quest"); }, std::chrono::seconds(10)));
    EXPECT_EQ(asked, 0) << "a folder was asked while the game was checked";

    inside(window)._on_move();
    // The button is turned off as soon as a move starts, so no second move can begin.
    EXPECT_FALSE(inside(window).move_btn()->isEnabled()) << "a second move could start";
    // Nothing else starts on the files while they move.
    const QString refused = "Play Quest is being moved. Try again once the move has ended.";
    // Each action must be refused with the same status text while the move runs on its own thread.
    for (const auto& [name, action] : std::vector<std::pair<const char*, std::function<void()>>>{
             {"Play", [&] { inside(window)._on_play(); }},
             {"Verify files", [&] { inside(window)._on_verify_files(); }},
             {"Uninstall", [&] { inside(window)._on_uninstall(); }}}) {
        action();
        EXPECT_EQ(status(), refused) << name << " started on a game being moved";
    }
    // finish_background lets the move thread end; afterwards nothing is marked as moving and Move
    // is enabled again.
    finish_background();
    EXPECT_TRUE(inside(window).library_activity()->moving.empty());
    EXPECT_EQ(status(),
              QString("Play Quest moved to %1").arg(QString::fromStdString(root.string())));
    EXPECT_EQ(game_folder_of("quest"), root / "quest");
    EXPECT_EQ(read_bytes(root / "quest" / "data.pak"), "level data v1");
    EXPECT_FALSE(fs::exists(library_dir() / "quest"));
    EXPECT_TRUE(inside(window).move_btn()->isEnabled());
}

}  // namespace
}  // namespace orrenta::test

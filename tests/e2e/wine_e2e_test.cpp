// The Windows sample game through the real Wine: the real launcher, offscreen, installs
// Lantern Keep from the devstore and plays it; the game's own report tells how Wine started it.
// Runs when wine is on PATH and the cross-compiled game was built; skipped otherwise.
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <algorithm>

#include "data/paths.h"
#include "library/game_process.h"
#include "processes.h"
#include "support/test_support.h"

namespace orrenta::e2e {
namespace {

const char* const kGame = "lantern-keep";

// Wine shows the Linux file system as drive Z:.
std::string wine_path(const fs::path& linux_path) {
    std::string path = "Z:" + linux_path.string();
    std::replace(path.begin(), path.end(), '/', '\\');
    return path;
}

class WineE2ETest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!find_on_path("wine")) {
            GTEST_SKIP() << "wine is not on PATH (scripts/install-deps installs it): the Windows "
                            "sample game cannot run";
        }
        if (!fs::is_regular_file(ORRENTA_WINDOWS_GAME_BIN)) {
            GTEST_SKIP() << "the Windows sample game was not built (" << ORRENTA_WINDOWS_GAME_BIN
                         << "): it needs x86_64-w64-mingw32-gcc from gcc-mingw-w64-x86-64";
        }
        home_.emplace();
        store_ = std::make_unique<DevStoreProcess>(
            home_->path(),
            std::vector<std::string>{"--no-sizes", "--windows-game", ORRENTA_WINDOWS_GAME_BIN});
        test::save_sign_in(store_->demo_token(),
                           Json{{"email", "demo@orrenta.test"}, {"displayName", "Demo Player"}});
    }

    // Wine's own processes (its server and services) outlive the game: end them before the
    // prefix goes with the temporary HOME.
    void TearDown() override {
        if (!home_) return;
        if (const auto wineserver = find_on_path("wineserver")) {
            ChildProcess kill({wineserver->string(), "-k"}, wine_environment(),
                              home_->path() / "wineserver.log");
            kill.wait_for_exit(10s);
        }
    }

    // Wine gets a prefix of its own in the temporary HOME, no debug output and no display:
    // the game ends before it would open a window.
    std::map<std::string, std::string> wine_environment() const {
        return {{"WINEPREFIX", (home_->path() / "wine-prefix").string()},
                {"WINEDEBUG", "-all"},
                {"DISPLAY", ""},
                {"WAYLAND_DISPLAY", ""}};
    }

    std::unique_ptr<ChildProcess> start_launcher(const std::string& deep_link) {
        auto env = launcher_environment(home_->path(), *store_, report());
        env.merge(wine_environment());
        const fs::path log =
            home_->path() / ("launcher-" + std::to_string(++runs_started_) + ".log");
        return std::make_unique<ChildProcess>(
            std::vector<std::string>{ORRENTA_GAMES_BIN, deep_link}, env, log);
    }

    fs::path report() const { return home_->path() / "game-runs.jsonl"; }
    fs::path game_folder() const { return library_dir() / kGame; }

    Json installed_record() const {
        const Json db = read_json(installed_games_db());
        return db.is_object() && db.contains(kGame) ? db[kGame] : Json();
    }

    // Play through a deep link; the game's report line of that run, or null after `timeout`.
    Json play(std::chrono::seconds timeout) {
        const size_t before = game_runs(report()).size();
        auto launcher = start_launcher(std::string("orrenta://store/play/") + kGame);
        if (!poll_until([&] { return game_runs(report()).size() > before; }, timeout)) {
            ADD_FAILURE() << "Play never got Lantern Keep running under Wine within "
                          << timeout.count() << " s; launcher output:\n"
                          << launcher->output();
            return nullptr;
        }
        return game_runs(report()).back();
    }

    std::optional<test::TempHome> home_;
    std::unique_ptr<DevStoreProcess> store_;
    int runs_started_ = 0;
};

TEST_F(WineE2ETest, PlayRunsTheWindowsGameThroughWineWithTheToken) {
    {
        auto launcher = start_launcher(std::string("orrenta://store/install/") + kGame);
        ASSERT_TRUE(
            poll_until([&] { return !installed_record().is_null() || !launcher->running(); },
                       30s) &&
            !installed_record().is_null())
            << "the deep-link install never put Lantern Keep into installed_games.json; launcher "
               "output:\n"
            << launcher->output();
    }
    const fs::path exe = game_folder() / "LanternKeep.exe";
    ASSERT_EQ(read_text(exe), read_text(ORRENTA_WINDOWS_GAME_BIN))
        << "the devstore did not serve the Windows sample game as LanternKeep.exe";

    // The first start creates the Wine prefix, which takes 10 to 20 seconds.
    const Json run = play(90s);
    ASSERT_FALSE(run.is_null());
    EXPECT_EQ(run["title"], "Lantern Keep");
    EXPECT_EQ(run["version"], "1.0.0");
    EXPECT_EQ(run["argv"], Json::array({wine_path(exe)}));
    EXPECT_EQ(run["working_folder"], wine_path(fs::canonical(game_folder())))
        << "Wine did not start the game in its folder";
    EXPECT_EQ(run["token_received"], true) << "the game found no sign-in token under Wine";
    const QByteArray sha = QCryptographicHash::hash(QByteArray::fromStdString(store_->demo_token()),
                                                    QCryptographicHash::Sha256)
                               .toHex();
    EXPECT_EQ(run["token_sha256"], sha.toStdString()) << "the game got another token";
    EXPECT_TRUE(fs::is_directory(home_->path() / "wine-prefix/drive_c"))
        << "Wine did not use the prefix it was given";

    // A game that asks for it gets "--no-sandbox" after its own path.
    Json db = read_json(installed_games_db());
    db[kGame]["no_sandbox"] = true;
    test::write_bytes(installed_games_db(), db.dump(2));
    const Json sandboxless = play(30s);
    ASSERT_FALSE(sandboxless.is_null());
    EXPECT_EQ(sandboxless["argv"], Json::array({wine_path(exe), "--no-sandbox"}));
}

}  // namespace
}  // namespace orrenta::e2e

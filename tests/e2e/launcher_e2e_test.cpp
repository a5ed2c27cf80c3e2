// The real orrenta-games binary, offscreen, against the real devstore, driven by deep links:
// install, play, and play after a new version was published.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/stat.h>

#include <QCryptographicHash>

#include "accounts/account_calls.h"
#include "data/json.h"
#include "data/paths.h"
#include "processes.h"
#include "service/md5.h"
#include "service/settings.h"
#include "support/test_support.h"

namespace orrenta::e2e {
namespace {

const char* const kGame = "starter-quest";

// True when `pid` is gone or only waits to be reaped.
bool process_ended(pid_t pid) {
    const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    const size_t paren = stat.rfind(')');
    return paren == std::string::npos || stat.compare(paren + 2, 1, "Z") == 0;
}

class LauncherE2ETest : public ::testing::Test {
  protected:
    // HOME of this process and of every launcher it starts; the devstore keeps its files there.
    test::TempHome home;
    // No sizes in manifests: installs start without the confirmation question. The large file
    // comes at 1 MiB/s so that a test can catch its download under way.
    DevStoreProcess store{home.path(), {"--no-sizes", "--large-rate-mib", "1"}};
    fs::path report = home.path() / "game-runs.jsonl";
    int runs_started = 0;

    // The games that the launchers started end by themselves; make sure, by their ids.
    void TearDown() override {
        for (const Json& run : game_runs(report)) {
            const pid_t pid = run.value("pid", 0);
            if (pid > 0 && !poll_until([&] { return process_ended(pid); }, 5s)) {
                ADD_FAILURE() << "the game did not exit by itself";
                ::kill(pid, SIGKILL);
            }
        }
    }

    void SetUp() override {
        test::save_sign_in(store.demo_token(),
                           Json{{"email", "demo@orrenta.test"}, {"displayName", "Demo Player"}});
    }

    std::unique_ptr<ChildProcess> start_launcher(const std::string& deep_link) {
        const fs::path log = home.path() / ("launcher-" + std::to_string(++runs_started) + ".log");
        return std::make_unique<ChildProcess>(
            std::vector<std::string>{ORRENTA_GAMES_BIN, deep_link},
            launcher_environment(home.path(), store, report), log);
    }

    Json installed_record() {
        const Json db = read_json(installed_games_db());
        return db.is_object() && db.contains(kGame) ? db[kGame] : Json();
    }

    Json served_manifest() {
        httplib::Client client(store.origin());
        auto res = client.Get(("/games/manifests/" + std::string(kGame) + ".json").c_str());
        if (!res || res->status != 200) throw std::runtime_error("manifest not served");
        return Json::parse(res->body);
    }

    fs::path game_folder() { return library_dir() / kGame; }

    // Installs the game through a deep link and waits for the launcher to record it.
    ::testing::AssertionResult install() {
        auto launcher = start_launcher(std::string("orrenta://store/install/") + kGame);
        if (!poll_until([&] { return !installed_record().is_null() || !launcher->running(); },
                        30s) ||
            installed_record().is_null()) {
            return ::testing::AssertionFailure() << "the deep-link install never put " << kGame
                                                 << " into installed_games.json; launcher output:\n"
                                                 << launcher->output();
        }
        return ::testing::AssertionSuccess();
    }

    // Every file of `manifest` lies in the game folder with the manifest's digest.
    void expect_files_match(const Json& manifest) {
        for (const Json& file : manifest["files"]) {
            const fs::path place = game_folder() / file["path"].get<std::string>();
            SCOPED_TRACE(place.string());
            ASSERT_TRUE(fs::is_regular_file(place)) << "a game file is missing after install";
            EXPECT_EQ(md5_hex(read_text(place)), file["md5"]) << "a game file is corrupt";
        }
        EXPECT_EQ(read_json(game_folder() / "manifest.json"), manifest)
            << "manifest.json does not hold the manifest as served";
    }
};

TEST_F(LauncherE2ETest, DeepLinkInstallPutsTheFreeGameOnDisk) {
    ASSERT_TRUE(install());
    const Json record = installed_record();
    EXPECT_EQ(record["title"], "Starter Quest");
    EXPECT_EQ(record["version"], "1.0.0");
    expect_files_match(served_manifest());
    const auto mode = fs::status(game_folder() / kGame).permissions();
    EXPECT_NE(mode & fs::perms::owner_exec, fs::perms::none) << "the game's program cannot run";
}

TEST_F(LauncherE2ETest, DeepLinkPlayStartsTheGameWithTheToken) {
    ASSERT_TRUE(install());
    auto launcher = start_launcher(std::string("orrenta://store/play/") + kGame);
    ASSERT_TRUE(poll_until([&] { return !game_runs(report).empty(); }, 20s))
        << "Play never started the game; launcher output:\n"
        << launcher->output();

    const Json run = game_runs(report).front();
    EXPECT_EQ(run["title"], "Starter Quest");
    EXPECT_EQ(run["version"], "1.0.0");
    EXPECT_EQ(run["argv"], Json::array({(game_folder() / kGame).string()}));
    EXPECT_EQ(fs::path(run["working_folder"].get<std::string>()), game_folder());
    EXPECT_EQ(run["token_received"], true) << "the game got no sign-in token";
    const QByteArray sha = QCryptographicHash::hash(QByteArray::fromStdString(store.demo_token()),
                                                    QCryptographicHash::Sha256)
                               .toHex();
    EXPECT_EQ(run["token_sha256"], sha.toStdString()) << "the game got another token";

    const fs::path handoff = game_folder() / "auth_token.txt";
    struct stat st {};
    ASSERT_EQ(::stat(handoff.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "the hand-off file is readable by others";
    EXPECT_EQ(read_text(report).find(store.demo_token()), std::string::npos);
}

TEST_F(LauncherE2ETest, PlayAfterPublishingUpdatesTheFilesInsteadOfStarting) {
    ASSERT_TRUE(install());
    httplib::Client admin(store.origin());
    auto published = admin.Post((std::string("/admin/publish/") + kGame).c_str());
    ASSERT_TRUE(published && published->status == 200);
    const Json manifest = served_manifest();
    ASSERT_EQ(manifest["version"], "1.1.0");

    {
        auto launcher = start_launcher(std::string("orrenta://store/play/") + kGame);
        ASSERT_TRUE(poll_until([&] { return installed_record()["version"] == "1.1.0"; }, 30s))
            << "Play did not update the game to the published version; launcher output:\n"
            << launcher->output();
    }
    expect_files_match(manifest);
    EXPECT_FALSE(fs::exists(game_folder() / "data/notes-1.0.0.txt"))
        << "a file dropped from the new version stayed installed";
    EXPECT_TRUE(game_runs(report).empty()) << "the game started although it had to be updated";

    // The next Play finds everything current and starts the new version.
    auto launcher = start_launcher(std::string("orrenta://store/play/") + kGame);
    ASSERT_TRUE(poll_until([&] { return !game_runs(report).empty(); }, 20s))
        << "Play after the update never started the game; launcher output:\n"
        << launcher->output();
    EXPECT_EQ(game_runs(report).front()["version"], "1.1.0");
}

// A stop signal during a download never asks: the download ends, keeping what arrived for
// the next run, and the launcher exits with status 0.
TEST_F(LauncherE2ETest, AStopSignalDuringADownloadEndsItAndExitsZero) {
    auto launcher = start_launcher("orrenta://store/install/deep-archive");
    const fs::path part = library_dir() / "deep-archive/data/pak0.bin.part";
    ASSERT_TRUE(poll_until([&] { return fs::exists(part) || !launcher->running(); }, 30s))
        << "the download never began; launcher output:\n"
        << launcher->output();
    ASSERT_TRUE(fs::exists(part)) << "the large file never started; launcher output:\n"
                                  << launcher->output();
    ASSERT_EQ(::kill(launcher->pid(), SIGTERM), 0);
    EXPECT_EQ(launcher->wait_for_exit(10s), std::optional<int>(0)) << launcher->output();
    EXPECT_NE(launcher->output().find("[LOG] Download cancelled for: deep-archive"),
              std::string::npos)
        << launcher->output();
    EXPECT_TRUE(fs::exists(part)) << "the stop threw away what arrived";
    EXPECT_FALSE(fs::exists(library_dir() / "deep-archive/manifest.json"));
    EXPECT_FALSE(read_json(installed_games_db()).contains("deep-archive"));
}

// Another process that keeps the sign-in lock (stopped in a debugger, hung on a dead drive):
// a start waits a bounded time, a stop signal ends it meanwhile, and after the bound it says
// so in a box instead of opening nothing.
TEST_F(LauncherE2ETest, AStartWithTheSignInHeldElsewhereIsBoundedAndStoppable) {
    test::LockHolder other(auth_token_file().string() + ".lock");
    const std::string waiting =
        "[LOG] Waiting for another Orrenta Games process to finish with your sign-in...";
    {
        auto launcher = start_launcher("orrenta://store/library/none");
        ASSERT_TRUE(
            poll_until([&] { return launcher->output().find(waiting) != std::string::npos; }, 20s))
            << launcher->output();
        ASSERT_EQ(::kill(launcher->pid(), SIGTERM), 0);
        EXPECT_EQ(launcher->wait_for_exit(3s), std::optional<int>(0))
            << "a stop signal went unanswered during the wait\n"
            << launcher->output();
    }
    auto launcher = start_launcher("orrenta://store/library/none");
    const std::string gave_up =
        "[LOG] Gave up waiting after 5 s: Another Orrenta Games process is using your sign-in";
    ASSERT_TRUE(
        poll_until([&] { return launcher->output().find(gave_up) != std::string::npos; }, 20s))
        << launcher->output();
    // Its box is open now; a stop signal still ends the process.
    ASSERT_EQ(::kill(launcher->pid(), SIGTERM), 0);
    EXPECT_EQ(launcher->wait_for_exit(3s), std::optional<int>(0)) << launcher->output();
    EXPECT_EQ(launcher->output().find("No valid auth token found"), std::string::npos)
        << "a busy sign-in was taken for a missing one";
}

// A download that ends while another process keeps the database lock is recorded once the
// lock is free, with its files kept meanwhile.
TEST_F(LauncherE2ETest, ADownloadFinishedWhileTheDatabaseIsHeldIsRecordedLater) {
    auto other = std::make_unique<test::LockHolder>(installed_games_db().string() + ".lock");
    auto launcher = start_launcher(std::string("orrenta://store/install/") + kGame);
    ASSERT_TRUE(poll_until(
        [&] {
            return launcher->output().find(std::string("[LOG] Waiting to add ") + kGame) !=
                   std::string::npos;
        },
        30s))
        << launcher->output();
    EXPECT_TRUE(fs::exists(game_folder() / "manifest.json"));
    EXPECT_TRUE(installed_record().is_null());
    std::this_thread::sleep_for(6s);  // past the bound: the box is shown, the retry goes on
    EXPECT_TRUE(launcher->running());
    other.reset();
    EXPECT_TRUE(poll_until([&] { return !installed_record().is_null(); }, 10s))
        << "the game was never recorded\n"
        << launcher->output();
    EXPECT_TRUE(launcher->running());
}

// The demo's sign-in path: the launcher's own account calls against the devstore.
TEST_F(LauncherE2ETest, SignInAndRegistrationGetTheDisplayNameFromTheDevstore) {
    Settings s = settings();
    s.api_base_url = s.games_json_url = store.base_url();
    s.firebase_auth_url = store.origin() + "/firebase";
    s.firebase_api_key = "devstore-local-firebase-web-api-key-001";
    test::ScopedSettings scoped(s);

    const AccountOutcome demo = sign_in("demo@orrenta.test", "demo1234", false);
    ASSERT_TRUE(demo.ok) << demo.message;
    EXPECT_EQ(demo.response["user"]["displayName"], "Demo Player")
        << "the header would show no display name after signing in";

    const AccountOutcome wrong = sign_in("demo@orrenta.test", "nope", false);
    EXPECT_FALSE(wrong.ok);
    EXPECT_EQ(wrong.message, "Invalid email or password");

    const AccountOutcome added = register_account("Neo", "neo@orrenta.test", "secret1", true);
    ASSERT_TRUE(added.ok) << added.message;
    EXPECT_EQ(added.response["user"]["displayName"], "Neo");
    const AccountOutcome again = register_account("Neo", "neo@orrenta.test", "secret1", true);
    EXPECT_FALSE(again.ok);
    EXPECT_EQ(again.message, "Email already registered");
}

}  // namespace
}  // namespace orrenta::e2e

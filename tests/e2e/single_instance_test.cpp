// One launcher per data folder, with the real binaries: a second start hands its link to the
// running window and ends; stale sockets, silent peers and simultaneous starts.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "data/json.h"
#include "data/paths.h"
#include "processes.h"
#include "support/test_support.h"

namespace orrenta::e2e {
namespace {

// The key the install hand-over test expects to find in the installed-games database.
const char* const kGame = "starter-quest";
// The prefix of the launcher's listening line; wait_listening takes the socket path from the rest
// of that line.
const char* const kListening = "[LOG] Listening for second starts on ";

// Each test gets its own temporary HOME and a dev store started with "--no-sizes". SetUp saves a
// sign-in with the store's demo token so launchers get past the login gate; only the sign-in test
// removes those files.
class SingleInstanceTest : public ::testing::Test {
  protected:
    test::TempHome home;
    // Declared after home, so home already exists when home.path() is read here.
    DevStoreProcess store{home.path(), {"--no-sizes"}};
    // Numbers the log files, so each launcher in a test writes its own.
    int runs_started = 0;

    void SetUp() override {
        test::save_sign_in(store.demo_token(),
                           Json{{"email", "demo@orrenta.test"}, {"displayName", "Demo Player"}});
    }

    // A launcher on this test's data folder; `runtime` is its XDG_RUNTIME_DIR.
    std::unique_ptr<ChildProcess> start_launcher(std::vector<std::string> args = {},
                                                 const fs::path& for_home = {},
                                                 const fs::path& runtime = {}) {
        // Pre-increment: the first start writes launcher-1.log, the second launcher-2.log.
        const fs::path log = home.path() / ("launcher-" + std::to_string(++runs_started) + ".log");
        // Puts the binary in front, so the caller passes only the launcher's own arguments: {link}
        // becomes {ORRENTA_GAMES_BIN, link}.
        args.insert(args.begin(), ORRENTA_GAMES_BIN);
        // An empty for_home or runtime falls back to this test's home. By default, then, every
        // launcher in a test shares both its data folder and its runtime dir, which is what makes
        // them meet at one socket.
        return std::make_unique<ChildProcess>(
            args,
            std::map<std::string, std::string>{
                {"HOME", (for_home.empty() ? home.path() : for_home).string()},
                {"XDG_RUNTIME_DIR", (runtime.empty() ? home.path() : runtime).string()},
                {"QT_QPA_PLATFORM", "offscreen"},
                {"ORRENTA_API_BASE_URL", store.base_url()},
                {"ORRENTA_FIREBASE_AUTH_URL", store.origin() + "/firebase"},
            },
            log);
    }

    // The socket path once `launcher` listens, "" when it never does within `limit`.
    static std::string wait_listening(ChildProcess& launcher,
                                      std::chrono::milliseconds limit = 20s) {
        // Stays "" unless a complete listening line is found.
        std::string path;
        poll_until(
            [&] {
                const std::string out = launcher.output();
                const size_t at = out.find(kListening);
                // Before the line appears, polling stops early only when the launcher has already
                // exited, leaving path "".
                if (at == std::string::npos) return !launcher.running();
                const size_t end = out.find('\n', at);
                // The line is not finished yet, so keep polling rather than take a cut-off path.
                if (end == std::string::npos) return false;
                // For output "...on /run/x.sock\n", the text starts just past the prefix and is
                // end - at - prefix length long, giving "/run/x.sock".
                path = out.substr(at + std::strlen(kListening), end - at - std::strlen(kListening));
                return true;
            },
            limit);
        // On a timeout, poll_until's result is dropped and "" comes back.
        return path;
    }

    static bool says(ChildProcess& launcher, const std::string& text,
                     std::chrono::milliseconds limit = 10s) {
        // Output builds up over time, so text printed at any earlier point also counts.
        return poll_until([&] { return launcher.output().find(text) != std::string::npos; }, limit);
    }

    // A missing or half-written database throws and counts as not installed, so a poll can keep
    // trying.
    bool installed() {
        try {
            const Json db = Json::parse(read_text(installed_games_db()));
            return db.is_object() && db.contains(kGame);
        } catch (const std::exception&) {
            return false;
        }
    }
};

using Clock = std::chrono::steady_clock;

TEST_F(SingleInstanceTest, SecondStartHandsItsInstallLinkToTheRunningWindow) {
    auto first = start_launcher();
    // Waiting for the listening line first means the second start finds a socket instead of racing
    // to become the first.
    ASSERT_NE(wait_listening(*first), "") << first->output();
    // The running window has its catalogue once it asks for the row logos.
    ASSERT_TRUE(poll_until(
        [&] { return store.process().output().find("/logo.png") != std::string::npos; }, 20s))
        << store.process().output();

    const std::string link = std::string("orrenta://store/install/") + kGame;
    auto second = start_launcher({link});
    // Exit code 0 within 5 s shows the second start handed over and quit.
    ASSERT_EQ(second->wait_for_exit(5s), 0) << second->output();
    EXPECT_NE(second->output().find("[LOG] Handed over to the running launcher: " + link),
              std::string::npos)
        << second->output();
    // No "Token valid for" line shows the second start ended before its own sign-in check.
    EXPECT_EQ(second->output().find("Token valid for"), std::string::npos)
        << "the second start went through its own sign-in";

    // The install runs in the first process, and 30 s leaves time for the download.
    EXPECT_TRUE(poll_until([&] { return installed(); }, 30s))
        << "the running window did not install the game\n"
        << first->output();
    EXPECT_NE(first->output().find("[LOG] Protocol URL received: " + link), std::string::npos);
    EXPECT_TRUE(first->running());
}

TEST_F(SingleInstanceTest, SecondStartWithoutALinkOnlyRaisesTheRunningWindow) {
    auto first = start_launcher();
    ASSERT_NE(wait_listening(*first), "") << first->output();
    // An absent argument and an empty-string argument must both count as no link.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{}, std::vector<std::string>{""}}) {
        auto second = start_launcher(args);
        ASSERT_EQ(second->wait_for_exit(5s), 0) << second->output();
        EXPECT_NE(second->output().find("[LOG] Handed over to the running launcher\n"),
                  std::string::npos)
            << second->output();
    }
    EXPECT_TRUE(poll_until(
        [&] {
            const std::string out = first->output();
            const std::string raised = "[LOG] A second start brought the window to the front";
            // The second search starts just past the first match, so it passes only when the line
            // appears twice, once for each second start.
            const size_t once = out.find(raised);
            return once != std::string::npos && out.find(raised, once + 1) != std::string::npos;
        },
        5s))
        << first->output();
    // Neither start without a link must reach the running window as a URL.
    EXPECT_EQ(first->output().find("Protocol URL received"), std::string::npos);
}

TEST_F(SingleInstanceTest, SocketOfACrashedLauncherIsTakenOver) {
    std::string path;
    {
        auto crashed = start_launcher();
        path = wait_listening(*crashed);
        ASSERT_NE(path, "") << crashed->output();
        ::kill(crashed->pid(), SIGKILL);
        crashed->wait_for_exit(5s);
    }
    // symlink_status looks at the entry itself without following links.
    ASSERT_TRUE(fs::exists(fs::symlink_status(path))) << "no stale socket left to test with";

    auto next = start_launcher();
    // The next start must clear the stale entry and listen at the very same path.
    EXPECT_EQ(wait_listening(*next), path) << next->output();
    EXPECT_TRUE(says(*next, "[LOG] Removed a stale launcher socket that nobody answered: " + path))
        << next->output();
    // A third start that exits with 0 shows the taken-over socket answers.
    auto third = start_launcher();
    EXPECT_EQ(third->wait_for_exit(5s), 0) << "the new running launcher did not take a start\n"
                                           << third->output();
}

TEST_F(SingleInstanceTest, SilentPeerEndsInANormalStartAfterTheBound) {
    std::string path;
    {
        auto earlier = start_launcher();
        path = wait_listening(*earlier);
        ASSERT_NE(path, "") << earlier->output();
    }  // ended by SIGTERM, which removes its socket
    // The path must be free before this test binds its own socket there.
    ASSERT_FALSE(fs::exists(fs::symlink_status(path)));

    // Accepts (the kernel completes every connect) and never answers.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copying at most size - 1 bytes into the zeroed address keeps sun_path zero-terminated.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Listening without ever calling accept: the kernel completes each connect, so the launcher
    // connects but never gets a reply.
    ASSERT_EQ(::listen(fd, 8), 0);

    // Taken before the launcher starts, so the measured wait also includes its start-up; it must
    // still be at least the 2 s bound.
    const auto started = Clock::now();
    auto launcher = start_launcher({"orrenta://store/library/none"});
    ASSERT_TRUE(says(*launcher, "[LOG] The running launcher did not answer within 2 s"))
        << launcher->output();
    const double waited = std::chrono::duration<double>(Clock::now() - started).count();
    EXPECT_GE(waited, 2.0);
    EXPECT_TRUE(says(*launcher, "[LOG] Protocol URL received: orrenta://store/library/none"))
        << "the start did not go on as a normal one\n"
        << launcher->output();
    // No listening line: the launcher did not take over the name of the live socket.
    EXPECT_EQ(launcher->output().find(kListening), std::string::npos)
        << "a separate launcher took over the name of a live socket";
    EXPECT_TRUE(launcher->running());
    ::close(fd);
}

// The running launcher is stopped while a second start hands over: the second start gives up
// after its bound and handles the link itself; the running one, continued later, must not
// handle it again.
TEST_F(SingleInstanceTest, AHandOverThatTimedOutIsActedOnOnce) {
    auto first = start_launcher();
    ASSERT_NE(wait_listening(*first), "") << first->output();
    // While stopped, the first launcher's socket still takes connects but nothing answers them.
    ASSERT_EQ(::kill(first->pid(), SIGSTOP), 0);
    const std::string link = "orrenta://store/library/stopped-peer";
    auto second = start_launcher({link});
    // The result is kept until after SIGCONT, so the first launcher is continued even when the
    // ASSERT below ends the test.
    const bool gave_up = says(*second, "[LOG] The running launcher did not answer within 2 s");
    ::kill(first->pid(), SIGCONT);
    ASSERT_TRUE(gave_up) << second->output();
    EXPECT_TRUE(says(*second, "[LOG] Protocol URL received: " + link)) << second->output();

    // Time for the continued launcher to read what was left in its socket.
    std::this_thread::sleep_for(3s);
    // After 3 s, whatever the second start left in the socket must not have been acted on a second
    // time.
    EXPECT_EQ(first->output().find("Protocol URL received: " + link), std::string::npos)
        << "the link was acted on twice\n"
        << first->output();
    EXPECT_TRUE(first->running());
    // It still takes later starts.
    auto third = start_launcher({"orrenta://store/library/later"});
    // The continued launcher still answers new starts.
    EXPECT_EQ(third->wait_for_exit(5s), 0) << third->output();
    EXPECT_TRUE(says(*first, "[LOG] Protocol URL received: orrenta://store/library/later"))
        << first->output();
}

// What is at the socket's path decides: a link is never connected through (it may lead to
// another program's socket), a folder or a file is never reported as removed.
TEST_F(SingleInstanceTest, ALinkOrAFolderAtTheSocketPathIsSteppedAroundTruthfully) {
    std::string path;
    {
        auto earlier = start_launcher();
        path = wait_listening(*earlier);
        ASSERT_NE(path, "") << earlier->output();
    }
    // The path must be free so each case can plant its own entry there.
    ASSERT_FALSE(fs::exists(fs::symlink_status(path)));

    // Another program's socket of the same user, reached through a link at our name.
    const std::string elsewhere = (home.path() / "other.sock").string();
    // SOCK_NONBLOCK makes the accept at the end return -1 at once when nobody connected, instead
    // of blocking.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, elsewhere.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd, 8), 0);

    struct Case {
        const char* what;
        std::function<void()> plant;
    };
    const std::vector<Case> cases = {
        {"a symbolic link", [&] { fs::create_symlink(elsewhere, path); }},
        {"a folder", [&] { fs::create_directory(path); }},
        {"a file", [&] { test::write_bytes(path, "x"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Planted before the launcher starts, so the launcher finds it at start-up.
        c.plant();
        auto first = start_launcher();
        const std::string listening = wait_listening(*first);
        ASSERT_NE(listening, "") << "single instance is off for good\n" << first->output();
        // The launcher must listen at some other place, not at the planted entry.
        EXPECT_NE(listening, path);
        EXPECT_EQ(first->output().find("Removed a stale launcher socket"), std::string::npos)
            << first->output();
        EXPECT_NE(first->output().find(path + " is not this launcher's socket"), std::string::npos)
            << first->output();
        // The planted entry must still be there.
        EXPECT_TRUE(fs::exists(fs::symlink_status(path))) << "what was there was removed";

        // A second start finds the same place and hands over.
        auto second = start_launcher({"orrenta://store/library/none"});
        // The second start must find that other place too and hand over to it.
        EXPECT_EQ(second->wait_for_exit(5s), 0) << second->output();
        EXPECT_TRUE(says(*first, "[LOG] Protocol URL received: orrenta://store/library/none"))
            << first->output();
        // Ends the first launcher before the next case; fs::remove then clears the planted entry,
        // which works for the link, the file and the empty folder.
        first.reset();
        fs::remove(path);
    }
    // With a non-blocking socket, -1 means no connection is pending, so no start connected through
    // the planted link.
    EXPECT_EQ(::accept(fd, nullptr, nullptr), -1) << "a start connected through the link";
    ::close(fd);
}

TEST_F(SingleInstanceTest, SimultaneousStartsEndWithOneWindow) {
    std::vector<std::unique_ptr<ChildProcess>> starts;
    // All three start with no wait in between, so they race for the socket.
    for (int i = 0; i < 3; ++i) starts.push_back(start_launcher());
    const auto ended = [&] {
        return std::count_if(starts.begin(), starts.end(), [](auto& s) { return !s->running(); });
    };
    // poll_until's result is dropped; the ASSERT below checks the count once more.
    poll_until([&] { return ended() == 2; }, 15s);
    ASSERT_EQ(ended(), 2) << "not exactly one window";
    for (auto& start : starts) {
        if (start->running()) {
            // The one left running must be listening.
            EXPECT_NE(wait_listening(*start), "") << start->output();
            continue;
        }
        // A 0 ms wait reads the exit status of a start that has already ended.
        EXPECT_EQ(start->wait_for_exit(0ms), 0) << start->output();
        EXPECT_NE(start->output().find("[LOG] Handed over to the running launcher"),
                  std::string::npos)
            << start->output();
    }
}

TEST_F(SingleInstanceTest, StartAtTheSignInIsNoTarget) {
    // Without the token and user data files, the launcher stops at the login gate.
    fs::remove(auth_token_file());
    fs::remove(user_data_file());
    auto at_gate = start_launcher();
    ASSERT_TRUE(says(*at_gate, "[LOG] No valid auth token found - showing login"))
        << at_gate->output();

    auto next = start_launcher({"orrenta://store/library/none"});
    // The new start waits up to 5 s for the other start to open its window, then starts on its
    // own; the 15 s limit covers that bound plus start-up.
    EXPECT_TRUE(says(*next,
                     "[LOG] Another start of this launcher has not opened its window within 5 s "
                     "- starting a separate launcher",
                     15s))
        << next->output();
    EXPECT_TRUE(says(*next, "[LOG] No valid auth token found - showing login")) << next->output();
    EXPECT_TRUE(at_gate->running());
    // The launcher at the gate must not have received the link.
    EXPECT_EQ(at_gate->output().find("Protocol URL received"), std::string::npos);
}

TEST_F(SingleInstanceTest, OtherDataFoldersStayIndependent) {
    // Both keep their windows although they share XDG_RUNTIME_DIR.
    const fs::path other_home = home.path() / "other-home";
    // The same data folder layout under the second HOME; copying the sign-in lets both launchers
    // get past the gate.
    const fs::path other_data = other_home / ".local/share/OrrentaGamesLauncher";
    fs::create_directories(other_data);
    for (const fs::path& file : {auth_token_file(), user_data_file()}) {
        // Only the files that exist are copied.
        if (fs::exists(file)) fs::copy_file(file, other_data / file.filename());
    }
    // Both get the same runtime dir, so their different socket paths show the socket name follows
    // the data folder.
    auto first = start_launcher({}, {}, home.path());
    auto other = start_launcher({}, other_home, home.path());
    const std::string first_path = wait_listening(*first);
    const std::string other_path = wait_listening(*other);
    EXPECT_NE(first_path, "") << first->output();
    EXPECT_NE(other_path, "") << other->output();
    EXPECT_NE(first_path, other_path);
    EXPECT_TRUE(first->running());
    EXPECT_TRUE(other->running());
}

}  // namespace
}  // namespace orrenta::e2e

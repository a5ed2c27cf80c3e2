/*
 * Tests how a game is found and started. find_executable chooses a file in the game folder,
 * preferring a usable hint, then ELF files, then scripts, and never leaving the folder.
 * find_on_path looks up Wine. start_detached starts a program in its own session without leaving
 * zombies, and reports why a start fails. Through the library window, launch hands over arguments,
 * working folder, environment, the token file and launch options, and picks Wine when needed;
 * failures become message boxes and a running game is not started twice. ScopedEnv and TempDir
 * restore the environment and remove temporary folders after each test.
 */
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QListWidget>
#include <QListWidgetItem>
#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <thread>

#include "data/installed_db.h"
#include "data/launch_options.h"
#include "library/executable_search.h"
#include "library/game_process.h"
#include "library/library_activity.h"
#include "support/library_fixture.h"
#include "support/ui_support.h"

namespace orrenta::test {
namespace {

// The literal is split after "\x7f" because a hex escape would otherwise swallow the following
// 'E'. The first four bytes are the ELF magic number, which the search tests by content.
const std::string kElf = std::string(
                             "\x7f"
                             "ELF\x02\x01\x01",
                             7) +
                         std::string(32, '\0');
// Scripts are recognised by a .sh or .run name in any case, not by content: a readme holding
// "#!/bin/sh" is not a script, while "Setup.RUN" without one is.
const std::string kScript = "#!/bin/sh\nexit 0\n";

// PATH (or any variable) set for the object's lifetime.
class ScopedEnv {
  public:
    // The optional tells an unset variable from an empty one, so the destructor either restores
    // the old value or unsets the variable. name_ keeps the caller's pointer, so it must outlive
    // the object; every use here passes a literal.
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (old_) {
            setenv(name_, old_->c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }

  private:
    const char* name_;
    std::optional<std::string> old_;
};

class TempDir {
  public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "orrenta-game-XXXXXX").string();
        // mkdtemp fills in the XXXXXX part of the buffer in place; without a folder no test can
        // run, hence abort.
        if (mkdtemp(pattern.data()) == nullptr) std::abort();
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        // The error_code overload keeps the destructor from throwing when removal fails.
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

TEST(ExecutableSearch, ChoosesTheHintThenElfFilesThenScriptsInWalkOrder) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> files;  // path -> content
        Json entry;
        std::optional<std::string> expected;
    };
    // The hint is linux_exe, or exe when linux_exe is empty or absent. It is used only when it
    // names an existing regular file by a relative path with no ".." segment; a backslash is not
    // read as a folder separator. Otherwise the search walks the folder: any ELF file beats every
    // script, and a folder's own files come before those of its sub-folders. auth_token.txt is
    // never chosen.
    const std::vector<Case> cases = {
        {"a hint naming a file wins over other programs",
         {{"game.x86_64", kElf}, {"tools/launch.sh", kScript}, {"data/start.bin", "plain"}},
         {{"linux_exe", "data/start.bin"}},
         "data/start.bin"},
        {"linux_exe is preferred over exe",
         {{"a.bin", "a"}, {"b.bin", "b"}},
         {{"exe", "a.bin"}, {"linux_exe", "b.bin"}},
         "b.bin"},
        {"exe is used when linux_exe is absent",
         {{"a.bin", "a"}, {"b.sh", kScript}},
         {{"exe", "a.bin"}, {"linux_exe", ""}},
         "a.bin"},
        {"a hint naming a missing file falls back to the search",
         {{"run.sh", kScript}},
         {{"linux_exe", "missing.bin"}},
         "run.sh"},
        {"a hint naming a folder falls back to the search",
         {{"bin/run.sh", kScript}},
         {{"linux_exe", "bin"}},
         "bin/run.sh"},
        {"a backslash hint does not reach into a sub-folder",
         {{"bin/Game.exe", "MZ windows"}, {"start.sh", kScript}},
         {{"exe", "bin\\Game.exe"}},
         "start.sh"},
        {"a hint with a '..' segment is ignored",
         {{"inner/run.sh", kScript}, {"inner/real.bin", "x"}},
         {{"exe", "inner/../inner/real.bin"}},
         "inner/run.sh"},
        {"a name that merely holds two dots is a usable hint",
         {{"game..bin", "x"}, {"run.sh", kScript}},
         {{"exe", "game..bin"}},
         "game..bin"},
        {"an ELF library in the top folder beats an ELF program in a sub-folder",
         {{"libengine.so", kElf}, {"bin/game", kElf}},
         Json::object(),
         "libengine.so"},
        {"any ELF file beats every script",
         {{"start.sh", kScript}, {"deep/er/game", kElf}},
         Json::object(),
         "deep/er/game"},
        {"an ELF file named .sh counts as ELF, ahead of a script in the top folder",
         {{"aaa.run", kScript}, {"sub/launcher.sh", kElf}},
         Json::object(),
         "sub/launcher.sh"},
        {".RUN counts as a script",
         {{"readme.txt", "text"}, {"Setup.RUN", "no interpreter"}},
         Json::object(),
         "Setup.RUN"},
        {".Sh counts as a script",
         {{"Game.exe", "MZ"}, {"Play.Sh", kScript}},
         Json::object(),
         "Play.Sh"},
        {"a folder's own scripts come before those of its sub-folders",
         {{"a/start.sh", kScript}, {"zz.sh", kScript}},
         Json::object(),
         "zz.sh"},
        {"the hand-off file is never chosen, whatever it holds",
         {{"auth_token.txt", kElf}, {"x/auth_token.txt", kElf}},
         Json::object(),
         std::nullopt},
        {"neither ELF nor script: nothing to start",
         {{"Game.exe", "MZ"}, {"data.pak", "pak"}, {"readme.md", "#!/bin/sh\n"}},
         Json::object(),
         std::nullopt},
    };
    for (const auto& c : cases) {
        // Each case gets a fresh folder so that files from one case cannot win in another.
        TempDir game;
        for (const auto& [path, content] : c.files) write_bytes(game.path() / path, content);
        const auto found = find_executable(game.path(), c.entry);
        if (c.expected) {
            EXPECT_EQ(found, std::optional<fs::path>(game.path() / *c.expected)) << c.what;
        } else {
            EXPECT_EQ(found, std::nullopt) << c.what;
        }
    }
}

TEST(ExecutableSearch, IgnoresAbsoluteHintsAndNeverEntersFolderLinks) {
    TempDir outside, game;
    write_bytes(outside.path() / "evil", kElf);
    // The linked folder holds an ELF file, which would beat run.sh if the search entered the link;
    // finding run.sh proves it did not.
    fs::create_directory_symlink(outside.path(), game.path() / "linked");
    write_bytes(game.path() / "run.sh", kScript);

    // An absolute hint naming a real file outside is ignored.
    Json entry = {{"linux_exe", (outside.path() / "evil").string()}};
    EXPECT_EQ(find_executable(game.path(), entry), game.path() / "run.sh")
        << "an absolute hint was followed out of the game folder";
    // The ELF file behind the folder link is never seen.
    EXPECT_EQ(search_executable(game.path()), game.path() / "run.sh")
        << "the search entered a link to a folder outside the game";
    // A link to a file outside is passed over: the search never leads out of the game.
    fs::create_symlink(outside.path() / "evil", game.path() / "game");
    EXPECT_EQ(search_executable(game.path()), game.path() / "run.sh");
}

// Only a regular file with execute permission counts: a/wine lacks the bits and b/wine is a
// folder, so c/wine is chosen and d/wine is never reached. The two leading empty entries must not
// yield a match either.
TEST(GamePath, WineIsTheFirstExecutableOnPath) {
    TempDir dirs;
    write_bytes(dirs.path() / "a/wine", "not executable");
    fs::create_directories(dirs.path() / "b/wine");  // a folder called wine
    write_bytes(dirs.path() / "c/wine", kScript);
    fs::permissions(dirs.path() / "c/wine", fs::perms::owner_all);
    write_bytes(dirs.path() / "d/wine", kScript);
    fs::permissions(dirs.path() / "d/wine", fs::perms::owner_all);

    const auto p = dirs.path();
    ScopedEnv path("PATH", "::" + (p / "a").string() + ":" + (p / "b").string() + ":" +
                               (p / "c").string() + ":" + (p / "d").string());
    EXPECT_EQ(find_on_path("wine"), p / "c/wine");
    // With only non-executable candidates on PATH there is no Wine at all.
    ScopedEnv none("PATH", (p / "a").string() + ":" + (p / "b").string());
    EXPECT_EQ(find_on_path("wine"), std::nullopt);
}

// Our own children that have ended and were never waited for.
int zombie_children() {
    int zombies = 0;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string stat = read_bytes(entry.path() / "stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        char state = 0;
        long ppid = 0;
        rest >> state >> ppid;
        if (ppid == getpid() && state == 'Z') ++zombies;
    }
    return zombies;
}

// A forked launcher starts the game and exits at once. The record file appears only later, after
// the 300 ms delay, so its arrival shows the game outlived the launcher. The child calls _exit so
// that it ends without running the test framework's exit handlers.
TEST(GameProcess, LeavesNoZombieAndTheGameOutlivesItsLauncher) {
    TempDir game;
    install_stand_in(game.path() / "game");
    ScopedEnv delay("ORRENTA_STAND_IN_DELAY_MS", "300");

    // A launcher process that starts the game and exits at once.
    const pid_t launcher = fork();
    ASSERT_GE(launcher, 0);
    if (launcher == 0) {
        try {
            start_detached({(game.path() / "game").string()}, game.path());
        } catch (...) {
            _exit(1);
        }
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(launcher, &status, 0), launcher);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the game could not be started";
    // Checked before waiting: a record already here would mean the game finished within the
    // launcher's lifetime.
    ASSERT_FALSE(fs::exists(game.path() / "stand_in_record.txt"));
    ASSERT_TRUE(wait_until([&] { return fs::exists(game.path() / "stand_in_record.txt"); }))
        << "the game ended together with the launcher that started it";

    // Started from this process: it is not our child, so it can never be our zombie.
    fs::remove(game.path() / "stand_in_record.txt");
    ScopedEnv quick("ORRENTA_STAND_IN_DELAY_MS", "0");
    start_detached({(game.path() / "game").string()}, game.path());
    ASSERT_TRUE(wait_until([&] { return fs::exists(game.path() / "stand_in_record.txt"); }));
    const GameRecord record = parse_record(read_bytes(game.path() / "stand_in_record.txt"));
    // Started from this process, the game must still not be its child, and its session id equal to
    // its own pid shows it leads a session of its own.
    EXPECT_NE(record.values.at("ppid"), std::to_string(getpid()));
    EXPECT_EQ(record.values.at("sid"), record.values.at("pid")) << "the game shares our session";
    // A finished child needs a moment to become a zombie; counting at once could miss it.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(zombie_children(), 0) << "a finished game process lingers as a zombie";
}

TEST(GameProcess, ReportsWhyAProgramCannotStart) {
    TempDir game;
    write_bytes(game.path() / "noshebang.sh", "echo hi\n");
    fs::permissions(game.path() / "noshebang.sh", fs::perms::owner_all);
    write_bytes(game.path() / "locked", kScript);
    fs::permissions(game.path() / "locked", fs::perms::owner_read);

    struct Case {
        std::vector<std::string> argv;
        fs::path folder;
        std::string expected;
    };
    // The expected texts are the system's messages for a file with no interpreter line and for a
    // missing program; a missing working folder is reported by its name.
    const std::vector<Case> cases = {
        {{(game.path() / "noshebang.sh").string()}, game.path(), "Exec format error"},
        {{(game.path() / "missing").string()}, game.path(), "No such file or directory"},
        {{(game.path() / "noshebang.sh").string()}, game.path() / "gone", "gone"},
    };
    for (const auto& c : cases) {
        try {
            start_detached(c.argv, c.folder);
            ADD_FAILURE() << c.argv[0] << " was reported as started";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
        }
    }
    if (geteuid() != 0) {  // root may execute anything
        EXPECT_THROW(start_detached({(game.path() / "locked").string()}, game.path()),
                     std::runtime_error);
    }
}

// The standard streams this process passes on ("0,1,2" unless the runner closed some).
std::string standard_streams() {
    std::string fds;
    for (int fd = 0; fd < 3; ++fd) {
        const int flags = ::fcntl(fd, F_GETFD);
        if (flags != -1 && (flags & FD_CLOEXEC) == 0) {
            fds += (fds.empty() ? "" : ",") + std::to_string(fd);
        }
    }
    return fds;
}

using Launch = LibraryFixture;

TEST_F(Launch, NativeGameGetsItsArgumentsFolderEnvironmentTokenAndNothingElse) {
    const fs::path folder = game_folder("native");
    install_stand_in(folder / "bin/game");
    // The executable has its execute bits removed so the launch must add them back (the "chmod +x"
    // log line).
    fs::permissions(folder / "bin/game", fs::perms::owner_read | fs::perms::owner_write);
    write_bytes(folder / "other.sh", kScript);
    // An earlier, longer hand-off file that others could read.
    write_bytes(folder / "auth_token.txt", "an older and much longer token text");
    fs::permissions(folder / "auth_token.txt", static_cast<fs::perms>(0644));
    ScopedEnv mark("ORRENTA_STAND_IN_MARK", "inherited-42");
    // Opened without close-on-exec, so the game would inherit it unless the launcher closes
    // descriptors above 2.
    const int leaked = ::open("/dev/null", O_RDONLY);  // without close-on-exec
    ASSERT_GE(leaked, 3);

    const std::string text = logged([&] {
        launch(folder, {{"id", "native"},
                        {"title", "Native Quest"},
                        {"linux_exe", "bin/game"},
                        {"linux_supported", true},
                        {"no_sandbox", true}});
    });
    GameRecord record = wait_for_record(folder / "bin");
    ::close(leaked);

    // Arguments are the program then "--no-sandbox", which is added because no_sandbox is true.
    EXPECT_EQ(record.args,
              (std::vector<std::string>{(folder / "bin/game").string(), "--no-sandbox"}));
    // The working folder is the executable's folder, not the game's top folder.
    EXPECT_EQ(record.values["cwd"], (folder / "bin").string()) << "wrong working folder";
    EXPECT_EQ(record.values["mark"], "inherited-42") << "the game lost the launcher's environment";
    EXPECT_EQ(record.values["fds"], standard_streams())
        << "the game received descriptors of the launcher";
    EXPECT_EQ(read_bytes(folder / "auth_token.txt"), kToken)
        << "hand-off file holds more than the token";
    EXPECT_EQ(mode_of(folder / "auth_token.txt"), 0600u) << "the token is readable by others";
    EXPECT_EQ(mode_of(folder / "bin/game") & 0111, 0111u);
    EXPECT_TRUE(boxes.boxes().empty());
    EXPECT_EQ(status(), "Launched Native Quest");
    for (const std::string& line : std::vector<std::string>{
             "[LOG] Auth token saved\n", "[LOG] chmod +x: " + (folder / "bin/game").string() + "\n",
             "[LOG] Launching: " + (folder / "bin/game").string() + "\n"}) {
        EXPECT_NE(text.find(line), std::string::npos) << "missing log line " << line;
    }
}

TEST_F(Launch, HandOffFileIsCreatedPrivateAndNeverWrittenThroughALink) {
    const fs::path folder = game_folder("linked");
    install_stand_in(folder / "game");
    const fs::path outside = home.path() / "outside.txt";
    write_bytes(outside, "precious");
    // A link already sits where the token file goes; the launch must replace it with its own
    // private file and leave the linked file's contents alone.
    fs::create_symlink(outside, folder / "auth_token.txt");

    launch(folder, {{"title", "L"}, {"linux_supported", true}});
    wait_for_record(folder);
    EXPECT_EQ(read_bytes(outside), "precious") << "the token was written through a link";
    EXPECT_FALSE(fs::is_symlink(folder / "auth_token.txt"));
    EXPECT_EQ(read_bytes(folder / "auth_token.txt"), kToken);
    EXPECT_EQ(mode_of(folder / "auth_token.txt"), 0600u);
}

TEST_F(Launch, WindowsGameStartsThroughWineFoundOnPath) {
    const fs::path folder = game_folder("win");
    write_bytes(folder / "Game/Game.exe", "MZ windows program");
    const fs::path tools = home.path() / "tools";
    write_bytes(tools / "wine",
                "#!/bin/sh\n{ pwd; printf '%s\\n' \"$0\" \"$@\"; } > wine_record.txt\n");
    fs::permissions(tools / "wine", fs::perms::owner_all);
    // PATH starts with a folder that does not exist, so the lookup must pass over it to reach the
    // fake Wine.
    ScopedEnv path("PATH",
                   (home.path() / "empty").string() + ":" + tools.string() + ":/usr/bin:/bin");

    const std::string text = logged([&] {
        launch(folder, {{"title", "Win Game"}, {"exe", "Game/Game.exe"}, {"no_sandbox", 1}});
    });
    const fs::path record = folder / "Game/wine_record.txt";
    ASSERT_TRUE(wait_until([&] { return fs::exists(record) && fs::file_size(record) > 0; }))
        << "wine was not started";
    // Wine runs in the exe's folder with the exe's full path, then "--no-sandbox", since a
    // no_sandbox of 1 counts as set.
    EXPECT_EQ(read_bytes(record), (folder / "Game").string() + "\n" + (tools / "wine").string() +
                                      "\n" + (folder / "Game/Game.exe").string() +
                                      "\n--no-sandbox\n");
    // The fake Wine prepared no prefix; once it has ended the notice gives way.
    EXPECT_TRUE(wait_until([&] { return status() == "Launched Win Game"; }))
        << status().toStdString();
    EXPECT_NE(text.find("[LOG] Launching via Wine: " + (folder / "Game/Game.exe").string()),
              std::string::npos);
}

// Without Wine nothing starts, but the execute bits and the token file are done before the lookup.
TEST_F(Launch, WithoutWineTheBoxSaysHowToInstallItAfterTheFileWork) {
    const fs::path folder = game_folder("nowine");
    write_bytes(folder / "Game.exe", "MZ");
    ScopedEnv path("PATH", (home.path() / "empty").string());

    launch(folder, {{"title", "W"}, {"exe", "Game.exe"}});
    ASSERT_EQ(boxes.boxes().size(), 1u);
    const ShownBox box = boxes.boxes().front();
    EXPECT_EQ(box.kind, BoxKind::Warning);
    EXPECT_EQ(box.title, "Wine Not Found");
    EXPECT_EQ(box.text.toStdString(),
              "This game is not natively supported on Linux and Wine is not installed.\n\n"
              "Install Wine to run Windows games:\n"
              "  sudo apt install wine   (Debian/Ubuntu)\n"
              "  sudo pacman -S wine     (Arch)");
    EXPECT_EQ(mode_of(folder / "Game.exe") & 0111, 0111u)
        << "execute bits not added before the Wine lookup";
    EXPECT_EQ(read_bytes(folder / "auth_token.txt"), kToken);
    EXPECT_EQ(status(), "") << "the status line changed although nothing started";
}

TEST_F(Launch, FailuresShowTheirBoxes) {
    struct Case {
        const char* what;
        std::string id;
        std::vector<std::pair<std::string, std::string>> files;
        std::optional<std::string> token;
        BoxKind kind;
        QString title;
        std::string text_part;
    };
    // The two "vanished" cases differ only in the token. With one, writing auth_token.txt fails
    // first and a critical box names it; without one, the search finds nothing and a warning
    // follows.
    const std::vector<Case> cases = {
        {"a script without an interpreter line",
         "noshebang",
         {{"start.sh", "echo hi\n"}},
         kToken,
         BoxKind::Critical,
         "Launch Failed",
         "Exec format error"},
        {"a vanished game folder with a sign-in",
         "vanished",
         {},
         kToken,
         BoxKind::Critical,
         "Launch Failed",
         "auth_token.txt"},
        {"a vanished game folder without a sign-in",
         "vanished",
         {},
         std::nullopt,
         BoxKind::Warning,
         "Launch Error",
         "Cannot find a launchable binary or script in the game folder."},
        {"nothing launchable",
         "empty",
         {{"readme.txt", "hi"}},
         kToken,
         BoxKind::Warning,
         "Launch Error",
         "Cannot find a launchable binary or script in the game folder."},
    };
    for (const auto& c : cases) {
        const size_t before = boxes.boxes().size();
        for (const auto& [path, content] : c.files) write_bytes(game_folder(c.id) / path, content);
        launch(game_folder(c.id), {{"title", "T"}, {"linux_supported", true}}, c.token);
        std::vector<ShownBox> shown = boxes.boxes();
        // Boxes from earlier cases are dropped, so each case must add exactly one.
        shown.erase(shown.begin(), shown.begin() + static_cast<long>(before));
        ASSERT_EQ(shown.size(), 1u) << c.what;
        EXPECT_EQ(shown[0].kind, c.kind) << c.what;
        EXPECT_EQ(shown[0].title, c.title) << c.what;
        EXPECT_NE(shown[0].text.toStdString().find(c.text_part), std::string::npos)
            << c.what << ": " << shown[0].text.toStdString();
        EXPECT_EQ(status(), "") << c.what;
    }
}

// The lines a script game appends to started.txt, one per start.
size_t starts_of(const fs::path& folder) {
    if (!fs::exists(folder / "started.txt")) return 0;
    const std::string text = read_bytes(folder / "started.txt");
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

// A game runs until this test ends it: Play neither starts a second copy nor hides that it
// runs, and once it has ended Play starts it again.
TEST_F(Launch, PlayOnARunningGameStartsNothing) {
    const fs::path folder = game_folder("long");
    // The shell becomes the sleep, so the started process is the game's to the end.
    write_bytes(folder / "run.sh", "#!/bin/sh\necho $$ >> started.txt\nexec sleep 30\n");
    ASSERT_TRUE(add_game_to_db("long", {{"title", "Long Night"}, {"linux_supported", true}}));
    inside(window).refresh_library_list();
    QListWidgetItem* row = inside(window).lib_list()->item(0);
    inside(window)._on_lib_selected(row);

    inside(window)._on_play();
    ASSERT_TRUE(wait_until([&] { return starts_of(folder) == 1; })) << "the game never started";
    finish_background();
    EXPECT_TRUE(wait_until([&] { return row->text() == "Long Night  ·  Running"; }))
        << row->text().toStdString();
    EXPECT_TRUE(inside(window).lib_metadata()->text().endsWith("  ·  Running"))
        << inside(window).lib_metadata()->text().toStdString();

    inside(window)._on_play();
    finish_background();
    EXPECT_EQ(status(), "Long Night is already running");
    // Gives a wrongly started second copy time to append its line before counting.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(starts_of(folder), 1u) << "Play started a second copy";

    // stoi reads only the first line, the pid of the first start.
    const pid_t game = std::stoi(read_bytes(folder / "started.txt"));
    ASSERT_EQ(::kill(game, SIGTERM), 0);
    EXPECT_TRUE(wait_until([&] { return row->text() == "Long Night"; }))
        << "the row still says the ended game runs";
    EXPECT_FALSE(inside(window).lib_metadata()->text().contains("Running"));
    inside(window)._on_play();
    EXPECT_TRUE(wait_until([&] { return starts_of(folder) == 2; }))
        << "the ended game cannot start";
    finish_background();
    const std::string pids = read_bytes(folder / "started.txt");
    ::kill(std::stoi(pids.substr(pids.find('\n') + 1)), SIGTERM);
}

// Two Plays in quick succession verify side by side; only one of them starts the game, and
// the other says it runs.
TEST_F(Launch, TwoQuickPlaysStartOneCopy) {
    const fs::path folder = game_folder("quick");
    write_bytes(folder / "run.sh", "#!/bin/sh\necho $$ >> started.txt\nexec sleep 30\n");
    ASSERT_TRUE(add_game_to_db("quick", {{"title", "Quick Draw"}, {"linux_supported", true}}));
    inside(window).refresh_library_list();
    inside(window)._on_lib_selected(inside(window).lib_list()->item(0));

    // The "already running" text is looked for in the captured output rather than the status line,
    // which the other Play may overwrite.
    StdoutCapture out;
    inside(window)._on_play();
    inside(window)._on_play();
    ASSERT_TRUE(wait_until([&] { return starts_of(folder) >= 1; })) << "the game never started";
    finish_background();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(starts_of(folder), 1u) << "two quick Plays started two copies";
    EXPECT_NE(out.text().find("Quick Draw is already running"), std::string::npos) << out.text();
    EXPECT_TRUE(inside(window).library_activity()->running.is_running("quick"));
    ::kill(std::stoi(read_bytes(folder / "started.txt")), SIGTERM);
}

// A Windows game's first start: the notice stays while Wine prepares its prefix and gives way
// to the usual line once the prefix is ready, while the game runs on.
TEST_F(Launch, FirstWineStartSaysWineIsBeingPrepared) {
    const fs::path folder = game_folder("firstwine");
    write_bytes(folder / "Game.exe", "MZ");
    const fs::path tools = home.path() / "tools";
    const fs::path prefix = home.path() / "prefix";
    // The pid file appears whole (renamed into place), never empty for the test to read.
    write_bytes(tools / "wine",
                "#!/bin/sh\nwhile [ ! -e go ]; do sleep 0.05; done\nmkdir -p \"$WINEPREFIX\"\n"
                ": > \"$WINEPREFIX/system.reg\"\necho $$ > pid.new\nmv pid.new pid.txt\n"
                "exec sleep 30\n");
    fs::permissions(tools / "wine", fs::perms::owner_all);
    ScopedEnv path("PATH", tools.string() + ":/usr/bin:/bin");
    ScopedEnv wineprefix("WINEPREFIX", prefix.string());

    launch(folder, {{"id", "firstwine"}, {"title", "First Wine"}, {"exe", "Game.exe"}});
    EXPECT_EQ(status(), "Preparing Wine for the first start...");
    // After 700 ms with events processed the notice must still be shown, since the prefix is not
    // ready.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    QCoreApplication::processEvents();
    EXPECT_EQ(status(), "Preparing Wine for the first start...") << "the notice left too early";

    write_bytes(folder / "go", "");
    EXPECT_TRUE(wait_until([&] { return status() == "Launched First Wine"; }))
        << status().toStdString();
    ASSERT_TRUE(wait_until([&] { return fs::exists(folder / "pid.txt"); }));
    // The running mark must follow Wine's process, so killing it must clear the mark.
    EXPECT_TRUE(inside(window).library_activity()->running.is_running("firstwine"))
        << "Wine's process is not known as the game";
    ::kill(std::stoi(read_bytes(folder / "pid.txt")), SIGTERM);
    ASSERT_TRUE(wait_until([&] {
        return !inside(window).library_activity()->running.is_running("firstwine");
    })) << "the ended game still counts as running";

    // With the prefix ready, the next start says nothing of Wine.
    fs::remove(folder / "pid.txt");
    launch(folder, {{"id", "firstwine"}, {"title", "First Wine"}, {"exe", "Game.exe"}});
    // With system.reg now in the prefix, the launch goes straight to the usual line.
    EXPECT_EQ(status(), "Launched First Wine");
    ASSERT_TRUE(wait_until([&] { return fs::exists(folder / "pid.txt"); }));
    ::kill(std::stoi(read_bytes(folder / "pid.txt")), SIGTERM);
}

// A game's own options reach it: its words after the program (before --no-sandbox), its
// variables over the launcher's own, through no shell.
TEST_F(Launch, LaunchOptionsReachANativeGame) {
    const fs::path folder = game_folder("opts");
    install_stand_in(folder / "game");
    ScopedEnv mark("ORRENTA_STAND_IN_MARK", "inherited");
    // The first option line ends in an unquoted ';', so the whole line is refused and the game is
    // not started with only part of its words.
    save_launch_options("opts", {R"(--name "Player One" 'a b' c\ d "$HOME" ;)", "", "", ""});
    // The stored line is refused (an unquoted ;): nothing starts, the box says why.
    launch(folder, {{"id", "opts"}, {"title", "Opts"}, {"linux_supported", true}});
    ASSERT_EQ(boxes.boxes().size(), 1u);
    EXPECT_EQ(boxes.boxes()[0].title, "Launch Options");
    EXPECT_TRUE(boxes.boxes()[0].text.contains("; at character"))
        << boxes.boxes()[0].text.toStdString();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(fs::exists(folder / "stand_in_record.txt")) << "started with half its options";
    EXPECT_FALSE(inside(window).library_activity()->running.is_running("opts"));

    save_launch_options("opts", {R"(--name "Player One" 'a b' c\ d "$HOME")",
                                 "ORRENTA_STAND_IN_MARK=from options\nOTHER=1", "", ""});
    launch(folder,
           {{"id", "opts"}, {"title", "Opts"}, {"linux_supported", true}, {"no_sandbox", true}});
    GameRecord record = wait_for_record(folder);
    // Words are split as a shell would without running one: double and single quotes group, a
    // backslash escapes the space, and "$HOME" stays literal. They come after the program and
    // before "--no-sandbox".
    EXPECT_EQ(record.args,
              (std::vector<std::string>{(folder / "game").string(), "--name", "Player One", "a b",
                                        "c d", "$HOME", "--no-sandbox"}));
    // A variable from the options overrides the value inherited from the launcher.
    EXPECT_EQ(record.values["mark"], "from options");
    EXPECT_EQ(record.values["token"], kToken) << "the hand-off went missing";
    // No box was added by the successful launch.
    EXPECT_EQ(boxes.boxes().size(), 1u);
}

// A Windows game starts through the Wine program and prefix its options name; Wine found on
// PATH is not used.
TEST_F(Launch, LaunchOptionsChooseWineAndItsPrefix) {
    const fs::path folder = game_folder("winopts");
    write_bytes(folder / "Game.exe", "MZ");
    const fs::path tools = home.path() / "tools";
    const std::string record_script =
        "#!/bin/sh\n{ printf '%s\\n' \"$0\" \"$@\" \"prefix=$WINEPREFIX\" \"x=$X\"; } > rec.new\n"
        "mv rec.new wine_record.txt\n";
    write_bytes(tools / "wine", record_script);
    write_bytes(home.path() / "own/wine-9", record_script);
    fs::permissions(tools / "wine", fs::perms::owner_all);
    fs::permissions(home.path() / "own/wine-9", fs::perms::owner_all);
    ScopedEnv path("PATH", tools.string() + ":/usr/bin:/bin");
    ScopedEnv wineprefix("WINEPREFIX", (home.path() / "default-prefix").string());
    const fs::path prefix = home.path() / "prefixes/win opts";
    // The four option fields are the words, the variables, the Wine program and the prefix. The
    // prefix field wins over WINEPREFIX from both the variables and the environment, while X=1
    // passes through.
    save_launch_options("winopts", {"-windowed", "X=1\nWINEPREFIX=/ignored",
                                    (home.path() / "own/wine-9").string(), prefix.string()});

    launch(folder, {{"id", "winopts"}, {"title", "Win Opts"}, {"exe", "Game.exe"}});
    const fs::path record = folder / "wine_record.txt";
    ASSERT_TRUE(wait_until([&] { return fs::exists(record); })) << "wine was not started";
    EXPECT_EQ(read_bytes(record), (home.path() / "own/wine-9").string() + "\n" +
                                      (folder / "Game.exe").string() +
                                      "\n-windowed\nprefix=" + prefix.string() + "\nx=1\n");

    // The chosen Wine has gone: the start stops with a box instead of falling back.
    fs::remove(home.path() / "own/wine-9");
    fs::remove(record);
    launch(folder, {{"id", "winopts"}, {"title", "Win Opts"}, {"exe", "Game.exe"}});
    ASSERT_EQ(boxes.boxes().size(), 1u);
    EXPECT_EQ(boxes.boxes()[0].title, "Launch Options");
    EXPECT_TRUE(boxes.boxes()[0].text.contains("is not an executable file"))
        << boxes.boxes()[0].text.toStdString();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(fs::exists(record)) << "the game started without its chosen Wine";
}

}  // namespace
}  // namespace orrenta::test

// Game folders as a game may leave them: FIFOs, device links, hard links, symbolic links
// swapped in while the launcher works, and trees deeper than the descriptor limit.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "data/json_io.h"
#include "library/executable_search.h"
#include "library/game_folder_ops.h"
#include "library/verification.h"
#include "service/file_modes.h"
#include "support/test_support.h"

namespace orrenta {
namespace {

namespace fs = std::filesystem;
using test::StdoutCapture;
using test::TempHome;

// Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the file type.
// lstat's result is unchecked; on failure st stays zeroed and the mode reads 0.
unsigned mode_of(const fs::path& file) {
    struct stat st {};
    ::lstat(file.c_str(), &st);
    return st.st_mode & 07777;
}

class HostileGameFolder : public ::testing::Test {
  protected:
    TempHome home;
    const fs::path game = home.path() / "game";
    const fs::path outside = home.path() / "outside";
    // outside/victim holds "precious". Later checks read it to prove nothing outside the game
    // folder was written or removed.
    void SetUp() override {
        fs::create_directories(game);
        test::write_bytes(outside / "victim", "precious");
    }
};

// Each case plants manifest.json as something a read must not trust. A FIFO would block with no
// writer, /dev/zero never ends, and the last is a link to a manifest outside the game.
// installed_size must be unknown, and read_local_manifest must return null and log the failure.
TEST_F(HostileGameFolder, SpecialFilesAtReadNamesFailClearlyInsteadOfHanging) {
    struct Case {
        const char* label;
        std::function<void(const fs::path&)> plant;
    };
    const std::vector<Case> cases = {
        {"FIFO", [](const fs::path& at) { ::mkfifo(at.c_str(), 0644); }},
        {"link to /dev/zero", [](const fs::path& at) { fs::create_symlink("/dev/zero", at); }},
        {"link to a manifest outside",
         [&](const fs::path& at) {
             test::write_bytes(outside / "manifest.json", "{\"files\": []}");
             fs::create_symlink(outside / "manifest.json", at);
         }},
    };
    for (const Case& c : cases) {
        // Clears the previous case's plant. In the first round nothing is there and remove simply
        // returns false.
        fs::remove(game / "manifest.json");
        c.plant(game / "manifest.json");
        EXPECT_EQ(installed_size(game), std::nullopt) << c.label;
        StdoutCapture out;
        EXPECT_TRUE(read_local_manifest(game).is_null()) << c.label;
        EXPECT_NE(out.text().find("[LOG] Failed to read local manifest: "), std::string::npos)
            << c.label << ": " << out.text();
    }
    fs::remove(game / "manifest.json");
    ::mkfifo((game / "manifest.json").c_str(), 0644);
    // Links::refuse makes read_file throw on a FIFO. The second call catches the throw so its
    // message can be checked.
    EXPECT_THROW(read_file(game / "manifest.json", Links::refuse), std::runtime_error);
    try {
        read_file(game / "manifest.json", Links::refuse);
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find("is not a regular file"), std::string::npos)
            << e.what();
    }
    ::mkfifo((game / "data.pak").c_str(), 0644);
    // Hashing a FIFO must throw rather than wait for a writer.
    EXPECT_THROW(file_md5(game / "data.pak"), std::runtime_error);
}

// Whatever sits at auth_token.txt, write_private_file must leave a regular file there holding
// "token" with mode 0600. With a hard link, writing in place would also change victim, since both
// names share one file.
TEST_F(HostileGameFolder, HandOffFileReplacesWhateverIsAtItsName) {
    const std::vector<std::pair<const char*, std::function<void(const fs::path&)>>> cases = {
        {"FIFO", [](const fs::path& at) { ::mkfifo(at.c_str(), 0666); }},
        {"hard link", [&](const fs::path& at) { fs::create_hard_link(outside / "victim", at); }},
        {"symbolic link", [&](const fs::path& at) { fs::create_symlink(outside / "victim", at); }},
    };
    for (const auto& [label, plant] : cases) {
        const fs::path file = game / "auth_token.txt";
        fs::remove(file);
        plant(file);
        write_private_file(file, "token");
        EXPECT_EQ(read_file(file, Links::refuse), "token") << label;
        EXPECT_EQ(mode_of(file), 0600u) << label;
        EXPECT_EQ(read_file(outside / "victim"), "precious") << label << " wrote outside";
    }
}

// start.sh links to a script outside the game. The default search and an explicit linux_exe must
// both return nothing, chmod_x must throw, and make_executable_if_needed must leave the outside
// mode at 0644.
TEST_F(HostileGameFolder, ExecuteBitsAndStartsStayInsideTheGameFolder) {
    test::write_bytes(outside / "start.sh", "#!/bin/sh\n");
    fs::permissions(outside / "start.sh", fs::perms(0644));
    fs::create_symlink(outside / "start.sh", game / "start.sh");
    StdoutCapture quiet;
    EXPECT_EQ(find_executable(game, Json::object()), std::nullopt)
        << "the search chose a script outside the game folder";
    EXPECT_EQ(find_executable(game, Json{{"linux_exe", "start.sh"}}), std::nullopt);
    EXPECT_THROW(chmod_x(game / "start.sh"), std::runtime_error);
    make_executable_if_needed(AT_FDCWD, (game / "start.sh").string(), "start.sh");
    EXPECT_EQ(mode_of(outside / "start.sh"), 0644u) << "a mode changed through a link";

    // A link that stays inside is started as its target.
    test::write_bytes(game / "bin/run.sh", "#!/bin/sh\n");
    fs::permissions(game / "bin/run.sh", fs::perms(0644));
    fs::remove(game / "start.sh");
    // A relative target resolves to game/bin/run.sh, so the link stays inside. The search returns
    // the canonical target, and chmod_x takes it from 0644 to 0755.
    fs::create_symlink("bin/run.sh", game / "start.sh");
    const auto chosen = find_executable(game, Json{{"linux_exe", "start.sh"}});
    ASSERT_TRUE(chosen.has_value());
    EXPECT_EQ(*chosen, fs::canonical(game / "bin/run.sh"));
    chmod_x(*chosen);
    EXPECT_EQ(mode_of(game / "bin/run.sh"), 0755u);
}

TEST_F(HostileGameFolder, OutdatedRemovalRacingAFolderSwapNeverDeletesOutside) {
    // The game turns "d" into a link to the outside folder and back while Play removes
    // "d/victim", an outdated file of the game.
    std::atomic<bool> stop{false};
    // Each pass moves the real d aside, puts a link to outside at d, removes it and moves d back.
    // Errors are ignored through ec because steps fail whenever the removal is holding d.
    std::thread swapper([&] {
        while (!stop) {
            std::error_code ec;
            fs::rename(game / "d", game / "d.real", ec);
            fs::create_directory_symlink(outside, game / "d", ec);
            fs::remove(game / "d", ec);
            fs::rename(game / "d.real", game / "d", ec);
        }
    });
    StdoutCapture quiet;
    // The loop stops early if victim outside is ever removed; otherwise it runs 2000 rounds.
    for (int round = 0; round < 2000 && fs::exists(outside / "victim"); ++round) {
        // The outdated file is planted only through the real folder, never through the link.
        ::mkdir((game / "d").c_str(), 0755);
        // O_NOFOLLOW makes the open fail while d is the link, so victim is created only in the
        // real folder. Rounds where it fails still run the removal.
        const int d = ::open((game / "d").c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
        if (d >= 0) {
            ::close(::openat(d, "victim", O_WRONLY | O_CREAT, 0644));
            ::close(d);
        }
        remove_outdated_files({"d/victim"}, Json::object(), game);
    }
    stop = true;
    swapper.join();
    EXPECT_TRUE(fs::exists(outside / "victim")) << "removed a file outside the game";
}

// The tree is built with mkdirat and openat from the level above, so no path grows long and at
// most two descriptors are open at a time.
TEST_F(HostileGameFolder, DeepTreeIsSizedAndRemovedWithFewDescriptors) {
    constexpr int kDepth = 1000;  // far more levels than descriptors
    int dir = ::open(game.c_str(), O_RDONLY | O_DIRECTORY);
    for (int level = 0; level < kDepth; ++level) {
        ASSERT_EQ(::mkdirat(dir, "d", 0755), 0);
        // Levels 0, 100 and so on up to 900 each get a one-byte f, ten bytes in all, which is
        // kDepth/100.
        if (level % 100 == 0) {
            const int file = ::openat(dir, "f", O_WRONLY | O_CREAT, 0644);
            ASSERT_EQ(::write(file, "x", 1), 1);
            ::close(file);
        }
        const int next = ::openat(dir, "d", O_RDONLY | O_DIRECTORY);
        ::close(dir);
        dir = next;
    }
    ::close(dir);

    rlimit old{};
    ::getrlimit(RLIMIT_NOFILE, &old);
    rlimit few = old;
    // Only the soft limit drops, to 64, far below the 1000 levels. The old limit is restored
    // before the assertions.
    few.rlim_cur = 64;
    ::setrlimit(RLIMIT_NOFILE, &few);
    const auto size = folder_size(game);
    const RemoveResult result = remove_game_folder(game);
    ::setrlimit(RLIMIT_NOFILE, &old);

    EXPECT_EQ(size, kDepth / 100) << "one byte every hundred levels";
    EXPECT_TRUE(result.failures.empty()) << result.describe(game);
    EXPECT_FALSE(result.left_behind);
    EXPECT_FALSE(fs::exists(game));
}

}  // namespace
}  // namespace orrenta

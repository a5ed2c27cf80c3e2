// Moving a game folder: within one file system, across two (a tmpfs), and killed at every
// moment of the move, then started again.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "data/game_places.h"
#include "data/json_io.h"
#include "data/paths.h"
#include "library/game_move.h"
#include "service/folder_names.h"
#include "service/md5.h"
#include "support/test_support.h"

namespace orrenta {
namespace {

namespace fs = std::filesystem;

// A folder on another file system than HOME's, removed afterwards; empty when there is none.
class OtherFileSystem {
  public:
    // The folder is made under /dev/shm and compared by st_dev with HOME. If mkdtemp fails, either
    // stat fails, or both share a device, path_ ends up empty, which the tests read as "no second
    // file system here".
    OtherFileSystem() {
        char pattern[] = "/dev/shm/orrenta-move-XXXXXX";
        struct stat shm {};
        struct stat home {};
        if (::mkdtemp(pattern) == nullptr) return;
        path_ = pattern;
        // Equal st_dev values mean one file system, where a move would be a rename and would never
        // exercise the copy path, so such a folder is removed rather than kept.
        if (::stat(pattern, &shm) != 0 || ::stat(home_dir().c_str(), &home) != 0 ||
            shm.st_dev == home.st_dev) {
            fs::remove_all(path_);
            path_.clear();
        }
    }
    // Only a folder that was kept is removed; an empty path_ means nothing was created or it was
    // already removed.
    ~OtherFileSystem() {
        if (!path_.empty()) fs::remove_all(path_);
    }
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

// lstat reports a link's own mode, not its target's. The mask keeps the permission, setuid, setgid
// and sticky bits. A path that cannot be read gives 0, so a mode check on a missing file fails as
// a mismatch instead of throwing.
unsigned mode_of(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

class GameMove : public ::testing::Test {
  protected:
    // "nebula" in the library: a program, data in a sub-folder, a link and its manifest.
    void SetUp() override {
        from = library_dir() / "nebula";
        // The manifest below hashes these same strings, so its md5 values match the files on disk.
        test::write_bytes(from / "bin/game", "#!/bin/sh\necho play\n");
        fs::permissions(from / "bin/game", fs::perms(0755));
        test::write_bytes(from / "data/level.pak", std::string(300000, 'L'));
        // The link target is relative and contents() records it as text, so a move that resolved
        // or rewrote the link would no longer match the snapshot.
        fs::create_symlink("data/level.pak", from / "level");
        safe_write_json(
            from / "manifest.json",
            Json{{"files",
                  {{{"path", "bin/game"}, {"md5", md5_hex("#!/bin/sh\necho play\n")}},
                   {{"path", "data/level.pak"}, {"md5", md5_hex(std::string(300000, 'L'))}}}}});
        // The snapshot is taken after every file, mode and link is in place; each test compares
        // the surviving copy against it.
        whole = contents(from);
    }

    // Every name below `folder` with its kind and bytes (a link's target), and its mode.
    static std::map<std::string, std::string> contents(const fs::path& folder) {
        std::map<std::string, std::string> all;
        // is_symlink is tested first because is_regular_file follows links and would report
        // "level" as a file with the target's bytes.
        for (const auto& e : fs::recursive_directory_iterator(folder)) {
            const std::string rel = e.path().lexically_relative(folder).string();
            const std::string mode = std::to_string(mode_of(e.path()));
            if (e.is_symlink()) {
                all[rel] = "link " + fs::read_symlink(e.path()).string();
            } else if (e.is_regular_file()) {
                all[rel] = "file " + mode + " " + md5_hex(test::read_bytes(e.path()));
            } else {
                all[rel] = "folder " + mode;
            }
        }
        return all;
    }

    // The game is whole in exactly one of the two places, and that is where it is found.
    void expect_one_whole_copy(const fs::path& to, const char* expected_place) {
        // EXPECT_NE on the two flags passes only when exactly one folder exists: neither or both
        // fail.
        const bool in_from = fs::exists(from), in_to = fs::exists(to);
        EXPECT_NE(in_from, in_to) << "old folder " << in_from << ", new folder " << in_to;
        const fs::path found = game_folder_of("nebula");
        // Any expected_place other than "new" means the original library folder.
        EXPECT_EQ(found, std::string(expected_place) == "new" ? to : from);
        // Guarded so that a wrong or missing place is reported by the check above instead of the
        // directory iterator throwing.
        if (fs::exists(found)) {
            EXPECT_EQ(contents(found), whole) << "the copy played from is not whole";
        }
        EXPECT_FALSE(move_journal_exists());
    }

    test::TempHome home;
    fs::path from;
    std::map<std::string, std::string> whole;
};

TEST_F(GameMove, AcrossFileSystemsEveryFileArrivesCheckedAndTheOldFolderGoes) {
    OtherFileSystem other;
    if (other.path().empty()) GTEST_SKIP() << "no tmpfs at /dev/shm on another file system";
    std::vector<std::string> status;
    MoveOptions options;
    options.title = "Nebula";
    options.status = [&](const std::string& text) { status.push_back(text); };
    // With a status callback and a title, each progress text is collected; only the first one is
    // checked.
    const fs::path to = move_game("nebula", other.path(), options);
    EXPECT_EQ(to, other.path() / "nebula");
    expect_one_whole_copy(to, "new");
    // The places file records only games kept outside the library, here just nebula at its new
    // folder.
    EXPECT_EQ(read_json_file(game_places_file()), (Json{{"nebula", to.string()}}));
    ASSERT_FALSE(status.empty());
    // rfind with position 0 matches only at the start, so this is a prefix check.
    EXPECT_EQ(status.front().rfind("Moving Nebula: copying", 0), 0u) << status.front();

    // And back into the library: the record goes, the library is the default again.
    move_game("nebula", library_dir());
    // Passing the tmpfs path with "old" requires it to be gone and the library copy to be whole.
    expect_one_whole_copy(to, "old");
    EXPECT_EQ(read_json_file(game_places_file()), Json::object());
}

TEST_F(GameMove, WithinOneFileSystemTheFolderIsRenamed) {
    const fs::path root = home.path() / "games";
    fs::create_directory(root);
    struct stat before {};
    ASSERT_EQ(::stat((from / "data/level.pak").c_str(), &before), 0);
    const fs::path to = move_game("nebula", root);
    expect_one_whole_copy(to, "new");
    struct stat st {};
    ASSERT_EQ(::stat((to / "data/level.pak").c_str(), &st), 0);
    // A copy would give the file a new inode; the same inode shows the folder was renamed in
    // place.
    EXPECT_EQ(st.st_ino, before.st_ino) << "copied, not renamed";
}

// Each moment stops the move right after one step via stop_at, which leaves the journal behind as
// a kill would. Moments before "switched" recover to the old folder, and from "switched" on to the
// new one.
TEST_F(GameMove, AMoveKilledAtAnyMomentLeavesOnePlayableCopyAfterTheNextStart) {
    OtherFileSystem other;
    const fs::path same = home.path() / "games";
    fs::create_directory(same);
    const struct {
        const char* label;
        bool across;  // onto the tmpfs (a copy), else a rename
        MoveStep killed_after;
        const char* found;  // where the game is after the next start
    } moments[] = {
        {"copy: journal written", true, MoveStep::journal_written, "old"},
        {"copy: first file copied", true, MoveStep::first_file_copied, "old"},
        {"copy: every file copied", true, MoveStep::copied, "old"},
        {"copy: copy checked", true, MoveStep::verified, "old"},
        {"copy: record switched", true, MoveStep::switched, "new"},
        {"copy: old folder removed", true, MoveStep::old_removed, "new"},
        {"rename: journal written", false, MoveStep::journal_written, "old"},
        {"rename: renamed", false, MoveStep::renamed, "new"},
        {"rename: record switched", false, MoveStep::switched, "new"},
    };
    for (const auto& m : moments) {
        SCOPED_TRACE(m.label);
        // Copy moments need the tmpfs; the rename moments still run without it.
        if (m.across && other.path().empty()) continue;  // no second file system here
        const fs::path root = m.across ? other.path() : same;
        MoveOptions options;
        options.stop_at = [&](MoveStep step) { return step == m.killed_after; };
        const fs::path to = move_game("nebula", root, options);
        // Between the stop and recovery the game must be unusable: game_folder_of throws while the
        // journal exists.
        EXPECT_TRUE(move_journal_exists()) << "the move ended instead of stopping";
        EXPECT_THROW(game_folder_of("nebula"), std::runtime_error)
            << "the game could be used while it moves";

        // finish_interrupted_move returns something true when it had a journal to finish; a second
        // call must find nothing.
        const auto line = finish_interrupted_move();  // the next start
        ASSERT_TRUE(line);
        expect_one_whole_copy(to, m.found);
        EXPECT_FALSE(finish_interrupted_move()) << "a second start found more to do";
        // Back to the library for the next moment.
        if (std::string(m.found) == "new") move_game("nebula", library_dir());
        ASSERT_TRUE(fs::exists(from));
    }
}

// Each case must throw with a message holding the given fragment and leave the game, the foreign
// mine.txt and the journal untouched. If no exception comes, ADD_FAILURE records it and the checks
// still run.
TEST_F(GameMove, AMoveThatCannotBeDoneIsRefusedBeforeAnythingChanges) {
    const fs::path there = home.path() / "there";
    test::write_bytes(there / "nebula" / "mine.txt", "not the game");
    const fs::path file = home.path() / "file";
    test::write_bytes(file, "x");
    const struct {
        const char* label;
        fs::path root;
        const char* says;
    } cases[] = {
        {"already there", library_dir(), "already in"},
        {"a folder of that name in the way", there, "already exists"},
        {"into its own folder", from / "data", "own folder"},
        {"a missing folder", home.path() / "gone", "does not exist"},
        {"a file", file, "is a file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        try {
            move_game("nebula", c.root);
            ADD_FAILURE() << "moved";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
        }
        EXPECT_EQ(contents(from), whole);
        EXPECT_EQ(test::read_bytes(there / "nebula" / "mine.txt"), "not the game");
        EXPECT_FALSE(move_journal_exists());
    }
}

}  // namespace
}  // namespace orrenta

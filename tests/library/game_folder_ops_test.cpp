/*
 * Tests folder_size, installed_size, remove_game_folder and RemoveResult::describe on a temporary
 * home, with the game tree under root and link targets under outside. folder_size accepts a
 * ListFolder and remove_game_folder accepts an UnlinkAt. Each default can be wrapped so that one
 * folder listing or one unlink is refused, which lets the tests reach failure paths even when run
 * as root.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "library/game_folder_ops.h"
#include "support/test_support.h"

namespace orrenta {
namespace {

using test::write_bytes;

class GameFolderOps : public ::testing::Test {
  protected:
    test::TempHome home;
    fs::path root = home.path() / "game";
    fs::path outside = home.path() / "outside";
};

TEST_F(GameFolderOps, SizeCountsEveryFileAndFollowsNoFolderLink) {
    write_bytes(root / "a.bin", 100);
    write_bytes(root / "sub" / "b.bin", 20);
    write_bytes(root / "sub" / "deep" / "c.bin", 3);
    write_bytes(outside / "big.bin", 5000);
    fs::create_symlink(outside, root / "linked_folder");          // not entered
    fs::create_symlink(outside / "big.bin", root / "file_link");  // counts what it names
    fs::create_symlink(root / "missing", root / "dangling");      // counts nothing
    // The three tree files give 100+20+3, and file_link adds the 5000-byte target, for 5123 in
    // all.
    EXPECT_EQ(folder_size(root), 100 + 20 + 3 + 5000);
}

TEST_F(GameFolderOps, SizeSkipsFoldersThatCannotBeListed) {
    write_bytes(root / "a.bin", 10);
    write_bytes(root / "locked" / "b.bin", 7);
    write_bytes(root / "locked" / "inner" / "c.bin", 5);
    // A nullopt listing stands for an unreadable folder. Every other folder goes to list_folder,
    // so the 7 and 5 bytes under locked drop out and only 10 remain.
    const ListFolder refuse_locked = [&](const fs::path& folder) {
        return folder == root / "locked" ? std::nullopt : list_folder(folder);
    };
    EXPECT_EQ(folder_size(root, refuse_locked), 10);

    if (geteuid() != 0) {  // permission bits only stop other users
        fs::permissions(root / "locked", fs::perms::none);
        EXPECT_EQ(folder_size(root), 10);
        // Full owner rights are restored so the temporary home can be removed afterwards.
        fs::permissions(root / "locked", fs::perms::owner_all);
    }
}

TEST_F(GameFolderOps, SizeOfAFolderThatIsALinkOrMissingIsUnknown) {
    write_bytes(outside / "a.bin", 10);
    fs::create_symlink(outside, root);
    // A root that is itself a link counts as unknown, even though its target holds files.
    EXPECT_EQ(folder_size(root), std::nullopt);
    EXPECT_EQ(folder_size(home.path() / "nothing"), std::nullopt);
}

TEST_F(GameFolderOps, InstalledSizeNeedsAManifestObject) {
    write_bytes(root / "game.bin", 1000);
    EXPECT_EQ(installed_size(root), std::nullopt) << "no manifest.json";
    // Text that will not parse, an array and a string all count as no manifest object.
    for (const std::string text : {"not json", "[1, 2]", "\"text\""}) {
        std::ofstream(root / "manifest.json") << text;
        EXPECT_EQ(installed_size(root), std::nullopt) << "manifest.json holding " << text;
    }
    std::ofstream(root / "manifest.json") << "{}";
    std::ofstream(root / "auth_token.txt") << "token";
    // 1000 for game.bin, 2 for "{}" and 5 for "token".
    EXPECT_EQ(installed_size(root), 1000 + 2 + 5) << "manifest.json and auth_token.txt count";
}

TEST_F(GameFolderOps, RemoveDeletesTheTreeButNoLinkTarget) {
    write_bytes(root / "a.bin", 10);
    write_bytes(root / "sub" / "deep" / "b.bin", 10);
    write_bytes(outside / "keep.bin", 10);
    fs::create_symlink(outside, root / "sub" / "folder_link");
    fs::create_symlink(outside / "keep.bin", root / "file_link");
    fs::create_symlink(root / "gone", root / "dangling");

    const RemoveResult result = remove_game_folder(root);
    EXPECT_TRUE(result.failures.empty()) << result.describe(root);
    EXPECT_FALSE(result.left_behind);
    // symlink_status would also see a leftover link or dangling link at root.
    EXPECT_FALSE(fs::exists(fs::symlink_status(root)));
    EXPECT_TRUE(fs::exists(outside / "keep.bin")) << "a file behind a link was deleted";
}

TEST_F(GameFolderOps, RemoveLeavesAFolderThatIsALinkAlone) {
    write_bytes(outside / "keep.bin", 10);
    fs::create_symlink(outside, root);
    const RemoveResult result = remove_game_folder(root);
    // A linked root is reported through folder_is_link, not as left behind, and neither the link
    // nor its target is touched.
    EXPECT_TRUE(result.folder_is_link);
    EXPECT_FALSE(result.left_behind);
    EXPECT_TRUE(fs::is_symlink(root));
    EXPECT_TRUE(fs::exists(outside / "keep.bin"));
}

TEST_F(GameFolderOps, RemoveOfAMissingFolderIsNoFailure) {
    const RemoveResult result = remove_game_folder(root);
    EXPECT_TRUE(result.failures.empty());
    EXPECT_FALSE(result.left_behind);
    EXPECT_FALSE(result.folder_is_link);
}

TEST_F(GameFolderOps, RemoveNamesWhatCouldNotBeRemoved) {
    write_bytes(root / "a.bin", 10);
    write_bytes(root / "saves" / "slot1.sav", 10);
    write_bytes(root / "saves" / "slot2.sav", 10);
    // Permission bits do not stop root, so the refusal comes through the unlink seam.
    const UnlinkAt refuse_slot1 = [](int dir_fd, const char* name, int flags) {
        // The seam returns an errno value, here EPERM, in place of the real unlink's result.
        return std::string(name) == "slot1.sav" ? EPERM : system_unlink_at(dir_fd, name, flags);
    };
    const RemoveResult result = remove_game_folder(root, refuse_slot1);
    EXPECT_TRUE(result.left_behind);
    ASSERT_EQ(result.failures.size(), 1u) << result.describe(root);
    // Only slot1.sav fails while its sibling and a.bin are removed, so removal goes on past a
    // failure. describe names the path and the error text.
    EXPECT_EQ(result.failures[0].path, root / "saves" / "slot1.sav");
    const std::string text = result.describe(root);
    EXPECT_NE(text.find((root / "saves" / "slot1.sav").string()), std::string::npos) << text;
    EXPECT_NE(text.find("Operation not permitted"), std::string::npos) << text;
    EXPECT_TRUE(fs::exists(root / "saves" / "slot1.sav"));
    EXPECT_FALSE(fs::exists(root / "saves" / "slot2.sav"));
    EXPECT_FALSE(fs::exists(root / "a.bin"));
}

TEST_F(GameFolderOps, RemoveReportsARealPermissionProblem) {
    if (geteuid() == 0) GTEST_SKIP() << "root removes files whatever the permission bits say";
    write_bytes(root / "locked" / "a.bin", 10);
    // Read and execute without write keep entries in locked from being unlinked. Permissions are
    // restored before the assertions so cleanup can run.
    fs::permissions(root / "locked", fs::perms::owner_read | fs::perms::owner_exec);
    const RemoveResult result = remove_game_folder(root);
    fs::permissions(root / "locked", fs::perms::owner_all);
    EXPECT_TRUE(result.left_behind);
    EXPECT_FALSE(result.failures.empty());
}

TEST_F(GameFolderOps, DescribeShortensLongLists) {
    RemoveResult result;
    for (int i = 0; i < 8; ++i) result.failures.push_back({root / std::to_string(i), "Busy"});
    const std::string text = result.describe(root);
    EXPECT_NE(text.find("(Busy)"), std::string::npos);
    // With 8 failures, "and 3 more" means describe names five and counts the rest.
    EXPECT_NE(text.find("and 3 more"), std::string::npos) << text;
}

}  // namespace
}  // namespace orrenta

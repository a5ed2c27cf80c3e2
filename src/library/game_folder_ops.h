// File-system work on a game folder that never follows a link out of it: the installed-size
// walk and the uninstall delete.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace orrenta {

namespace fs = std::filesystem;

// Whether `inner` is `outer` or lies below it, compared component by component.
bool lies_within(const fs::path& inner, const fs::path& outer);

// Where the open descriptor `fd` really lies (links resolved); nothing when that cannot be
// told (no /proc, or the file is gone).
std::optional<fs::path> real_path_of(int fd);

// Lists the names inside a folder; nothing when it cannot be listed. Replaceable in tests.
using ListFolder = std::function<std::optional<std::vector<std::string>>(const fs::path&)>;

std::optional<std::vector<std::string>> list_folder(const fs::path& folder);

// Sum of the sizes of every non-folder name under `folder`, walked top-down, a folder's own
// files before its sub-folders. Links to folders are not entered (nor is `folder` when it is
// one); other links count with what they name, a dangling one counts 0. A folder that
// cannot be listed is skipped. Nothing when `folder` is not a real folder.
std::optional<long long> folder_size(const fs::path& folder, const ListFolder& list = list_folder);

// The installed size of a game folder: its folder_size, but only when the folder holds a
// `manifest.json` that parses as a JSON object.
std::optional<long long> installed_size(const fs::path& game_folder);

// Removes one name like unlinkat(2) (`flags` AT_REMOVEDIR for a folder); 0 or an errno value.
// Replaceable in tests to provoke failures that permission bits cannot cause for root.
using UnlinkAt = std::function<int(int dir_fd, const char* name, int flags)>;

// unlinkat(2) itself.
int system_unlink_at(int dir_fd, const char* name, int flags);

// The default of remove_game_folder: system_unlink_at, or the hook that a test has set.
int unlink_at(int dir_fd, const char* name, int flags);

// Routes unlink_at through `hook` (tests); an empty hook restores system_unlink_at.
void set_unlink_at_hook_for_testing(UnlinkAt hook);

struct RemoveFailure {
    fs::path path;
    std::string error;
};

struct RemoveResult {
    bool folder_is_link = false;          // nothing was deleted
    std::vector<RemoveFailure> failures;  // names that could not be removed or listed
    bool left_behind = false;             // the game folder still exists afterwards

    // One line naming what was left, for the user.
    std::string describe(const fs::path& folder) const;
};

// Deletes `folder` with everything in it. Links inside are removed as links, never followed;
// when `folder` itself is a link (or not a folder) nothing is deleted. A missing folder is no
// failure. Folders are opened relative to their parent without following links, so a name
// swapped for a link meanwhile is not entered.
RemoveResult remove_game_folder(const fs::path& folder, const UnlinkAt& unlink = unlink_at);

}  // namespace orrenta

// Which file of a game folder to start: the game's hint, else a search for programs.
#pragma once

#include <filesystem>
#include <optional>

#include "data/json.h"

namespace orrenta {

// The entry's `linux_exe` when set, else its `exe` when set, as the file it names in
// `game_folder`. Nothing when there is no hint, the hint is not text, begins with "/", has a
// ".." segment, or does not name a regular file (links followed) that lies inside the game
// folder once links are resolved. A link is answered with its target. "/" is the only
// separator.
std::optional<std::filesystem::path> hinted_executable(const std::filesystem::path& game_folder,
                                                       const Json& entry);

// Walks `game_folder` top-down (a folder's entries before its sub-folders, file-system order,
// folder links not entered) and returns the first ELF file found, else the first script
// (".sh"/".run" in any case), else nothing. "auth_token.txt" is never chosen; a file that
// lies outside the game folder once links are resolved is passed over, and a link inside is
// answered with its target.
std::optional<std::filesystem::path> search_executable(const std::filesystem::path& game_folder);

// The hint when it names a file, else the search.
std::optional<std::filesystem::path> find_executable(const std::filesystem::path& game_folder,
                                                     const Json& entry);

}  // namespace orrenta

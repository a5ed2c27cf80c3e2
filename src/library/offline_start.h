// Starting an installed game while the store cannot be reached: only the version that the
// game's local manifest records, and only when every file it records is in place.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace orrenta {

// Why the installed version in `game_folder` cannot start without the store, or nothing when
// every file the local manifest lists is there as a regular file (no
// link) with its recorded size (a record without a size only needs the file). Reads no
// file's content. Never throws.
std::optional<std::string> offline_refusal(const std::filesystem::path& game_folder);

}  // namespace orrenta

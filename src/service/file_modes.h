// File modes shared by the download worker and the game launch.
#pragma once

#include <filesystem>

namespace orrenta {

// Adds execute permission for owner, group and others (0o111) to the file's current mode,
// following a symbolic link, and logs "chmod +x: {path}". Throws std::runtime_error when the
// mode cannot be read or changed.
void chmod_x(const std::filesystem::path& path);

}  // namespace orrenta

// Free space of the file system that will hold a game.
#pragma once

#include <filesystem>
#include <functional>

namespace orrenta {

// Added to the download size before it is compared with the free space (500 MiB).
constexpr long long DISK_SPACE_SAFETY_MARGIN = 524288000LL;

// Free bytes for unprivileged users (f_bavail * f_frsize) on the file system holding `path`;
// 0 after the log line "Error getting disk space: {error}".
long long get_free_disk_space(const std::filesystem::path& path);

struct DiskSpace {
    bool sufficient = false;
    long long free_bytes = 0;
    long long required_bytes = 0;  // download size plus the margin
};

// Measures at the parent of `install_path` when it exists, else at `install_path`, else at
// the home folder; enough when free >= required + margin.
DiskSpace check_disk_space(const std::filesystem::path& install_path, long long required_bytes);

// Test seam: replaces get_free_disk_space inside check_disk_space (empty restores it).
using FreeSpaceProvider = std::function<long long(const std::filesystem::path&)>;
void set_free_space_provider_for_testing(FreeSpaceProvider provider);

}  // namespace orrenta

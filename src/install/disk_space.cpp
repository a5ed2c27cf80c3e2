/*
 * Measures free space with statvfs and compares it with a download's size plus a fixed margin.
 * check_disk_space reads the space through free_space_at, which uses a test provider when one is
 * installed.
 */
#include "install/disk_space.h"

#include <sys/statvfs.h>

#include <cerrno>
#include <limits>
#include <mutex>

#include "base/fd.h"
#include "base/log.h"
#include "base/text.h"
#include "data/paths.h"

namespace orrenta {

namespace {

std::mutex provider_mutex;
FreeSpaceProvider& provider() {
    static FreeSpaceProvider p;
    return p;
}

long long free_space_at(const std::filesystem::path& path) {
    // The provider is copied under the mutex and called outside it, so a slow provider never holds
    // the lock and a concurrent replacement cannot change it mid-call.
    FreeSpaceProvider p;
    {
        std::lock_guard<std::mutex> lock(provider_mutex);
        p = provider();
    }
    return p ? p(path) : get_free_disk_space(path);
}

}  // namespace

void set_free_space_provider_for_testing(FreeSpaceProvider p) {
    std::lock_guard<std::mutex> lock(provider_mutex);
    provider() = std::move(p);
}

long long get_free_disk_space(const std::filesystem::path& path) {
    struct statvfs st {};
    if (::statvfs(path.c_str(), &st) != 0) {
        log("Error getting disk space: " + errno_text(path.string()));
        return 0;
    }
    // The product is formed in 128 bits and clamped to the long long maximum, so a huge block
    // count cannot overflow.
    const unsigned __int128 bytes =
        static_cast<unsigned __int128>(st.f_bavail) * static_cast<unsigned __int128>(st.f_frsize);
    constexpr auto max = static_cast<unsigned __int128>(std::numeric_limits<long long>::max());
    return static_cast<long long>(bytes > max ? max : bytes);
}

DiskSpace check_disk_space(const std::filesystem::path& install_path, long long required_bytes) {
    std::error_code ec;
    std::filesystem::path where = install_path.parent_path();
    // The install folder usually does not exist yet, so its parent is measured. A missing parent
    // falls back to the path itself, then to home.
    if (where.empty() || !std::filesystem::exists(where, ec)) {
        where = std::filesystem::exists(install_path, ec) ? install_path : home_dir();
    }
    DiskSpace result;
    result.free_bytes = free_space_at(where);
    const long long margin = DISK_SPACE_SAFETY_MARGIN;
    result.required_bytes = add_saturating(required_bytes, margin);
    result.sufficient = result.free_bytes >= result.required_bytes;
    return result;
}

}  // namespace orrenta

#include "library/game_folder_ops.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "data/json_io.h"

namespace orrenta {

namespace {

// Every name of an open folder except "." and ".."; nothing when it cannot be read.
// `dir_fd` stays open and owned by the caller.
std::optional<std::vector<std::string>> names_in(int dir_fd) {
    const int own = ::dup(dir_fd);
    if (own < 0) return std::nullopt;
    DIR* dir = ::fdopendir(own);
    if (dir == nullptr) {
        ::close(own);
        return std::nullopt;
    }
    std::vector<std::string> names;
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0) names.emplace_back(name);
        errno = 0;
    }
    const bool failed = errno != 0;
    ::closedir(dir);
    if (failed) return std::nullopt;
    return names;
}

void walk(const fs::path& dir, const ListFolder& list, long long& total) {
    const auto names = list(dir);
    if (!names) return;  // a folder that cannot be listed is passed over
    std::vector<fs::path> sub_folders;
    for (const std::string& name : *names) {
        const fs::path path = dir / name;
        struct stat target {};
        if (::stat(path.c_str(), &target) != 0) continue;  // dangling or gone: counts nothing
        if (S_ISDIR(target.st_mode)) {
            struct stat own {};
            if (::lstat(path.c_str(), &own) == 0 && !S_ISLNK(own.st_mode)) {
                sub_folders.push_back(path);
            }
            continue;
        }
        total += static_cast<long long>(target.st_size);
    }
    for (const fs::path& sub : sub_folders) walk(sub, list, total);
}

std::string error_text(int error) { return std::strerror(error); }

// Removes everything inside the open folder `dir_fd` (shown as `dir`), recording failures.
void remove_contents(int dir_fd, const fs::path& dir, const UnlinkAt& unlink,
                     RemoveResult& result) {
    const auto names = names_in(dir_fd);
    if (!names) {
        result.failures.push_back({dir, "cannot be listed: " + error_text(errno)});
        return;
    }
    for (const std::string& name : *names) {
        const fs::path path = dir / name;
        struct stat own {};
        if (::fstatat(dir_fd, name.c_str(), &own, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) result.failures.push_back({path, error_text(errno)});
            continue;
        }
        if (!S_ISDIR(own.st_mode)) {
            const int rc = unlink(dir_fd, name.c_str(), 0);
            if (rc != 0 && rc != ENOENT) result.failures.push_back({path, error_text(rc)});
            continue;
        }
        const size_t failures_before = result.failures.size();
        const int child =
            ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child >= 0) {
            remove_contents(child, path, unlink, result);
            ::close(child);
        } else if (errno == ELOOP || errno == ENOTDIR) {
            // Swapped for a link or a file since the test above: remove that name only.
            const int rc = unlink(dir_fd, name.c_str(), 0);
            if (rc != 0 && rc != ENOENT) result.failures.push_back({path, error_text(rc)});
            continue;
        }
        const int rc = unlink(dir_fd, name.c_str(), AT_REMOVEDIR);
        // A folder kept because of its contents is already named by them.
        const bool explained = rc == ENOTEMPTY && result.failures.size() > failures_before;
        if (rc != 0 && rc != ENOENT && !explained)
            result.failures.push_back({path, error_text(rc)});
    }
}

}  // namespace

std::optional<std::vector<std::string>> list_folder(const fs::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    auto names = names_in(fd);
    ::close(fd);
    return names;
}

std::optional<long long> folder_size(const fs::path& folder, const ListFolder& list) {
    struct stat own {};
    if (::lstat(folder.c_str(), &own) != 0 || !S_ISDIR(own.st_mode)) return std::nullopt;
    long long total = 0;
    walk(folder, list, total);
    return total;
}

std::optional<long long> installed_size(const fs::path& game_folder) {
    try {
        if (!read_json_file(game_folder / "manifest.json").is_object()) return std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return folder_size(game_folder);
}

int system_unlink_at(int dir_fd, const char* name, int flags) {
    return ::unlinkat(dir_fd, name, flags) == 0 ? 0 : errno;
}

namespace {
std::mutex hook_mutex;
UnlinkAt unlink_hook;
}  // namespace

int unlink_at(int dir_fd, const char* name, int flags) {
    UnlinkAt hook;
    {
        std::lock_guard<std::mutex> lock(hook_mutex);
        hook = unlink_hook;
    }
    return hook ? hook(dir_fd, name, flags) : system_unlink_at(dir_fd, name, flags);
}

void set_unlink_at_hook_for_testing(UnlinkAt hook) {
    std::lock_guard<std::mutex> lock(hook_mutex);
    unlink_hook = std::move(hook);
}

std::string RemoveResult::describe(const fs::path& folder) const {
    std::string text = "Could not remove everything in " + folder.string() + ":";
    const size_t shown = std::min<size_t>(failures.size(), 5);
    for (size_t i = 0; i < shown; ++i) {
        text += (i == 0 ? " " : "; ") + failures[i].path.string() + " (" + failures[i].error + ")";
    }
    if (failures.size() > shown) {
        text += "; and " + std::to_string(failures.size() - shown) + " more";
    }
    return text;
}

RemoveResult remove_game_folder(const fs::path& folder, const UnlinkAt& unlink) {
    RemoveResult result;
    struct stat own {};
    if (::lstat(folder.c_str(), &own) != 0) {
        if (errno != ENOENT) {
            result.failures.push_back({folder, error_text(errno)});
            result.left_behind = true;
        }
        return result;
    }
    if (S_ISLNK(own.st_mode)) {
        result.folder_is_link = true;
        return result;
    }
    if (!S_ISDIR(own.st_mode)) return result;

    const size_t failures_before = result.failures.size();
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ELOOP || errno == ENOTDIR) {
            result.folder_is_link = true;  // replaced by a link since the test above
            return result;
        }
        result.failures.push_back({folder, "cannot be opened: " + error_text(errno)});
    } else {
        remove_contents(fd, folder, unlink, result);
        ::close(fd);
    }
    const int rc = unlink(AT_FDCWD, folder.c_str(), AT_REMOVEDIR);
    const bool explained = rc == ENOTEMPTY && result.failures.size() > failures_before;
    if (rc != 0 && rc != ENOENT && !explained) result.failures.push_back({folder, error_text(rc)});
    result.left_behind = ::lstat(folder.c_str(), &own) == 0;
    return result;
}

}  // namespace orrenta

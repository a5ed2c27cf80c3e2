#include "library/game_folder_ops.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>

#include "base/fd.h"
#include "base/text.h"
#include "data/json_io.h"
#include "data/paths.h"

namespace orrenta {

namespace {

// Iterative: a deep tree costs a path per folder still to enter, never stack.
void walk(const fs::path& top, const ListFolder& list, long long& total) {
    std::vector<fs::path> pending{top};
    while (!pending.empty()) {
        const fs::path dir = std::move(pending.back());
        pending.pop_back();
        const auto names = list(dir);
        if (!names) continue;  // a folder that cannot be listed is passed over
        const size_t first_sub = pending.size();
        for (const std::string& name : *names) {
            const fs::path path = dir / name;
            struct stat target {};
            if (::stat(path.c_str(), &target) != 0) continue;  // dangling or gone: counts nothing
            if (S_ISDIR(target.st_mode)) {
                struct stat own {};
                if (::lstat(path.c_str(), &own) == 0 && !S_ISLNK(own.st_mode)) {
                    pending.push_back(path);
                }
                continue;
            }
            total = add_saturating(total, static_cast<long long>(target.st_size));
        }
        // Sub-folders in listing order, as a recursive walk would enter them.
        std::reverse(pending.begin() + static_cast<std::ptrdiff_t>(first_sub), pending.end());
    }
}

// One folder on the way down from the game folder to where the removal is.
struct Level {
    dev_t dev = 0;
    ino_t ino = 0;
    std::string name;            // its name in the level above
    std::set<std::string> kept;  // names here that could not be removed; not tried again
    bool failed = false;         // something here or below could not be removed
};

fs::path shown_path(const fs::path& top, const std::vector<Level>& levels,
                    const std::string& name) {
    fs::path path = top;
    for (size_t i = 1; i < levels.size(); ++i) path /= levels[i].name;
    return name.empty() ? path : path / name;
}

// Removes everything inside the open folder `top_fd` (shown as `top`), recording failures.
// Iterative, with two descriptors and a few bytes a level however deep the tree: the walk
// holds only the folder it is in, enters sub-folders without following links and climbs
// back through "..", checked to be the folder it came from, so a tree moved meanwhile is
// left alone rather than followed.
void remove_contents(int top_fd, const fs::path& top, const UnlinkAt& unlink,
                     RemoveResult& result) {
    std::vector<Level> levels(1);
    struct stat own {};
    if (::fstat(top_fd, &own) != 0) {
        result.failures.push_back({top, error_text(errno)});
        return;
    }
    levels[0].dev = own.st_dev;
    levels[0].ino = own.st_ino;
    UniqueFd current(::fcntl(top_fd, F_DUPFD_CLOEXEC, 0));
    if (!current.valid()) {
        result.failures.push_back({top, "cannot be opened: " + error_text(errno)});
        return;
    }
    auto fail = [&](const std::string& name, const std::string& error) {
        result.failures.push_back({shown_path(top, levels, name), error});
        levels.back().failed = true;
        if (!name.empty()) levels.back().kept.insert(name);
    };

    for (;;) {
        Level& here = levels.back();
        // One pass over the folder: files go at once; the first folder not yet tried is
        // entered, and the pass starts again when the walk is back.
        std::optional<std::string> sub;
        const int listing = ::fcntl(current.get(), F_DUPFD_CLOEXEC, 0);
        DIR* dir = listing < 0 ? nullptr : ::fdopendir(listing);
        if (dir == nullptr) {
            if (listing >= 0) ::close(listing);
            result.failures.push_back(
                {shown_path(top, levels, ""), "cannot be listed: " + error_text(errno)});
            here.failed = true;
        } else {
            ::rewinddir(dir);  // the descriptor's offset is shared with earlier passes
            errno = 0;
            while (const dirent* entry = ::readdir(dir)) {
                const std::string name = entry->d_name;
                if (name == "." || name == ".." || here.kept.count(name) != 0) continue;
                struct stat st {};
                if (::fstatat(current.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                    if (errno != ENOENT) fail(name, error_text(errno));
                    continue;
                }
                if (S_ISDIR(st.st_mode)) {
                    sub = name;
                    break;
                }
                const int rc = unlink(current.get(), name.c_str(), 0);
                if (rc != 0 && rc != ENOENT) fail(name, error_text(rc));
            }
            ::closedir(dir);
        }

        if (sub) {
            const int child = ::openat(current.get(), sub->c_str(),
                                       O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child < 0) {
                const int error = errno;
                // Swapped for a link or a file since the test above: remove that name only.
                const int flags = error == ELOOP || error == ENOTDIR ? 0 : AT_REMOVEDIR;
                const int rc = unlink(current.get(), sub->c_str(), flags);
                if (rc != 0 && rc != ENOENT) fail(*sub, error_text(rc));
                continue;
            }
            struct stat st {};
            ::fstat(child, &st);
            Level next;
            next.dev = st.st_dev;
            next.ino = st.st_ino;
            next.name = *sub;
            levels.push_back(std::move(next));
            current.reset(child);
            continue;
        }

        // Nothing left to enter here: climb and remove this folder.
        if (levels.size() == 1) return;
        const Level done = std::move(levels.back());
        levels.pop_back();
        UniqueFd parent(::openat(current.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        struct stat st {};
        if (!parent.valid() || ::fstat(parent.get(), &st) != 0 || st.st_dev != levels.back().dev ||
            st.st_ino != levels.back().ino) {
            result.failures.push_back(
                {shown_path(top, levels, done.name), "moved away during the removal"});
            return;
        }
        current = std::move(parent);
        const int rc = unlink(current.get(), done.name.c_str(), AT_REMOVEDIR);
        if (rc != 0 && rc != ENOENT) {
            // A folder kept because of its contents is already named by them.
            if (rc == ENOTEMPTY && done.failed) {
                levels.back().failed = true;
                levels.back().kept.insert(done.name);
            } else {
                fail(done.name, error_text(rc));
            }
        } else if (done.failed) {
            levels.back().failed = true;
        }
    }
}

}  // namespace

bool lies_within(const fs::path& inner, const fs::path& outer) {
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
        if (o->empty() && std::next(o) == outer.end()) break;  // trailing separator
        if (i == inner.end() || *i != *o) return false;
    }
    return true;
}

std::optional<fs::path> real_path_of(int fd) {
    std::error_code ec;
    fs::path real = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
    if (ec || real.empty() || real.is_relative()) return std::nullopt;
    return real;
}

std::optional<std::vector<std::string>> list_folder(const fs::path& folder) {
    const UniqueFd fd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) return std::nullopt;
    auto entries = read_folder(fd.get());
    if (!entries) return std::nullopt;
    std::vector<std::string> names;
    names.reserve(entries->size());
    for (FolderEntry& entry : *entries) names.push_back(std::move(entry.name));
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
        const Json manifest = read_json_file(game_folder / kLocalManifestName, Links::refuse);
        if (!manifest.is_object()) return std::nullopt;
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

#include "install/entry_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <stdexcept>
#include <vector>

#include "data/paths.h"
#include "service/file_modes.h"
#include "service/md5.h"
#include "service/rules.h"

namespace orrenta {

namespace {

bool is_link_at(int dir, const std::string& name) {
    struct stat st {};
    return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// The files of a download list or a manifest in one folder of the game.
struct FolderFiles {
    std::vector<std::string> names;  // the folder's path below the game folder
    std::set<std::string> fetched;   // leaves whose part files may be left
    std::set<std::string> listed;    // every leaf listed: files in place
};

// Whether `name` is "<leaf>.part" or "<leaf>.part.<anything>" for a fetched leaf.
bool is_part_of_fetched(const std::string& name, const std::set<std::string>& fetched) {
    const size_t suffix = std::strlen(kPartSuffix);
    for (size_t at = name.find(kPartSuffix); at != std::string::npos;
         at = name.find(kPartSuffix, at + 1)) {
        const size_t end = at + suffix;
        if ((end == name.size() || name[end] == '.') && fetched.count(name.substr(0, at)) != 0) {
            return true;
        }
    }
    return false;
}

}  // namespace

int drop_part_files(const std::filesystem::path& game_folder, const Json& downloads,
                    const Json& manifest) {
    if (!downloads.is_array()) return 0;
    std::map<std::string, FolderFiles> folders;
    auto add = [&](const Json& record, bool fetched) {
        const Json path = record.is_object() ? member_or(record, "path", nullptr) : Json();
        if (!path.is_string() || !manifest_relative_path(path.get<std::string>())) return;
        const std::vector<std::string> segments = manifest_segments(path.get<std::string>());
        std::string key;
        for (size_t i = 0; i + 1 < segments.size(); ++i) key += segments[i] + '/';
        FolderFiles& folder = folders[key];
        folder.names.assign(segments.begin(), segments.end() - 1);
        folder.listed.insert(segments.back());
        if (fetched) folder.fetched.insert(segments.back());
    };
    for (const Json& entry : downloads) add(entry, true);
    try {
        for (const Json& record : manifest_file_records(manifest)) add(record, false);
    } catch (const std::exception&) {
        // No usable manifest: the download list alone says which names are files.
    }

    UniqueFd root(::open(game_folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!root.valid()) return 0;
    int removed = 0;
    for (const auto& [key, folder] : folders) {
        if (folder.fetched.empty()) continue;
        UniqueFd dir;
        try {
            dir = open_folder_below(root.get(), game_folder.string(), folder.names, false);
        } catch (const std::exception&) {
            continue;  // gone, or a link: nothing of ours lies behind it
        }
        const auto listing = read_folder(dir.get());
        if (!listing) continue;
        for (const FolderEntry& entry : *listing) {
            if (entry.type == DT_DIR || folder.listed.count(entry.name) != 0 ||
                !is_part_of_fetched(entry.name, folder.fetched)) {
                continue;
            }
            struct stat st {};
            if (::fstatat(dir.get(), entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
                S_ISDIR(st.st_mode)) {
                continue;
            }
            if (::unlinkat(dir.get(), entry.name.c_str(), 0) == 0) ++removed;
        }
    }
    return removed;
}

UniqueFd EntryFiles::create_part() const {
    auto create = [&] {
        return UniqueFd(::openat(dir(), part.c_str(),
                                 O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    };
    // A record of an earlier part file would vouch for bytes this one does not hold.
    ::unlinkat(dir(), sidecar().c_str(), 0);
    UniqueFd fd = create();
    if (!fd.valid() && errno == EEXIST) {
        if (::unlinkat(dir(), part.c_str(), 0) != 0 && errno != ENOENT) {
            throw std::runtime_error(errno_text("delete " + part_path.string()));
        }
        fd = create();
    }
    if (!fd.valid()) {
        if (is_link_at(dir(), part)) {
            throw std::runtime_error("refusing to write through the symbolic link " +
                                     part_path.string() + " for " + path_text);
        }
        throw std::runtime_error(errno_text("create " + part_path.string()));
    }
    return fd;
}

std::optional<UniqueFd> EntryFiles::open_part_to_continue(long long& size) const {
    // Non-blocking and link-free: a FIFO or a link at the name is no part file of ours.
    UniqueFd fd(::openat(dir(), part.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) return std::nullopt;
    struct stat st {};
    // A second name would let the bytes written here land in a file outside the game.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
        return std::nullopt;
    }
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return std::nullopt;
    if (::lseek(fd.get(), st.st_size, SEEK_SET) != st.st_size) return std::nullopt;
    size = static_cast<long long>(st.st_size);
    return fd;
}

UniqueFd EntryFiles::open_part_at(long long offset) const {
    UniqueFd fd(::openat(dir(), part.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) throw std::runtime_error(errno_text("open " + part_path.string()));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
        throw std::runtime_error(part_path.string() + " is no longer the part file of " +
                                 path_text);
    }
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0 ||
        ::lseek(fd.get(), offset, SEEK_SET) != offset) {
        throw std::runtime_error(errno_text("seek in " + part_path.string()));
    }
    return fd;
}

bool EntryFiles::sidecar_exists() const {
    struct stat st {};
    return ::fstatat(dir(), sidecar().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

void EntryFiles::drop_part() const {
    ::unlinkat(dir(), sidecar().c_str(), 0);
    ::unlinkat(dir(), part.c_str(), 0);
}

std::optional<long long> EntryFiles::size_in_place() const {
    struct stat st {};
    if (::fstatat(dir(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
        return std::nullopt;
    }
    return static_cast<long long>(st.st_size);
}

std::optional<std::string> EntryFiles::md5_in_place() const {
    try {
        const UniqueFd fd = open_regular_file(leaf, Links::refuse, dir());
        return md5_of_file(fd.get(), place.string());
    } catch (const std::exception&) {
        return std::nullopt;  // unreadable: fetched again, which replaces it
    }
}

void EntryFiles::put_in_place(const std::string& head) const {
    // One rename replaces what was there: the old file stays until the new one takes its name.
    if (::renameat(dir(), part.c_str(), dir(), leaf.c_str()) != 0) {
        throw std::runtime_error(errno_text("rename " + part_path.string()));
    }
    ::unlinkat(dir(), sidecar().c_str(), 0);
    // Executable by its name or by the bytes that arrived: no second open of the file.
    make_executable_if_needed(dir(), leaf, place.string(), head);
}

}  // namespace orrenta

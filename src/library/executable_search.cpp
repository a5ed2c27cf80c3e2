/*
 * Chooses the file to start in a game folder, either the path the entry's JSON hints at or the
 * result of a walk over the folder. Both routes end in startable_file, which resolves links and
 * accepts only regular files whose resolved place lies inside the resolved game folder. The walk
 * visits each folder's own files before entering its sub-folders. It stops at the first ELF file,
 * and it remembers the first script it meets anywhere in case no ELF turns up.
 */
#include "library/executable_search.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/fd.h"
#include "library/game_folder_ops.h"
#include "service/file_modes.h"
#include "service/rules.h"

namespace orrenta {

namespace fs = std::filesystem;

namespace {

// The file to start for `path`: a regular file whose place, links resolved, lies inside the
// game folder (`real_folder`, itself resolved). A link is answered with its target, so that
// modes are never changed through it; anything leading outside gives nothing.
std::optional<fs::path> startable_file(const fs::path& path, const fs::path& real_folder) {
    std::error_code ec;
    // canonical resolves every link on the way, so lies_within compares the final place with the
    // resolved folder; a dangling or missing name fails here and gives nothing.
    const fs::path real = fs::canonical(path, ec);
    if (ec || !lies_within(real, real_folder)) return std::nullopt;
    struct stat st {};
    // stat follows links, so only a file whose target is regular qualifies; a folder, a device or
    // a fifo is refused.
    if (::stat(real.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    struct stat own {};
    // When the name itself is a regular file and not a link, it is answered as given; otherwise
    // the resolved target is answered.
    if (::lstat(path.c_str(), &own) == 0 && S_ISREG(own.st_mode)) return path;
    return real;
}

// real_folder must be set before visit is called; first_script lives across the whole recursion,
// so the earliest script in walk order wins.
struct Walk {
    fs::path real_folder;
    std::optional<fs::path> first_script;

    // True when an ELF file was found (into `elf`); the walk then stops.
    bool visit(const fs::path& folder, std::optional<fs::path>& elf) {
        const UniqueFd dir(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        const auto entries = dir.valid() ? read_folder(dir.get()) : std::nullopt;
        if (!entries) return false;  // unlistable folders are skipped
        std::vector<fs::path> sub_folders;
        std::vector<std::pair<fs::path, std::string>> files;
        for (const FolderEntry& entry : *entries) {
            const std::string& name = entry.name;
            const fs::path path = folder / name;
            struct stat st {};
            // stat follows links, so a link to a folder lands here and not among the files; lstat
            // then keeps it from being entered.
            if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
                struct stat lst {};
                // Links to folders are neither files nor entered.
                if (::lstat(path.c_str(), &lst) == 0 && !S_ISLNK(lst.st_mode)) {
                    sub_folders.push_back(path);
                }
                continue;
            }
            files.emplace_back(path, name);
        }

        // This folder's files are tried before any sub-folder, so an ELF at the top beats a deeper
        // one.
        for (const auto& [path, name] : files) {
            if (name == "auth_token.txt") continue;
            const auto file = startable_file(path, real_folder);
            if (!file) continue;
            if (has_elf_magic(*file)) {
                elf = file;
                return true;
            }
            // A script is only remembered, and the walk goes on, because a later ELF anywhere
            // still takes precedence.
            if (!first_script && is_script_name(name)) first_script = file;
        }
        for (const fs::path& sub : sub_folders) {
            if (visit(sub, elf)) return true;
        }
        return false;
    }
};

}  // namespace

std::optional<fs::path> hinted_executable(const fs::path& game_folder, const Json& entry) {
    Json hint = nullptr;
    // linux_exe takes precedence over exe; when neither is set, hint stays null and fails the
    // string test.
    if (is_set(entry, "linux_exe")) {
        hint = entry["linux_exe"];
    } else if (is_set(entry, "exe")) {
        hint = entry["exe"];
    }
    if (!hint.is_string()) return std::nullopt;
    const std::string& text = hint.get_ref<const std::string&>();
    // Absolute paths and names holding a NUL byte are refused before any file-system call.
    if (text.front() == '/' || text.find('\0') != std::string::npos) return std::nullopt;
    const std::vector<std::string> segments = manifest_segments(text);
    // A ".." segment anywhere is refused, for example "bin/../../x", even when it would land back
    // inside.
    if (std::find(segments.begin(), segments.end(), "..") != segments.end()) {
        return std::nullopt;
    }
    std::error_code ec;
    const fs::path real_folder = fs::canonical(game_folder, ec);
    if (ec) return std::nullopt;
    return startable_file(game_folder / text, real_folder);
}

std::optional<fs::path> search_executable(const fs::path& game_folder) {
    Walk walk;
    std::error_code ec;
    walk.real_folder = fs::canonical(game_folder, ec);
    if (ec) return std::nullopt;
    std::optional<fs::path> elf;
    // visit returns true only after it has set elf, so elf is never empty here.
    if (walk.visit(game_folder, elf)) return elf;
    return walk.first_script;
}

std::optional<fs::path> find_executable(const fs::path& game_folder, const Json& entry) {
    // A hint that fails any check falls through to the search.
    if (auto hinted = hinted_executable(game_folder, entry)) return hinted;
    return search_executable(game_folder);
}

}  // namespace orrenta

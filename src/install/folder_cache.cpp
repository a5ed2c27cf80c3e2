/*
 * Opens the folder that holds a file below the game folder and keeps up to kKept of them open for
 * later files. The key is the file's folder path: a hit moves its entry to the front, and a miss
 * opens the folder and puts it first.
 */
#include "install/folder_cache.h"

#include <algorithm>
#include <stdexcept>

namespace orrenta {

std::shared_ptr<UniqueFd> FolderCache::open(int root, const std::filesystem::path& game_folder,
                                            const std::vector<std::string>& segments,
                                            const std::string& path_text) {
    std::string key;
    // The key is every segment but the last, each followed by '/': for "a", "b", "f.bin" it is
    // "a/b/", and a file at the top has the key "".
    for (size_t i = 0; i + 1 < segments.size(); ++i) key += segments[i] + '/';
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->first == key) {
            // This rotation moves the hit to the front and keeps the order of the entries before
            // it.
            std::rotate(entries_.begin(), it, it + 1);
            return entries_.front().second;
        }
    }
    std::shared_ptr<UniqueFd> dir;
    try {
        dir = std::make_shared<UniqueFd>(open_folder_below(
            root, game_folder.string(),
            std::vector<std::string>(segments.begin(), segments.end() - 1), true));
    } catch (const FolderWalkError& e) {
        if (e.through_link) {
            throw std::runtime_error("refusing to write through the symbolic link " + e.where +
                                     " for " + path_text);
        }
        throw;
    }
    if (entries_.size() >= kKept) entries_.pop_back();
    entries_.emplace(entries_.begin(), std::move(key), dir);
    return dir;
}

}  // namespace orrenta

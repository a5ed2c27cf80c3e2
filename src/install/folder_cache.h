// The folders of the latest files of a download, kept open from one file to the next: most
// games keep many files in few folders, and each open walks the path again. Bounded, so a
// game with thousands of folders cannot run out of descriptors; a file keeps its own folder
// open. Download thread.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/fd.h"

namespace orrenta {

class FolderCache {
  public:
    // The folder of the file whose path is `segments` below `root` (the game folder, open),
    // created where missing. Never follows a symbolic link on the way, so a game's own links
    // cannot lead writes elsewhere; throws, naming `path_text`, when one is in the way.
    std::shared_ptr<UniqueFd> open(int root, const std::filesystem::path& game_folder,
                                   const std::vector<std::string>& segments,
                                   const std::string& path_text);

  private:
    static constexpr size_t kKept = 64;
    std::vector<std::pair<std::string, std::shared_ptr<UniqueFd>>> entries_;  // most recent first
};

}  // namespace orrenta

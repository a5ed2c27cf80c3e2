// The download queue on disk: download_queue.json in the data folder, mode 0600, replaced
// whole through one rename, so that the running, waiting and paused downloads outlive the
// process. Each one keeps the arguments it starts with; the worker's resume rules decide what
// of the files on disk is kept when it runs again.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "data/json.h"

namespace orrenta {

struct SavedDownload {
    Json downloads;            // the download list
    std::string install_path;  // the game folder
    Json manifest;
    Json game_entry;  // its `id` names the game folder
    bool paused = false;

    bool operator==(const SavedDownload& other) const;
};

std::filesystem::path saved_queue_file();  // in the data folder

// The queue as saved, in its order; any thread, never throws. No file gives an empty queue; a
// file that cannot be read or parsed gives an empty one with a log line. An element is dropped
// with a log line when it is not a download this launcher could have saved: a game id that
// cannot be a folder name, a game folder other than an absolute, normal path ending in that
// id, a download list that is not an array of objects, a manifest that is not an object, or
// the id of an earlier element again.
std::vector<SavedDownload> load_saved_queue();

// Replaces the file with `queue`; an empty queue removes it. Throws std::runtime_error.
void save_queue(const std::vector<SavedDownload>& queue);

}  // namespace orrenta

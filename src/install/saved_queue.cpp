/*
 * Reads and writes the saved download queue as a JSON object whose "queue" member is an array of
 * download objects. load_saved_queue parses the file with links refused, passes each element
 * through refusal() together with the set of ids kept so far, and copies accepted elements into
 * SavedDownload values. save_queue writes every field of each element back in the same shape, so a
 * saved queue loads again unchanged, and removes the file for an empty queue.
 */
#include "install/saved_queue.h"

#include <exception>
#include <set>
#include <stdexcept>

#include "base/fd.h"
#include "base/log.h"
#include "data/json_io.h"
#include "data/paths.h"
#include "service/folder_names.h"

namespace orrenta {

namespace fs = std::filesystem;

namespace {

// Why the element cannot be taken, or "" when it can.
std::string refusal(const Json& item, const std::set<std::string>& seen) {
    if (!item.is_object()) return "not an object";
    const Json entry = member_or(item, "game_entry", nullptr);
    const Json id = member_or(entry, "id", nullptr);
    // Checks run in a fixed order and only the first failing one is reported, so each dropped
    // element gets exactly one log line.
    if (!entry.is_object() || !is_safe_folder_name(id)) return "no usable game id";
    const std::string key = id.get<std::string>();
    // `seen` holds only the ids of elements already accepted, so the first valid element of an id
    // wins; an earlier refused element with that id does not block a later one.
    if (seen.count(key) != 0) return key + " is listed twice";
    const Json path = member_or(item, "install_path", nullptr);
    if (!path.is_string()) return key + ": no game folder";
    // The folder is where an install of this id went, wherever the library was then; never
    // a folder of another game or outside any library.
    const fs::path folder(path.get<std::string>());
    // With id "abc", "/lib/abc" passes, "/lib/x/../abc" fails as not normal, and "/lib/abc/" fails
    // because its filename is empty.
    if (!folder.is_absolute() || folder.lexically_normal() != folder || folder.filename() != key) {
        return key + ": not a game folder of this id";
    }
    const Json downloads = member_or(item, "downloads", nullptr);
    if (!downloads.is_array()) return key + ": no download list";
    for (const Json& file : downloads) {
        if (!file.is_object()) return key + ": a listed file is not an object";
    }
    if (!member_or(item, "manifest", nullptr).is_object()) return key + ": no manifest";
    return std::string();
}

}  // namespace

// Compares all five fields, paused included.
bool SavedDownload::operator==(const SavedDownload& other) const {
    return downloads == other.downloads && install_path == other.install_path &&
           manifest == other.manifest && game_entry == other.game_entry && paused == other.paused;
}

fs::path saved_queue_file() { return launcher_data_dir() / "download_queue.json"; }

std::vector<SavedDownload> load_saved_queue() {
    std::vector<SavedDownload> queue;
    // A missing file gives an empty queue without a log line.
    if (!exists_no_follow(saved_queue_file().string())) return queue;
    Json all;
    try {
        all = read_json_file(saved_queue_file(), Links::refuse);
    } catch (const std::exception& e) {
        log(std::string("Ignoring the saved download queue: ") + e.what());
        return queue;
    }
    const Json items = member_or(all, "queue", nullptr);
    if (!items.is_array()) {
        log("Ignoring the saved download queue: no list of downloads");
        return queue;
    }
    std::set<std::string> seen;
    for (const Json& item : items) {
        const std::string why = refusal(item, seen);
        if (!why.empty()) {
            log("Dropping a saved download: " + why);
            continue;
        }
        SavedDownload saved;
        saved.downloads = item["downloads"];
        saved.install_path = item["install_path"].get<std::string>();
        saved.manifest = item["manifest"];
        saved.game_entry = item["game_entry"];
        // Anything but an explicit false comes back paused: nothing starts unasked.
        saved.paused = member_or(item, "paused", true) != Json(false);
        // Safe to index here: refusal() already proved that game_entry holds a string id.
        seen.insert(saved.game_entry["id"].get<std::string>());
        queue.push_back(std::move(saved));
    }
    return queue;
}

void save_queue(const std::vector<SavedDownload>& queue) {
    // std::filesystem::remove reports no error for a file that is already gone, so saving an empty
    // queue twice does not throw.
    if (queue.empty()) {
        std::error_code ec;
        fs::remove(saved_queue_file(), ec);
        if (ec) throw std::runtime_error("cannot remove the saved download queue: " + ec.message());
        return;
    }
    Json items = Json::array();
    for (const SavedDownload& saved : queue) {
        items.push_back({{"game_entry", saved.game_entry},
                         {"install_path", saved.install_path},
                         {"paused", saved.paused},
                         {"manifest", saved.manifest},
                         {"downloads", saved.downloads}});
    }
    write_private_file(saved_queue_file(), dump_indented(Json{{"queue", items}}));
}

}  // namespace orrenta

// The user's own settings: settings.json in the data folder, mode 0600, written whole through
// one rename. Every default keeps the launcher as it is without the file, so a missing,
// unreadable or invalid file (or member) means the defaults, with a log line.
#pragma once

#include <filesystem>
#include <string>

namespace orrenta {

struct UserSettings {
    // Bytes per second over all transfers of a download; 0: no limit.
    long long download_limit = 0;
    // Connections per download; 0: the launcher chooses (many on a far link, a few on a near one).
    int connections = 0;
    // Where new games go, as an absolute path; empty: the data folder's library/.
    std::string install_dir;
    // The library's order: "name", "last_played" or "playtime".
    std::string library_sort = "name";

    bool operator==(const UserSettings& other) const;
    bool operator!=(const UserSettings& other) const { return !(*this == other); }
};

// Bounds a member must keep to be taken from the file.
inline constexpr long long kMinDownloadLimit = 16 * 1024;  // below this a limit is a stall
inline constexpr int kMaxConnections = 16;

std::filesystem::path user_settings_file();  // in the data folder

// The settings on disk; any thread. A member that is missing takes its default silently; one
// of the wrong type or out of bounds takes its default with a log line; a file that cannot be
// read or parsed (a folder, a FIFO, a link, not JSON, not an object) gives every default with a
// log line. Never blocks, never throws.
UserSettings load_user_settings();

// Replaces settings.json with `settings` (mode 0600, through a temporary file and one rename).
// Members of the file that this version does not know are kept. Throws std::runtime_error.
void save_user_settings(const UserSettings& settings);

}  // namespace orrenta

// The data folder and every fixed path inside it, derived from HOME on each call.
#pragma once

#include <filesystem>
#include <string>

namespace orrenta {

namespace fs = std::filesystem;

fs::path home_dir();            // HOME, or the account's home when HOME is unset
fs::path launcher_data_dir();   // LAUNCHER_DATA_DIR: ~/.local/share/OrrentaGamesLauncher
fs::path library_dir();         // LIBRARY_DIR
fs::path thumbnail_cache();     // THUMBNAIL_CACHE
fs::path logo_cache();          // LOGO_CACHE
fs::path installed_games_db();  // INSTALLED_GAMES_DB
fs::path auth_token_file();     // AUTH_TOKEN_FILE
fs::path user_data_file();      // USER_DATA_FILE

// Names inside a game folder: its local manifest, and the suffix of a file's part file while
// the file downloads, and of the part file's record while a big file downloads in segments.
inline constexpr char kLocalManifestName[] = "manifest.json";
inline constexpr char kPartSuffix[] = ".part";
inline constexpr char kSegmentRecordSuffix[] = ".segments";

// Creates the data folder and its three sub-folders, with missing parents, in that order.
// On failure returns false and describes the problem in `error`.
bool create_data_folders(std::string* error);

}  // namespace orrenta

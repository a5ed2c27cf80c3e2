/*
 * Builds each fixed path of the launcher's data folder from the home folder, recomputing it on
 * every call so a changed HOME takes effect at once. It also creates the data folder and its
 * library, thumbnail and logo sub-folders.
 */
#include "data/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace orrenta {

fs::path home_dir() {
    // HOME wins whenever it is set. The account database is asked only when HOME is unset, and "/"
    // is the last resort when that lookup fails or has no home folder.
    if (const char* home = std::getenv("HOME")) return fs::path(home);
    if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) {
        return fs::path(pw->pw_dir);
    }
    return fs::path("/");
}

fs::path launcher_data_dir() { return home_dir() / ".local" / "share" / "OrrentaGamesLauncher"; }
fs::path library_dir() { return launcher_data_dir() / "library"; }
fs::path thumbnail_cache() { return launcher_data_dir() / "thumbs"; }
fs::path logo_cache() { return launcher_data_dir() / "logos"; }
fs::path installed_games_db() { return launcher_data_dir() / "installed_games.json"; }
fs::path auth_token_file() { return launcher_data_dir() / "auth_token.json"; }
fs::path user_data_file() { return launcher_data_dir() / "user_data.json"; }

bool create_data_folders(std::string* error) {
    for (const fs::path& dir :
         {launcher_data_dir(), library_dir(), thumbnail_cache(), logo_cache()}) {
        std::error_code ec;
        fs::create_directories(dir, ec);
        // The is_directory check catches a path that exists but is not a folder even when no error
        // code was set. The first failure ends the loop, so later folders are not attempted.
        if (ec || !fs::is_directory(dir)) {
            if (error != nullptr) {
                *error = "cannot create folder " + dir.string() + ": " +
                         (ec ? ec.message() : std::string("a file of that name is in the way"));
            }
            return false;
        }
    }
    return true;
}

}  // namespace orrenta

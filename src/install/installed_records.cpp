/*
 * Adds a finished download's record to the installed-games database while holding the game
 * folder's lock, which is shared across processes. The lock file is named by a hash of the
 * folder's normalized absolute path.
 */
#include "install/installed_records.h"

#include <chrono>
#include <exception>

#include "base/fd.h"
#include "base/lock_wait.h"
#include "base/log.h"
#include "data/installed_db.h"
#include "data/paths.h"
#include "service/folder_names.h"
#include "service/md5.h"

namespace orrenta {

std::optional<bool> try_add_installed_record(const std::string& game_id, const Json& record) {
    try {
        const std::filesystem::path folder = game_folder_of(game_id);
        const UniqueFd folder_lock = try_lock_file(download_lock_file(folder).string());
        // An invalid descriptor means the lock is held elsewhere, and the answer is nullopt
        // instead of a wait.
        if (!folder_lock.valid()) return std::nullopt;
        if (!std::filesystem::exists(folder / kLocalManifestName)) {
            log("✗ Failed to add game to DB: " + game_id + " was uninstalled meanwhile");
            return false;
        }
        change_installed_db(
            [&](Json& db) {
                db[game_id] = record;  // ordered_json keeps the place of an existing key
                return true;
            },
            std::chrono::milliseconds(0));
        log("✓ Game added to DB: " + game_id);
        return true;
    } catch (const LockBusy&) {
        return std::nullopt;
    } catch (const std::exception& e) {
        log(std::string("✗ Failed to add game to DB: ") + e.what());
        return false;
    }
}

std::filesystem::path download_lock_file(const std::filesystem::path& folder) {
    // Normalizing first gives "games/./x" and "games/x" the same lock file.
    const auto absolute = std::filesystem::absolute(folder).lexically_normal();
    return launcher_data_dir() / ("download-" + md5_hex(absolute.string()) + ".lock");
}

}  // namespace orrenta

// A game folder's download lock and the record of a finished download: the steps between a
// download and the installed-games database that other processes may hold up.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "data/json.h"

namespace orrenta {

// The lock file that keeps one game folder to one download, or one uninstall, at a time across
// processes: "download-{md5 of the folder's absolute path}.lock" in the data folder.
std::filesystem::path download_lock_file(const std::filesystem::path& folder);

// Adds the record of a finished download in one try, never waiting: nothing while the
// database lock or the game folder's download lock is held; false when the save failed or the
// game folder has lost its manifest.json meanwhile (uninstalled by another process: the
// folder lock keeps that from happening between the check and the save); true when saved.
std::optional<bool> try_add_installed_record(const std::string& game_id, const Json& record);

}  // namespace orrenta

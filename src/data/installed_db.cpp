#include "data/installed_db.h"

#include <fcntl.h>
#include <stdio.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "base/fd.h"
#include "base/lock_wait.h"
#include "base/log.h"
#include "data/json_io.h"
#include "data/paths.h"

namespace orrenta {

std::mutex DB_LOCK;

namespace {

std::atomic<int> changes_running_here{0};

// Parses the database file; throws when it cannot be read or does not hold an object.
Json read_db_file(const fs::path& file) {
    Json db = read_json_file(file);
    if (!db.is_object()) {
        throw std::runtime_error("database is not a JSON object (" + std::string(db.type_name()) +
                                 ")");
    }
    return db;
}

// A file that would load as empty is kept aside instead of being overwritten.
void set_aside_unreadable(const fs::path& file) {
    std::error_code ec;
    if (!fs::exists(file, ec)) return;
    try {
        read_db_file(file);
        return;
    } catch (const std::exception&) {
    }
    // Each copy gets a name of its own: a second copy within the same second is numbered.
    const std::string stem =
        file.string() + ".corrupt-" + std::to_string(static_cast<long long>(std::time(nullptr)));
    for (int n = 1;; ++n) {
        const std::string aside = n == 1 ? stem : stem + "-" + std::to_string(n);
        if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) {
            log("Unreadable database kept as: " + aside);
            return;
        }
        // The save must not replace what it could not keep.
        if (errno != EEXIST || n >= 1000)
            throw std::runtime_error(errno_text("rename " + file.string()));
    }
}

// Under the database lock no save runs, so every temporary file of the database is a leftover
// of a save that was cut short (a killed process).
void remove_leftover_temporaries(const fs::path& file) {
    const std::string prefix = file.filename().string() + ".tmp.";
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(file.parent_path(), ec)) {
        if (entry.path().filename().string().rfind(prefix, 0) == 0) fs::remove(entry.path(), ec);
    }
}

}  // namespace

Json load_installed_db() {
    std::lock_guard<std::mutex> lock(DB_LOCK);
    const fs::path file = installed_games_db();
    std::error_code ec;
    if (!fs::exists(file, ec)) return Json::object();
    try {
        Json db = read_db_file(file);
        log("Loaded DB with " + std::to_string(db.size()) + " games");
        return db;
    } catch (const std::exception& e) {
        log(std::string("DB load error: ") + e.what());
        return Json::object();
    }
}

void save_installed_db(const Json& db) {
    std::lock_guard<std::mutex> lock(DB_LOCK);
    try {
        log("Saving DB with " + std::to_string(db.size()) + " games");
        const fs::path file = installed_games_db();
        fs::create_directories(file.parent_path());
        set_aside_unreadable(file);
        safe_write_json(file, db);
        log("✓ DB saved successfully");
    } catch (const std::exception& e) {
        log(std::string("✗ Failed to save DB: ") + e.what());
        throw;
    }
}

bool installed_db_change_runs_here() { return changes_running_here.load() > 0; }

void change_installed_db(const std::function<bool(Json& db)>& change,
                         std::chrono::milliseconds bound) {
    const fs::path file = installed_games_db();
    fs::create_directories(file.parent_path());
    // Taken before DB_LOCK and held from the load to the end of the save; it also keeps the
    // threads of this process apart, as each holds a descriptor of its own.
    const UniqueFd lock = take_lock(
        {file.string() + ".lock",
         "Waiting for another Orrenta Games process to finish with your list of installed "
         "games...",
         kInstalledDbBusyText},
        bound);
    ++changes_running_here;
    struct Done {
        ~Done() { --changes_running_here; }
    } done;
    remove_leftover_temporaries(file);
    Json db = load_installed_db();
    if (change(db)) save_installed_db(db);
}

bool add_game_to_db(const std::string& game_id, const Json& game_data) {
    log("Adding game to DB: " + game_id);
    try {
        change_installed_db([&](Json& db) {
            db[game_id] = game_data;  // ordered_json keeps the place of an existing key
            return true;
        });
        log("✓ Game added to DB: " + game_id);
        return true;
    } catch (const std::exception& e) {
        log(std::string("✗ Failed to add game to DB: ") + e.what());
        return false;
    }
}

}  // namespace orrenta

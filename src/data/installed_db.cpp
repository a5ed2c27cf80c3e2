#include "data/installed_db.h"

#include <ctime>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "base/log.h"
#include "data/json_io.h"
#include "data/paths.h"

namespace orrenta {

std::mutex DB_LOCK;

namespace {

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
    fs::path aside = file;
    aside += ".corrupt-" + std::to_string(static_cast<long long>(std::time(nullptr)));
    fs::rename(file, aside);  // throws: the save must not replace what it could not keep
    log("Unreadable database kept as: " + aside.string());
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

bool add_game_to_db(const std::string& game_id, const Json& game_data) {
    log("Adding game to DB: " + game_id);
    try {
        Json db = load_installed_db();
        db[game_id] = game_data;  // ordered_json keeps the place of an existing key
        save_installed_db(db);
        log("✓ Game added to DB: " + game_id);
        return true;
    } catch (const std::exception& e) {
        log(std::string("✗ Failed to add game to DB: ") + e.what());
        return false;
    }
}

}  // namespace orrenta

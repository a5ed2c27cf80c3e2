// The installed-games database: game id -> installed record, in insertion order.
#pragma once

#include <mutex>
#include <string>

#include "data/json.h"

namespace orrenta {

// Makes each single read and each single write of installed_games.json exclusive.
extern std::mutex DB_LOCK;

// The database as an object; an empty object when the file is missing or unreadable.
Json load_installed_db();

// Replaces the database with `db`; logs and rethrows on failure. A file that cannot be
// loaded is moved aside as installed_games.json.corrupt-<unix seconds> first.
void save_installed_db(const Json& db);

// Stores `game_data` under `game_id`; true when the database was saved.
bool add_game_to_db(const std::string& game_id, const Json& game_data);

}  // namespace orrenta

// The installed-games database: game id -> installed record, in insertion order.
#pragma once

#include <functional>
#include <mutex>
#include <string>

#include "base/lock_wait.h"
#include "data/json.h"

namespace orrenta {

// Makes each single read and each single write of installed_games.json exclusive.
extern std::mutex DB_LOCK;

// The database as an object; an empty object when the file is missing or unreadable.
Json load_installed_db();

// Replaces the database with `db`; logs and rethrows on failure. A file that cannot be
// loaded is moved aside first, as installed_games.json.corrupt-<unix seconds>, or with
// "-2", "-3", ... appended when that name is taken. Takes no lock between processes: a
// read-modify-write goes through change_installed_db.
void save_installed_db(const Json& db);

// What LockBusy says when another process keeps the database lock past the bound.
inline constexpr const char* kInstalledDbBusyText =
    "Another Orrenta Games process is using your list of installed games";

// Loads the database, lets `change` edit it and saves it when `change` returns true, as one
// step across processes and threads: an advisory lock (flock) on "installed_games.json.lock"
// beside the database is held from the load to the end of the save, so no save replaces
// records that it never read. Every read-modify-write of the database goes through here.
// The lock is waited for at most `bound` (zero: one try; see take_lock), then LockBusy
// (kInstalledDbBusyText) is thrown and nothing is changed. A failed save is logged and
// rethrown as save_installed_db does.
void change_installed_db(const std::function<bool(Json& db)>& change,
                         std::chrono::milliseconds bound = kLockWaitBound);

// True while a change_installed_db of this process holds the lock (a lock found held is then
// not another process's).
bool installed_db_change_runs_here();

// Stores `game_data` under `game_id`; true when the database was saved.
bool add_game_to_db(const std::string& game_id, const Json& game_data);

}  // namespace orrenta

// Games the signed-in account has paid for: owned_games.json in the data folder, mode 0600,
// {"<account>": {"<game id>": {"orderId": ...}}}. Kept so that a game bought once is never
// sold again on this machine; the store still decides at the manifest whether it is owned.
#pragma once

#include <filesystem>
#include <string>

#include "data/json.h"

namespace orrenta {

std::filesystem::path owned_games_file();  // in the data folder

// The key of the account a user record belongs to: its e-mail address in lower case with
// the blanks around it dropped; "" for a record without a usable address, which owns nothing.
std::string account_key(const Json& user);

// True when `account` (an account_key) has a remembered completed order for `game_id`. A
// missing, unreadable or malformed file owns nothing. Any thread.
bool owns_game(const std::string& account, const std::string& game_id);

// What LockBusy says when another process keeps the lock of the file past the bound.
inline constexpr const char* kOwnedGamesBusyText =
    "Another Orrenta Games process is using your list of bought games";

// Remembers the completed order `order_id` of `game_id` for `account`; other accounts'
// records stay as they are. Nothing is written for an empty account or game id. A file that
// cannot be read is started anew. The read and the write are one step across processes and
// threads (an advisory lock on "owned_games.json.lock", waited for as take_lock waits; then
// LockBusy, with nothing written). Throws std::runtime_error when the file cannot be written.
void remember_order(const std::string& account, const std::string& game_id, const Json& order_id);

}  // namespace orrenta

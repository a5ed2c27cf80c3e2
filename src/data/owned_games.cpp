#include "data/owned_games.h"

#include <algorithm>
#include <cctype>

#include "base/fd.h"
#include "base/lock_wait.h"
#include "base/log.h"
#include "data/json_io.h"
#include "data/paths.h"

namespace orrenta {

namespace {

// An order takes about a hundred bytes, so this holds tens of thousands; a larger file is
// not one of ours, and reading it would hold up the store's card, which asks on the UI thread.
constexpr size_t kMaxOwnedGamesBytes = 4u << 20;

// The whole file, or an empty object when it is missing or not what this file writes.
Json load_owned() {
    std::error_code ec;
    if (!std::filesystem::exists(owned_games_file(), ec)) return Json::object();
    try {
        Json all = parse_json(
            read_regular_file(owned_games_file().string(), kMaxOwnedGamesBytes, Links::refuse));
        if (all.is_object()) return all;
        log("Ignoring owned games file: not a JSON object");
    } catch (const std::exception& e) {
        log(std::string("Ignoring owned games file: ") + e.what());
    }
    return Json::object();
}

}  // namespace

std::filesystem::path owned_games_file() { return launcher_data_dir() / "owned_games.json"; }

std::string account_key(const Json& user) {
    if (!user.is_object()) return {};
    const auto email = user.find("email");
    if (email == user.end() || !email->is_string()) return {};
    std::string key = email->get<std::string>();
    const auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
    key.erase(key.begin(), std::find_if_not(key.begin(), key.end(), blank));
    key.erase(std::find_if_not(key.rbegin(), key.rend(), blank).base(), key.end());
    std::transform(key.begin(), key.end(), key.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return key;
}

bool owns_game(const std::string& account, const std::string& game_id) {
    if (account.empty() || game_id.empty()) return false;
    const Json all = load_owned();
    const auto games = all.find(account);
    return games != all.end() && games->is_object() && games->contains(game_id);
}

void remember_order(const std::string& account, const std::string& game_id, const Json& order_id) {
    if (account.empty() || game_id.empty()) return;
    const std::filesystem::path file = owned_games_file();
    std::filesystem::create_directories(file.parent_path());
    // Held from the read to the rename: a launcher that saves meanwhile would otherwise be
    // replaced by a file that never held its order.
    const UniqueFd lock = take_lock({file.string() + ".lock",
                                     "Waiting for another Orrenta Games process to finish with "
                                     "your list of bought games...",
                                     kOwnedGamesBusyText});
    Json all = load_owned();
    Json& games = all[account];
    if (!games.is_object()) games = Json::object();
    games[game_id] = Json{{"orderId", order_id}};
    write_private_file(owned_games_file(), dump_indented(all));
}

}  // namespace orrenta

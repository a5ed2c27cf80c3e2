#include "library/running_games.h"

#include <cstdlib>
#include <sstream>

#include "base/fd.h"
#include "data/paths.h"

namespace orrenta {

namespace fs = std::filesystem;

std::optional<ProcessIdentity> live_process(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    std::string stat;
    try {
        stat = read_regular_file("/proc/" + std::to_string(pid) + "/stat", 4096, Links::follow);
    } catch (const std::exception&) {
        return std::nullopt;  // no such process
    }
    // The name in parentheses may hold blanks and parentheses; the fields follow the last ')'.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(stat.substr(close + 1));
    char state = 0;
    fields >> state;
    if (state == 'Z' || state == 'X' || !fields) return std::nullopt;
    // Field 22 of the whole line is the start time; after the state come 18 more before it.
    std::string skipped;
    for (int i = 0; i < 18 && fields; ++i) fields >> skipped;
    unsigned long long start_ticks = 0;
    if (!(fields >> start_ticks)) return std::nullopt;
    return ProcessIdentity{pid, start_ticks};
}

fs::path wine_prefix() {
    const char* prefix = std::getenv("WINEPREFIX");
    if (prefix != nullptr && *prefix != '\0') return prefix;
    return home_dir() / ".wine";
}

bool wine_prefix_ready(const fs::path& prefix) {
    std::error_code ec;
    return fs::is_regular_file(prefix / "system.reg", ec);
}

namespace {

// True while the process is the one remembered: its pid may since name another process.
bool still_lives(const ProcessIdentity& process) {
    return live_process(process.pid) == std::optional<ProcessIdentity>(process);
}

}  // namespace

bool RunningGames::lives(const std::string& game_id) {
    const auto it = games_.find(game_id);
    if (it == games_.end()) return false;
    if (still_lives(it->second)) return true;
    games_.erase(it);
    return false;
}

bool RunningGames::begin_start(const std::string& game_id) {
    // One lock for the check and the claim: two starts never both pass.
    std::lock_guard<std::mutex> lock(mutex_);
    if (lives(game_id)) return false;
    return starting_.insert(game_id).second;
}

void RunningGames::end_start(const std::string& game_id) {
    std::lock_guard<std::mutex> lock(mutex_);
    starting_.erase(game_id);
}

void RunningGames::add(const std::string& game_id, pid_t pid) {
    const auto identity = live_process(pid);
    std::lock_guard<std::mutex> lock(mutex_);
    starting_.erase(game_id);
    if (identity) games_[game_id] = *identity;
}

bool RunningGames::is_running(const std::string& game_id) {
    std::lock_guard<std::mutex> lock(mutex_);
    return starting_.count(game_id) > 0 || lives(game_id);
}

std::set<std::string> RunningGames::running() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::set<std::string> ids;
    for (auto it = games_.begin(); it != games_.end();) {
        if (still_lives(it->second)) {
            ids.insert(it->first);
            ++it;
        } else {
            it = games_.erase(it);
        }
    }
    return ids;
}

}  // namespace orrenta

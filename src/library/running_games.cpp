#include "library/running_games.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <sstream>

#include "base/fd.h"
#include "base/log.h"
#include "base/ui_thread.h"
#include "data/paths.h"
#include "data/play_records.h"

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

// How often the data folder learns that running games are still alive: what a session
// counts when its launcher is gone before the game ends.
constexpr long long kSeenIntervalSeconds = 30;

// On the UI thread a busy records file is tried again on the next tick rather than waited
// for; elsewhere its lock is waited for a little.
std::chrono::milliseconds records_lock_bound() {
    return on_ui_thread() ? std::chrono::milliseconds(0) : std::chrono::milliseconds(2000);
}

bool same_process(const RunningClaim& claim, const ProcessIdentity& process) {
    return claim.pid == process.pid && claim.start_ticks == process.start_ticks;
}

}  // namespace

bool RunningGames::_lives(const std::string& game_id) {
    const auto it = games_.find(game_id);
    if (it == games_.end()) return false;
    if (still_lives(it->second)) return true;
    ended_.push_back({game_id, it->second, unix_now()});
    games_.erase(it);
    return false;
}

void RunningGames::_take_claim_of(const std::string& game_id) {
    const PlayRecords records = load_play_records();
    const auto it = records.running.find(game_id);
    if (it == records.running.end()) return;
    const RunningClaim& claim = it->second;
    const ProcessIdentity process{static_cast<pid_t>(claim.pid), claim.start_ticks};
    if (claim.pid > 0 && claim.pid <= 0x7fffffff && still_lives(process)) {
        games_[game_id] = process;
        return;
    }
    // Gone (or its id now names another process): counted up to when it was last seen.
    const bool queued = std::any_of(ended_.begin(), ended_.end(), [&](const Ended& e) {
        return e.game_id == game_id && e.process == process;
    });
    if (!queued) ended_.push_back({game_id, process, claim.seen_at});
}

void RunningGames::_close_ended() {
    std::vector<Ended> ended;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ended.swap(ended_);
    }
    if (ended.empty()) return;
    try {
        change_play_records(
            [&](PlayRecords& records) {
                bool changed = false;
                for (const Ended& e : ended) {
                    // Only the session of that very process: a later start's stays open.
                    const auto claim = records.running.find(e.game_id);
                    if (claim == records.running.end() || !same_process(claim->second, e.process)) {
                        continue;
                    }
                    changed |= finish_session(records, e.game_id, e.ended_at);
                }
                return changed;
            },
            records_lock_bound());
    } catch (const std::exception& e) {
        log(std::string("Play time not recorded yet: ") + e.what());
        std::lock_guard<std::mutex> lock(mutex_);
        ended_.insert(ended_.end(), ended.begin(), ended.end());
    }
}

void RunningGames::_write_claim(const std::string& game_id, const ProcessIdentity& process) {
    const long long now = unix_now();
    try {
        change_play_records(
            [&](PlayRecords& records) {
                // An older session of the game that nobody closed yet ends where it was last seen.
                const auto old = records.running.find(game_id);
                if (old != records.running.end()) {
                    finish_session(records, game_id, old->second.seen_at);
                }
                records.running[game_id] = {process.pid, process.start_ticks, now, now};
                records.played[game_id].last_played = now;
                return true;
            },
            records_lock_bound());
    } catch (const std::exception& e) {
        log(std::string("The start of ") + game_id + " is not recorded: " + e.what());
    }
}

bool RunningGames::begin_start(const std::string& game_id) {
    bool claimed = false;
    {
        // One lock for the check and the claim: two starts never both pass.
        std::lock_guard<std::mutex> lock(mutex_);
        if (!_lives(game_id)) {
            // A game started by an earlier launcher may still run.
            _take_claim_of(game_id);
            claimed = !_lives(game_id) && starting_.insert(game_id).second;
        }
    }
    _close_ended();
    return claimed;
}

void RunningGames::end_start(const std::string& game_id) {
    std::lock_guard<std::mutex> lock(mutex_);
    starting_.erase(game_id);
}

void RunningGames::add(const std::string& game_id, pid_t pid) {
    const auto identity = live_process(pid);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        starting_.erase(game_id);
        if (identity) games_[game_id] = *identity;
    }
    _close_ended();
    if (identity) _write_claim(game_id, *identity);
}

bool RunningGames::is_running(const std::string& game_id) {
    bool running = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        running = starting_.count(game_id) > 0 || _lives(game_id);
        if (!running) {
            _take_claim_of(game_id);
            running = _lives(game_id);
        }
    }
    _close_ended();
    return running;
}

std::set<std::string> RunningGames::running() {
    std::set<std::string> ids;
    bool note = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = games_.begin(); it != games_.end();) {
            if (still_lives(it->second)) {
                ids.insert(it->first);
                ++it;
            } else {
                ended_.push_back({it->first, it->second, unix_now()});
                it = games_.erase(it);
            }
        }
        note = !ids.empty() && unix_now() - seen_written_ >= kSeenIntervalSeconds;
    }
    _close_ended();
    if (note) note_seen();
    return ids;
}

void RunningGames::adopt_claims() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& [game_id, claim] : load_play_records().running) {
            if (games_.count(game_id) == 0) _take_claim_of(game_id);
        }
    }
    _close_ended();
}

void RunningGames::note_seen() {
    std::map<std::string, ProcessIdentity> games;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        games = games_;
        seen_written_ = unix_now();
    }
    if (games.empty()) return;
    const long long now = unix_now();
    try {
        change_play_records(
            [&](PlayRecords& records) {
                bool changed = false;
                for (const auto& [game_id, process] : games) {
                    const auto claim = records.running.find(game_id);
                    if (claim == records.running.end() || !same_process(claim->second, process)) {
                        continue;
                    }
                    claim->second.seen_at = std::max(claim->second.seen_at, now);
                    changed = true;
                }
                return changed;
            },
            records_lock_bound());
    } catch (const std::exception& e) {
        log(std::string("Running games not noted: ") + e.what());
    }
}

}  // namespace orrenta

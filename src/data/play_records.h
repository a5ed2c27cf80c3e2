// How long and when each game was played, and the games that run now: play_records.json in
// the data folder (mode 0600, replaced whole through one rename, under a lock between
// launchers). A running game is an open session, its claim: the game's process (id and start
// time as /proc tells it, so that a reused process id is never taken for the game) and when
// it started. Closing a session removes the claim and adds its time in one write, so a
// session is counted once, whichever launcher closes it.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

namespace orrenta {

// Times are whole seconds since the Unix epoch.
struct Playtime {
    long long seconds = 0;      // all finished sessions together
    long long last_played = 0;  // when the last session started or ended; 0: never
    long long sessions = 0;
};

struct RunningClaim {
    long long pid = 0;
    unsigned long long start_ticks = 0;  // the process's start time after boot (/proc stat)
    long long started_at = 0;            // wall clock at the start
    long long seen_at = 0;               // when a launcher last saw the process alive
};

struct PlayRecords {
    std::map<std::string, Playtime> played;
    std::map<std::string, RunningClaim> running;
};

std::filesystem::path play_records_file();  // in the data folder

// The records on disk; empty ones when the file is missing or unusable (with a log line).
// Members of the wrong kind are left out. Any thread; never throws.
PlayRecords load_play_records();

// Loads, lets `change` edit and saves when it returns true, as one step across launchers (a
// lock on "play_records.json.lock", waited for within `bound`). A file that cannot be read is
// not replaced: std::runtime_error, like a failed save or a lock that stays busy (LockBusy).
void change_play_records(const std::function<bool(PlayRecords&)>& change,
                         std::chrono::milliseconds bound = std::chrono::milliseconds(2000));

// Ends the open session of `game_id` at `ended_at`: its time (never negative, and at most
// from its start to `ended_at`) goes to the game's total, last_played becomes `ended_at`, and
// the claim goes. False when the game has no open session.
bool finish_session(PlayRecords& records, const std::string& game_id, long long ended_at);

// The wall clock in whole seconds.
long long unix_now();

}  // namespace orrenta

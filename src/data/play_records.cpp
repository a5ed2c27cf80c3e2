/*
 * Keeps play time and open game sessions in one JSON file. read_records parses the file under a
 * size cap and records_from turns it into maps, skipping members of the wrong kind; json_of writes
 * the maps back. load_play_records logs and returns empty records on failure. change_play_records
 * holds a lock file across the read, the caller's edit and the save, so a concurrent launcher's
 * change is not lost. finish_session moves an open claim into the game's totals inside such an
 * edit.
 */
#include "data/play_records.h"

#include <algorithm>
#include <stdexcept>

#include "base/fd.h"
#include "base/lock_wait.h"
#include "base/log.h"
#include "base/text.h"
#include "data/json.h"
#include "data/json_io.h"
#include "data/paths.h"

namespace orrenta {

namespace fs = std::filesystem;

namespace {

// Thousands of games with their sessions fit well below this; a larger file is not ours.
constexpr size_t kMaxFileBytes = 4u << 20;

// A whole number >= 0 from `object[key]`, or nothing.
bool whole(const Json& object, const char* key, long long& out) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_number_integer()) return false;
    // Unsigned values above the long long maximum are refused before get<long long>, so 2^63, for
    // example, is never read as a number that does not fit.
    if (it->is_number_unsigned() && it->get<unsigned long long>() > 0x7fffffffffffffffULL) {
        return false;
    }
    const long long value = it->get<long long>();
    if (value < 0) return false;
    out = value;
    return true;
}

PlayRecords records_from(const Json& all) {
    PlayRecords records;
    const auto played = all.find("played");
    if (played != all.end() && played->is_object()) {
        for (auto it = played->begin(); it != played->end(); ++it) {
            if (!it->is_object()) continue;
            Playtime time;
            // A missing or invalid counter leaves that field at 0 rather than dropping the game.
            whole(*it, "seconds", time.seconds);
            whole(*it, "last_played", time.last_played);
            whole(*it, "sessions", time.sessions);
            records.played[it.key()] = time;
        }
    }
    const auto running = all.find("running");
    if (running != all.end() && running->is_object()) {
        for (auto it = running->begin(); it != running->end(); ++it) {
            RunningClaim claim;
            long long ticks = 0;
            // pid, start_ticks and started_at together identify the process, so a claim lacking
            // any of them is skipped. seen_at falls back to started_at.
            if (!it->is_object() || !whole(*it, "pid", claim.pid) ||
                !whole(*it, "start_ticks", ticks) || !whole(*it, "started_at", claim.started_at)) {
                continue;
            }
            // start_ticks was read as a non-negative long long, so the conversion keeps its value.
            claim.start_ticks = static_cast<unsigned long long>(ticks);
            if (!whole(*it, "seen_at", claim.seen_at)) claim.seen_at = claim.started_at;
            records.running[it.key()] = claim;
        }
    }
    return records;
}

Json json_of(const PlayRecords& records) {
    Json played = Json::object();
    for (const auto& [id, time] : records.played) {
        played[id] = Json{{"seconds", time.seconds},
                          {"last_played", time.last_played},
                          {"sessions", time.sessions}};
    }
    Json running = Json::object();
    for (const auto& [id, claim] : records.running) {
        running[id] = Json{{"pid", claim.pid},
                           {"start_ticks", claim.start_ticks},
                           {"started_at", claim.started_at},
                           {"seen_at", claim.seen_at}};
    }
    return Json{{"played", played}, {"running", running}};
}

// Throws when the file is there but cannot be used.
PlayRecords read_records() {
    // A missing file, checked without following a link, means no records yet rather than an error.
    if (!exists_no_follow(play_records_file().string())) return {};
    Json all;
    try {
        // Any read or parse failure is rethrown as std::runtime_error naming the file.
        all = parse_json(read_regular_file(play_records_file().string(), kMaxFileBytes));
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("cannot read play_records.json: ") + e.what());
    }
    if (!all.is_object()) throw std::runtime_error("play_records.json is not a JSON object");
    return records_from(all);
}

}  // namespace

fs::path play_records_file() { return launcher_data_dir() / "play_records.json"; }

long long unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

PlayRecords load_play_records() {
    try {
        return read_records();
    } catch (const std::exception& e) {
        log(std::string("Ignoring play records: ") + e.what());
        return {};
    }
}

void change_play_records(const std::function<bool(PlayRecords&)>& change,
                         std::chrono::milliseconds bound) {
    const fs::path file = play_records_file();
    const UniqueFd lock =
        take_lock({file.string() + ".lock",
                   "Waiting for another Orrenta Games process to record play time...",
                   "Another Orrenta Games process is recording play time"},
                  bound);
    // The file is read under the lock, so the edit starts from what the previous holder saved. An
    // unreadable file throws here and is left as it is.
    PlayRecords records = read_records();
    // A false return skips the write, leaving the file untouched.
    if (!change(records)) return;
    write_private_file(file, dump_indented(json_of(records)));
}

bool finish_session(PlayRecords& records, const std::string& game_id, long long ended_at) {
    const auto it = records.running.find(game_id);
    if (it == records.running.end()) return false;
    // A clock set back while the game ran counts nothing rather than a negative time.
    const long long seconds = std::max(0LL, ended_at - it->second.started_at);
    // operator[] creates zero totals for a game that has no entry yet.
    Playtime& time = records.played[game_id];
    time.seconds = add_saturating(time.seconds, seconds);
    time.sessions += 1;
    // last_played takes the latest of the end, the start and the earlier value, so it never moves
    // backward. For example, start 100, end 90 and earlier 50 give 100, while the seconds added
    // are max(0, 90 - 100) = 0.
    time.last_played = std::max(time.last_played, std::max(ended_at, it->second.started_at));
    records.running.erase(it);
    return true;
}

}  // namespace orrenta

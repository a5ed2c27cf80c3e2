// Games this launcher started, for as long as their processes live. The processes are not
// our children (see start_detached), so a process is known by its id and its start time in
// /proc: an id reused by another program after the game ended never counts as the game.
// Each start is also claimed in the data folder (play_records.h), so a launcher started
// later, after this one quit or was killed, knows the game still runs and counts its session
// once it ends.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace orrenta {

// A process as /proc shows it: its id and its start time (clock ticks after boot).
struct ProcessIdentity {
    pid_t pid = 0;
    unsigned long long start_ticks = 0;
    bool operator==(const ProcessIdentity& other) const {
        return pid == other.pid && start_ticks == other.start_ticks;
    }
};

// The identity of the live process `pid`, or nothing when there is none or it has ended
// (a zombie counts as ended).
std::optional<ProcessIdentity> live_process(pid_t pid);

// The Wine prefix a Windows game starts in: WINEPREFIX, else ~/.wine.
std::filesystem::path wine_prefix();
// True once Wine has prepared `prefix` (its registry exists): later starts are quick.
bool wine_prefix_ready(const std::filesystem::path& prefix);

// Any thread.
class RunningGames {
  public:
    // Claims the start of `game_id` before its process is forked: false while it runs or
    // another start of it is under way, since its process is known only once the fork has
    // returned. A claim ends with add() or, when nothing was started, with end_start().
    bool begin_start(const std::string& game_id);
    void end_start(const std::string& game_id);
    // Remembers `pid` as the process of `game_id` and ends its claim; a process that has
    // already ended is not remembered.
    void add(const std::string& game_id, pid_t pid);
    // True while the remembered process of `game_id` lives or its start is under way; an
    // ended one is forgotten.
    bool is_running(const std::string& game_id);
    // The ids of the games whose processes live; ended ones are forgotten. While games run,
    // now and then notes in the data folder that they were seen alive.
    std::set<std::string> running();

    // Takes over the claims in the data folder: games whose processes still live count as
    // running here (their sessions end when they do); sessions of processes that are gone are
    // counted up to when a launcher last saw them alive. Once, as the window starts.
    void adopt_claims();
    // Notes in the data folder that the running games are alive now (the launcher quits).
    void note_seen();

  private:
    // A session that ended and is still to be closed in the data folder.
    struct Ended {
        std::string game_id;
        ProcessIdentity process;
        long long ended_at;
    };
    // True while the remembered process of `game_id` lives; forgets an ended one and queues
    // its session. Holds mutex_.
    bool _lives(const std::string& game_id);
    // Adopts a live claim of `game_id` from the data folder, queues a dead one. Holds mutex_.
    void _take_claim_of(const std::string& game_id);
    // Closes the queued sessions in the data folder; those that cannot be written now stay
    // queued. Without mutex_: the file lock may wait.
    void _close_ended();
    void _write_claim(const std::string& game_id, const ProcessIdentity& process);

    std::mutex mutex_;
    std::map<std::string, ProcessIdentity> games_;
    std::set<std::string> starting_;
    std::vector<Ended> ended_;
    long long seen_written_ = 0;
};

}  // namespace orrenta

// Games this launcher started, for as long as their processes live. The processes are not
// our children (see start_detached), so a process is known by its id and its start time in
// /proc: an id reused by another program after the game ended never counts as the game.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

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
    // The ids of the games whose processes live; ended ones are forgotten.
    std::set<std::string> running();

  private:
    // True while the remembered process of `game_id` lives; forgets an ended one. Holds mutex_.
    bool lives(const std::string& game_id);

    std::mutex mutex_;
    std::map<std::string, ProcessIdentity> games_;
    std::set<std::string> starting_;
};

}  // namespace orrenta

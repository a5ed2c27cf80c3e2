// Starting game processes: no shell, no waiting, nothing left behind.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orrenta {

// The first folder of PATH, in order, holding an executable regular file called `name`;
// its absolute path, or nothing. Empty PATH entries are skipped.
std::optional<std::filesystem::path> find_on_path(const std::string& name);

// Starts argv[0] with `argv` in `working_folder`: no shell, the launcher's environment (with
// `environment` set over it: each NAME=value replaces an inherited NAME) and standard streams,
// no other descriptor. Returns the program's process id once it has been
// executed, without waiting for it. The game runs in its own session and is not our child, so it is
// never left as a zombie of the launcher and outlives it. Throws std::runtime_error with the reason
// ("Exec format error: /path/game.sh") when the program cannot be started.
pid_t start_detached(const std::vector<std::string>& argv,
                     const std::filesystem::path& working_folder,
                     const std::vector<std::pair<std::string, std::string>>& environment = {});

}  // namespace orrenta

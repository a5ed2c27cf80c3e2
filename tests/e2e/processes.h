// Child processes for the end-to-end tests: the real devstore and the real launcher, each
// started with its own environment and ended by its process id.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "data/json.h"

namespace orrenta::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One started program; its standard output and error go to `output`. Ended (SIGTERM, then
// SIGKILL after a grace period) and reaped when the object goes.
class ChildProcess {
  public:
    ChildProcess(const std::vector<std::string>& argv,
                 const std::map<std::string, std::string>& env_changes, const fs::path& output,
                 const fs::path& working_folder = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    bool running();
    // The exit status once the process has ended within `timeout`; nothing otherwise.
    std::optional<int> wait_for_exit(std::chrono::milliseconds timeout);
    void stop();
    std::string output() const;

  private:
    pid_t pid_ = -1;
    std::optional<int> status_;
    fs::path output_;
};

// Polls `done` every 20 ms until it holds or `timeout` passes; returns done().
bool poll_until(const std::function<bool()>& done, std::chrono::milliseconds timeout);

std::string read_text(const fs::path& file);

// The JSON document in `file`; null when it cannot be read or parsed.
Json read_json(const fs::path& file);

// The sample games' report (ORRENTA_SAMPLE_GAME_REPORT): one JSON object per run.
std::vector<Json> game_runs(const fs::path& report);

// A running orrenta-devstore on a free loopback port, in a folder of its own.
class DevStoreProcess {
  public:
    explicit DevStoreProcess(const fs::path& folder, std::vector<std::string> extra_args = {});
    int port() const { return port_; }
    std::string origin() const;         // http://127.0.0.1:PORT
    std::string base_url() const;       // http://127.0.0.1:PORT/games
    std::string second_origin() const;  // http://localhost:PORT
    const std::string& demo_token() const { return demo_token_; }
    ChildProcess& process() { return *process_; }

  private:
    std::unique_ptr<ChildProcess> process_;
    int port_ = 0;
    std::string demo_token_;
};

// The environment of a launcher that runs against `store` with `home` as HOME, offscreen. The
// games it starts inherit it: they append their runs to `report` and end at once.
std::map<std::string, std::string> launcher_environment(const fs::path& home,
                                                        const DevStoreProcess& store,
                                                        const fs::path& report);

}  // namespace orrenta::e2e

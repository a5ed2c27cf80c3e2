/*
 * Runs the devstore and the launcher as real child processes for end-to-end tests, and reads what
 * they leave on disk. ChildProcess forks and execs with a merged environment and with standard
 * output and error sent to a file. It tracks the exit through non-blocking waitpid polls, and
 * running, stop and the destructor all go through wait_for_exit, which caches the status once the
 * child is reaped. DevStoreProcess starts the devstore on port 0, waits for the port file it
 * writes, then reads the port and the demo token. poll_until, read_text, read_json and game_runs
 * let tests wait on and inspect those files.
 */
#include "processes.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace orrenta::e2e {

ChildProcess::ChildProcess(const std::vector<std::string>& argv,
                           const std::map<std::string, std::string>& env_changes,
                           const fs::path& output, const fs::path& working_folder)
    : output_(output) {
    // The child's environment starts as a copy of this process's, keyed by name; env_changes then
    // overwrite or add entries.
    std::map<std::string, std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const char* eq = std::strchr(*e, '=');
        // Entries without '=' are dropped; the name is everything before the first '='.
        if (eq != nullptr) env[std::string(*e, static_cast<size_t>(eq - *e))] = eq + 1;
    }
    for (const auto& [name, value] : env_changes) env[name] = value;

    // Everything the child needs is prepared before fork: after it only async-signal-safe calls.
    std::vector<std::string> env_text;
    for (const auto& [name, value] : env) env_text.push_back(name + "=" + value);
    std::vector<char*> envp;
    // argp and envp point into the strings of env_text and args, so those vectors must not grow or
    // change after this point.
    for (std::string& s : env_text) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = argv;
    std::vector<char*> argp;
    for (std::string& s : args) argp.push_back(s.data());
    argp.push_back(nullptr);

    // O_CLOEXEC closes this descriptor at execve, leaving the child only the dup2 copies on 1 and
    // 2; O_TRUNC starts each log empty.
    const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0) throw std::runtime_error("cannot create " + output.string());
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(out, 1);
        ::dup2(out, 2);
        ::setpgid(0, 0);  // Ctrl-C in the terminal reaches the test runner, not the child
        // A failed chdir exits with 126 and a failed execve with 127, so the status read by
        // wait_for_exit tells the two apart.
        if (!working_folder.empty() && ::chdir(working_folder.c_str()) != 0) ::_exit(126);
        ::execve(argp[0], argp.data(), envp.data());
        ::_exit(127);
    }
    ::close(out);
    // The parent closes its copy of the log before checking fork's result, so the descriptor is
    // not kept when fork fails.
    if (pid_ < 0) throw std::runtime_error("fork failed");
}

ChildProcess::~ChildProcess() { stop(); }

// A zero timeout makes wait_for_exit do a single non-blocking waitpid check.
bool ChildProcess::running() { return !wait_for_exit(0ms).has_value(); }

std::optional<int> ChildProcess::wait_for_exit(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!status_) {
        int raw = 0;
        const pid_t r = ::waitpid(pid_, &raw, WNOHANG);
        if (r == pid_) {
            // The status is cached because a reaped child cannot be waited for again; a death by
            // signal maps to 128 plus the signal, so SIGKILL (9) gives 137.
            status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
            break;
        }
        // A failing waitpid ends the loop without a status, so running() then still reports true.
        if (r < 0 || std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(10ms);
    }
    return status_;
}

void ChildProcess::stop() {
    // Nothing to do when fork failed or the child is already reaped.
    if (pid_ <= 0 || status_) return;
    ::kill(pid_, SIGTERM);
    if (!wait_for_exit(5s)) {
        ::kill(pid_, SIGKILL);
        wait_for_exit(5s);
    }
}

std::string ChildProcess::output() const { return read_text(output_); }

bool poll_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        // One last check at the deadline, so a condition that became true during the final sleep
        // still counts.
        if (std::chrono::steady_clock::now() >= deadline) return done();
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

std::string read_text(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    // A missing file leaves the stream failed and yields an empty string instead of throwing.
    text << in.rdbuf();
    return text.str();
}

Json read_json(const fs::path& file) {
    try {
        return Json::parse(read_text(file));
    } catch (const std::exception&) {
        // An empty or half-written file fails to parse and gives null.
        return nullptr;
    }
}

std::vector<Json> game_runs(const fs::path& report) {
    std::vector<Json> runs;
    std::istringstream lines(read_text(report));
    for (std::string line; std::getline(lines, line);) {
        // Blank lines are skipped; a malformed line throws from Json::parse.
        if (!line.empty()) runs.push_back(Json::parse(line));
    }
    return runs;
}

DevStoreProcess::DevStoreProcess(const fs::path& folder, std::vector<std::string> extra_args) {
    const fs::path port_file = folder / "devstore.port";
    const fs::path token_file = folder / "devstore.token";
    std::vector<std::string> argv = {ORRENTA_DEVSTORE_BIN,
                                     "--port",
                                     "0",
                                     "--port-file",
                                     port_file.string(),
                                     "--demo-token-file",
                                     token_file.string(),
                                     "--sample-game",
                                     ORRENTA_SAMPLE_GAME_BIN,
                                     "--large-mib",
                                     "2",
                                     "--large-rate-mib",
                                     "0"};
    argv.insert(argv.end(), extra_args.begin(), extra_args.end());
    // Removing stale files first means the port file appearing can only come from this devstore.
    fs::remove(port_file);  // left by an earlier devstore in the same folder
    fs::remove(token_file);
    process_ = std::make_unique<ChildProcess>(
        argv, std::map<std::string, std::string>{{"XDG_RUNTIME_DIR", folder.string()}},
        folder / "devstore.log");
    // The wait ends early if the devstore exits; the port file is then still missing, and its log
    // goes into the error.
    if (!poll_until([&] { return fs::exists(port_file) || !process_->running(); }, 20s) ||
        !fs::exists(port_file)) {
        throw std::runtime_error("orrenta-devstore did not start:\n" + process_->output());
    }
    // The devstore was asked for port 0, so the port it actually bound is known only from this
    // file.
    port_ = std::stoi(read_text(port_file));
    demo_token_ = read_text(token_file);
}

std::string DevStoreProcess::origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
std::string DevStoreProcess::base_url() const { return origin() + "/games"; }
std::string DevStoreProcess::second_origin() const {
    return "http://localhost:" + std::to_string(port_);
}

std::map<std::string, std::string> launcher_environment(const fs::path& home,
                                                        const DevStoreProcess& store,
                                                        const fs::path& report) {
    return {
        {"HOME", home.string()},
        {"XDG_RUNTIME_DIR", home.string()},
        {"QT_QPA_PLATFORM", "offscreen"},
        {"ORRENTA_API_BASE_URL", store.base_url()},
        {"ORRENTA_FIREBASE_AUTH_URL", store.origin() + "/firebase"},
        {"ORRENTA_FIREBASE_API_KEY", "devstore-local-firebase-web-api-key-001"},
        {"ORRENTA_SUPPORT_CONTACT", "support@orrenta.test"},
        {"ORRENTA_SAMPLE_GAME_REPORT", report.string()},
        {"ORRENTA_SAMPLE_GAME_QUIT", "1"},
    };
}

}  // namespace orrenta::e2e

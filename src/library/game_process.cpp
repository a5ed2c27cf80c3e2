#include "library/game_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "base/text.h"

extern char** environ;

namespace orrenta {

namespace fs = std::filesystem;

std::optional<fs::path> find_on_path(const std::string& name) {
    const char* value = std::getenv("PATH");
    const std::string path_list = value != nullptr ? value : "/bin:/usr/bin";
    for (const std::string& folder : split_skipping_empty(path_list, ':')) {
        const fs::path candidate = fs::path(folder) / name;
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            ::access(candidate.c_str(), X_OK) == 0) {
            std::error_code ec;
            fs::path absolute = fs::absolute(candidate, ec);
            return ec ? candidate : absolute;
        }
    }
    return std::nullopt;
}

namespace {

// What the child reports through the status pipe when it cannot go on.
struct ChildFailure {
    int stage;  // 0 fork, 1 working folder, 2 exec; kStarted: `error` is the game's id
    int error;
};
constexpr int kStarted = 3;

void write_failure(int fd, int stage, int error) {
    ChildFailure failure{stage, error};
    ssize_t ignored = ::write(fd, &failure, sizeof failure);
    (void)ignored;
}

// Closes every descriptor from 3 up except `keep`. Async-signal-safe.
void close_other_descriptors(int keep, int max_fd) {
    bool done;
    if (keep < 3) {
        done = ::close_range(3, ~0U, 0) == 0;
    } else {
        done = (keep == 3 || ::close_range(3, static_cast<unsigned>(keep - 1), 0) == 0) &&
               ::close_range(static_cast<unsigned>(keep + 1), ~0U, 0) == 0;
    }
    if (done) return;
    for (int fd = 3; fd < max_fd; ++fd) {
        if (fd != keep) ::close(fd);
    }
}

// Runs in the grandchild: only async-signal-safe calls.
[[noreturn]] void exec_game(char* const* argv, char* const* envp, const char* folder, int status_fd,
                            int max_fd) {
    // A fresh session: terminal signals meant for the launcher do not reach the game.
    ::setsid();
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
    close_other_descriptors(status_fd, max_fd);
    if (::chdir(folder) != 0) {
        write_failure(status_fd, 1, errno);
        ::_exit(127);
    }
    ::execve(argv[0], argv, envp);
    write_failure(status_fd, 2, errno);
    ::_exit(127);
}

// The launcher's environment with `extra` set over it: an inherited variable of the same name
// is left out, the new ones follow in their order.
std::vector<std::string> environment_with(
    const std::vector<std::pair<std::string, std::string>>& extra) {
    std::vector<std::string> entries;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string text = *entry;
        const std::string name = text.substr(0, text.find('='));
        const bool replaced = std::any_of(extra.begin(), extra.end(), [&](const auto& variable) {
            return variable.first == name;
        });
        if (!replaced) entries.push_back(text);
    }
    for (const auto& [name, value] : extra) entries.push_back(name + "=" + value);
    return entries;
}

}  // namespace

pid_t start_detached(const std::vector<std::string>& argv, const fs::path& working_folder,
                     const std::vector<std::pair<std::string, std::string>>& environment) {
    if (argv.empty()) throw std::runtime_error("nothing to start");

    // Everything the children need is prepared before fork: after it only system calls.
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    // Set over the launcher's own for this game alone (its launch options).
    const std::vector<std::string> env_entries = environment_with(environment);
    std::vector<char*> envp;
    envp.reserve(env_entries.size() + 1);
    for (const std::string& entry : env_entries) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    const std::string folder = working_folder.string();
    struct rlimit limit {};
    int max_fd = 1024;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        max_fd = static_cast<int>(limit.rlim_cur);
    }

    int status_pipe[2];
    if (::pipe2(status_pipe, O_CLOEXEC) != 0) {
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    }

    const pid_t middle = ::fork();
    if (middle < 0) {
        const int error = errno;
        ::close(status_pipe[0]);
        ::close(status_pipe[1]);
        throw std::runtime_error(std::string("fork: ") + std::strerror(error));
    }
    if (middle == 0) {
        // The intermediate child exits at once; the game is adopted by init, which reaps it.
        ::close(status_pipe[0]);
        const pid_t game = ::fork();
        if (game < 0) {
            write_failure(status_pipe[1], 0, errno);
            ::_exit(127);
        }
        if (game == 0) exec_game(args.data(), envp.data(), folder.c_str(), status_pipe[1], max_fd);
        // One record, shorter than a pipe's atomic write, so it never mixes with the game's.
        write_failure(status_pipe[1], kStarted, static_cast<int>(game));
        ::_exit(0);
    }

    ::close(status_pipe[1]);
    int wait_status = 0;
    while (::waitpid(middle, &wait_status, 0) < 0 && errno == EINTR) {
    }
    // The pipe closes when the game's exec succeeded (close-on-exec) or its child ended.
    // Up to two records until both ends are closed: the game's id from the middle process
    // and, when the game could not be started, its failure.
    ChildFailure records[2] = {};
    size_t got = 0;
    while (got < sizeof records) {
        ssize_t n =
            ::read(status_pipe[0], reinterpret_cast<char*>(records) + got, sizeof records - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    ::close(status_pipe[0]);
    pid_t game = 0;
    for (size_t i = 0; i < got / sizeof(ChildFailure); ++i) {
        const ChildFailure& failure = records[i];
        if (failure.stage == kStarted) {
            game = static_cast<pid_t>(failure.error);
            continue;
        }
        const std::string reason = std::strerror(failure.error);
        switch (failure.stage) {
            case 0:
                throw std::runtime_error("fork: " + reason);
            case 1:
                throw std::runtime_error(reason + ": " + folder);
            default:
                throw std::runtime_error(reason + ": " + argv.front());
        }
    }
    return game;
}

}  // namespace orrenta

/*
 * Implements the shared fixtures, each undoing its change when destroyed. TempHome swaps HOME for
 * a fresh mkdtemp folder, then restores it and removes the folder. LoopbackServer runs cpp-httplib
 * on a kernel-chosen loopback port from its own thread. ScopedSettings and ExitRecorder install
 * test settings and an end-process hook. StdoutCapture sends file descriptor 1 into a temporary
 * file. LockHolder forks a child that holds an flock. Since each destructor restores what its
 * constructor found, overlapping objects of one kind must end in reverse order.
 */
#include "test_support.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QThread>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/process_exit.h"
#include "data/auth_store.h"
#include "data/paths.h"

namespace orrenta::test {

TempHome::TempHome() {
    // mkdtemp fills in the XXXXXX part inside the string's own buffer.
    std::string pattern = (fs::temp_directory_path() / "orrenta-home-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
    if (const char* home = std::getenv("HOME")) {
        had_home_ = true;
        old_home_ = home;
    }
    // HOME is switched before create_data_folders, so the data folders are made inside the
    // temporary home; its error text is not checked.
    setenv("HOME", path_.c_str(), 1);
    std::string error;
    create_data_folders(&error);
}

TempHome::~TempHome() {
    if (had_home_) {
        setenv("HOME", old_home_.c_str(), 1);
    } else {
        unsetenv("HOME");
    }
    std::error_code ec;
    // Tests may leave folders without write permission behind.
    for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
        if (it->is_directory(ec) && !it->is_symlink(ec)) {
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
        }
    }
    fs::remove_all(path_, ec);
}

LoopbackServer::LoopbackServer() = default;

LoopbackServer::~LoopbackServer() { stop(); }

void LoopbackServer::start() {
    // The port is known before the thread starts, so url() is right as soon as start() returns.
    port_ = server.bind_to_any_port("127.0.0.1");
    // start() spins until the server runs, so a request sent right after start() is not refused.
    thread_ = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void LoopbackServer::stop() {
    // The joinable check makes stop() do nothing when the server was never started or was already
    // stopped.
    if (thread_.joinable()) {
        server.stop();
        thread_.join();
    }
}

std::string LoopbackServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

// Only the two URLs change; every other setting is copied from the current ones.
ScopedSettings::ScopedSettings(const std::string& api_base_url) : old_(settings()) {
    Settings s = old_;
    s.api_base_url = api_base_url;
    s.games_json_url = api_base_url;
    set_settings_for_testing(s);
}

ScopedSettings::ScopedSettings(const Settings& s) : old_(settings()) {
    set_settings_for_testing(s);
}

ScopedSettings::~ScopedSettings() { set_settings_for_testing(old_); }

ExitRecorder::ExitRecorder() {
    // The hook records the status under the mutex. The destructor clears the hook so it never
    // calls into a destroyed recorder.
    set_end_process_hook_for_testing([this](int status) {
        std::lock_guard<std::mutex> lock(mutex_);
        statuses_.push_back(status);
    });
}

ExitRecorder::~ExitRecorder() { set_end_process_hook_for_testing(nullptr); }

std::vector<int> ExitRecorder::statuses() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return statuses_;
}

// done is checked before the deadline, so it returns true at once when already done. Each round
// processes Qt events for up to 20 ms and then sleeps 2 ms.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(2);
    }
    return true;
}

void save_sign_in(const std::string& token, const Json& user) {
    save_auth_data(token, user, false);
}

StdoutCapture::StdoutCapture() {
    // Flushing first keeps output buffered before the capture on the real standard output.
    std::fflush(stdout);
    char pattern[] = "/tmp/orrenta-stdout-XXXXXX";
    int fd = mkstemp(pattern);
    if (fd < 0) std::abort();
    file_ = pattern;
    // The original descriptor is saved for the destructor. After dup2, descriptor 1 writes to the
    // temporary file, and the extra fd is closed.
    saved_fd_ = dup(STDOUT_FILENO);
    dup2(fd, STDOUT_FILENO);
    close(fd);
}

StdoutCapture::~StdoutCapture() {
    std::fflush(stdout);
    dup2(saved_fd_, STDOUT_FILENO);
    close(saved_fd_);
    std::error_code ec;
    fs::remove(file_, ec);
}

std::string StdoutCapture::text() {
    // Flushing moves stdio's buffered text into the file before it is read.
    std::fflush(stdout);
    std::ifstream in(file_, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

LockHolder::LockHolder(const fs::path& path) {
    // The pipe makes the constructor wait until the child actually holds the lock.
    int ready[2];
    if (::pipe(ready) != 0) std::abort();
    const std::string name = path.string();
    pid_ = ::fork();
    if (pid_ == 0) {
        // Only async-signal-safe calls: the test process may run threads.
        const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        // On failure the child exits and its end of the pipe closes. The parent then reads
        // end-of-file and aborts.
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
        const char byte = 1;
        if (::write(ready[1], &byte, 1) != 1) ::_exit(1);
        // The child holds the lock until release() kills it.
        for (;;) ::pause();
    }
    ::close(ready[1]);
    char byte = 0;
    const bool locked = ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    // A failed fork also lands here: the write end is closed and no child writes, so the read
    // returns nothing.
    if (pid_ < 0 || !locked) std::abort();
}

LockHolder::~LockHolder() { release(); }

void LockHolder::release() {
    // pid_ becomes -1 after the kill, so a second release() or the destructor does nothing.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

}  // namespace orrenta::test

// Fixtures of every test, core and widget alike: a temporary HOME, loopback HTTP servers,
// settings, recorded exits, the captured log. Widget fixtures are in ui_support.h.
#pragma once

#include <httplib.h>

#include <QString>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "data/json.h"
#include "service/settings.h"

// Readable QString values in failure messages.
inline void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}

namespace orrenta::test {

namespace fs = std::filesystem;

// Writes `bytes` as the whole file, creating its folders.
inline void write_bytes(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// A file of `count` filler bytes, creating its folders.
inline void write_bytes(const fs::path& path, size_t count) {
    write_bytes(path, std::string(count, 'x'));
}

// The whole file, "" when it cannot be read.
inline std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// HOME points at a fresh temporary folder for the object's lifetime; the data folders are
// created in it. The folder is removed afterwards.
class TempHome {
  public:
    TempHome();
    ~TempHome();
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
    std::string old_home_;
    bool had_home_ = false;
};

// A cpp-httplib server on 127.0.0.1 with a port chosen by the kernel, served from its own
// thread until destroyed. Register handlers on `server` before calling start().
class LoopbackServer {
  public:
    LoopbackServer();
    ~LoopbackServer();
    void start();
    void stop();
    int port() const { return port_; }
    std::string url(const std::string& path = "") const;  // http://127.0.0.1:PORT{path}
    httplib::Server server;

  private:
    int port_ = 0;
    std::thread thread_;
};

// Points API_BASE_URL (and GAMES_JSON_URL) at `base` for the object's lifetime.
class ScopedSettings {
  public:
    explicit ScopedSettings(const std::string& api_base_url);
    explicit ScopedSettings(const Settings& s);
    ~ScopedSettings();

  private:
    Settings old_;
};

// Records end_process calls instead of ending the test process.
class ExitRecorder {
  public:
    ExitRecorder();
    ~ExitRecorder();
    std::vector<int> statuses() const;

  private:
    mutable std::mutex mutex_;
    std::vector<int> statuses_;
};

// Processes Qt events until `done` returns true or `timeout` passes; returns done().
bool wait_until(const std::function<bool()>& done,
                std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Writes a saved sign-in valid for an hour into the current HOME.
void save_sign_in(const std::string& token = "test-token",
                  const Json& user = Json{{"email", "tester@orrenta.test"},
                                          {"displayName", "Tester"}});

// Captures what the process writes to standard output (the log) while alive.
class StdoutCapture {
  public:
    StdoutCapture();
    ~StdoutCapture();
    std::string text();  // what was written so far

  private:
    int saved_fd_ = -1;
    fs::path file_;
};

// A second process that holds the advisory lock (flock) on `path` from construction until
// release() or destruction, as a stopped or hung launcher would.
class LockHolder {
  public:
    explicit LockHolder(const fs::path& path);
    ~LockHolder();
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;
    void release();  // kills the holder; the lock goes with it

  private:
    int pid_ = -1;
};

}  // namespace orrenta::test

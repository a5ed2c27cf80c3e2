#include "data/json_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "base/log.h"

namespace orrenta {

namespace {

// One mutex per target path: writes of one file share one temporary name.
std::mutex& target_mutex(const std::string& target) {
    static std::mutex registry_mutex;
    static std::map<std::string, std::unique_ptr<std::mutex>> registry;
    std::lock_guard<std::mutex> lock(registry_mutex);
    auto& slot = registry[target];
    if (!slot) slot = std::make_unique<std::mutex>();
    return *slot;
}

void write_all(int fd, const std::string& data, const std::string& name) {
    const char* p = data.data();
    size_t left = data.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error(errno_text("write " + name));
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
}

}  // namespace

std::string errno_text(const std::string& what) { return what + ": " + std::strerror(errno); }

void safe_write_json(const std::filesystem::path& path, const Json& value) {
    const std::string target = path.string();
    log("Writing JSON to: " + target);
    try {
        std::lock_guard<std::mutex> lock(target_mutex(target));
        const std::string tmp = target + ".tmp";
        const std::string text = dump_indented(value);
        int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd < 0) throw std::runtime_error(errno_text("open " + tmp));
        try {
            write_all(fd, text, tmp);
            // On disk before the rename, so a crash never leaves an empty target behind.
            if (::fsync(fd) != 0) throw std::runtime_error(errno_text("fsync " + tmp));
        } catch (...) {
            ::close(fd);
            throw;
        }
        if (::close(fd) != 0) throw std::runtime_error(errno_text("close " + tmp));
        if (::rename(tmp.c_str(), target.c_str()) != 0) {
            throw std::runtime_error(errno_text("rename " + tmp));
        }
    } catch (const std::exception& e) {
        log(std::string("JSON write failed: ") + e.what());
        throw std::runtime_error(e.what());
    }
    log("File replaced successfully: " + target);
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot open " + path.string() + ": " + std::strerror(errno));
    }
    std::ostringstream buffer;
    buffer << in.rdbuf();
    if (in.bad()) throw std::runtime_error("cannot read " + path.string());
    return buffer.str();
}

Json read_json_file(const std::filesystem::path& path) { return parse_json(read_file(path)); }

void write_private_file(const std::filesystem::path& path, const std::string& content,
                        bool no_follow) {
    const std::string name = path.string();
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (no_follow ? O_NOFOLLOW : 0);
    int fd = ::open(name.c_str(), flags, 0600);
    if (fd < 0) throw std::runtime_error(errno_text("open " + name));
    try {
        struct stat st {};
        if (::fstat(fd, &st) != 0) throw std::runtime_error(errno_text("stat " + name));
        if (no_follow && !S_ISREG(st.st_mode))
            throw std::runtime_error(name + ": not a regular file");
        // Fix the mode before the old content goes and the new arrives.
        if ((st.st_mode & 07777) != 0600 && ::fchmod(fd, 0600) != 0) {
            throw std::runtime_error(errno_text("chmod " + name));
        }
        if (::ftruncate(fd, 0) != 0) throw std::runtime_error(errno_text("truncate " + name));
        write_all(fd, content, name);
    } catch (...) {
        ::close(fd);
        throw;
    }
    if (::close(fd) != 0) throw std::runtime_error(errno_text("close " + name));
}

}  // namespace orrenta

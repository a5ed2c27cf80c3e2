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

#include "base/fd.h"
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

}  // namespace

void safe_write_json(const std::filesystem::path& path, const Json& value) {
    const std::string target = path.string();
    log("Writing JSON to: " + target);
    try {
        std::lock_guard<std::mutex> lock(target_mutex(target));
        const std::string tmp = target + ".tmp";
        const std::string text = dump_indented(value);
        UniqueFd fd(
            ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
        if (!fd.valid()) throw std::runtime_error(errno_text("open " + tmp));
        write_all(fd.get(), text, tmp);
        // On disk before the rename, so a crash never leaves an empty target behind.
        if (::fsync(fd.get()) != 0) throw std::runtime_error(errno_text("fsync " + tmp));
        fd.close(tmp);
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
    UniqueFd fd(::open(name.c_str(), flags, 0600));
    if (!fd.valid()) throw std::runtime_error(errno_text("open " + name));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) throw std::runtime_error(errno_text("stat " + name));
    if (no_follow && !S_ISREG(st.st_mode)) throw std::runtime_error(name + ": not a regular file");
    // Fix the mode before the old content goes and the new arrives.
    if ((st.st_mode & 07777) != 0600 && ::fchmod(fd.get(), 0600) != 0) {
        throw std::runtime_error(errno_text("chmod " + name));
    }
    if (::ftruncate(fd.get(), 0) != 0) throw std::runtime_error(errno_text("truncate " + name));
    write_all(fd.get(), content, name);
    fd.close(name);
}

}  // namespace orrenta

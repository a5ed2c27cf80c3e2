#include "service/file_modes.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "base/fd.h"
#include "base/log.h"
#include "base/text.h"

namespace orrenta {

void chmod_x(const std::filesystem::path& path) {
    const std::string name = path.string();
    struct stat st {};
    if (::stat(name.c_str(), &st) != 0) throw std::runtime_error(errno_text("stat " + name));
    if (::chmod(name.c_str(), (st.st_mode & 07777) | 0111) != 0) {
        throw std::runtime_error(errno_text("chmod " + name));
    }
    log("chmod +x: " + name);
}

bool is_script_name(const std::string& name) {
    const std::string lower = lower_ascii(name);
    auto ends_with = [&](const std::string& tail) {
        return lower.size() >= tail.size() &&
               lower.compare(lower.size() - tail.size(), tail.size(), tail) == 0;
    };
    return ends_with(".sh") || ends_with(".run");
}

bool has_elf_magic(const std::filesystem::path& path) {
    try {
        const UniqueFd fd = open_regular_file(path.string(), Links::follow);
        char head[4] = {};
        size_t got = 0;
        while (got < sizeof head) {
            const ssize_t n = ::read(fd.get(), head + got, sizeof head - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        return got == sizeof head && std::memcmp(head,
                                                 "\x7f"
                                                 "ELF",
                                                 sizeof head) == 0;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace orrenta

/*
 * Decides which installed files should be executable and adds the execute bits to them.
 * make_executable_if_needed picks a file by its name as a script, or by its first four bytes as
 * ELF, then calls chmod_x_at. chmod_x_at opens the file as an O_PATH descriptor without following
 * links and checks that it is a regular file. It then changes the mode through /proc/self/fd, so
 * the file that was checked is the one changed. The path overloads pass AT_FDCWD, so the name is
 * taken as a path.
 */
#include "service/file_modes.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "base/log.h"
#include "base/text.h"

namespace orrenta {

namespace {

// Whether the first bytes of a file, `head`, start with the ELF signature.
bool is_elf_head(const std::string& head) {
    // Compares only the four signature bytes; a shorter head, such as that of an empty file, is
    // not ELF.
    return head.size() >= 4 && std::memcmp(head.data(),
                                           "\x7f"
                                           "ELF",
                                           4) == 0;
}

}  // namespace

void chmod_x_at(int dir_fd, const std::string& name, const std::string& shown) {
    // O_PATH opens without reading rights and, with O_NOFOLLOW, holds a link itself: the
    // fstat then tells a link from its target, and the mode goes to what was checked.
    const UniqueFd fd(::openat(dir_fd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) throw std::runtime_error(errno_text("open " + shown));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) throw std::runtime_error(errno_text("stat " + shown));
    if (S_ISLNK(st.st_mode)) {
        throw std::runtime_error("refusing to change the mode of " + shown +
                                 " through a symbolic link");
    }
    if (!S_ISREG(st.st_mode)) throw std::runtime_error(shown + " is not a regular file");
    const std::string by_fd = "/proc/self/fd/" + std::to_string(fd.get());
    // Keeps the special and permission bits (07777) and adds 0111, so 0644 becomes 0755; fchmod
    // does not take an O_PATH descriptor, hence the /proc path.
    if (::chmod(by_fd.c_str(), (st.st_mode & 07777) | 0111) != 0) {
        throw std::runtime_error(errno_text("chmod " + shown));
    }
    log("chmod +x: " + shown);
}

void chmod_x(const std::filesystem::path& path) {
    chmod_x_at(AT_FDCWD, path.string(), path.string());
}

bool is_script_name(const std::string& name) {
    const std::string lower = lower_ascii(name);
    auto ends_with = [&](const std::string& tail) {
        return lower.size() >= tail.size() &&
               lower.compare(lower.size() - tail.size(), tail.size(), tail) == 0;
    };
    return ends_with(".sh") || ends_with(".run");
}

bool has_elf_magic_at(int dir_fd, const std::string& name, Links links) {
    try {
        const UniqueFd fd = open_regular_file(name, links, dir_fd);
        char head[4] = {};
        size_t got = 0;
        // Reads until four bytes or end of file, retrying on EINTR; a failed open throws and is
        // answered false.
        while (got < sizeof head) {
            const ssize_t n = ::read(fd.get(), head + got, sizeof head - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        return is_elf_head(std::string(head, got));
    } catch (const std::exception&) {
        return false;
    }
}

bool has_elf_magic(const std::filesystem::path& path) {
    return has_elf_magic_at(AT_FDCWD, path.string(), Links::follow);
}

void make_executable_if_needed(int dir_fd, const std::string& name, const std::string& shown,
                               const std::optional<std::string>& head) {
    try {
        if (is_script_name(name) ||
            (head ? is_elf_head(*head) : has_elf_magic_at(dir_fd, name, Links::refuse))) {
            chmod_x_at(dir_fd, name, shown);
        }
    } catch (...) {
        // A file that cannot be made executable is still installed.
    }
}

}  // namespace orrenta

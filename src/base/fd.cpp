#include "base/fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace orrenta {

std::string errno_text(const std::string& what) { return what + ": " + std::strerror(errno); }

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
}

int UniqueFd::release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

void UniqueFd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

void UniqueFd::close(const std::string& name) {
    const int result = ::close(release());
    if (result != 0) throw std::runtime_error(errno_text("close " + name));
}

void write_all(int fd, const char* data, size_t size, const std::string& name) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error(errno_text("write " + name));
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
}

void write_all(int fd, const std::string& data, const std::string& name) {
    write_all(fd, data.data(), data.size(), name);
}

UniqueFd open_regular_file(const std::string& path, Links links, int dir_fd) {
    // Non-blocking: opening a FIFO for reading would otherwise wait for a writer.
    const int flags =
        O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (links == Links::refuse ? O_NOFOLLOW : 0);
    UniqueFd fd(::openat(dir_fd, path.c_str(), flags));
    if (!fd.valid()) throw std::runtime_error(errno_text("open " + path));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) throw std::runtime_error(errno_text("stat " + path));
    if (!S_ISREG(st.st_mode)) throw std::runtime_error(path + " is not a regular file");
    return fd;
}

std::string read_all(int fd, size_t max_bytes, const std::string& name) {
    std::string bytes;
    char piece[8192];
    for (;;) {
        const ssize_t n = ::read(fd, piece, sizeof piece);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error(errno_text("read " + name));
        }
        if (n == 0) return bytes;
        if (static_cast<size_t>(n) > max_bytes - bytes.size()) {
            throw std::runtime_error(name + " is larger than " + std::to_string(max_bytes) +
                                     " bytes");
        }
        bytes.append(piece, static_cast<size_t>(n));
    }
}

}  // namespace orrenta

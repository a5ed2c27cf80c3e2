// Descriptors and whole-buffer reads and writes: the one way every layer touches a file by
// descriptor, so that closing, short writes, EINTR and special files are handled once.
#pragma once

#include <fcntl.h>

#include <cstddef>
#include <string>

namespace orrenta {

// The text of errno for `what`, e.g. "open /x: Permission denied".
std::string errno_text(const std::string& what);

// An open descriptor, closed on every way out.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Gives the descriptor up without closing it.
    int release();
    // Closes the held descriptor (errors ignored) and holds `fd`.
    void reset(int fd = -1);
    // Closes now, reporting a failed close (a late write error) as std::runtime_error
    // "close {name}: ...".
    void close(const std::string& name);

  private:
    int fd_ = -1;
};

// Writes all `size` bytes, continuing after short writes and EINTR. Throws
// std::runtime_error "write {name}: ..." on failure.
void write_all(int fd, const char* data, size_t size, const std::string& name);
void write_all(int fd, const std::string& data, const std::string& name);

// Whether an open of a regular file may go through a symbolic link at its last component.
enum class Links { follow, refuse };

// Opens `path` (relative to `dir_fd` unless absolute) for reading, never blocking on a FIFO
// or device, and checks with fstat that it is a regular file. Throws std::runtime_error:
// "open {path}: ..." (a refused link gives ELOOP's text), "{path} is not a regular file".
UniqueFd open_regular_file(const std::string& path, Links links = Links::refuse,
                           int dir_fd = AT_FDCWD);

// The rest of the file `fd` as bytes, continuing after EINTR. Throws std::runtime_error
// "read {name}: ..." on failure and "{name} is larger than {max_bytes} bytes" when it holds
// more than `max_bytes`.
std::string read_all(int fd, size_t max_bytes, const std::string& name);

}  // namespace orrenta

// Descriptors and whole-buffer reads and writes: the one way every layer touches a file by
// descriptor, so that closing, short writes, EINTR and special files are handled once.
#pragma once

#include <fcntl.h>

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace orrenta {

// The system's text for the error number `error`, e.g. "Permission denied".
std::string error_text(int error);

// `what` and the text of errno, e.g. "open /x: Permission denied".
std::string errno_text(const std::string& what);

// Whether anything (a link too) is at `path`; a link is not followed.
bool exists_no_follow(const std::string& path);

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

// Reads the regular file at `path` (see open_regular_file) whole, at most `max_bytes`.
std::string read_regular_file(const std::string& path, size_t max_bytes,
                              Links links = Links::refuse);

// Permissions of a new file: the usual (0666 less the umask), or exactly 0600.
enum class NewFileMode { usual, owner_only };

// Creates a fresh file "{path}.tmp.{random}" in the folder of `path` (exclusively, so never
// through an existing name or link) and returns it, open for writing, with its name. Throws
// std::runtime_error.
std::pair<UniqueFd, std::string> create_temporary_beside(const std::string& path, NewFileMode mode);

// create_temporary_beside, then writes `content`, syncs and closes the file, and returns its
// name. The caller renames it into place or removes it. Throws std::runtime_error; nothing is
// left behind on failure.
std::string write_temporary_beside(const std::string& path, const std::string& content,
                                   NewFileMode mode);

// Replaces `path` atomically by a file holding `content`: write_temporary_beside, then one
// rename over `path` (whatever is there: a FIFO, a link or a hard link is replaced, never
// written through). Throws std::runtime_error; on failure `path` is unchanged.
void replace_file(const std::string& path, const std::string& content, NewFileMode mode);

// An advisory lock (flock) on the lock file at `path`, created 0600 when missing; released
// when the descriptor closes, also when the process dies. Never waits: an invalid descriptor
// when another holder has it (take_lock in base/lock_wait.h waits, within a bound).
// Throws std::runtime_error when the lock file cannot be opened or locked.
UniqueFd try_lock_file(const std::string& path);

// Opens the folder `names` below the open folder `root` (shown as `root_path` in errors) one
// name at a time, never following a symbolic link; with `create`, missing folders are made.
// Throws FolderWalkError naming the folder that failed.
struct FolderWalkError : std::runtime_error {
    FolderWalkError(const std::string& what, std::string where_, bool through_link_)
        : std::runtime_error(what), where(std::move(where_)), through_link(through_link_) {}
    std::string where;  // the folder that could not be opened or made
    bool through_link;  // it is a symbolic link
};
UniqueFd open_folder_below(int root, const std::string& root_path,
                           const std::vector<std::string>& names, bool create);

// One name of a folder listing and its kind as the listing tells it (DT_REG, DT_DIR,
// DT_LNK, ...; DT_UNKNOWN where the file system does not say).
struct FolderEntry {
    std::string name;
    unsigned char type;
};

// Every entry of the open folder `dir` (an O_PATH descriptor will do) except "." and "..",
// read from its start through a descriptor of its own: `dir` stays open and its offset is
// untouched. Nothing (errno set) when the folder cannot be read whole.
std::optional<std::vector<FolderEntry>> read_folder(int dir);

}  // namespace orrenta

/*
 * Wraps POSIX descriptor calls so that each failure becomes a std::runtime_error carrying errno's
 * text, and each descriptor is owned by a UniqueFd that closes it on every way out. Reads go
 * through open_regular_file, which refuses anything fstat does not call a regular file, then
 * read_all with a byte cap. Replacing a file takes three steps: create_temporary_beside makes an
 * exclusive random name, write_temporary_beside fills, syncs and closes it, and replace_file
 * renames it over the target, unlinking the temporary on any failure. Lock files and folder walks
 * follow the same open-then-check pattern.
 */
#include "base/fd.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace orrenta {

std::string error_text(int error) { return std::strerror(error); }

std::string errno_text(const std::string& what) { return what + ": " + error_text(errno); }

// Releasing first and then resetting closes this object's old descriptor and takes over the
// other's, leaving the other at -1 so its destructor closes nothing.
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

// Releases before calling ::close, so this object holds -1 afterwards whether or not the close
// fails, and the destructor never closes the same number a second time.
void UniqueFd::close(const std::string& name) {
    const int result = ::close(release());
    if (result != 0) throw std::runtime_error(errno_text("close " + name));
}

void write_all(int fd, const char* data, size_t size, const std::string& name) {
    // A write may take fewer bytes than asked; the pointer and count advance by what was taken,
    // e.g. if the first write takes 8192 of 10000 bytes, the next asks for the remaining 1808.
    // EINTR retries the same piece.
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
    // The type is checked on the open descriptor rather than on the name, so the file checked is
    // the file that gets read even if the name is replaced meanwhile.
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
        // Each piece is compared with the room left rather than added to the size first, so the
        // sum cannot overflow; with max_bytes 10000, a second piece of 8192 after 8192 exceeds the
        // 1808 left and throws, dropping what was read.
        if (static_cast<size_t>(n) > max_bytes - bytes.size()) {
            throw std::runtime_error(name + " is larger than " + std::to_string(max_bytes) +
                                     " bytes");
        }
        bytes.append(piece, static_cast<size_t>(n));
    }
}

std::string read_regular_file(const std::string& path, size_t max_bytes, Links links) {
    const UniqueFd fd = open_regular_file(path, links);
    return read_all(fd.get(), max_bytes, path);
}

namespace {

// Twelve lower-case hex digits; unpredictable, so another process cannot plant the name.
std::string random_suffix() {
    // getrandom may return fewer bytes than asked, so it loops until all six are filled, retrying
    // on EINTR; each byte then gives its high and low four bits as two hex digits, six bytes
    // making twelve.
    unsigned char bytes[6] = {};
    size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error(errno_text("getrandom"));
        }
        got += static_cast<size_t>(n);
    }
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char b : bytes) {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

}  // namespace

std::pair<UniqueFd, std::string> create_temporary_beside(const std::string& path,
                                                         NewFileMode mode) {
    const mode_t create_mode = mode == NewFileMode::owner_only ? 0600 : 0666;
    std::string tmp;
    UniqueFd fd;
    // O_EXCL makes open fail with EEXIST when the name already exists, a link included, so only a
    // name this call created is used; a clash draws a new suffix, and the ninth failure (attempt
    // 8) or any other error throws.
    for (int attempt = 0; !fd.valid(); ++attempt) {
        tmp = path + ".tmp." + random_suffix();
        fd.reset(
            ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, create_mode));
        if (!fd.valid() && (errno != EEXIST || attempt >= 8)) {
            throw std::runtime_error(errno_text("create " + tmp));
        }
    }
    // The umask may take bits away but never gives any: owner-only stays owner-only.
    if (mode == NewFileMode::owner_only && ::fchmod(fd.get(), 0600) != 0) {
        // The error text is taken before unlink, since unlink may change errno.
        const std::string error = errno_text("chmod " + tmp);
        ::unlink(tmp.c_str());
        throw std::runtime_error(error);
    }
    return {std::move(fd), tmp};
}

std::string write_temporary_beside(const std::string& path, const std::string& content,
                                   NewFileMode mode) {
    auto [fd, tmp] = create_temporary_beside(path, mode);
    // Any failure in writing, syncing or closing removes the temporary and rethrows, so no
    // half-written file is left; the descriptor itself closes through UniqueFd as the function
    // unwinds.
    try {
        write_all(fd.get(), content, tmp);
        // On disk before the rename, so a crash never leaves an empty file behind.
        if (::fsync(fd.get()) != 0) throw std::runtime_error(errno_text("fsync " + tmp));
        // Closed explicitly rather than by the destructor, so a failed close is reported instead
        // of ignored.
        fd.close(tmp);
    } catch (...) {
        ::unlink(tmp.c_str());
        throw;
    }
    return tmp;
}

// rename replaces the name in one step, so a reader of `path` sees either the old or the new
// content; the temporary sits in the same folder as `path`.
void replace_file(const std::string& path, const std::string& content, NewFileMode mode) {
    const std::string tmp = write_temporary_beside(path, content, mode);
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        const std::string error = errno_text("rename " + tmp);
        ::unlink(tmp.c_str());
        throw std::runtime_error(error);
    }
}

namespace {

// Creates the file 0600 when missing but, unlike create_temporary_beside, accepts an existing one;
// O_NOFOLLOW refuses a link at the name, and the fstat check rejects anything that is not a
// regular file.
UniqueFd open_lock_file(const std::string& path) {
    // Non-blocking open: a FIFO planted at the name must not stall the caller.
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (!fd.valid()) throw std::runtime_error(errno_text("open " + path));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) throw std::runtime_error(errno_text("stat " + path));
    if (!S_ISREG(st.st_mode)) throw std::runtime_error(path + " is not a regular file");
    return fd;
}

}  // namespace

UniqueFd try_lock_file(const std::string& path) {
    UniqueFd fd = open_lock_file(path);
    // LOCK_NB makes flock fail with EWOULDBLOCK instead of waiting; that case returns an empty
    // UniqueFd, closing the descriptor just opened, while EINTR tries again and any other error
    // throws.
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) return UniqueFd();
        if (errno != EINTR) throw std::runtime_error(errno_text("lock " + path));
    }
    return fd;
}

UniqueFd open_folder_below(int root, const std::string& root_path,
                           const std::vector<std::string>& names, bool create) {
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    // Works on a duplicate of `root`, so the walk can replace its descriptor at each step without
    // closing the caller's; each name is opened relative to the previous folder with O_NOFOLLOW,
    // so a link anywhere on the way fails.
    UniqueFd dir(::fcntl(root, F_DUPFD_CLOEXEC, 0));
    if (!dir.valid()) throw FolderWalkError(errno_text("open " + root_path), root_path, false);
    // `where` grows one name per step for the error text: root_path "/data" with names {"a", "b"}
    // reports "/data/a", then "/data/a/b".
    std::string where = root_path;
    for (const std::string& name : names) {
        where += "/" + name;
        int next = ::openat(dir.get(), name.c_str(), kFlags);
        // Only a missing name is created; EEXIST from mkdirat is accepted, and the second openat
        // then opens whichever folder is at the name by then.
        if (next < 0 && errno == ENOENT && create) {
            if (::mkdirat(dir.get(), name.c_str(), 0777) != 0 && errno != EEXIST) {
                throw FolderWalkError(errno_text("create folder " + where), where, false);
            }
            next = ::openat(dir.get(), name.c_str(), kFlags);
        }
        if (next < 0) {
            // The error text is taken before fstatat, which would overwrite errno; fstatat without
            // following tells whether the failing name is itself a symbolic link.
            const std::string error = errno_text("open folder " + where);
            struct stat st {};
            const bool link = ::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                              S_ISLNK(st.st_mode);
            throw FolderWalkError(error, where, link);
        }
        dir.reset(next);
    }
    return dir;
}

std::optional<std::vector<FolderEntry>> read_folder(int dir) {
    // Opening "." through `dir` gives a new descriptor with its own offset, which fdopendir then
    // owns, so reading and closedir leave `dir` open and untouched.
    const int own = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (own < 0) return std::nullopt;
    DIR* listing = ::fdopendir(own);
    if (listing == nullptr) {
        // errno is saved around close so the caller sees fdopendir's error.
        const int error = errno;
        ::close(own);
        errno = error;
        return std::nullopt;
    }
    std::vector<FolderEntry> entries;
    // readdir returns null both at the end and on an error; errno is cleared before each call so
    // that a nonzero value afterwards means the listing stopped early.
    errno = 0;
    while (const dirent* entry = ::readdir(listing)) {
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0) {
            entries.push_back({name, entry->d_type});
        }
        errno = 0;
    }
    // Saved before closedir, which may change it.
    const int error = errno;
    ::closedir(listing);
    if (error != 0) {
        errno = error;
        return std::nullopt;
    }
    return entries;
}

bool exists_no_follow(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

}  // namespace orrenta

#include "install/download_worker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <limits>
#include <stdexcept>
#include <vector>

#include "base/log.h"
#include "data/json_io.h"
#include "install/install_rules.h"
#include "install/part_file_writer.h"
#include "service/file_modes.h"
#include "service/http_client.h"
#include "service/rules.h"

namespace orrenta {

namespace fs = std::filesystem;

namespace {

constexpr int kTimeoutSeconds = 30;
// Progress is counted per chunk of at most 8192 bytes; the socket is read in larger pieces,
// which saves most of the system calls of a fast transfer.
constexpr size_t kChunkSize = 8192;
constexpr size_t kReadSize = 16 * kChunkSize;

struct Cancelled : std::runtime_error {
    Cancelled() : std::runtime_error("download cancelled") {}
};

// An open descriptor, closed on every way out.
class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = other.release();
        }
        return *this;
    }
    int get() const { return fd_; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

  private:
    int fd_;
};

// The segments of a manifest path that the path rule accepted ("/" only, empty ones dropped).
std::vector<std::string> path_segments(const std::string& path) {
    std::vector<std::string> segments;
    size_t pos = 0;
    while (pos <= path.size()) {
        size_t slash = path.find('/', pos);
        if (slash == std::string::npos) slash = path.size();
        if (slash > pos) segments.push_back(path.substr(pos, slash - pos));
        pos = slash + 1;
    }
    return segments;
}

bool is_link_at(int dir, const std::string& name) {
    struct stat st {};
    return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

[[noreturn]] void refuse_link(const fs::path& link, const std::string& path_text) {
    throw std::runtime_error("refusing to write through the symbolic link " + link.string() +
                             " for " + path_text);
}

// Opens the folder of a file below the game folder, creating missing folders, and never
// follows a symbolic link on the way: a game's own links cannot lead writes elsewhere.
Fd open_file_folder(int root, const fs::path& game_folder, const std::vector<std::string>& segments,
                    const std::string& path_text) {
    Fd dir(::fcntl(root, F_DUPFD_CLOEXEC, 0));
    if (dir.get() < 0) throw std::runtime_error(errno_text("open " + game_folder.string()));
    fs::path where = game_folder;
    for (size_t i = 0; i + 1 < segments.size(); ++i) {
        const std::string& name = segments[i];
        where /= name;
        int next =
            ::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0 && errno == ENOENT) {
            if (::mkdirat(dir.get(), name.c_str(), 0777) != 0 && errno != EEXIST) {
                throw std::runtime_error(errno_text("create folder " + where.string()));
            }
            next =
                ::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        if (next < 0) {
            if (is_link_at(dir.get(), name)) refuse_link(where, path_text);
            throw std::runtime_error(errno_text("open folder " + where.string()));
        }
        dir = Fd(next);
    }
    return dir;
}

// The folders of the latest files, kept open from one file to the next: most games keep many
// files in few folders, and each open walks the path again. Bounded, so a game with
// thousands of folders cannot run out of descriptors.
class FolderCache {
  public:
    int open(int root, const fs::path& game_folder, const std::vector<std::string>& segments,
             const std::string& path_text) {
        std::string key;
        for (size_t i = 0; i + 1 < segments.size(); ++i) key += segments[i] + '/';
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            if (it->first == key) {
                std::rotate(entries_.begin(), it, it + 1);
                return entries_.front().second.get();
            }
        }
        Fd dir = open_file_folder(root, game_folder, segments, path_text);
        if (entries_.size() >= kKept) entries_.pop_back();
        entries_.emplace(entries_.begin(), std::move(key), std::move(dir));
        return entries_.front().second.get();
    }

  private:
    static constexpr size_t kKept = 32;
    std::vector<std::pair<std::string, Fd>> entries_;  // most recent first
};

bool has_executable_name(const std::string& path) {
    const auto ends_with = [&](const char* suffix) {
        const size_t n = std::strlen(suffix);
        if (path.size() < n) return false;
        for (size_t i = 0; i < n; ++i) {
            char c = path[path.size() - n + i];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            if (c != suffix[i]) return false;
        }
        return true;
    };
    return ends_with(".sh") || ends_with(".run");
}

bool is_elf_head(const std::string& head) {
    return head.size() >= 4 && std::memcmp(head.data(),
                                           "\x7f"
                                           "ELF",
                                           4) == 0;
}

std::string lower_ascii(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

}  // namespace

DownloadWorker::DownloadWorker(const Json& downloads_, const QString& install_path_,
                               const Json& manifest_, const QString& game_id_,
                               const std::optional<std::string>& auth_token_)
    : downloads(downloads_),
      install_path(install_path_),
      manifest(manifest_),
      game_id(game_id_),
      auth_token(auth_token_) {}

void DownloadWorker::set_progress(int value) {
    if (value == last_progress_) return;
    last_progress_ = value;
    emit progress_changed(value);
}

void DownloadWorker::finish(bool success, const QString& message) {
    if (finished_) return;
    finished_ = true;
    emit finished(success, message, game_id);
}

void DownloadWorker::run() {
    try {
        run_steps();
    } catch (const HttpError& e) {
        if (e.is_status()) {
            log(std::string("HTTP Error: ") + e.what());
            finish(false, http_failure_message(e.status()));
        } else {
            log(std::string("Network error: ") + e.what());
            finish(false, QStringLiteral("Network error: ") + QString::fromStdString(e.what()));
        }
    } catch (const std::exception& e) {
        log(std::string("Download error: ") + e.what());
        std::cerr << "Download of game " << game_id.toStdString() << " into "
                  << install_path.toStdString() << " failed: " << e.what() << std::endl;
        finish(false, QStringLiteral("Error: ") + QString::fromStdString(e.what()));
    } catch (...) {
        log("Download error: unknown failure");
        std::cerr << "Download of game " << game_id.toStdString() << " failed: unknown failure"
                  << std::endl;
        finish(false, QStringLiteral("Error: unknown failure"));
    }
    finish(false, QStringLiteral("Error: download ended without a result"));
}

void DownloadWorker::run_steps() {
    log("Download worker started for game: " + game_id);
    const fs::path folder = install_path.toStdString();
    fs::create_directories(folder);

    if (!downloads.is_array()) throw std::runtime_error("the download list is not a list");
    const size_t n = downloads.size();
    if (n == 0) {
        safe_write_json(folder / "manifest.json", manifest);
        set_progress(100);
        finish(true, QStringLiteral("Up to date"));
        return;
    }

    long long total = 0;
    for (const Json& entry : downloads) {
        const Json size = member_or(entry, "size", 0);
        auto value = read_whole_number(size);
        if (!value) {
            throw std::runtime_error("invalid size " + size.dump() + " for " +
                                     text_of(member_or(entry, "path", "")));
        }
        if (__builtin_add_overflow(total, *value, &total)) {
            total = *value > 0 ? std::numeric_limits<long long>::max()
                               : std::numeric_limits<long long>::min();
        }
    }

    Fd root(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (root.get() < 0) throw std::runtime_error(errno_text("open " + folder.string()));

    HttpClient client;  // one connection for every file of the run
    PartFileWriter writer;
    FolderCache folders;
    long long received = 0;

    for (size_t k = 0; k < n; ++k) {
        if (cancel_requested_) throw Cancelled();
        const Json& entry = downloads[k];
        const Json path_value = member_or(entry, "path", nullptr);
        const std::string path_text = text_of(path_value);
        const auto destination = manifest_place(path_value, folder);
        if (!destination) throw std::runtime_error("refused file path: " + path_text);
        const std::vector<std::string> segments = path_segments(path_text);
        const int dir = folders.open(root.get(), folder, segments, path_text);

        if (!is_set(entry, "url")) throw std::runtime_error("Missing url for " + path_text);
        const std::string url = text_of(entry["url"]);

        const size_t slash = path_text.rfind('/');
        const std::string name =
            slash == std::string::npos ? path_text : path_text.substr(slash + 1);
        log("Download attempt " + std::to_string(k + 1) + "/" + std::to_string(n) + ": " +
            path_text);
        emit status_changed(QStringLiteral("Downloading %1 (%2/%3)")
                                .arg(QString::fromStdString(name))
                                .arg(k + 1)
                                .arg(n));

        const Headers headers = bearer_headers(url, auth_token);
        log(headers.empty() ? "✓ External URL - no auth needed"
                            : "✓ Using auth token for internal API download");

        const std::string leaf = segments.back();
        const std::string part = leaf + ".part";
        const fs::path part_path = destination->parent_path() / part;
        const Json expected = member_or(entry, "md5", "");
        const bool check = !is_absent(expected);

        Fd part_fd;
        StreamHandlers handlers;
        handlers.on_response = [&](long, long long content_length) {
            if (total == 0 && content_length > 0) total = content_length;
            int fd = ::openat(dir, part.c_str(),
                              O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
            if (fd < 0) {
                if (is_link_at(dir, part)) refuse_link(part_path, path_text);
                throw std::runtime_error(errno_text("create " + part_path.string()));
            }
            part_fd = Fd(fd);
            writer.begin(fd, part_path.string(), check);
        };
        handlers.on_chunk = [&](const char* data, size_t size) {
            if (cancel_requested_) throw Cancelled();
            writer.write(data, size);
            for (size_t done = 0; done < size; done += kChunkSize) {
                received += static_cast<long long>(std::min(kChunkSize, size - done));
                set_progress(download_percentage(received, total, k, n));
            }
        };
        handlers.cancelled = [this] { return cancel_requested_.load(); };

        std::string digest;
        try {
            client.stream_get(url, headers, kTimeoutSeconds, handlers, kReadSize);
            digest = writer.finish();
        } catch (...) {
            // The part file keeps what arrived.
            if (part_fd.get() >= 0) {
                try {
                    writer.finish();
                } catch (...) {
                }
            }
            writer.abandon();
            throw;
        }
        if (::close(part_fd.release()) != 0) {
            throw std::runtime_error(errno_text("close " + part_path.string()));
        }

        if (check) {
            const std::string wanted =
                expected.is_string() ? expected.get<std::string>() : expected.dump();
            if (lower_ascii(wanted) != digest) {
                log("✗ Checksum mismatch for " + path_text + ": expected " + wanted +
                    ", received " + digest);
                ::unlinkat(dir, part.c_str(), 0);
                throw std::runtime_error("checksum mismatch for " + path_text);
            }
        }

        if (::unlinkat(dir, leaf.c_str(), 0) != 0 && errno != ENOENT) {
            throw std::runtime_error(errno_text("delete " + destination->string()));
        }
        if (::renameat(dir, part.c_str(), dir, leaf.c_str()) != 0) {
            throw std::runtime_error(errno_text("rename " + part_path.string()));
        }
        // Same test as _make_executable_if_needed, on the bytes that just arrived rather
        // than on a second open of the file.
        if (has_executable_name(destination->string()) || is_elf_head(writer.head())) {
            try {
                chmod_x(destination->string());
            } catch (...) {
                // A file that cannot be made executable is still installed.
            }
        }
    }

    safe_write_json(folder / "manifest.json", manifest);
    set_progress(100);
    emit status_changed(QStringLiteral("Download complete"));
    log("✓ Download completed successfully for: " + game_id);
    finish(true, QStringLiteral("Installation complete"));
}

void DownloadWorker::_make_executable_if_needed(const QString& path) {
    try {
        const std::string name = path.toStdString();
        if (has_executable_name(name)) {
            _chmod_x(path);
            return;
        }
        Fd fd(::open(name.c_str(), O_RDONLY | O_CLOEXEC));
        if (fd.get() < 0) return;
        char head[4] = {0};
        size_t got = 0;
        while (got < sizeof head) {
            const ssize_t r = ::read(fd.get(), head + got, sizeof head - got);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) break;
            got += static_cast<size_t>(r);
        }
        if (is_elf_head(std::string(head, got))) _chmod_x(path);
    } catch (...) {
        // A file that cannot be made executable is still installed.
    }
}

void DownloadWorker::_chmod_x(const QString& path) { chmod_x(path.toStdString()); }

}  // namespace orrenta

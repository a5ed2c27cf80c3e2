#include "install/download_worker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "base/fd.h"
#include "base/log.h"
#include "base/text.h"
#include "data/json_io.h"
#include "data/paths.h"
#include "install/install_rules.h"
#include "install/part_file_writer.h"
#include "service/bearer.h"
#include "service/file_modes.h"
#include "service/http_client.h"
#include "service/md5.h"
#include "service/rules.h"

namespace orrenta {

namespace fs = std::filesystem;

namespace {

constexpr int kTimeoutSeconds = 30;
// Progress is counted per chunk of at most 8192 bytes; the socket is read in larger pieces,
// which saves most of the system calls of a fast transfer.
constexpr size_t kChunkSize = 8192;
constexpr size_t kReadSize = 16 * kChunkSize;
// The byte count behind the speed shown to the user: a few reports a second are plenty.
constexpr long long kReportMs = 250;

struct Cancelled : std::runtime_error {
    Cancelled() : std::runtime_error("download cancelled") {}
};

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
UniqueFd open_file_folder(int root, const fs::path& game_folder,
                          const std::vector<std::string>& segments, const std::string& path_text) {
    try {
        return open_folder_below(root, game_folder.string(),
                                 std::vector<std::string>(segments.begin(), segments.end() - 1),
                                 true);
    } catch (const FolderWalkError& e) {
        if (e.through_link) refuse_link(e.where, path_text);
        throw;
    }
}

// The lock file that keeps one game folder to one download at a time across processes.
fs::path download_lock_file(const fs::path& folder) {
    const fs::path absolute = fs::absolute(folder).lexically_normal();
    return launcher_data_dir() / ("download-" + md5_hex(absolute.string()) + ".lock");
}

}  // namespace

// The folders of the latest files, kept open from one file to the next: most games keep many
// files in few folders, and each open walks the path again. Bounded, so a game with
// thousands of folders cannot run out of descriptors.
class DownloadWorker::FolderCache {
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
        UniqueFd dir = open_file_folder(root, game_folder, segments, path_text);
        if (entries_.size() >= kKept) entries_.pop_back();
        entries_.emplace(entries_.begin(), std::move(key), std::move(dir));
        return entries_.front().second.get();
    }

  private:
    // At least two: the file being committed keeps its folder while the next one opens its own.
    static constexpr size_t kKept = 32;
    static_assert(kKept >= 2);
    std::vector<std::pair<std::string, UniqueFd>> entries_;  // most recent first
};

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

void DownloadWorker::report_received() {
    const long long now = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now().time_since_epoch())
                              .count();
    if (last_report_ms_ >= 0 && now - last_report_ms_ < kReportMs) return;
    last_report_ms_ = now;
    emit received_changed(received_, total_);
}

void DownloadWorker::run() {
    try {
        run_steps();
    } catch (const Cancelled&) {
        if (!finished_) {
            finished_ = true;
            emit cancelled(game_id);
        }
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

// One file of the list: where it goes and the names of its part file.
struct DownloadWorker::FileJob {
    size_t index = 0;       // k of the list, for progress and status
    std::string path_text;  // the manifest path as listed, for messages
    std::string url;
    Headers headers;
    fs::path destination;  // where the file ends up
    int dir = -1;          // its folder, opened without following links (held by the cache)
    std::string leaf;      // its name in `dir`
    std::string part;      // "<leaf>.part" in `dir`
    fs::path part_path;    // the part file, for messages
    Json expected;         // the listed md5; absent for none
};

void DownloadWorker::run_steps() {
    log("Download worker started for game: " + game_id);
    const fs::path folder = install_path.toStdString();
    fs::create_directories(folder);
    const UniqueFd folder_lock = lock_game_folder(folder);

    if (!downloads.is_array()) throw std::runtime_error("the download list is not a list");
    if (downloads.empty()) {
        safe_write_json(folder / "manifest.json", manifest);
        set_progress(100);
        finish(true, QStringLiteral("Up to date"));
        return;
    }

    total_ = total_size();
    received_ = 0;
    UniqueFd root(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root.valid()) throw std::runtime_error(errno_text("open " + folder.string()));

    HttpClient client;  // one connection for every file of the run
    FolderCache folders;
    // Declared after `folders`: it finishes the last commit, which uses its folder, first.
    PartFileWriter writer;
    for (size_t k = 0; k < downloads.size(); ++k) {
        if (cancel_requested_) {
            writer.wait_idle();  // the file before stays, as any completed file does
            throw Cancelled();
        }
        std::optional<FileJob> job;
        try {
            job = open_job(k, root.get(), folder, folders);
        } catch (...) {
            settle(writer);  // the file before failed first, or is in place
            throw;
        }
        fetch_to_part(*job, client, writer);
    }
    settle(writer);

    safe_write_json(folder / "manifest.json", manifest);
    set_progress(100);
    emit status_changed(QStringLiteral("Download complete"));
    log("✓ Download completed successfully for: " + game_id);
    finish(true, QStringLiteral("Installation complete"));
}

UniqueFd DownloadWorker::lock_game_folder(const fs::path& folder) {
    const fs::path lock_path = download_lock_file(folder);
    fs::create_directories(lock_path.parent_path());
    UniqueFd lock = try_lock_file(lock_path.string());
    if (!lock.valid()) {
        log("Waiting for another download into " + folder.string());
        emit status_changed(QStringLiteral("Waiting for another download of this game..."));
    }
    while (!lock.valid()) {
        if (cancel_requested_) throw Cancelled();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        lock = try_lock_file(lock_path.string());
    }
    return lock;
}

long long DownloadWorker::total_size() const {
    long long total = 0;
    for (const Json& entry : downloads) {
        const Json size = member_or(entry, "size", 0);
        auto value = read_whole_number(size);
        if (!value) {
            throw std::runtime_error("invalid size " + size.dump() + " for " +
                                     text_of(member_or(entry, "path", "")));
        }
        total = add_saturating(total, *value);
    }
    return total;
}

DownloadWorker::FileJob DownloadWorker::open_job(size_t k, int root, const fs::path& folder,
                                                 FolderCache& folders) {
    const Json& entry = downloads[k];
    FileJob job;
    job.index = k;
    const Json path_value = member_or(entry, "path", nullptr);
    job.path_text = text_of(path_value);
    const auto destination = manifest_place(path_value, folder);
    if (!destination) throw std::runtime_error("refused file path: " + job.path_text);
    job.destination = *destination;
    const std::vector<std::string> segments = manifest_segments(job.path_text);
    job.dir = folders.open(root, folder, segments, job.path_text);

    if (!is_set(entry, "url")) throw std::runtime_error("Missing url for " + job.path_text);
    job.url = text_of(entry["url"]);
    job.leaf = segments.back();
    job.part = job.leaf + ".part";
    job.part_path = job.destination.parent_path() / job.part;
    job.expected = member_or(entry, "md5", "");

    job.headers = bearer_headers(job.url, auth_token);
    return job;
}

void DownloadWorker::announce(const FileJob& job) {
    const size_t slash = job.path_text.rfind('/');
    const std::string name =
        slash == std::string::npos ? job.path_text : job.path_text.substr(slash + 1);
    log("Download attempt " + std::to_string(job.index + 1) + "/" +
        std::to_string(downloads.size()) + ": " + job.path_text);
    emit status_changed(QStringLiteral("Downloading %1 (%2/%3)")
                            .arg(QString::fromStdString(name))
                            .arg(job.index + 1)
                            .arg(downloads.size()));
    log(job.headers.empty() ? "✓ External URL - no auth needed"
                            : "✓ Using auth token for internal API download");
}

void DownloadWorker::settle(PartFileWriter& writer) {
    writer.wait_idle();
    if (commit_failure_) std::rethrow_exception(std::exchange(commit_failure_, nullptr));
}

void DownloadWorker::fetch_to_part(const FileJob& job, HttpClient& client, PartFileWriter& writer) {
    // The file before is settled (checked and in place, or its failure raised) before this
    // one is announced or written; only the request goes out earlier, so the digest of the
    // file before runs during its round trip.
    bool announced = false;  // set before settling: a failure of the file before ends here

    UniqueFd part_fd;
    StreamHandlers handlers;
    handlers.on_response = [&](long, long long content_length) {
        announced = true;
        settle(writer);
        announce(job);
        if (total_ == 0 && content_length > 0) total_ = content_length;
        part_fd = create_part(job);
        writer.begin(part_fd.get(), job.part_path.string(), !is_absent(job.expected));
    };
    long long file_bytes = 0;
    handlers.on_chunk = [&](const char* data, size_t size) {
        if (cancel_requested_) throw Cancelled();
        file_bytes += static_cast<long long>(size);
        // A body that runs past what the entry allows is not the file: stop before the disk.
        if (auto wrong = byte_count_failure(downloads[job.index], file_bytes, false)) {
            throw std::runtime_error(*wrong);
        }
        writer.write(data, size);
        for (size_t done = 0; done < size; done += kChunkSize) {
            received_ += static_cast<long long>(std::min(kChunkSize, size - done));
            set_progress(download_percentage(received_, total_, job.index, downloads.size()));
        }
        report_received();
    };
    handlers.cancelled = [this] { return cancel_requested_.load(); };

    try {
        client.stream_get(job.url, job.headers, kTimeoutSeconds, handlers, kReadSize);
        writer.end_file();
    } catch (...) {
        end_broken_transfer(job, announced, part_fd, writer);
        throw;
    }
    if (auto wrong = byte_count_failure(downloads[job.index], file_bytes, true)) {
        drop_part(job, part_fd, writer);
        throw std::runtime_error(*wrong);
    }
    part_fd.close(job.part_path.string());
    writer.after_digest([this, job, head = writer.head()](const std::string& digest) {
        try {
            commit(job, digest, head);
        } catch (...) {
            commit_failure_ = std::current_exception();
        }
    });
}

UniqueFd DownloadWorker::create_part(const FileJob& job) {
    // A fresh file: whatever is at the name (an old part file, a FIFO, a hard link to a file
    // elsewhere) goes first and is never opened.
    auto create = [&] {
        return UniqueFd(::openat(job.dir, job.part.c_str(),
                                 O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    };
    UniqueFd part_fd = create();
    if (!part_fd.valid() && errno == EEXIST) {
        if (::unlinkat(job.dir, job.part.c_str(), 0) != 0 && errno != ENOENT) {
            throw std::runtime_error(errno_text("delete " + job.part_path.string()));
        }
        part_fd = create();
    }
    if (!part_fd.valid()) {
        if (is_link_at(job.dir, job.part)) refuse_link(job.part_path, job.path_text);
        throw std::runtime_error(errno_text("create " + job.part_path.string()));
    }
    return part_fd;
}

void DownloadWorker::end_broken_transfer(const FileJob& job, bool& announced, UniqueFd& part_fd,
                                         PartFileWriter& writer) {
    if (!announced) {
        // No answer came: the file before still goes first, then this one's failure.
        announced = true;
        try {
            settle(writer);
        } catch (...) {
            if (!cancel_requested_) throw;
        }
        announce(job);
    }
    if (cancel_requested_) {
        // Whatever broke the transfer, the user asked to stop: the part file goes.
        drop_part(job, part_fd, writer);
        throw Cancelled();
    }
    // The part file keeps what arrived.
    if (part_fd.valid()) {
        try {
            writer.end_file();
        } catch (...) {
        }
    }
    writer.abandon();
}

void DownloadWorker::drop_part(const FileJob& job, UniqueFd& part_fd, PartFileWriter& writer) {
    writer.abandon();
    part_fd.reset();
    ::unlinkat(job.dir, job.part.c_str(), 0);
}

void DownloadWorker::commit(const FileJob& job, const std::string& digest,
                            const std::string& head) {
    if (!is_absent(job.expected)) {
        const std::string wanted =
            job.expected.is_string() ? job.expected.get<std::string>() : job.expected.dump();
        if (lower_ascii(wanted) != digest) {
            log("✗ Checksum mismatch for " + job.path_text + ": expected " + wanted +
                ", received " + digest);
            ::unlinkat(job.dir, job.part.c_str(), 0);
            throw std::runtime_error("checksum mismatch for " + job.path_text);
        }
    }

    if (::unlinkat(job.dir, job.leaf.c_str(), 0) != 0 && errno != ENOENT) {
        throw std::runtime_error(errno_text("delete " + job.destination.string()));
    }
    if (::renameat(job.dir, job.part.c_str(), job.dir, job.leaf.c_str()) != 0) {
        throw std::runtime_error(errno_text("rename " + job.part_path.string()));
    }
    // Executable by its name or by the bytes that arrived: no second open of the file.
    make_executable_if_needed(job.dir, job.leaf, job.destination.string(), head);
}

void DownloadWorker::_make_executable_if_needed(const QString& path) {
    const std::string name = path.toStdString();
    make_executable_if_needed(AT_FDCWD, name, name);
}

void DownloadWorker::_chmod_x(const QString& path) { chmod_x(path.toStdString()); }

}  // namespace orrenta

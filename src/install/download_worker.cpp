#include "install/download_worker.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <thread>
#include <utility>

#include "base/log.h"
#include "base/text.h"
#include "data/json_io.h"
#include "data/paths.h"
#include "install/disk_space.h"
#include "install/entry_files.h"
#include "install/install_rules.h"
#include "install/installed_records.h"
#include "install/part_file_writer.h"
#include "service/bearer.h"
#include "service/file_modes.h"
#include "service/http_transfers.h"
#include "service/md5.h"
#include "service/rules.h"

namespace orrenta {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kTimeoutSeconds = 30;
// Files in flight at once, and connections to one host: enough to hide a wide-area round
// trip behind the transfers of others (measured in bench/run), few enough to be courteous
// to the server and to bound descriptors and memory.
constexpr long kMaxTransfers = 16;
// Below this wait for an answer the link is near (loopback, a LAN): there a few transfers
// in flight are fastest, since the server's and our turns, not the round trips, set the pace
// (measured on loopback against nginx: 4 in flight beat 1, 2, 8 and 16).
constexpr double kNearLinkMs = 3.0;
constexpr long kNearLinkTransfers = 4;
// How far past the first unsettled file others may be opened and fetched.
constexpr size_t kAhead = 64;
// The socket is read in large pieces, which saves most of the system calls of a fast
// transfer; the part files are written in blocks shared by the files in flight.
constexpr size_t kReadSize = 128 * 1024;
constexpr size_t kBlockSize = 256 * 1024;
// How often, in bytes of one file without a declared size, free space is looked at.
constexpr long long kSpaceCheckBytes = 8LL * 1024 * 1024;
// The byte count behind the speed shown to the user: a few reports a second are plenty.
constexpr long long kReportMs = 250;
// The longest wait for the network before the loop looks at a stop request and retries.
constexpr int kPollMs = 100;

struct Cancelled : std::runtime_error {
    Cancelled() : std::runtime_error("download cancelled") {}
};

// A range request answered with 416: nothing came, the part file may hold the whole file.
struct RangeRefused : std::runtime_error {
    RangeRefused() : std::runtime_error("range not satisfiable") {}
};

}  // namespace

// One file of the list and where its run stands.
struct DownloadWorker::Job {
    enum class State {
        waiting,   // not started, or failed when `failure` is set
        in_place,  // the file at its place already has the listed digest
        fetching,  // a transfer runs
        paused,    // a transfer broke; the next attempt starts at `retry_at`
        complete,  // every byte is in the part file
        settled,   // in place
        failed,    // `failure` is reported in the job's turn
    };

    size_t index = 0;
    EntryFiles files;
    std::string url;
    Headers headers;
    bool has_md5 = false;
    std::string wanted;    // the listed digest as listed, for messages
    std::string expected;  // the same in lower case
    std::optional<long long> size;
    State state = State::waiting;
    bool opened = false;
    bool open_failed = false;  // failed before anything of it could be shown
    bool announced = false;
    std::exception_ptr failure;

    UniqueFd part_fd;
    bool part_ours = false;  // a part file of this run's making or continuing is at its name
    PartFileWriter::File file;
    HttpTransfers::Id transfer = 0;
    long long resume_from = 0;     // where the running attempt asked to start
    bool continued = false;        // the bytes begin with some from an earlier attempt or run
    bool refetched_whole = false;  // a continued file failed its digest and came whole again
    bool responded = false;        // the running attempt's answer began
    long long content_length = -1;
    long long counted = 0;   // of its bytes in the run's received bytes
    long long furthest = 0;  // most bytes it has held in this run
    int failures = 0;        // broken attempts since it last got further
    Clock::time_point retry_at;
    Clock::time_point requested_at;  // of the running attempt
    std::string retry_text;
    std::vector<std::string> notes;  // log lines waiting for its announcement
};

// The folders of the latest files, kept open from one file to the next: most games keep many
// files in few folders, and each open walks the path again. Bounded, so a game with
// thousands of folders cannot run out of descriptors; a file keeps its own folder open.
class DownloadWorker::FolderCache {
  public:
    std::shared_ptr<UniqueFd> open(int root, const fs::path& game_folder,
                                   const std::vector<std::string>& segments,
                                   const std::string& path_text) {
        std::string key;
        for (size_t i = 0; i + 1 < segments.size(); ++i) key += segments[i] + '/';
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            if (it->first == key) {
                std::rotate(entries_.begin(), it, it + 1);
                return entries_.front().second;
            }
        }
        auto dir = std::make_shared<UniqueFd>(open_folder(root, game_folder, segments, path_text));
        if (entries_.size() >= kKept) entries_.pop_back();
        entries_.emplace(entries_.begin(), std::move(key), dir);
        return dir;
    }

  private:
    // Creates missing folders and never follows a symbolic link on the way: a game's own
    // links cannot lead writes elsewhere.
    static UniqueFd open_folder(int root, const fs::path& game_folder,
                                const std::vector<std::string>& segments,
                                const std::string& path_text) {
        try {
            return open_folder_below(root, game_folder.string(),
                                     std::vector<std::string>(segments.begin(), segments.end() - 1),
                                     true);
        } catch (const FolderWalkError& e) {
            if (e.through_link) {
                throw std::runtime_error("refusing to write through the symbolic link " + e.where +
                                         " for " + path_text);
            }
            throw;
        }
    }

    static constexpr size_t kKept = 64;
    std::vector<std::pair<std::string, std::shared_ptr<UniqueFd>>> entries_;  // most recent first
};

DownloadWorker::DownloadWorker(const Json& downloads_, const QString& install_path_,
                               const Json& manifest_, const QString& game_id_,
                               const std::optional<std::string>& auth_token_)
    : downloads(downloads_),
      install_path(install_path_),
      manifest(manifest_),
      game_id(game_id_),
      auth_token(auth_token_) {}

DownloadWorker::~DownloadWorker() = default;

size_t DownloadWorker::transfer_limit() const {
    // Until the first answers tell how far the server is, as many as a far link needs.
    const bool near = answer_wait_ms_ >= 0 && answer_wait_ms_ < kNearLinkMs;
    return static_cast<size_t>(near ? kNearLinkTransfers : kMaxTransfers);
}

void DownloadWorker::set_progress(int value) {
    if (value == last_progress_) return;
    last_progress_ = value;
    emit progress_changed(value);
}

void DownloadWorker::update_progress() {
    set_progress(download_percentage(received_, total_, head_, downloads.size()));
}

void DownloadWorker::finish(bool success, const QString& message) {
    if (finished_) return;
    finished_ = true;
    emit finished(success, message, game_id);
}

void DownloadWorker::report_received() {
    const long long now =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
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
    jobs_.clear();
    finish(false, QStringLiteral("Error: download ended without a result"));
}

void DownloadWorker::run_steps() {
    log("Download worker started for game: " + game_id);
    const fs::path folder = install_path.toStdString();
    fs::create_directories(folder);
    const UniqueFd folder_lock = lock_game_folder(folder);

    if (!downloads.is_array()) throw std::runtime_error("the download list is not a list");
    if (downloads.empty()) {
        safe_write_json(folder / kLocalManifestName, manifest);
        set_progress(100);
        finish(true, QStringLiteral("Up to date"));
        return;
    }

    total_ = total_size();
    received_ = 0;
    UniqueFd root(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root.valid()) throw std::runtime_error(errno_text("open " + folder.string()));

    fetch_all(root.get(), folder);

    safe_write_json(folder / kLocalManifestName, manifest);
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
        if (stop_request_ != StopRequest::none) throw Cancelled();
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

void DownloadWorker::fetch_all(int root, const fs::path& folder) {
    const size_t n = downloads.size();
    jobs_.clear();
    for (size_t k = 0; k < n; ++k) {
        jobs_.push_back(std::make_unique<Job>());
        jobs_.back()->index = k;
    }
    head_ = opened_ = in_flight_ = 0;
    limit_ = n;

    FolderCache folders;
    HttpTransfers transfers(kMaxTransfers);
    // Blocks for every file in flight and a few for the helper's queue. A file digested
    // wakes the loop, which may then settle it. Ended first: its helper calls `transfers`.
    PartFileWriter writer(kBlockSize, kMaxTransfers + 4, [&transfers] { transfers.wake(); });
    writer_ = &writer;
    transfers_ = &transfers;
    struct Detach {
        DownloadWorker* worker;
        ~Detach() {
            worker->transfers_ = nullptr;
            worker->writer_ = nullptr;
        }
    } detach{this};

    auto may_open = [&] {
        return opened_ < limit_ && opened_ < head_ + kAhead && in_flight_ < transfer_limit();
    };
    for (;;) {
        while (may_open()) open_job(*jobs_[opened_++], root, folder, folders);
        while (head_ < n && settle_head()) {
        }
        if (head_ >= n) return;  // every file in place: a late stop request changes nothing
        if (stop_request_ != StopRequest::none) {
            end_for_stop();
            throw Cancelled();
        }
        // Settling made room ahead: open the next files before waiting, or nothing may be
        // left in flight to end the wait.
        if (may_open()) continue;

        auto now = Clock::now();
        int wait_ms = kPollMs;
        for (size_t k = head_; k < opened_; ++k) {
            Job& job = *jobs_[k];
            if (job.state != Job::State::paused) continue;
            if (job.retry_at <= now) {
                start_transfer(job);
            } else {
                const auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(job.retry_at - now)
                        .count();
                wait_ms = std::min<int>(wait_ms, static_cast<int>(left) + 1);
            }
        }
        transfers.run_once(wait_ms);
    }
}

void DownloadWorker::open_job(Job& job, int root, const fs::path& folder, FolderCache& folders) {
    job.opened = true;
    const Json& entry = downloads[job.index];
    try {
        const Json path_value = member_or(entry, "path", nullptr);
        job.files.path_text = text_of(path_value);
        const auto place = manifest_place(path_value, folder);
        if (!place) throw std::runtime_error(refused_path_text(job.files.path_text));
        job.files.place = *place;
        const std::vector<std::string> segments = manifest_segments(job.files.path_text);
        job.files.folder = folders.open(root, folder, segments, job.files.path_text);
        if (!is_set(entry, "url")) {
            throw std::runtime_error("Missing url for " + job.files.path_text);
        }
        job.url = text_of(entry["url"]);
        job.files.leaf = segments.back();
        job.files.part = job.files.leaf + kPartSuffix;
        job.files.part_path = job.files.place.parent_path() / job.files.part;
        job.headers = bearer_headers(job.url, auth_token);
        const Json md5 = member_or(entry, "md5", "");
        job.has_md5 = !is_absent(md5);
        job.wanted = md5.is_string() ? md5.get<std::string>() : md5.dump();
        job.expected = lower_ascii(job.wanted);
        job.size = declared_size(entry);
    } catch (...) {
        job.open_failed = true;
        fail_job(job.index, std::current_exception(), false);
        return;
    }

    // Where it starts: only a digest vouches for bytes that are already on disk.
    FileOnDisk disk;
    disk.has_md5 = job.has_md5;
    disk.size = job.size;
    std::optional<UniqueFd> part;
    long long part_size = 0;
    if (job.has_md5) {
        disk.in_place = job.files.size_in_place();
        part = job.files.open_part_to_continue(part_size);
        if (part) disk.part = part_size;
    }
    const StartPlan plan = plan_start(disk);
    if (plan.check_in_place && job.files.md5_in_place() == job.expected) {
        job.state = Job::State::in_place;
        count_received(job, *disk.in_place);
        if (part) job.files.drop_part();
        return;
    }
    if (plan.part != StartPlan::Part::fresh) {
        try {
            writer_->resume(job.file, part->get(), job.files.part_path.string(), part_size);
            job.part_fd = std::move(*part);
            job.part_ours = true;
            job.continued = true;
            job.furthest = part_size;
            count_received(job, part_size);
        } catch (const std::exception& e) {
            note(job, std::string("✗ Cannot continue ") + job.files.path_text + ": " + e.what());
            writer_->abandon(job.file);
        }
    }
    if (job.continued && plan.part == StartPlan::Part::check_whole) {
        job.state = Job::State::complete;
        return;
    }
    if (job.continued) {
        job.resume_from = part_size;
        note(job, "Resuming " + job.files.path_text + " at byte " + std::to_string(part_size));
    }
    start_transfer(job);
}

void DownloadWorker::start_transfer(Job& job) {
    HttpTransfers::Request request;
    request.url = job.url;
    request.headers = job.headers;
    request.timeout_s = kTimeoutSeconds;
    request.chunk_size = kReadSize;
    request.resume_from = job.resume_from;
    request.expansion = decoded_body_limit(downloads[job.index]);
    StreamHandlers handlers;
    handlers.on_response = [this, &job](long status, long long length) {
        on_response(job, status, length);
    };
    handlers.on_chunk = [this, &job](const char* data, size_t size) { on_chunk(job, data, size); };
    job.responded = false;
    job.content_length = -1;
    job.requested_at = Clock::now();
    job.state = Job::State::fetching;
    try {
        job.transfer = transfers_->start(request, std::move(handlers),
                                         [this, &job](std::exception_ptr failure) {
                                             --in_flight_;
                                             job.transfer = 0;
                                             on_done(job, failure);
                                         });
        ++in_flight_;
    } catch (...) {
        fail_job(job.index, std::current_exception(), job.has_md5);
    }
}

// Inside the transfer: an exception thrown here ends it and comes back in on_done.
void DownloadWorker::on_response(Job& job, long status, long long content_length) {
    job.responded = true;
    const double wait_ms =
        std::chrono::duration<double, std::milli>(Clock::now() - job.requested_at).count();
    answer_wait_ms_ = answer_wait_ms_ < 0 ? wait_ms : 0.8 * answer_wait_ms_ + 0.2 * wait_ms;
    if (job.resume_from > 0) {
        if (status == 416) throw RangeRefused();
        if (status != 206) {
            // The server sends the whole file instead: it replaces what was there.
            note(job, "The server sent " + job.files.path_text + " whole instead of its rest");
            job.resume_from = 0;
            job.continued = false;
        }
    }
    if (job.resume_from == 0) {
        if (job.counted > 0) count_received(job, -job.counted);
        writer_->abandon(job.file);  // nothing of an earlier attempt is still being written
        if (job.part_fd.valid()) {
            if (::ftruncate(job.part_fd.get(), 0) != 0 ||
                ::lseek(job.part_fd.get(), 0, SEEK_SET) != 0) {
                throw std::runtime_error(errno_text("empty " + job.files.part_path.string()));
            }
        } else {
            job.part_fd = job.files.create_part();
        }
        job.part_ours = true;
        writer_->begin(job.file, job.part_fd.get(), job.files.part_path.string(), job.has_md5);
    }
    job.content_length = content_length > 0 ? content_length + job.resume_from : -1;
    if (job.announced && total_ == 0 && job.content_length > 0) total_ = job.content_length;
}

// Inside the transfer, like on_response.
void DownloadWorker::on_chunk(Job& job, const char* data, size_t size) {
    const long long before = job.file.bytes();
    const long long after = before + static_cast<long long>(size);
    // A body that runs past what the entry allows is not the file: stop before the disk.
    if (auto wrong = byte_count_failure(downloads[job.index], after, false)) {
        throw std::runtime_error(*wrong);
    }
    // Without a declared size nothing else bounds the file: the disk keeps its margin.
    if (!job.size && after / kSpaceCheckBytes != before / kSpaceCheckBytes) {
        struct statvfs fs_info {};
        if (::fstatvfs(job.files.dir(), &fs_info) == 0) {
            const long long free_bytes =
                static_cast<long long>(fs_info.f_bavail) * static_cast<long long>(fs_info.f_frsize);
            if (free_bytes < DISK_SPACE_SAFETY_MARGIN) {
                throw std::runtime_error("not enough disk space for " + job.files.path_text + ": " +
                                         format_bytes(static_cast<double>(free_bytes)) + " left");
            }
        }
    }
    writer_->write(job.file, data, size);
    count_received(job, static_cast<long long>(size));
    update_progress();
    report_received();
}

void DownloadWorker::on_done(Job& job, std::exception_ptr failure) {
    if (failure) {
        // A retry or a later run goes on from what is on disk: a block that could not be
        // written ends the file here.
        try {
            writer_->flush(job.file);
        } catch (...) {
            fail_job(job.index, std::current_exception(), false);
            return;
        }
    }
    try {
        if (failure) std::rethrow_exception(failure);
        if (auto wrong = byte_count_failure(downloads[job.index], job.file.bytes(), true)) {
            throw std::runtime_error(*wrong);
        }
        // Written and digested on the writer's helper; the file is settled once it is done.
        writer_->end_file(job.file);
        job.state = Job::State::complete;
    } catch (const RangeRefused&) {
        // Nothing more to come: the part file may already hold the whole file.
        end_transfer(job, true);
        job.state = Job::State::complete;
    } catch (const HttpError& e) {
        if (!e.broken_off()) {
            // Refused, unreachable or answered with an error: no retry helps.
            fail_job(job.index, std::current_exception(), job.has_md5);
            return;
        }
        if (job.file.bytes() > job.furthest) {
            job.furthest = job.file.bytes();
            job.failures = 0;
        }
        const auto pause = retry_pause_s(++job.failures);
        if (!pause) {
            fail_job(job.index, std::current_exception(), job.has_md5);
            return;
        }
        retry_later(job, *pause, e.what());
    } catch (...) {
        // Size, digest, disk or decoding: these bytes are no start for a later run.
        fail_job(job.index, std::current_exception(), false);
    }
}

void DownloadWorker::retry_later(Job& job, int pause_s, const std::string& reason) {
    end_transfer(job, true);
    // Continued where a digest will vouch for the whole, else fetched from the first byte.
    job.resume_from = job.has_md5 ? job.file.bytes() : 0;
    job.continued = job.continued || job.resume_from > 0;
    job.state = Job::State::paused;
    job.retry_at = Clock::now() + std::chrono::seconds(pause_s);
    job.retry_text =
        "Retrying " + job.files.path_text + " in " + std::to_string(pause_s) + " s: " + reason;
    note(job, job.retry_text);
    if (job.announced) emit status_changed(QString::fromStdString(job.retry_text));
}

void DownloadWorker::restart_whole(Job& job) {
    job.refetched_whole = true;
    job.continued = false;
    job.resume_from = 0;
    job.furthest = 0;
    job.failures = 0;
    writer_->abandon(job.file);
    start_transfer(job);
}

void DownloadWorker::end_transfer(Job& job, bool keep_part) {
    if (job.transfer != 0) {
        transfers_->abort(job.transfer);
        job.transfer = 0;
        --in_flight_;
    }
    if (keep_part) {
        try {
            // What arrived is on disk before a stop, a kill or a retry.
            writer_->flush(job.file);
            return;
        } catch (...) {
            // A part file that lost bytes is no start for a later run.
        }
    }
    writer_->abandon(job.file);
    job.part_fd.reset();
    if (job.part_ours) job.files.drop_part();
    job.part_ours = false;
}

void DownloadWorker::fail_job(size_t k, std::exception_ptr failure, bool keep_part) {
    Job& job = *jobs_[k];
    end_transfer(job, keep_part);
    job.part_fd.reset();
    job.state = Job::State::failed;
    job.failure = failure;
    limit_ = std::min(limit_, k + 1);
    forget_from(k + 1);
}

void DownloadWorker::forget_from(size_t k) {
    for (size_t j = k; j < opened_; ++j) {
        Job& job = *jobs_[j];
        if (job.state == Job::State::settled) continue;
        end_transfer(job, false);
        job.state = Job::State::waiting;
    }
    opened_ = std::min(opened_, std::max(k, head_));
}

void DownloadWorker::end_for_stop() {
    if (stop_request_ == StopRequest::cancel) {
        forget_from(head_);
        return;
    }
    // Kept only where a later run can continue it: an entry with a digest.
    for (size_t j = head_; j < opened_; ++j) {
        Job& job = *jobs_[j];
        end_transfer(job, job.has_md5);
        job.part_fd.reset();
    }
}

bool DownloadWorker::settle_head() {
    Job& job = *jobs_[head_];
    if (!job.opened) return false;
    if (job.state == Job::State::failed) {
        if (!job.open_failed && !job.announced) announce(job);
        std::rethrow_exception(job.failure);
    }
    if (!job.announced) announce(job);
    if (job.state == Job::State::complete) {
        // The digest runs on the writer's helper; the loop does other work until it is done.
        if (!writer_->digested(job.file)) return false;
        try {
            // Throws when a block could not be written; "" for an entry without MD5.
            const std::string digest = writer_->digest(job.file);
            if (job.has_md5 && digest != job.expected) {
                if (job.continued && !job.refetched_whole) {
                    // The bytes of an earlier attempt were not this file's beginning.
                    log("✗ Checksum mismatch for " + job.files.path_text +
                        " after continuing it: fetching it whole");
                    restart_whole(job);
                    return false;
                }
                log("✗ Checksum mismatch for " + job.files.path_text + ": expected " + job.wanted +
                    ", received " + digest);
                throw std::runtime_error("checksum mismatch for " + job.files.path_text);
            }
            job.part_fd.close(job.files.part_path.string());
            job.files.put_in_place(job.file.head());
        } catch (...) {
            job.files.drop_part();
            job.part_ours = false;
            forget_from(head_ + 1);
            throw;
        }
    } else if (job.state != Job::State::in_place) {
        return false;
    }
    job.state = Job::State::settled;
    job.part_ours = false;
    job.files.folder.reset();
    ++head_;
    update_progress();
    return true;
}

void DownloadWorker::announce(Job& job) {
    job.announced = true;
    const size_t n = downloads.size();
    const std::string position = std::to_string(job.index + 1) + "/" + std::to_string(n);
    if (job.state == Job::State::in_place) {
        log("✓ Already in place: " + job.files.path_text + " (" + position + ")");
        return;
    }
    // The file's lines in one write: thousands of small files make this a hot path.
    std::vector<std::string> lines = {"Download attempt " + position + ": " + job.files.path_text,
                                      job.headers.empty()
                                          ? "✓ External URL - no auth needed"
                                          : "✓ Using auth token for internal API download"};
    lines.insert(lines.end(), job.notes.begin(), job.notes.end());
    job.notes.clear();
    log(lines);
    emit status_changed(QStringLiteral("Downloading %1 (%2/%3)")
                            .arg(QString::fromStdString(path_leaf(job.files.path_text)))
                            .arg(job.index + 1)
                            .arg(n));
    if (job.state == Job::State::paused)
        emit status_changed(QString::fromStdString(job.retry_text));
    if (total_ == 0 && job.content_length > 0) total_ = job.content_length;
}

void DownloadWorker::note(Job& job, const std::string& line) {
    if (job.announced) {
        log(line);
    } else {
        job.notes.push_back(line);
    }
}

void DownloadWorker::count_received(Job& job, long long bytes) {
    received_ += bytes;
    job.counted += bytes;
}

void DownloadWorker::_make_executable_if_needed(const QString& path) {
    const std::string name = path.toStdString();
    make_executable_if_needed(AT_FDCWD, name, name);
}

void DownloadWorker::_chmod_x(const QString& path) { chmod_x(path.toStdString()); }

}  // namespace orrenta

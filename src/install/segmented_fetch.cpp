#include "install/segmented_fetch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <stdexcept>
#include <utility>

#include "base/log.h"
#include "data/json.h"
#include "install/fetch_rules.h"
#include "install/file_download.h"

namespace orrenta {

namespace {

// The record is replaced this often while segments run, and sooner once this much arrived
// since, though not more often than that: a killed download fetches again at most what
// arrived since its last save (on a fast link, 250 ms would be a tenth of a 600 MiB file).
constexpr auto kSaveEvery = std::chrono::milliseconds(250);
constexpr long long kSaveAfterBytes = 16LL << 20;
constexpr auto kSaveAtMost = std::chrono::milliseconds(50);
// Our own record is small (a number per segment); anything larger is not ours.
constexpr size_t kMaxRecordBytes = 1 << 20;

}  // namespace

struct SegmentedFetch::Segment {
    enum class Phase { waiting, running, done };
    Phase phase = Phase::waiting;
    long long start = 0;
    long long length = 0;
    long long got = 0;           // bytes from `start` on, on disk or handed to the writer
    long long attempt_from = 0;  // `got` when the running attempt began
    HttpTransfers::Id transfer = 0;
    UniqueFd fd;
    PartFileWriter::File file;
    int failures = 0;      // attempts broken since the segment last got meaningfully further
    unsigned address = 0;  // SegmentedFetch::address_ when the running attempt began
    Clock::time_point retry_at;
    Clock::time_point requested_at;
};

SegmentedFetch::SegmentedFetch(Target target, Owner& owner, DownloadRun& run,
                               PartFileWriter& writer, HttpTransfers& transfers, UniqueFd part,
                               HttpTransfers::Id first)
    : target_(std::move(target)), owner_(owner), run_(run), writer_(writer), transfers_(transfers) {
    assert(target_.size > 0 && target_.segment > 0);
    for (long long at = 0; at < target_.size; at += target_.segment) {
        auto segment = std::make_unique<Segment>();
        segment->start = at;
        segment->length = std::min(target_.segment, target_.size - at);
        segments_.push_back(std::move(segment));
    }
    _open_for_digest(0);
    Segment& head = *segments_.front();
    head.fd = std::move(part);
    writer_.begin(head.file, head.fd.get(), target_.files->part_path.string(), false);
    head.transfer = first;
    head.phase = Segment::Phase::running;
    head.requested_at = Clock::now();
    // At once: a part file of full size without its record would be checked whole next time.
    _save_record();
}

SegmentedFetch::SegmentedFetch(Target target, Owner& owner, DownloadRun& run,
                               PartFileWriter& writer, HttpTransfers& transfers,
                               const std::vector<long long>& progress)
    : target_(std::move(target)), owner_(owner), run_(run), writer_(writer), transfers_(transfers) {
    assert(target_.size > 0 && target_.segment > 0);
    for (size_t k = 0; k < progress.size(); ++k) {
        auto segment = std::make_unique<Segment>();
        segment->start = static_cast<long long>(k) * target_.segment;
        segment->length = std::min(target_.segment, target_.size - segment->start);
        segment->got = progress[k];
        if (segment->got == segment->length) segment->phase = Segment::Phase::done;
        segments_.push_back(std::move(segment));
    }
    assert(!segments_.empty() &&
           segments_.back()->start + segments_.back()->length == target_.size);
    // The segments done from the start are read back here: bytes that cannot be read are no
    // start to continue from.
    long long done = 0;
    for (; digested_ < segments_.size() && segments_[digested_]->phase == Segment::Phase::done;
         ++digested_) {
        done += segments_[digested_]->length;
    }
    _open_for_digest(done);
    saved_at_ = Clock::now();
}

// Runs after the writer and the transfers may be gone: it touches neither.
SegmentedFetch::~SegmentedFetch() = default;

std::optional<std::vector<long long>> SegmentedFetch::read_record(const EntryFiles& files,
                                                                  long long size, long long segment,
                                                                  long long part_size) {
    const std::string name = files.sidecar_path().string();
    struct stat st {};
    if (::fstatat(files.dir(), files.sidecar().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return std::nullopt;  // none: the part file is no file in segments
    }
    Json record;
    try {
        const UniqueFd fd = open_regular_file(files.sidecar(), Links::refuse, files.dir());
        record = parse_json(read_all(fd.get(), kMaxRecordBytes, name));
    } catch (const std::exception& e) {
        log("Ignoring " + name + ": " + e.what());
        return std::nullopt;
    }
    auto progress = segment_progress(record, size, segment);
    if (!progress || part_size != size) {
        log("Ignoring " + name + ": it does not describe " + files.part_path.string());
        return std::nullopt;
    }
    return progress;
}

long long SegmentedFetch::bytes() const {
    long long total = 0;
    for (const auto& segment : segments_) total += segment->got;
    return total;
}

size_t SegmentedFetch::spread(size_t room, Clock::time_point now, Clock::time_point& wake_at) {
    size_t running = 0;
    for (const auto& segment : segments_) {
        if (segment->phase == Segment::Phase::running) ++running;
    }
    room = std::min(room, allowed_ > running ? allowed_ - running : 0);
    size_t started = 0;
    // In list order: the segments from the start are the ones the digest waits for.
    for (size_t k = 0; k < segments_.size(); ++k) {
        Segment& segment = *segments_[k];
        if (segment.phase != Segment::Phase::waiting) continue;
        if (segment.retry_at > now) {
            wake_at = std::min(wake_at, segment.retry_at);
        } else if (started < room) {
            try {
                _start(k);
            } catch (...) {
                owner_.segments_failed(std::current_exception(), true);
                return started;
            }
            ++started;
        }
    }
    running += started;
    _measure(running, now);
    const auto since_save = now - saved_at_;
    if (running > 0 && (since_save >= kSaveEvery ||
                        (since_save >= kSaveAtMost && unsaved_bytes_ >= kSaveAfterBytes))) {
        try {
            _save_record();
        } catch (...) {
            owner_.segments_failed(std::current_exception(), false);
        }
    }
    return started;
}

void SegmentedFetch::_measure(size_t running, Clock::time_point now) {
    if (running < allowed_ || window_at_ == Clock::time_point{}) {
        // Not the whole allowance (room taken by other files, segments paused, the file's
        // end near): a window starts once it is.
        window_at_ = running < allowed_ ? Clock::time_point{} : now;
        window_bytes_ = bytes();
        return;
    }
    const std::chrono::duration<double> elapsed = now - window_at_;
    if (elapsed < kSegmentWindow) return;
    const double each = static_cast<double>(bytes() - window_bytes_) / elapsed.count() /
                        static_cast<double>(running);
    const size_t allowed = segments_allowed(allowed_, running, each, target_.slow_bytes_per_s);
    if (allowed != allowed_) {
        char rate[32];
        std::snprintf(rate, sizeof rate, "%.1f", each / 1e6);
        owner_.segment_note("Fetching " + target_.files->path_text + " over up to " +
                            std::to_string(allowed) + " connections: " + std::to_string(running) +
                            " carried " + rate + " MB/s each");
        allowed_ = allowed;
    }
    window_at_ = now;
    window_bytes_ = bytes();
}

void SegmentedFetch::_start(size_t k) {
    Segment& segment = *segments_[k];
    assert(segment.phase == Segment::Phase::waiting && segment.got < segment.length);
    const long long from = segment.start + segment.got;
    if (!segment.fd.valid()) {
        segment.fd = target_.files->open_part_at(from);
    } else if (::lseek(segment.fd.get(), from, SEEK_SET) != from) {
        throw std::runtime_error(errno_text("seek in " + target_.files->part_path.string()));
    }
    writer_.begin(segment.file, segment.fd.get(), target_.files->part_path.string(), false);
    HttpTransfers::Request request = target_.request;
    request.resume_from = from;
    request.range_end = segment.start + segment.length - 1;
    StreamHandlers handlers;
    handlers.on_response = [this, k](long status, long long) { _on_response(k, status); };
    handlers.on_chunk = [this, k](const char* data, size_t size) { _on_chunk(k, data, size); };
    segment.attempt_from = segment.got;
    segment.address = address_;
    segment.requested_at = Clock::now();
    segment.transfer =
        transfers_.start(request, std::move(handlers), [this, k](std::exception_ptr failure) {
            segments_[k]->transfer = 0;
            _on_done(k, failure);
        });
    segment.phase = Segment::Phase::running;
}

void SegmentedFetch::_on_response(size_t k, long status) {
    run_.network_back();
    run_.answer_waited(
        std::chrono::duration<double, std::milli>(Clock::now() - segments_[k]->requested_at)
            .count());
    if (status == 416) {
        // Refused for this segment alone: tried again as one that broke off.
        throw HttpError(416, "the server refused the range of a segment (416)", true);
    }
    if (status != 206) {
        refused_ = true;
        throw HttpError(status, "the server sent the whole file for a range");
    }
}

void SegmentedFetch::_on_chunk(size_t k, const char* data, size_t size) {
    Segment& segment = *segments_[k];
    const size_t take = static_cast<size_t>(
        std::min<long long>(static_cast<long long>(size), segment.length - segment.got));
    if (take > 0) {
        writer_.write(segment.file, data, take);
        segment.got += static_cast<long long>(take);
        unsaved_bytes_ += static_cast<long long>(take);
        owner_.segment_bytes(static_cast<long long>(take));
        run_.body_progressed();
    }
    if (take < size) throw HttpError(0, "the server sent more than the range asked for", true);
}

void SegmentedFetch::_on_done(size_t k, std::exception_ptr failure) {
    Segment& segment = *segments_[k];
    segment.transfer = 0;
    try {
        // What arrived is on disk before the segment is retried or counted done.
        writer_.flush(segment.file);
    } catch (...) {
        owner_.segments_failed(std::current_exception(), false);
        return;
    }
    if (refused_) {
        owner_.segments_refused();
        return;
    }
    if (segment.got == segment.length) {
        segment.phase = Segment::Phase::done;
        writer_.abandon(segment.file);
        segment.fd.reset();
        try {
            _advance_digest();
            _save_record();
        } catch (...) {
            owner_.segments_failed(std::current_exception(), false);
            return;
        }
        if (digested_ == segments_.size()) owner_.segments_complete();
        return;
    }
    try {
        if (failure) std::rethrow_exception(failure);
        throw HttpError(0,
                        "a segment ended after " + std::to_string(segment.got) + " of its " +
                            std::to_string(segment.length) + " bytes",
                        true);
    } catch (const HttpError& e) {
        _retry_later(segment, e, std::current_exception());
    } catch (...) {
        // Disk or decoding: these bytes are no start for a later run.
        owner_.segments_failed(std::current_exception(), false);
    }
}

void SegmentedFetch::_retry_later(Segment& segment, const HttpError& error,
                                  std::exception_ptr failure) {
    std::optional<int> pause_s;
    if (turned_away(error.status(), error.broken_off(), transfers_.active() > 0)) {
        pause_s =
            run_.fewer_connections() ? std::optional<int>(1) : retry_pause_s(++segment.failures);
        if (pause_s && ++broken_attempts_ <= kMaxBrokenAttempts) {
            pause_s = turned_away_pause_s(error.retry_after_s(), *pause_s);
        } else {
            pause_s.reset();
        }
    } else if (error.broken_off()) {
        if (retry_made_progress(segment.got - segment.attempt_from, segment.length)) {
            segment.failures = 0;
        } else {
            ++broken_attempts_;
        }
        if (broken_attempts_ <= kMaxBrokenAttempts) {
            pause_s = retry_pause_s(++segment.failures);
            // Broken again and again: the link itself may be down.
            if (!pause_s) pause_s = run_.network_wait_s();
        }
    } else if (error.no_connection()) {
        pause_s = run_.network_wait_s();
    } else {
        // Refused: the address may have expired. One replaced meanwhile is simply tried anew.
        if (segment.address == address_ && !owner_.segment_refused(error, std::move(failure))) {
            return;
        }
        segment.phase = Segment::Phase::waiting;
        segment.retry_at = Clock::now();
        return;
    }
    if (!pause_s) {
        owner_.segments_failed(std::move(failure), true);
        return;
    }
    segment.phase = Segment::Phase::waiting;
    segment.retry_at = Clock::now() + std::chrono::seconds(*pause_s);
    owner_.segment_note("Retrying " + target_.files->path_text + " from byte " +
                        std::to_string(segment.start + segment.got) + " in " +
                        std::to_string(*pause_s) + " s: " + error.what());
}

void SegmentedFetch::_open_for_digest(long long done) {
    digest_fd_ = open_regular_file(target_.files->part, Links::refuse, target_.files->dir());
    writer_.resume(digest_, digest_fd_.get(), target_.files->part_path.string(), done);
}

void SegmentedFetch::_advance_digest() {
    for (; digested_ < segments_.size() && segments_[digested_]->phase == Segment::Phase::done;
         ++digested_) {
        const Segment& segment = *segments_[digested_];
        writer_.read_back(digest_, segment.start, segment.length);
    }
}

std::string SegmentedFetch::head() const {
    char bytes[4];
    for (;;) {
        const ssize_t got = ::pread(digest_fd_.get(), bytes, sizeof bytes, 0);
        if (got >= 0) return std::string(bytes, static_cast<size_t>(got));
        if (errno != EINTR) {
            throw std::runtime_error(errno_text("read " + target_.files->part_path.string()));
        }
    }
}

void SegmentedFetch::_save_record() {
    Json got = Json::array();
    for (const auto& segment : segments_) {
        if (segment->phase == Segment::Phase::running) writer_.flush(segment->file);
        got.push_back(segment->got);
    }
    // The bytes are written before the record claims them; a crash that loses written pages
    // is caught by the digest of the whole.
    const Json record = {{"size", target_.size}, {"segment", target_.segment}, {"got", got}};
    replace_file(target_.files->sidecar_path().string(), record.dump(), NewFileMode::usual);
    saved_at_ = Clock::now();
    unsaved_bytes_ = 0;
}

void SegmentedFetch::readdress(HttpTransfers::Request request) {
    target_.request = std::move(request);
    ++address_;
}

void SegmentedFetch::end(bool keep_part) {
    for (auto& segment : segments_) {
        if (segment->transfer != 0) transfers_.abort(std::exchange(segment->transfer, 0));
        if (segment->phase == Segment::Phase::running) segment->phase = Segment::Phase::waiting;
    }
    if (keep_part) {
        try {
            for (auto& segment : segments_) writer_.flush(segment->file);
            _save_record();
        } catch (...) {
            // The record stays as last saved: it never claims more than is on disk.
        }
    }
    for (auto& segment : segments_) {
        writer_.abandon(segment->file);
        segment->fd.reset();
    }
    writer_.abandon(digest_);
}

}  // namespace orrenta

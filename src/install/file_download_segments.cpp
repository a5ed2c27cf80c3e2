// The part of FileDownload that hands a big file to SegmentedFetch and takes it back.
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "base/log.h"
#include "install/file_download.h"

namespace orrenta {

namespace {

constexpr int kTimeoutSeconds = 30;
// The socket is read in large pieces, which saves most of the system calls of a fast
// transfer.
constexpr size_t kReadSize = 128 * 1024;

}  // namespace

HttpTransfers::Request FileDownload::_base_request() const {
    HttpTransfers::Request request;
    request.url = url_;
    request.headers = headers_;
    request.timeout_s = kTimeoutSeconds;
    request.chunk_size = kReadSize;
    request.expansion = decoded_body_limit(entry_);
    return request;
}

bool FileDownload::_may_split() const {
    // The record's temporary name (".tmp." and 12 characters more) must fit the file system.
    constexpr size_t kTemporaryExtra = 17;
    const bool record_fits = files_.sidecar().size() + kTemporaryExtra <= NAME_MAX &&
                             files_.sidecar_path().string().size() + kTemporaryExtra < PATH_MAX;
    return has_md5_ && size_ && rule_.threshold > 0 && *size_ >= rule_.threshold && !whole_only_ &&
           record_fits;
}

SegmentedFetch::Target FileDownload::_segment_target() const {
    SegmentedFetch::Target target;
    target.files = &files_;
    target.request = _base_request();
    target.size = *size_;
    target.segment = segment_size(rule_, *size_);
    target.first_segments = rule_.first_segments;
    target.slow_bytes_per_s = rule_.slow_bytes_per_s;
    return target;
}

size_t FileDownload::spread(size_t room, Clock::time_point now, Clock::time_point& wake_at) {
    if (state_ != State::fetching || !segments_) return 0;
    if (refused_ && (now < retry_at_ || !_address_ready())) {
        // No segment starts until the file has its new address.
        wake_at = std::min(wake_at, retry_at_);
        return 0;
    }
    return segments_->spread(room, now, wake_at);
}

void FileDownload::_split(long long content_length) {
    const SegmentedFetch::Target target = _segment_target();
    if (content_length != std::min(target.segment, target.size)) {
        // The server's file is not of the listed size: it comes whole and its digest decides.
        whole_only_ = true;
        throw HttpError(
            0, "the server's length of " + files_.path_text + " differs from the list's", true);
    }
    // Bytes of an earlier attempt counted into the run are taken back: these replace them.
    if (counted_ != 0) _count(-counted_);
    part_fd_.reset();
    UniqueFd part = files_.create_part();
    part_ours_ = true;
    // Of the file's full size at once: each segment writes at its own offset.
    if (::ftruncate(part.get(), target.size) != 0) {
        throw std::runtime_error(errno_text("extend " + files_.part_path.string()));
    }
    segments_ = std::make_unique<SegmentedFetch>(target, _owner(), run_, writer_, transfers_,
                                                 std::move(part), transfer_);
    // The transfer now belongs to the first segment; its handlers reach it through this file.
    transfer_ = 0;
    content_length_ = target.size;
    if (announced_) run_.body_length_known(content_length_);
}

bool FileDownload::_continue_segments(UniqueFd& part, long long part_size) {
    const SegmentedFetch::Target target = _segment_target();
    auto progress = SegmentedFetch::read_record(files_, target.size, target.segment, part_size);
    if (!progress) {
        // A record that does not fit is no word on these bytes: the file comes afresh.
        if (files_.sidecar_exists()) {
            part.reset();
            files_.drop_part();
            return false;
        }
        return false;  // no record: a part file of one connection, continued as such
    }
    try {
        segments_ = std::make_unique<SegmentedFetch>(target, _owner(), run_, writer_, transfers_,
                                                     *progress);
    } catch (const std::exception& e) {
        _note(std::string("✗ Cannot continue ") + files_.path_text + ": " + e.what());
        part.reset();
        files_.drop_part();
        return false;
    }
    part_fd_ = std::move(part);
    part_ours_ = true;
    continued_ = true;
    content_length_ = target.size;
    _count(segments_->bytes());
    _note("Resuming " + files_.path_text + " with " + std::to_string(segments_->bytes()) +
          " of its " + std::to_string(target.size) + " bytes in segments");
    if (segments_->bytes() == target.size) {
        _set_state(State::complete);
        return true;
    }
    _set_state(State::fetching);
    // One segment at once, as any file starts with one transfer; more as connections allow.
    Clock::time_point wake_at = Clock::now();
    segments_->spread(1, Clock::now(), wake_at);
    return true;
}

void FileDownload::segments_complete() { _set_state(State::complete); }

void FileDownload::segments_refused() {
    _note("The server sent " + files_.path_text +
          " whole for a range: fetching it on one connection");
    whole_only_ = true;
    _end_transfer(false);
    _retry_in(0, "the server ignores ranges");
    // From its first byte: nothing on disk is kept.
    resume_from_ = 0;
    continued_ = false;
}

void FileDownload::segments_failed(std::exception_ptr failure, bool keep_part) {
    fail(std::move(failure), keep_part && has_md5_);
}

bool FileDownload::segment_refused(const HttpError& error, std::exception_ptr failure) {
    // Another segment's refusal asks for the new address already.
    if (refused_) return true;
    // Its first segment was answered in this run, or its record continued: it had begun.
    return _seek_address(error, std::move(failure), true);
}

}  // namespace orrenta

// The part of FileDownload that decides what follows an attempt that ended without the
// file: another attempt after a pause, a wait for the network, or the file's end.
#include <algorithm>
#include <utility>

#include "base/log.h"
#include "install/fetch_rules.h"
#include "install/file_download.h"

namespace orrenta {

using State = FileDownload::State;

namespace {
// How often a file whose address was refused asks whether a new one has come.
constexpr auto kAddressPoll = std::chrono::milliseconds(200);
}  // namespace

void FileDownload::_after_break(const HttpError& error, std::exception_ptr failure) {
    const long long gained = file_.bytes() - furthest_;
    furthest_ = std::max(furthest_, file_.bytes());
    const std::optional<long long> length =
        size_ ? size_
              : (content_length_ > 0 ? std::optional<long long>(content_length_) : std::nullopt);
    // A file that gets meaningfully further each time is bounded by its size; only attempts
    // that did not count against the file's bound.
    if (retry_made_progress(gained, length)) {
        failures_ = 0;
    } else {
        ++broken_attempts_;
    }
    const auto pause_s =
        broken_attempts_ <= kMaxBrokenAttempts ? retry_pause_s(++failures_) : std::nullopt;
    if (!pause_s) {
        // Broken again and again: the link itself may be down.
        if (broken_attempts_ <= kMaxBrokenAttempts) {
            _wait_for_network(error, std::move(failure));
        } else {
            fail(std::move(failure), has_md5_);
        }
        return;
    }
    _retry_in(*pause_s, error.what());
}

void FileDownload::_wait_for_network(const HttpError& error, std::exception_ptr failure) {
    const auto pause_s = run_.network_wait_s();
    if (!pause_s) {
        fail(std::move(failure), has_md5_);
        return;
    }
    _retry_in(*pause_s, error.what(), run_.network_wait_text());
}

void FileDownload::_after_turned_away(const HttpError& error, std::exception_ptr failure) {
    // Only a host that turns away even one connection counts against the file.
    std::optional<int> pause_s = 1;
    if (!run_.fewer_connections()) pause_s = retry_pause_s(++failures_);
    if (!pause_s || ++broken_attempts_ > kMaxBrokenAttempts) {
        fail(std::move(failure), has_md5_);
        return;
    }
    _retry_in(turned_away_pause_s(error.retry_after_s(), *pause_s), error.what());
}

void FileDownload::_after_refusal(const HttpError& error, std::exception_ptr failure) {
    const bool begun = continued_ || furthest_ > 0 || file_.bytes() > 0;
    if (!_seek_address(error, std::move(failure), begun)) return;
    _end_transfer(true);
    resume_from_ = has_md5_ ? file_.bytes() : 0;
    continued_ = continued_ || resume_from_ > 0;
    _set_state(State::retrying);
    retry_at_ = refused_ ? Clock::now() + kAddressPoll : Clock::now();
}

bool FileDownload::_seek_address(const HttpError& error, std::exception_ptr failure, bool begun) {
    refusal_ = {error.status(), !headers_.empty(), begun};
    refused_ = std::move(failure);
    if (_address_ready()) return true;
    if (state_ == State::failed) return false;
    retry_text_ = "Asking the manifest for a new address of " + files_.path_text;
    _note(retry_text_ + ": " + error.what());
    if (announced_) run_.file_status(retry_text_);
    return true;
}

bool FileDownload::_address_ready() {
    const AddressAnswer answer = run_.refused_address(entry_, url_, refusal_);
    if (!answer.note.empty()) _note(answer.note);
    switch (answer.kind) {
        case AddressAnswer::Kind::use:
            url_ = answer.url;
            headers_ = answer.headers;
            refused_ = nullptr;
            if (segments_) segments_->readdress(_base_request());
            return true;
        case AddressAnswer::Kind::wait:
            retry_at_ = Clock::now() + kAddressPoll;
            return false;
        case AddressAnswer::Kind::fail:
            break;
    }
    fail(std::exchange(refused_, nullptr), has_md5_);
    return false;
}

void FileDownload::_retry_in(int pause_s, const std::string& reason, const std::string& status) {
    _end_transfer(true);
    // Continued where a digest will vouch for the whole, else fetched from the first byte.
    resume_from_ = has_md5_ ? file_.bytes() : 0;
    continued_ = continued_ || resume_from_ > 0;
    _set_state(State::retrying);
    retry_at_ = Clock::now() + std::chrono::seconds(pause_s);
    retry_text_ =
        "Retrying " + files_.path_text + " in " + std::to_string(pause_s) + " s: " + reason;
    _note(retry_text_);
    if (!status.empty()) retry_text_ = status;
    if (announced_) run_.file_status(retry_text_);
}

void FileDownload::_refetch_whole() {
    refetched_whole_ = true;
    continued_ = false;
    resume_from_ = 0;
    furthest_ = 0;
    failures_ = 0;
    writer_.abandon(file_);
    if (segments_) {
        // Not inside a handler of its own: it may go at once, with its part file and record.
        segments_->end(false);
        segments_.reset();
        part_fd_.reset();
        files_.drop_part();
        part_ours_ = false;
    }
    _start_transfer();
}

void FileDownload::_end_transfer(bool keep_part) {
    if (segments_) {
        segments_->end(keep_part);
        if (!keep_part) spent_segments_ = std::move(segments_);
    }
    if (transfer_ != 0) {
        transfers_.abort(transfer_);
        transfer_ = 0;
    }
    if (keep_part) {
        try {
            // What arrived is on disk before a stop, a kill or a retry.
            writer_.flush(file_);
            return;
        } catch (...) {
            // A part file that lost bytes is no start for a later run.
        }
    }
    writer_.abandon(file_);
    part_fd_.reset();
    if (part_ours_) files_.drop_part();
    part_ours_ = false;
}

void FileDownload::stop(bool keep_part) {
    // Kept only where a later run can continue it: an entry with a digest.
    _end_transfer(keep_part && has_md5_);
    part_fd_.reset();
}

void FileDownload::let_go() {
    _end_transfer(false);
    _set_state(State::idle);
}

void FileDownload::fail(std::exception_ptr failure, bool keep_part) {
    _end_transfer(keep_part);
    part_fd_.reset();
    _set_state(State::failed);
    failure_ = std::move(failure);
    run_.file_failed(index_);
}

void FileDownload::_note(const std::string& line) {
    if (announced_) {
        log(line);
    } else {
        notes_.push_back(line);
    }
}

void FileDownload::_count(long long bytes) {
    run_.count_received(bytes);
    counted_ += bytes;
}

}  // namespace orrenta

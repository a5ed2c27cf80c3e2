#include "install/file_download.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <stdexcept>
#include <utility>

#include "base/log.h"
#include "base/text.h"
#include "data/paths.h"
#include "install/disk_space.h"
#include "install/fetch_rules.h"
#include "install/folder_cache.h"
#include "service/bearer.h"
#include "service/rules.h"

namespace orrenta {

namespace fs = std::filesystem;

namespace {

// How often, in bytes of one file without a declared size, free space is looked at.
constexpr long long kSpaceCheckBytes = 8LL * 1024 * 1024;

using State = FileDownload::State;

// The changes a file may go through; anything else is a fault in the caller.
[[maybe_unused]] bool may_change(State from, State to) {
    switch (to) {
        case State::idle:
            return from != State::settled;
        case State::in_place:
            return from == State::idle;
        case State::fetching:
            // A first attempt, a retry, the rest after a near server's first segment, or a fetch
            // afresh after a failed digest.
            return from != State::in_place && from != State::settled && from != State::failed;
        case State::retrying:
            return from == State::fetching;
        case State::complete:
            return from == State::idle || from == State::fetching;
        case State::settled:
            return from == State::complete || from == State::in_place;
        case State::failed:
            return from != State::settled && from != State::failed;
    }
    return false;
}

}  // namespace

FileDownload::FileDownload(size_t index, const Json& entry, DownloadRun& run,
                           PartFileWriter& writer, HttpTransfers& transfers,
                           const SegmentRule& segments)
    : index_(index),
      entry_(entry),
      run_(run),
      writer_(writer),
      transfers_(transfers),
      rule_(segments) {}

// Runs after the writer and the transfers are gone: it touches neither.
FileDownload::~FileDownload() = default;

void FileDownload::_set_state(State next) {
    assert(may_change(state_, next));
    state_ = next;
}

void FileDownload::open(int root, const fs::path& folder, FolderCache& folders,
                        const std::optional<std::string>& auth_token) {
    assert(!opened_ && state_ == State::idle);
    opened_ = true;
    try {
        const Json path_value = member_or(entry_, "path", nullptr);
        files_.path_text = text_of(path_value);
        const auto place = manifest_place(path_value, folder);
        if (!place) throw std::runtime_error(refused_path_text(files_.path_text));
        files_.place = *place;
        const std::vector<std::string> segments = manifest_segments(files_.path_text);
        files_.folder = folders.open(root, folder, segments, files_.path_text);
        if (!is_set(entry_, "url")) throw std::runtime_error("Missing url for " + files_.path_text);
        url_ = text_of(entry_["url"]);
        files_.leaf = segments.back();
        files_.part = files_.leaf + kPartSuffix;
        files_.part_path = files_.place.parent_path() / files_.part;
        headers_ = bearer_headers(url_, auth_token);
        const Json md5 = member_or(entry_, "md5", "");
        has_md5_ = !is_absent(md5);
        wanted_ = md5.is_string() ? md5.get<std::string>() : md5.dump();
        expected_ = lower_ascii(wanted_);
        size_ = declared_size(entry_);
    } catch (...) {
        open_failed_ = true;
        fail(std::current_exception(), false);
        return;
    }

    // Where it starts: only a digest vouches for bytes that are already on disk.
    FileOnDisk disk;
    disk.has_md5 = has_md5_;
    disk.size = size_;
    std::optional<UniqueFd> part;
    long long part_size = 0;
    if (has_md5_) {
        disk.in_place = files_.size_in_place();
        part = files_.open_part_to_continue(part_size);
        if (part) disk.part = part_size;
    }
    StartPlan plan = plan_start(disk);
    if (plan.check_in_place && files_.md5_in_place() == expected_) {
        _set_state(State::in_place);
        _count(*disk.in_place);
        if (part) files_.drop_part();
        return;
    }
    if (part && _may_split()) {
        if (_continue_segments(*part, part_size)) return;
        // Dropped with a record that did not fit.
        if (!part->valid()) plan.part = StartPlan::Part::fresh;
    }
    if (plan.part != StartPlan::Part::fresh) {
        try {
            writer_.resume(file_, part->get(), files_.part_path.string(), part_size);
            part_fd_ = std::move(*part);
            part_ours_ = true;
            continued_ = true;
            furthest_ = part_size;
            _count(part_size);
        } catch (const std::exception& e) {
            _note(std::string("✗ Cannot continue ") + files_.path_text + ": " + e.what());
            writer_.abandon(file_);
        }
    }
    if (continued_ && plan.part == StartPlan::Part::check_whole) {
        _set_state(State::complete);
        return;
    }
    if (continued_) {
        resume_from_ = part_size;
        _note("Resuming " + files_.path_text + " at byte " + std::to_string(part_size));
    }
    _start_transfer();
}

void FileDownload::retry() {
    if (refused_ && !_address_ready()) return;
    _start_transfer();
}

void FileDownload::_start_transfer() {
    spent_segments_.reset();
    HttpTransfers::Request request = _base_request();
    request.resume_from = resume_from_;
    // A big file asks for its first segment only: a server that answers ranges has told so.
    probing_ = resume_from_ == 0 && _may_split();
    if (probing_) request.range_end = segment_size(rule_, *size_) - 1;
    StreamHandlers handlers;
    handlers.on_response = [this](long status, long long length) { _on_response(status, length); };
    handlers.on_chunk = [this](const char* data, size_t size) { _on_chunk(data, size); };
    range_refused_ = false;
    rest_after_probe_ = false;
    content_length_ = -1;
    requested_at_ = Clock::now();
    _set_state(State::fetching);
    try {
        transfer_ =
            transfers_.start(request, std::move(handlers), [this](std::exception_ptr failure) {
                transfer_ = 0;
                _on_done(failure);
            });
    } catch (...) {
        fail(std::current_exception(), has_md5_);
    }
}

void FileDownload::_on_response(long status, long long content_length) {
    run_.network_back();
    const double waited_ms =
        std::chrono::duration<double, std::milli>(Clock::now() - requested_at_).count();
    run_.answer_waited(waited_ms);
    if (probing_) {
        probing_ = false;
        if (status == 206 && waited_ms >= rule_.near_answer_ms) {
            _split(content_length);
            return;
        }
        // Any other answer, or a near server: the file comes on one connection. After a 206
        // the first segment is the file's start, and the rest follows it.
        whole_only_ = true;
        rest_after_probe_ = status == 206;
        if (status == 416) throw HttpError(416, "The requested URL returned error: 416");
    }
    if (resume_from_ > 0) {
        if (status == 416) {
            // Nothing more to come: the part file may already hold the whole file. What the
            // answer carries is not the file's.
            range_refused_ = true;
            return;
        }
        if (status != 206) {
            // The server sends the whole file instead: it replaces what was there.
            _note("The server sent " + files_.path_text + " whole instead of its rest");
            resume_from_ = 0;
            continued_ = false;
        }
    }
    if (resume_from_ == 0) {
        if (counted_ > 0) _count(-counted_);
        writer_.abandon(file_);  // nothing of an earlier attempt is still being written
        if (part_fd_.valid()) {
            if (::ftruncate(part_fd_.get(), 0) != 0 || ::lseek(part_fd_.get(), 0, SEEK_SET) != 0) {
                throw std::runtime_error(errno_text("empty " + files_.part_path.string()));
            }
        } else {
            part_fd_ = files_.create_part();
        }
        part_ours_ = true;
        writer_.begin(file_, part_fd_.get(), files_.part_path.string(), has_md5_);
    }
    content_length_ = content_length > 0 ? content_length + resume_from_ : -1;
    if (announced_ && content_length_ > 0) run_.body_length_known(content_length_);
}

void FileDownload::_on_chunk(const char* data, size_t size) {
    if (segments_) {
        segments_->first_chunk(data, size);
        return;
    }
    if (range_refused_) return;
    const long long before = file_.bytes();
    const long long after = before + static_cast<long long>(size);
    // A body that runs past what the entry allows is not the file: stop before the disk.
    if (auto wrong = byte_count_failure(entry_, after, false)) throw std::runtime_error(*wrong);
    // Without a declared size nothing else bounds the file: the disk keeps its margin.
    if (!size_ && after / kSpaceCheckBytes != before / kSpaceCheckBytes) {
        struct statvfs fs_info {};
        if (::fstatvfs(files_.dir(), &fs_info) == 0) {
            const long long free_bytes =
                static_cast<long long>(fs_info.f_bavail) * static_cast<long long>(fs_info.f_frsize);
            if (free_bytes < DISK_SPACE_SAFETY_MARGIN) {
                throw std::runtime_error("not enough disk space for " + files_.path_text + ": " +
                                         format_bytes(static_cast<double>(free_bytes)) + " left");
            }
        }
    }
    writer_.write(file_, data, size);
    _count(static_cast<long long>(size));
    run_.body_progressed();
}

void FileDownload::_on_done(std::exception_ptr failure) {
    if (segments_) {
        segments_->first_done(failure);
        return;
    }
    if (range_refused_) {
        _end_transfer(true);
        _set_state(State::complete);
        return;
    }
    if (failure) {
        // A retry or a later run goes on from what is on disk: a block that could not be
        // written ends the file here.
        try {
            writer_.flush(file_);
        } catch (...) {
            fail(std::current_exception(), false);
            return;
        }
    }
    try {
        if (failure) std::rethrow_exception(failure);
        if (rest_after_probe_ && file_.bytes() < *size_) {
            resume_from_ = file_.bytes();
            continued_ = true;
            _start_transfer();
            return;
        }
        if (auto wrong = byte_count_failure(entry_, file_.bytes(), true)) {
            throw std::runtime_error(*wrong);
        }
        // Written and digested on the writer's helper; the file is settled once it is done.
        writer_.end_file(file_);
        _set_state(State::complete);
    } catch (const HttpError& e) {
        if (turned_away(e.status(), e.broken_off(), run_.others_open())) {
            _after_turned_away(e, std::current_exception());
        } else if (e.broken_off()) {
            _after_break(e, std::current_exception());
        } else if (e.no_connection()) {
            _wait_for_network(e, std::current_exception());
        } else {
            // Refused, unreachable or answered with an error: no retry helps, unless an
            // expired address has a successor.
            _after_refusal(e, std::current_exception());
        }
    } catch (...) {
        // Size, digest, disk or decoding: these bytes are no start for a later run.
        fail(std::current_exception(), false);
    }
}

void FileDownload::announce(size_t count) {
    assert(!announced_);
    announced_ = true;
    const std::string position = std::to_string(index_ + 1) + "/" + std::to_string(count);
    if (state_ == State::in_place) {
        log("✓ Already in place: " + files_.path_text + " (" + position + ")");
        return;
    }
    // The file's lines in one write: thousands of small files make this a hot path.
    std::vector<std::string> lines = {"Download attempt " + position + ": " + files_.path_text,
                                      headers_.empty()
                                          ? "✓ External URL - no auth needed"
                                          : "✓ Using auth token for internal API download"};
    lines.insert(lines.end(), notes_.begin(), notes_.end());
    notes_.clear();
    log(lines);
    run_.file_status("Downloading " + path_leaf(files_.path_text) + " (" + position + ")");
    if (state_ == State::retrying) run_.file_status(retry_text_);
    if (content_length_ > 0) run_.body_length_known(content_length_);
}

bool FileDownload::settle() {
    if (state_ == State::in_place) {
        _set_state(State::settled);
        files_.folder.reset();
        return true;
    }
    if (state_ != State::complete) return false;
    // The digest runs on the writer's helper; the loop does other work until it is done.
    if (segments_ ? !segments_->digested() : !writer_.digested(file_)) return false;
    try {
        // Throws when a block could not be written; "" for an entry without MD5.
        const std::string digest = segments_ ? segments_->digest() : writer_.digest(file_);
        if (has_md5_ && digest != expected_) {
            if (continued_ && !refetched_whole_) {
                // The bytes of an earlier attempt were not this file's beginning.
                log("✗ Checksum mismatch for " + files_.path_text +
                    " after continuing it: fetching it whole");
                _refetch_whole();
                return false;
            }
            log("✗ Checksum mismatch for " + files_.path_text + ": expected " + wanted_ +
                ", received " + digest);
            throw std::runtime_error("checksum mismatch for " + files_.path_text);
        }
        if (part_fd_.valid()) part_fd_.close(files_.part_path.string());
        files_.put_in_place(segments_ ? segments_->head() : file_.head());
    } catch (...) {
        files_.drop_part();
        part_ours_ = false;
        failure_ = std::current_exception();
        _set_state(State::failed);
        throw;
    }
    _set_state(State::settled);
    part_ours_ = false;
    files_.folder.reset();
    return true;
}

}  // namespace orrenta

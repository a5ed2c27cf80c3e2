// One big file fetched in segments over several connections at once: each segment a Range
// request of its own, written at its own offset of the same part file (the file's full size,
// sparse until filled). A record beside the part file ("<name>.part.segments", replaced
// atomically) keeps how far each segment got, so a stopped or killed download fetches again
// only what was not yet on disk. The MD5 of the whole is taken as the segments done from the
// start grow, read back from the part file by the writer's helper.
//
// Thread: the download thread, also inside HttpTransfers::run_once (the handlers of its
// transfers). The writer's helper thread only writes the blocks and reads them back.
#pragma once

#include <chrono>
#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "install/entry_files.h"
#include "install/fetch_rules.h"
#include "install/part_file_writer.h"
#include "service/http_client.h"
#include "service/http_transfers.h"

namespace orrenta {

class DownloadRun;

class SegmentedFetch {
  public:
    using Clock = std::chrono::steady_clock;

    // What the fetch tells the file it belongs to.
    class Owner {
      public:
        virtual void segment_bytes(long long bytes) = 0;  // counted into the run
        virtual void segment_note(const std::string& line) = 0;
        // Every segment is on disk: once digested(), digest() and head() are the file's.
        virtual void segments_complete() = 0;
        // The server sent a whole body to a range request: the file is to be fetched whole.
        virtual void segments_refused() = 0;
        // The file failed; its part file and record stay only when `keep_part`.
        virtual void segments_failed(std::exception_ptr failure, bool keep_part) = 0;
        // A segment's request was refused at the file's present address. True when the file
        // goes on (with readdress() called, or once spread() is called again); false when it
        // has failed.
        virtual bool segment_refused(const HttpError& error, std::exception_ptr failure) = 0;

      protected:
        ~Owner() = default;
    };

    struct Target {
        const EntryFiles* files = nullptr;  // must outlive the fetch
        HttpTransfers::Request request;     // url, headers and time-out of every segment
        long long size = 0;
        long long segment = 0;  // bytes of each segment but the last
        // Segments running at first; 0: as many as there is room for.
        size_t first_segments = kFirstSegments;
        double slow_bytes_per_s = kSlowSegmentBytesPerS;
    };

    // A file begun afresh: `part` is its new part file, already of the file's size, and the
    // transfer `first` already receives the first segment.
    SegmentedFetch(Target target, Owner& owner, DownloadRun& run, PartFileWriter& writer,
                   HttpTransfers& transfers, UniqueFd part, HttpTransfers::Id first);
    // A file that an earlier run left in segments, from the progress of its record. Throws
    // when the segments done cannot be read back.
    SegmentedFetch(Target target, Owner& owner, DownloadRun& run, PartFileWriter& writer,
                   HttpTransfers& transfers, const std::vector<long long>& progress);
    ~SegmentedFetch();
    SegmentedFetch(const SegmentedFetch&) = delete;
    SegmentedFetch& operator=(const SegmentedFetch&) = delete;

    // The record an earlier run left for `files`, when it fits a file of `size` bytes in
    // segments of `segment` bytes and its part file holds `part_size` bytes. Nothing, with a
    // log line, when it cannot be used.
    static std::optional<std::vector<long long>> read_record(const EntryFiles& files,
                                                             long long size, long long segment,
                                                             long long part_size);

    // Bytes of the file on disk or on their way there.
    long long bytes() const;
    // The handlers of the first transfer, passed on by the file that started it.
    void first_chunk(const char* data, size_t size) { _on_chunk(0, data, size); }
    void first_done(std::exception_ptr failure) { _on_done(0, failure); }

    // Starts at most `room` segments that wait and whose pause is over, within the file's
    // allowance (see segments_allowed); `wake_at` becomes no later than the end of the
    // earliest pause still running. Returns how many started.
    size_t spread(size_t room, Clock::time_point now, Clock::time_point& wake_at);
    // The file's address changed: segments ask `request`'s from now on; a segment refused at
    // an earlier address is asked for again there without troubling the owner.
    void readdress(HttpTransfers::Request request);
    // Ends every transfer. With `keep_part`, what arrived is on disk and in the record;
    // otherwise nothing is written any more (the caller removes the part file).
    void end(bool keep_part);

    // After segments_complete(): whether digest() would return without waiting. When not,
    // the writer's `digested` callback runs once it would.
    bool digested() { return writer_.digested(digest_); }
    // After segments_complete(): the file's MD5. Waits for the writer's helper; throws when
    // a byte could not be read back.
    std::string digest() { return writer_.digest(digest_); }
    // The file's first bytes (up to 4), for the executable test. Throws.
    std::string head() const;

  private:
    struct Segment;

    void _start(size_t k);
    void _on_response(size_t k, long status);
    void _on_chunk(size_t k, const char* data, size_t size);
    void _on_done(size_t k, std::exception_ptr failure);
    // A segment that ended short: another attempt for its rest after a pause, or the file's
    // failure when the attempts are spent.
    void _retry_later(Segment& segment, const HttpError& error, std::exception_ptr failure);
    // The part file, opened to be read back for the digest; its first `done` bytes are
    // digested at once, here. Throws when they cannot be read.
    void _open_for_digest(long long done);
    // Hands the segments done from the start on that are not yet digested to the writer's
    // helper, to be read back after their last blocks.
    void _advance_digest();
    // What arrived is written, then the record says so. Throws.
    void _save_record();
    long long _length(size_t k) const;
    // Measures the window that ends `now` and may allow more segments; `running` are.
    void _measure(size_t running, Clock::time_point now);

    Target target_;
    Owner& owner_;
    DownloadRun& run_;
    PartFileWriter& writer_;
    HttpTransfers& transfers_;

    std::vector<std::unique_ptr<Segment>> segments_;
    size_t digested_ = 0;  // segments handed to digest_, from the first
    UniqueFd digest_fd_;
    PartFileWriter::File digest_;  // reads back the part file in order, digesting it
    bool refused_ = false;         // a range was answered with the whole body
    int broken_attempts_ = 0;      // segments ended short without getting meaningfully further
    Clock::time_point saved_at_;
    long long unsaved_bytes_ = 0;  // arrived since the record was last saved
    unsigned address_ = 0;         // how often readdress() was called
    // Segments that may run at once.
    size_t allowed_ = target_.first_segments > 0 ? target_.first_segments
                                                 : std::numeric_limits<size_t>::max();
    Clock::time_point window_at_;  // since when the whole allowance runs
    long long window_bytes_ = 0;   // bytes() then
};

}  // namespace orrenta

// One entry of a download list, from the first look at its place to its file in place: its
// part file (opened, continued, written, dropped, put in place), its transfer, its retries and
// its one result. The worker decides when a file may start and when it settles; this class
// decides what happens to the file, and every change of its state happens in set_state.
//
// Thread: the download thread, also inside HttpTransfers::run_once (the handlers of its
// transfer). The writer's helper thread only writes and digests its blocks.
#pragma once

#include <chrono>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "data/json.h"
#include "install/entry_files.h"
#include "install/fetch_rules.h"
#include "install/part_file_writer.h"
#include "install/segmented_fetch.h"
#include "install/url_refresh.h"
#include "service/http_client.h"
#include "service/http_transfers.h"

namespace orrenta {

class FolderCache;

// What a file reports to the run it belongs to. Each call is made on the download thread.
class DownloadRun {
  public:
    // Bytes of the file counted into the run's received bytes; negative to take them back.
    virtual void count_received(long long bytes) = 0;
    // Bytes of a body arrived and were counted: progress and speed may show them.
    virtual void body_progressed() = 0;
    // How long the file's latest request waited for its answer.
    virtual void answer_waited(double ms) = 0;
    // A status text for the user; only announced files send one.
    virtual void file_status(const std::string& text) = 0;
    // The file failed: failure() is its result, reported in its turn. Files after it are
    // no longer needed.
    virtual void file_failed(size_t index) = 0;
    // The length of the announced file's body became known.
    virtual void body_length_known(long long length) = 0;
    // Whether other transfers of the run are open.
    virtual bool others_open() = 0;
    // The host turned a file away: the run opens fewer connections from now on. False when
    // it already opens only one.
    virtual bool fewer_connections() = 0;
    // The network seems down: the pause before a file's next try, with the status text that
    // says so; nothing once the run has waited its bound.
    virtual std::optional<int> network_wait_s() = 0;
    virtual std::string network_wait_text() = 0;
    // An answer came: the network is back.
    virtual void network_back() = 0;
    // A request of `entry` at `url` was refused: whether its address expired and the file goes
    // on at a new one, waits for one, or fails. Asked again while the answer is to wait.
    virtual AddressAnswer refused_address(const Json& entry, const std::string& url,
                                          const RefusedRequest& request) = 0;

  protected:
    ~DownloadRun() = default;
};

class FileDownload : private SegmentedFetch::Owner {
  public:
    using Clock = std::chrono::steady_clock;

    enum class State {
        idle,      // not opened yet, or let go after an earlier file failed
        in_place,  // the file at its place already has the listed digest
        fetching,  // a transfer runs
        retrying,  // a transfer broke; the next attempt starts at retry_at()
        complete,  // nothing more to fetch: the part file is checked when its turn comes
        settled,   // in place
        failed,    // failure() is reported in the file's turn
    };

    // `entry` must outlive the object. `segments`: which files are fetched in segments.
    FileDownload(size_t index, const Json& entry, DownloadRun& run, PartFileWriter& writer,
                 HttpTransfers& transfers, const SegmentRule& segments = {});
    ~FileDownload();
    FileDownload(const FileDownload&) = delete;
    FileDownload& operator=(const FileDownload&) = delete;

    size_t index() const { return index_; }
    State state() const { return state_; }
    bool opened() const { return opened_; }
    bool announced() const { return announced_; }
    // Failed before anything of it could be shown (a bad path or URL): no announcement.
    bool open_failed() const { return open_failed_; }
    bool has_md5() const { return has_md5_; }
    std::exception_ptr failure() const { return failure_; }
    Clock::time_point retry_at() const { return retry_at_; }

    // idle -> in_place, complete, fetching or failed. Checks the entry, opens its folder below
    // `root` (the game folder, open) and decides where the file starts: in place already, a
    // part file to check or continue, or afresh.
    void open(int root, const std::filesystem::path& folder, FolderCache& folders,
              const std::optional<std::string>& auth_token);
    // retrying -> fetching: the next attempt, once retry_at() has come.
    void retry();
    // A file fetched in segments: starts at most `room` more of them (see
    // SegmentedFetch::spread); 0 for any other file.
    size_t spread(size_t room, Clock::time_point now, Clock::time_point& wake_at);
    // Ends the transfer for a stop of the run, keeping the part file where a later run can
    // continue it (`keep_part` and an entry with a digest).
    void stop(bool keep_part);
    // Any state but settled -> idle: the transfer ends and the part file goes.
    void let_go();
    // Any state -> failed with `failure`; the part file stays only when `keep_part`.
    void fail(std::exception_ptr failure, bool keep_part);

    // The file's turn has come: its log lines and status, once. `count`: files in the list.
    void announce(size_t count);
    // In its turn: puts a complete file in place (complete -> settled; in_place -> settled).
    // False while it still waits: for its bytes, its digest, another attempt, or a fetch
    // afresh after a continued file failed its digest. Throws the file's failure, or the
    // checksum mismatch; the part file is then gone.
    bool settle();

  private:
    void _set_state(State next);
    HttpTransfers::Request _base_request() const;
    void _start_transfer();
    // Whether the file may come in segments: big, with a digest, from a server not known to
    // ignore ranges.
    bool _may_split() const;
    SegmentedFetch::Target _segment_target() const;
    // The first segment's answer came: the file goes on in segments.
    void _split(long long content_length);
    // A part file and its record from an earlier run: true when the file goes on in
    // segments, false when it is fetched afresh.
    bool _continue_segments(UniqueFd& part, long long part_size);

    // SegmentedFetch::Owner
    SegmentedFetch::Owner& _owner() { return *this; }
    void segment_bytes(long long bytes) override { _count(bytes); }
    void segment_note(const std::string& line) override { _note(line); }
    void segments_complete() override;
    void segments_refused() override;
    void segments_failed(std::exception_ptr failure, bool keep_part) override;
    bool segment_refused(const HttpError& error, std::exception_ptr failure) override;

    // The transfer's handlers; an exception thrown in the first two ends the transfer and
    // comes back in on_done.
    void _on_response(long status, long long content_length);
    void _on_chunk(const char* data, size_t size);
    void _on_done(std::exception_ptr failure);
    // A broken transfer: another attempt after a pause, or the file's failure.
    void _after_break(const HttpError& error, std::exception_ptr failure);
    // The host takes no more connections now: another attempt once fewer are open.
    void _after_turned_away(const HttpError& error, std::exception_ptr failure);
    // No connection: another attempt once the network may be back, within the run's bound.
    void _wait_for_network(const HttpError& error, std::exception_ptr failure);
    // A refused request: the file fails, or waits (retrying) for a new address.
    void _after_refusal(const HttpError& error, std::exception_ptr failure);
    // Asks the run for a new address after a refusal of a file that had `begun`. False when
    // the file failed; otherwise it has the address, or refused_ is set while it waits.
    bool _seek_address(const HttpError& error, std::exception_ptr failure, bool begun);
    // Whether the file has a new address to go on at; fails it when there will be none.
    bool _address_ready();
    // The next attempt in `pause_s`; `status` for the user (the retry's own text if empty).
    void _retry_in(int pause_s, const std::string& reason, const std::string& status = {});
    void _refetch_whole();
    // Ends the transfer, keeping the part file (a later attempt continues it) or not.
    void _end_transfer(bool keep_part);
    void _note(const std::string& line);
    void _count(long long bytes);

    const size_t index_;
    const Json& entry_;
    DownloadRun& run_;
    PartFileWriter& writer_;
    HttpTransfers& transfers_;
    const SegmentRule rule_;

    State state_ = State::idle;
    bool opened_ = false;
    bool open_failed_ = false;
    bool announced_ = false;
    std::exception_ptr failure_;

    EntryFiles files_;
    std::string url_;
    Headers headers_;
    bool has_md5_ = false;
    std::string wanted_;    // the listed digest as listed, for messages
    std::string expected_;  // the same in lower case
    std::optional<long long> size_;

    UniqueFd part_fd_;
    bool part_ours_ = false;  // a part file of this run's making or continuing is at its name
    PartFileWriter::File file_;
    HttpTransfers::Id transfer_ = 0;
    std::unique_ptr<SegmentedFetch> segments_;
    // Ended inside one of its own handlers: destroyed once that has returned.
    std::unique_ptr<SegmentedFetch> spent_segments_;
    bool probing_ = false;     // the running attempt asks for the first segment only
    bool whole_only_ = false;  // the server ignores ranges: one connection, as for a small file
    bool rest_after_probe_ = false;  // the running attempt is a near server's first segment

    long long resume_from_ = 0;     // where the running attempt asked to start
    bool continued_ = false;        // the bytes begin with some from an earlier attempt or run
    bool refetched_whole_ = false;  // a continued file failed its digest and came whole again
    bool range_refused_ = false;    // the running attempt's range was answered with 416
    long long content_length_ = -1;
    long long counted_ = 0;    // of its bytes in the run's received bytes
    long long furthest_ = 0;   // most bytes it has held in this run
    int failures_ = 0;         // broken attempts since it last got meaningfully further
    int broken_attempts_ = 0;  // in this run, without meaningful progress
    Clock::time_point retry_at_;
    Clock::time_point requested_at_;  // of the running attempt
    std::string retry_text_;
    std::exception_ptr refused_;  // while a new address is sought: the refusal, its failure
    RefusedRequest refusal_;
    std::vector<std::string> notes_;  // log lines waiting for its announcement
};

}  // namespace orrenta

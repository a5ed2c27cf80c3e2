// Fetches every file of a download list into a game folder on the download thread: several
// files are in flight at once, yet everything the user sees of them (log lines, status
// texts, files in place) comes in list order. Keeps what an earlier run left where a digest
// can vouch for it, retries transfers that broke, reports progress and finishes once.
#pragma once

#include <QObject>
#include <QString>
#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/fd.h"
#include "data/json.h"

namespace orrenta {

class HttpTransfers;
class PartFileWriter;

class DownloadWorker : public QObject {
    Q_OBJECT

  public:
    // UI thread.
    DownloadWorker(const Json& downloads, const QString& install_path, const Json& manifest,
                   const QString& game_id,
                   const std::optional<std::string>& auth_token = std::nullopt);
    ~DownloadWorker() override;

    const Json downloads;
    const QString install_path;
    const Json manifest;
    const QString game_id;
    const std::optional<std::string> auth_token;

    // Any thread: asks a running download to stop within a fraction of a second. It then
    // removes the part files of the files not yet in place, writes no manifest and reports
    // `cancelled` instead of `finished`; once its last file is in place it completes instead.
    void cancel() { stop_request_ = StopRequest::cancel; }
    // Any thread: the same, but the part files of entries with a digest keep what arrived, so
    // that a later run of the same game continues them (closing the launcher, a stop signal,
    // logout).
    void stop() { stop_request_ = StopRequest::keep_parts; }

    // Gives the file execute permission when its name ends in .sh or .run (any case) or it
    // starts with the ELF signature; failures are ignored. Never through a symbolic link.
    static void _make_executable_if_needed(const QString& path);
    // Adds the execute bits for owner, group and others; throws std::runtime_error, also for
    // a symbolic link (a mode is never changed through one).
    static void _chmod_x(const QString& path);

  public slots:
    // Download thread, started by the thread's started signal.
    void run();

  signals:
    void progress_changed(int value);
    void status_changed(const QString& text);
    void finished(bool success, const QString& message, const QString& game_id);
    // The run ended on a cancel or a stop; emitted instead of finished.
    void cancelled(const QString& game_id);
    // Bytes received over the run and its total (0 or less: unknown), a few times a second.
    void received_changed(qint64 received, qint64 total);

  private:
    enum class StopRequest { none, cancel, keep_parts };
    struct Job;
    class FolderCache;

    // Everything below runs on the download thread.

    void run_steps();
    // Holds the game folder for this download across processes, waiting (stoppably) while
    // another process downloads into it.
    UniqueFd lock_game_folder(const std::filesystem::path& folder);
    // Sum of the listed sizes; throws on one that cannot be read.
    long long total_size() const;

    // The list, files in flight: opens files ahead of the first unsettled one, settles files
    // in order as they are ready, and moves the transfers on. Throws the run's failure.
    void fetch_all(int root, const std::filesystem::path& folder);
    // Checks entry `k`, opens its folder and decides where it starts: in place already, a
    // part file to check or continue, or afresh. A failure is kept in the job, for its turn.
    void open_job(Job& job, int root, const std::filesystem::path& folder, FolderCache& folders);
    // How many transfers may run at once: many on a far link, where each waits a round trip
    // for its answer; a few on a near link.
    size_t transfer_limit() const;
    void start_transfer(Job& job);
    void on_response(Job& job, long status, long long content_length);
    void on_chunk(Job& job, const char* data, size_t size);
    void on_done(Job& job, std::exception_ptr failure);
    // Sends the job to its next attempt: a retry after a pause, or afresh from the first byte.
    void retry_later(Job& job, int pause_s, const std::string& reason);
    void restart_whole(Job& job);
    // Ends the job's transfer, keeping its part file (a later attempt continues it) or not.
    void end_transfer(Job& job, bool keep_part);
    // The job failed: later jobs are ended and forgotten; it is reported in its turn.
    void fail_job(size_t k, std::exception_ptr failure, bool keep_part);
    // The first unsettled job, when it is ready: in place once checked. False when it is
    // still to wait (for its bytes, or for another attempt).
    bool settle_head();
    // The log lines and the status text of the job that is now first in line.
    void announce(Job& job);
    void note(Job& job, const std::string& line);
    void count_received(Job& job, long long bytes);
    void forget_from(size_t k);
    void end_for_stop();

    void set_progress(int value);
    void update_progress();
    void finish(bool success, const QString& message);
    void report_received();

    std::atomic<StopRequest> stop_request_{StopRequest::none};
    bool finished_ = false;
    int last_progress_ = -1;
    long long total_ = 0;     // bytes expected in the whole run
    long long received_ = 0;  // bytes received in the whole run
    long long last_report_ms_ = -1;

    // State of the running list.
    std::vector<std::unique_ptr<Job>> jobs_;
    size_t head_ = 0;    // first job not yet in place
    size_t opened_ = 0;  // jobs opened so far
    size_t limit_ = 0;   // no job at or past it is opened (the first failed one + 1)
    size_t in_flight_ = 0;
    double answer_wait_ms_ = -1;  // moving average of the wait for an answer; -1 before any
    HttpTransfers* transfers_ = nullptr;
    PartFileWriter* writer_ = nullptr;
};

}  // namespace orrenta

// Fetches every file of a download list into a game folder on the download thread: several
// files are in flight at once, yet everything the user sees of them (log lines, status
// texts, files in place) comes in list order. Keeps what an earlier run left where a digest
// can vouch for it, retries transfers that broke, reports progress and finishes once.
#pragma once

#include <QObject>
#include <QString>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/fd.h"
#include "data/json.h"
#include "install/fetch_rules.h"
#include "install/url_refresh.h"

namespace orrenta {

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

    // Any thread: the bytes per second the whole download may receive (0: no limit); a
    // running download follows a change within a fraction of a second.
    void set_rate_limit(long long bytes_per_s) { rate_limit_ = bytes_per_s; }
    // Before run(): the most connections the download opens (0: chosen by the link, up to 16).
    void set_connection_limit(int connections) { connection_limit_ = connections; }
    // Before run(): the game's title for status texts (the id without one).
    void set_title(const QString& title) { title_ = title; }
    // Before run(): how long the download waits for a network that is down (no connection can
    // be made, or transfers keep breaking) before it fails with the network error; 30 minutes
    // unless set.
    void set_network_wait_bound(std::chrono::seconds bound) { network_wait_bound_ = bound; }
    // Before run(): the game's catalogue entry, whose `manifest_url` is fetched once more when
    // a file's address expires during the run; without one a refused address fails the run.
    void set_manifest_source(const Json& game_entry) { manifest_source_ = game_entry; }
    // Before run(): how long the run goes before a refused address of a file not yet begun may
    // have expired too (kAddressLifetime unless set).
    void set_address_lifetime(std::chrono::seconds lifetime) { address_lifetime_ = lifetime; }
    // Before run(): files with a digest and a size of at least `threshold` bytes (0: none) are
    // fetched in segments of `segment_bytes` over several connections; 16 and 8 MiB unless set.
    // Only from a server whose first answer took `near_answer_ms` or more.
    void set_segments(long long threshold, long long segment_bytes,
                      double near_answer_ms = kNearAnswerMs) {
        segments_.threshold = threshold;
        segments_.segment_bytes = segment_bytes;
        segments_.near_answer_ms = near_answer_ms;
    }
    // Before run(): the whole rule, with how many segments run at first and when a file
    // takes more.
    void set_segments(const SegmentRule& rule) { segments_ = rule; }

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
    class Files;

    // Everything below runs on the download thread.

    void _run_steps();
    // Holds the game folder for this download across processes, waiting (stoppably) while
    // another process downloads into it.
    UniqueFd _lock_game_folder(const std::filesystem::path& folder);
    // Sum of the listed sizes; throws on one that cannot be read.
    long long _total_size() const;

    // The list, files in flight: opens files ahead of the first unsettled one, settles files
    // in order as they are ready, and moves the transfers on. Throws the run's failure.
    void _fetch_all(int root, const std::filesystem::path& folder);
    // How many transfers may run at once: many on a far link, where each waits a round trip
    // for its answer; a few on a near link.
    size_t _transfer_limit() const;
    // The first unsettled file, when it is ready: in place once checked. False when it is
    // still to wait (for its bytes, or for another attempt). Throws the run's failure.
    bool _settle_head();
    // Files from `k` on are no longer needed: their transfers end and their part files go.
    void _forget_from(size_t k);
    void _end_for_stop();

    void _set_progress(int value);
    void _update_progress();
    void _finish(bool success, const QString& message);
    void _report_received();

    std::atomic<StopRequest> stop_request_{StopRequest::none};
    std::atomic<long long> rate_limit_{0};
    std::atomic<int> connection_limit_{0};
    QString title_;
    std::chrono::seconds network_wait_bound_{30 * 60};
    Json manifest_source_;
    std::chrono::seconds address_lifetime_{kAddressLifetime};
    SegmentRule segments_;
    bool finished_ = false;
    int last_progress_ = -1;
    long long total_ = 0;     // bytes expected in the whole run
    long long received_ = 0;  // bytes received in the whole run
    long long last_report_ms_ = -1;

    // The running list; see download_worker.cpp.
    std::unique_ptr<Files> files_;
};

}  // namespace orrenta

#include "install/download_worker.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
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
#include "install/fetch_rules.h"
#include "install/file_download.h"
#include "install/folder_cache.h"
#include "install/install_rules.h"
#include "install/installed_records.h"
#include "install/part_file_writer.h"
#include "install/url_refresh.h"
#include "service/http_transfers.h"
#include "service/rules.h"

namespace orrenta {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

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
// The part files are written in blocks shared by the files in flight.
constexpr size_t kBlockSize = 256 * 1024;
// The byte count behind the speed shown to the user: a few reports a second are plenty.
constexpr long long kReportMs = 250;
// The longest wait for the network before the loop looks at a stop request and retries.
constexpr int kPollMs = 100;

struct Cancelled : std::runtime_error {
    Cancelled() : std::runtime_error("download cancelled") {}
};

}  // namespace

// The running list: its files and where the run stands, and what the files report to it.
class DownloadWorker::Files final : public DownloadRun {
  public:
    explicit Files(DownloadWorker& worker)
        : refresh(worker.manifest_source_, worker.auth_token, worker.address_lifetime_),
          worker_(worker) {}

    std::vector<std::unique_ptr<FileDownload>> list;
    size_t head = 0;             // first file not yet in place
    size_t opened = 0;           // files opened so far
    size_t limit = 0;            // no file at or past it is opened (the first failed one + 1)
    double answer_wait_ms = -1;  // moving average of the wait for an answer; -1 before any
    size_t turned_away_limit = SIZE_MAX;  // connections, once the host turned one away
    // Since when the run has found no network; nothing while answers come.
    std::optional<FileDownload::Clock::time_point> waiting_since;
    HttpTransfers* transfers = nullptr;
    UrlRefresh refresh;  // the run's one new fetch of the manifest, for expired addresses

    void count_received(long long bytes) override { worker_.received_ += bytes; }
    void body_progressed() override {
        worker_._update_progress();
        worker_._report_received();
    }
    void answer_waited(double ms) override {
        answer_wait_ms = answer_wait_ms < 0 ? ms : 0.8 * answer_wait_ms + 0.2 * ms;
    }
    void file_status(const std::string& text) override {
        emit worker_.status_changed(QString::fromStdString(text));
    }
    void file_failed(size_t index) override {
        limit = std::min(limit, index + 1);
        worker_._forget_from(index + 1);
    }
    void body_length_known(long long length) override {
        if (worker_.total_ == 0) worker_.total_ = length;
    }
    bool others_open() override { return transfers->active() > 0; }
    bool fewer_connections() override {
        // The host took as many as are open now; a lone turned-away one leaves one.
        const size_t lowered =
            std::max<size_t>(1, std::min(turned_away_limit, transfers->active()));
        if (lowered >= worker_._transfer_limit()) return false;
        turned_away_limit = lowered;
        log("The server takes few connections: going on with " + std::to_string(lowered));
        return true;
    }
    std::optional<int> network_wait_s() override {
        const auto now = FileDownload::Clock::now();
        if (!waiting_since) {
            waiting_since = now;
            log("Waiting for the network: " + worker_.game_id.toStdString());
        }
        if (now - *waiting_since >= worker_.network_wait_bound_) return std::nullopt;
        return network_pause_s(
            std::chrono::duration_cast<std::chrono::seconds>(now - *waiting_since));
    }
    std::string network_wait_text() override {
        const QString title = worker_.title_.isEmpty() ? worker_.game_id : worker_.title_;
        return "Waiting for the network: " + title.toStdString();
    }
    void network_back() override { waiting_since.reset(); }
    AddressAnswer refused_address(const Json& entry, const std::string& url,
                                  const RefusedRequest& request) override {
        return refresh.answer(entry, url, request, *transfers);
    }

    // Files waiting for another attempt: each will want a connection soon.
    size_t retrying() const {
        size_t count = 0;
        for (size_t k = head; k < opened; ++k) {
            if (list[k]->state() == FileDownload::State::retrying) ++count;
        }
        return count;
    }

  private:
    DownloadWorker& worker_;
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

size_t DownloadWorker::_transfer_limit() const {
    // Until the first answers tell how far the server is, as many as a far link needs.
    const bool near = files_->answer_wait_ms >= 0 && files_->answer_wait_ms < kNearLinkMs;
    const long chosen = near ? kNearLinkTransfers : kMaxTransfers;
    const int user = connection_limit_;
    const size_t limit = static_cast<size_t>(user > 0 ? std::min<long>(chosen, user) : chosen);
    return std::min(limit, files_->turned_away_limit);
}

void DownloadWorker::_set_progress(int value) {
    if (value == last_progress_) return;
    last_progress_ = value;
    emit progress_changed(value);
}

void DownloadWorker::_update_progress() {
    _set_progress(download_percentage(received_, total_, files_->head, downloads.size()));
}

void DownloadWorker::_finish(bool success, const QString& message) {
    if (finished_) return;
    finished_ = true;
    emit finished(success, message, game_id);
}

void DownloadWorker::_report_received() {
    const long long now =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
            .count();
    if (last_report_ms_ >= 0 && now - last_report_ms_ < kReportMs) return;
    last_report_ms_ = now;
    emit received_changed(received_, total_);
}

void DownloadWorker::run() {
    try {
        _run_steps();
    } catch (const Cancelled&) {
        if (!finished_) {
            finished_ = true;
            emit cancelled(game_id);
        }
    } catch (const HttpError& e) {
        if (e.is_status()) {
            log(std::string("HTTP Error: ") + e.what());
            _finish(false, http_failure_message(e.status()));
        } else {
            log(std::string("Network error: ") + e.what());
            _finish(false, QStringLiteral("Network error: ") + QString::fromStdString(e.what()));
        }
    } catch (const std::exception& e) {
        log(std::string("Download error: ") + e.what());
        std::cerr << "Download of game " << game_id.toStdString() << " into "
                  << install_path.toStdString() << " failed: " << e.what() << std::endl;
        _finish(false, QStringLiteral("Error: ") + QString::fromStdString(e.what()));
    } catch (...) {
        log("Download error: unknown failure");
        std::cerr << "Download of game " << game_id.toStdString() << " failed: unknown failure"
                  << std::endl;
        _finish(false, QStringLiteral("Error: unknown failure"));
    }
    // Only now: the writer that wrote through their part files has ended.
    files_.reset();
    _finish(false, QStringLiteral("Error: download ended without a result"));
}

void DownloadWorker::_run_steps() {
    log("Download worker started for game: " + game_id);
    const fs::path folder = install_path.toStdString();
    fs::create_directories(folder);
    const UniqueFd folder_lock = _lock_game_folder(folder);

    if (!downloads.is_array()) throw std::runtime_error("the download list is not a list");
    if (downloads.empty()) {
        safe_write_json(folder / kLocalManifestName, manifest);
        _set_progress(100);
        _finish(true, QStringLiteral("Up to date"));
        return;
    }

    total_ = _total_size();
    received_ = 0;
    UniqueFd root(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root.valid()) throw std::runtime_error(errno_text("open " + folder.string()));

    _fetch_all(root.get(), folder);

    safe_write_json(folder / kLocalManifestName, manifest);
    _set_progress(100);
    emit status_changed(QStringLiteral("Download complete"));
    log("✓ Download completed successfully for: " + game_id);
    _finish(true, QStringLiteral("Installation complete"));
}

UniqueFd DownloadWorker::_lock_game_folder(const fs::path& folder) {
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

long long DownloadWorker::_total_size() const {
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

void DownloadWorker::_fetch_all(int root, const fs::path& folder) {
    const size_t n = downloads.size();
    files_ = std::make_unique<Files>(*this);
    Files& files = *files_;
    files.limit = n;

    FolderCache folders;
    const int user_connections = connection_limit_;
    HttpTransfers transfers(user_connections > 0 ? std::min<long>(user_connections, kMaxTransfers)
                                                 : kMaxTransfers);
    // Blocks for every file in flight and a few for the helper's queue. A file digested
    // wakes the loop, which may then settle it. Ended first: its helper calls `transfers`.
    PartFileWriter writer(kBlockSize, kMaxTransfers + 4, [&transfers] { transfers.wake(); });
    for (size_t k = 0; k < n; ++k) {
        files.list.push_back(
            std::make_unique<FileDownload>(k, downloads[k], files, writer, transfers, segments_));
    }

    files.transfers = &transfers;
    auto free_slots = [&] {
        const size_t busy = transfers.active() + files.retrying();
        return busy < _transfer_limit() ? _transfer_limit() - busy : 0;
    };
    auto may_open = [&] {
        return files.opened < files.limit && files.opened < files.head + kAhead && free_slots() > 0;
    };
    for (;;) {
        // Files already open take free connections for their segments before new files open:
        // the first unsettled file holds up everything after it.
        // Before any transfer starts: the limit also sizes new connections' buffers.
        transfers.set_rate_limit(rate_limit_, _transfer_limit());
        const auto turn = FileDownload::Clock::now();
        auto wake_at = turn + std::chrono::milliseconds(kPollMs);
        size_t room = free_slots();
        for (size_t k = files.head; k < files.opened; ++k) {
            room -= files.list[k]->spread(room, turn, wake_at);
        }
        while (may_open()) files.list[files.opened++]->open(root, folder, folders, auth_token);
        while (files.head < n && _settle_head()) {
        }
        if (files.head >= n) return;  // every file in place: a late stop request changes nothing
        if (stop_request_ != StopRequest::none) {
            _end_for_stop();
            throw Cancelled();
        }
        // Settling made room ahead: open the next files before waiting, or nothing may be
        // left in flight to end the wait.
        if (may_open()) continue;

        auto now = FileDownload::Clock::now();
        for (size_t k = files.head; k < files.opened; ++k) {
            FileDownload& file = *files.list[k];
            if (file.state() != FileDownload::State::retrying) continue;
            if (file.retry_at() <= now) {
                // In list order, as connections are free: the first file first.
                if (transfers.active() < _transfer_limit()) file.retry();
            } else {
                wake_at = std::min(wake_at, file.retry_at());
            }
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(wake_at - now).count();
        const int wait_ms = std::clamp<int>(static_cast<int>(left) + 1, 0, kPollMs);
        transfers.run_once(wait_ms);
    }
}

void DownloadWorker::_forget_from(size_t k) {
    Files& files = *files_;
    for (size_t j = k; j < files.opened; ++j) {
        FileDownload& file = *files.list[j];
        if (file.state() != FileDownload::State::settled) file.let_go();
    }
    files.opened = std::min(files.opened, std::max(k, files.head));
}

void DownloadWorker::_end_for_stop() {
    Files& files = *files_;
    if (stop_request_ == StopRequest::cancel) {
        _forget_from(files.head);
        return;
    }
    for (size_t j = files.head; j < files.opened; ++j) files.list[j]->stop(true);
}

bool DownloadWorker::_settle_head() {
    Files& files = *files_;
    FileDownload& file = *files.list[files.head];
    if (!file.opened()) return false;
    if (file.state() == FileDownload::State::failed) {
        if (!file.open_failed() && !file.announced()) file.announce(downloads.size());
        std::rethrow_exception(file.failure());
    }
    if (!file.announced()) file.announce(downloads.size());
    try {
        if (!file.settle()) return false;
    } catch (...) {
        _forget_from(files.head + 1);
        throw;
    }
    ++files.head;
    _update_progress();
    return true;
}

}  // namespace orrenta

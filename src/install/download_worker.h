// Fetches every file of a download list into a game folder, one after another, on the
// download thread; reports progress and status, and finishes exactly once.
#pragma once

#include <QObject>
#include <QString>
#include <atomic>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>

#include "base/fd.h"
#include "data/json.h"

namespace orrenta {

class HttpClient;
class PartFileWriter;

class DownloadWorker : public QObject {
    Q_OBJECT

  public:
    // UI thread.
    DownloadWorker(const Json& downloads, const QString& install_path, const Json& manifest,
                   const QString& game_id,
                   const std::optional<std::string>& auth_token = std::nullopt);

    const Json downloads;
    const QString install_path;
    const Json manifest;
    const QString game_id;
    const std::optional<std::string> auth_token;

    // Any thread: asks a running download to stop at its next chunk. It then removes the part
    // file in progress, writes no manifest and reports `cancelled` instead of `finished`;
    // once its last file is in place it completes instead.
    void cancel() { cancel_requested_ = true; }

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
    // The run ended on a cancel; emitted instead of finished.
    void cancelled(const QString& game_id);
    // Bytes received over the run and its total (0 or less: unknown), a few times a second.
    void received_changed(qint64 received, qint64 total);

  private:
    struct FileJob;
    class FolderCache;

    // The download list, one file after another: each is fetched to its part file and then
    // committed in its place.
    void run_steps();
    // Holds the game folder for this download across processes, waiting (cancellably) while
    // another process downloads into it.
    UniqueFd lock_game_folder(const std::filesystem::path& folder);
    // Sum of the listed sizes; throws on one that cannot be read.
    long long total_size() const;
    // Checks entry `k` and opens (creating) its folder without following links, or takes it
    // from `folders`. Shows nothing yet.
    FileJob open_job(size_t k, int root, const std::filesystem::path& folder, FolderCache& folders);
    // The log lines and the status text of a file that is about to be written.
    void announce(const FileJob& job);
    // Streams the file into its part file and hands it to the writer's helper, which checks
    // its digest and commits it while the next file is requested. Before anything of this
    // file is shown, the file before is settled.
    void fetch_to_part(const FileJob& job, HttpClient& client, PartFileWriter& writer);
    // Creates the file's part file afresh, never opening what was at its name.
    UniqueFd create_part(const FileJob& job);
    // After a transfer broke: settles and announces the file if nothing was shown of it yet,
    // then ends the part file, removed on a cancel (then throws Cancelled), else kept.
    void end_broken_transfer(const FileJob& job, bool& announced, UniqueFd& part_fd,
                             PartFileWriter& writer);
    // Abandons the writer's file and removes its part file.
    void drop_part(const FileJob& job, UniqueFd& part_fd, PartFileWriter& writer);
    // Helper thread: checks the digest, replaces the old file by the part file and gives
    // execute bits; `head` holds the file's first bytes.
    void commit(const FileJob& job, const std::string& digest, const std::string& head);
    // Waits until the writer's helper has committed the file handed to it; rethrows the
    // failure of that commit.
    void settle(PartFileWriter& writer);
    void set_progress(int value);
    void finish(bool success, const QString& message);
    void report_received();

    std::atomic<bool> cancel_requested_{false};
    bool finished_ = false;
    int last_progress_ = -1;
    long long total_ = 0;     // bytes expected in the whole run
    long long received_ = 0;  // bytes received in the whole run
    long long last_report_ms_ = -1;
    std::exception_ptr commit_failure_;  // written by the writer's helper, read after settling
};

}  // namespace orrenta

#include <QProgressBar>
#include <QPushButton>
#include <QThread>

#include "app/launcher.h"
#include "base/log.h"
#include "data/installed_db.h"
#include "install/download_worker.h"
#include "install/install_rules.h"
#include "install/install_thread_worker.h"
#include "install/worker_thread.h"
#include "service/rules.h"

namespace orrenta {

// UI thread: from a confirmed preparation, a queued download or an update found by Play.
void Launcher::_run_downloader(const Json& downloads, const QString& install_path,
                               const Json& manifest, const Json& game_entry) {
    const QString id = qtext_of(member_or(game_entry, "id", nullptr));
    const bool busy = download_thread != nullptr;
    log((busy ? "Queueing download for: " : "Starting download for: ") + id);

    // Only the preparation that hands this download over ends here; an update from Play
    // leaves a preparation of another game alone.
    if (install_thread != nullptr && sender() != nullptr && sender() == install_worker) {
        _end_install_thread();
    }

    if (busy) {
        // One download at a time: the running one stays untouched, this one waits its turn.
        if (_download_requested(id)) {
            _tell_already_downloading(game_entry);
            return;
        }
        download_queue.push_back(QueuedDownload{downloads, install_path, manifest, game_entry});
        _set_status(QStringLiteral("Queued: ") + title_or_id(game_entry));
        return;
    }

    progress->setValue(0);
    _set_status(QStringLiteral("Starting download..."));

    pending_game_data[id.toStdString()] = make_installed_record(game_entry, manifest);

    is_downloading = true;
    downloading_game_id = id;
    install_btn->setEnabled(false);
    play_btn->setEnabled(false);
    uninstall_btn->setEnabled(false);

    download_worker = new DownloadWorker(downloads, install_path, manifest, id, _held_token());
    download_thread = new QThread();
    download_worker->moveToThread(download_thread);

    connect(download_worker, &DownloadWorker::progress_changed, this, &Launcher::_on_progress);
    connect(download_worker, &DownloadWorker::status_changed, this, &Launcher::_set_status);
    connect(download_worker, &DownloadWorker::finished, this, &Launcher::_on_download_finished);
    connect(download_thread, &QThread::started, download_worker, &DownloadWorker::run);
    download_thread->start();
}

// UI thread.
void Launcher::_on_progress(int value) { progress->setValue(value); }

// UI thread.
void Launcher::_on_download_finished(bool success, const QString& message, const QString& game_id) {
    log("Download finished: " + QString(success ? "True" : "False") + " - " + game_id);
    end_worker_thread(download_thread, download_worker);
    is_downloading = false;
    downloading_game_id.clear();

    const std::string key = game_id.toStdString();
    const bool pending = pending_game_data.is_object() && pending_game_data.contains(key);
    if (success && pending) {
        const Json record = pending_game_data[key];
        if (add_game_to_db(key, record)) {
            installed_db = load_installed_db();
            refresh_library_list();
            if (selected_store && member_or(*selected_store, "id", nullptr) == Json(key)) {
                install_btn->setText(QStringLiteral("Show in Library"));
                install_btn->setEnabled(true);
            }
            show_box(this, BoxKind::Information, QStringLiteral("Success"),
                     qtext_of(record["title"]) + QStringLiteral(" installed!"));
        } else {
            show_box(this, BoxKind::Critical, QStringLiteral("Database Error"),
                     QStringLiteral("Failed to save to library"));
        }
        pending_game_data.erase(key);
    } else if (!success) {
        show_box(this, BoxKind::Critical, QStringLiteral("Download Error"), message);
        if (selected_store) {
            const Json id = member_or(*selected_store, "id", nullptr);
            const bool installed = id.is_string() && installed_db.is_object() &&
                                   installed_db.contains(id.get<std::string>());
            if (!is_absent(id) && !installed) install_btn->setEnabled(true);
        }
        if (pending) pending_game_data.erase(key);
    }

    if (selected_lib && !(selected_lib->is_object() && selected_lib->empty())) {
        play_btn->setEnabled(true);
        uninstall_btn->setEnabled(true);
    }
    _set_status(message);
    progress->setValue(success ? 100 : 0);

    _start_next_download();
}

// UI thread: the oldest waiting request, by the same path as any other.
void Launcher::_start_next_download() {
    if (download_thread != nullptr || download_queue.empty()) return;
    QueuedDownload next = std::move(download_queue.front());
    download_queue.pop_front();
    _run_downloader(next.downloads, next.install_path, next.manifest, next.game_entry);
}

// True when the game is downloading now or waiting in the queue.
bool Launcher::_download_requested(const QString& game_id) const {
    if (download_thread != nullptr && downloading_game_id == game_id) return true;
    for (const QueuedDownload& queued : download_queue) {
        if (qtext_of(member_or(queued.game_entry, "id", nullptr)) == game_id) return true;
    }
    return false;
}

void Launcher::_tell_already_downloading(const Json& entry) {
    show_box(this, BoxKind::Information, QStringLiteral("Already Downloading"),
             QStringLiteral("%1 is already downloading or waiting to download.")
                 .arg(title_or_id(entry)));
}

// UI thread, from the destructor: nothing may outlive the window. Running transfers are
// aborted; what they leave on disk is what a failed download leaves.
void Launcher::_stop_workers() {
    download_queue.clear();
    if (install_worker != nullptr) install_worker->cancel();
    if (download_worker != nullptr) download_worker->cancel();
    end_worker_thread(install_thread, install_worker);
    end_worker_thread(download_thread, download_worker);
}

}  // namespace orrenta

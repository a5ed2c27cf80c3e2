// Launcher members: the window's side of a download, from _run_downloader to its end.
#include <QCloseEvent>
#include <QCoreApplication>
#include <QProgressBar>
#include <QPushButton>
#include <QThread>

#include "app/launcher.h"
#include "base/log.h"
#include "data/installed_db.h"
#include "install/download_control.h"
#include "install/download_worker.h"
#include "install/install_rules.h"
#include "install/install_thread_worker.h"
#include "install/worker_thread.h"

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
        if (download_control->requested(id)) {
            _tell_already_downloading(game_entry);
            return;
        }
        download_control->enqueue({downloads, install_path, manifest, game_entry});
        _set_status(QStringLiteral("Queued: ") + title_or_id(game_entry));
        return;
    }

    progress->setValue(0);
    _set_status(QStringLiteral("Starting download..."));

    pending_game_data[id.toStdString()] = make_installed_record(game_entry, manifest);

    is_downloading = true;
    install_btn->setEnabled(false);
    play_btn->setEnabled(false);
    uninstall_btn->setEnabled(false);

    download_worker = new DownloadWorker(downloads, install_path, manifest, id, _held_token());
    download_thread = new QThread();
    download_worker->moveToThread(download_thread);

    connect(download_worker, &DownloadWorker::progress_changed, this, &Launcher::_on_progress);
    connect(download_worker, &DownloadWorker::status_changed, this, &Launcher::_set_status);
    connect(download_worker, &DownloadWorker::finished, this, &Launcher::_on_download_finished);
    connect(download_worker, &DownloadWorker::cancelled, this, &Launcher::_on_download_cancelled);
    connect(download_thread, &QThread::started, download_worker, &DownloadWorker::run);
    download_control->started(download_worker, id, title_or_id(game_entry));
    download_thread->start();
}

// UI thread.
void Launcher::_on_progress(int value) { progress->setValue(value); }

// UI thread.
void Launcher::_on_download_finished(bool success, const QString& message, const QString& game_id) {
    log("Download finished: " + QString(success ? "True" : "False") + " - " + game_id);
    end_worker_thread(download_thread, download_worker);
    is_downloading = false;
    download_control->ended();
    const bool exiting = download_control->exiting();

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
            if (!exiting) {
                show_box(this, BoxKind::Information, QStringLiteral("Success"),
                         qtext_of(record["title"]) + QStringLiteral(" installed!"));
            }
        } else if (!exiting) {
            show_box(this, BoxKind::Critical, QStringLiteral("Database Error"),
                     QStringLiteral("Failed to save to library"));
        }
        pending_game_data.erase(key);
    } else if (!success) {
        if (!exiting) show_box(this, BoxKind::Critical, QStringLiteral("Download Error"), message);
        if (pending) pending_game_data.erase(key);
    }

    _unlock_buttons(!success);
    _set_status(message);
    progress->setValue(success ? 100 : 0);

    _start_next_download();
}

// UI thread: the worker stopped on a cancel. What it left on disk is what a failed download
// leaves, less the part file; nothing is recorded and no box is shown.
void Launcher::_on_download_cancelled(const QString& game_id) {
    log("Download cancelled for: " + game_id);
    end_worker_thread(download_thread, download_worker);
    is_downloading = false;
    download_control->ended();
    const std::string key = game_id.toStdString();
    if (pending_game_data.is_object()) pending_game_data.erase(key);

    _unlock_buttons(true);
    _set_status(QStringLiteral("Download cancelled: ") + download_control->running_title());
    progress->setValue(0);

    _start_next_download();
}

// UI thread, after a download ended: Play and Uninstall for a library selection, and Install
// for a selected store entry that is not installed when `install_too`.
void Launcher::_unlock_buttons(bool install_too) {
    if (install_too && selected_store) {
        const Json id = member_or(*selected_store, "id", nullptr);
        const bool installed = id.is_string() && installed_db.is_object() &&
                               installed_db.contains(id.get<std::string>());
        if (!is_absent(id) && !installed) install_btn->setEnabled(true);
    }
    if (selected_lib && !(selected_lib->is_object() && selected_lib->empty())) {
        play_btn->setEnabled(true);
        uninstall_btn->setEnabled(true);
    }
}

// UI thread: the oldest waiting request, by the same path as any other.
void Launcher::_start_next_download() {
    if (download_thread != nullptr) return;
    if (auto next = download_control->take_next()) {
        _run_downloader(next->downloads, next->install_path, next->manifest, next->game_entry);
    }
}

void Launcher::_tell_already_downloading(const Json& entry) {
    show_box(this, BoxKind::Information, QStringLiteral("Already Downloading"),
             QStringLiteral("%1 is already downloading or waiting to download.")
                 .arg(title_or_id(entry)));
}

// UI thread: closing during a download asks first; No keeps the window and the download.
void Launcher::closeEvent(QCloseEvent* event) {
    if (download_control != nullptr && !download_control->may_close()) {
        event->ignore();
        return;
    }
    _end_download_for_exit();
    QWidget::closeEvent(event);
}

void Launcher::end_download_on_stop_signal() { _end_download_for_exit(); }

// UI thread. Nothing queued starts again. The wait is short: the worker checks for a cancel
// at every chunk and at least once a second while the network is silent.
void Launcher::_end_download_for_exit() {
    if (download_control != nullptr) download_control->end_for_exit();
    if (download_worker == nullptr) return;
    download_worker->cancel();
    end_worker_thread(download_thread, download_worker);
    // Its outcome is posted to the window already; handle it now, since the event loop may
    // not run again: a cancel is logged and its pending record dropped, a success that came
    // before the cancel is still recorded.
    QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
}

// UI thread, from the destructor: nothing may outlive the window. Running transfers are
// aborted; what they leave on disk is what a failed download leaves.
void Launcher::_stop_workers() {
    if (download_control != nullptr) download_control->end_for_exit();
    if (install_worker != nullptr) install_worker->cancel();
    if (download_worker != nullptr) download_worker->cancel();
    end_worker_thread(install_thread, install_worker);
    end_worker_thread(download_thread, download_worker);
}

}  // namespace orrenta

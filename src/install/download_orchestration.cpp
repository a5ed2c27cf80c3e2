#include <QAction>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QHBoxLayout>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <optional>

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
        _update_download_controls();
        return;
    }

    progress->setValue(0);
    _set_status(QStringLiteral("Starting download..."));

    pending_game_data[id.toStdString()] = make_installed_record(game_entry, manifest);

    is_downloading = true;
    downloading_game_id = id;
    downloading_title = title_or_id(game_entry);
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
    connect(download_worker, &DownloadWorker::received_changed, this, &Launcher::_on_received);
    connect(download_thread, &QThread::started, download_worker, &DownloadWorker::run);
    download_thread->start();

    transfer_rate.reset();
    received_bytes = total_bytes = 0;
    _update_download_controls();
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
    std::optional<ShownBox> box;
    if (success && pending) {
        const Json record = pending_game_data[key];
        if (add_game_to_db(key, record)) {
            installed_db = load_installed_db();
            refresh_library_list();
            if (selected_store && member_or(*selected_store, "id", nullptr) == Json(key)) {
                install_btn->setText(QStringLiteral("Show in Library"));
                install_btn->setEnabled(true);
            }
            box = ShownBox{BoxKind::Information, QStringLiteral("Success"),
                           qtext_of(record["title"]) + QStringLiteral(" installed!")};
        } else {
            box = ShownBox{BoxKind::Critical, QStringLiteral("Database Error"),
                           QStringLiteral("Failed to save to library")};
        }
        pending_game_data.erase(key);
    } else if (!success) {
        box = ShownBox{BoxKind::Critical, QStringLiteral("Download Error"), message};
        if (pending) pending_game_data.erase(key);
    }
    if (exiting) box.reset();

    // With nothing queued the box comes first and the status line changes once it is closed;
    // a queued download starts at once instead, and the box is shown while it runs.
    const bool next_waiting = !download_queue.empty();
    if (box && !next_waiting) show_box(this, box->kind, box->title, box->text);

    _unlock_buttons(!success);
    _set_status(message);
    progress->setValue(success ? 100 : 0);

    _start_next_download();
    _update_download_controls();
    if (box && next_waiting) show_box(this, box->kind, box->title, box->text);
}

// UI thread: the worker stopped on a cancel. What it left on disk is what a failed download
// leaves, less the part file; nothing is recorded and no box is shown.
void Launcher::_on_download_cancelled(const QString& game_id) {
    log("Download cancelled for: " + game_id);
    end_worker_thread(download_thread, download_worker);
    is_downloading = false;
    downloading_game_id.clear();
    const std::string key = game_id.toStdString();
    if (pending_game_data.is_object()) pending_game_data.erase(key);

    _unlock_buttons(true);
    _set_status(QStringLiteral("Download cancelled: ") + downloading_title);
    progress->setValue(0);

    _start_next_download();
    _update_download_controls();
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

// --- download control ---

namespace {

long long now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Menu texts show "&" as it is instead of taking it as a shortcut mark.
QString menu_text(QString text) { return text.replace('&', QStringLiteral("&&")); }

}  // namespace

// UI thread, from _build_ui: the Cancel button at the right of the progress bar, shown while
// a download runs; with a queue it opens a menu instead.
void Launcher::_build_download_controls(QHBoxLayout* row) {
    cancel_btn = new QPushButton(QStringLiteral("Cancel"));
    cancel_btn->setObjectName(QStringLiteral("ghostBtn"));
    cancel_btn->setToolTip(QStringLiteral("Stop the running download"));
    cancel_btn->hide();
    connect(cancel_btn, &QPushButton::clicked, this, [this] {
        if (cancel_btn->menu() == nullptr) _ask_cancel_download();
    });
    row->addWidget(cancel_btn);

    // Filled when it opens, so a triggered action is never deleted under its own slot.
    download_menu = new QMenu(this);
    connect(download_menu, &QMenu::aboutToShow, this, &Launcher::_fill_download_menu);

    rate_timer = new QTimer(this);
    rate_timer->setInterval(1000);
    connect(rate_timer, &QTimer::timeout, this, [this] {
        transfer_rate.add(now_ms(), received_bytes);
        _show_transfer_rate();
    });
}

// UI thread, whenever a download starts or ends or the queue changes.
void Launcher::_update_download_controls() {
    if (cancel_btn == nullptr) return;
    const bool running = download_worker != nullptr;
    cancel_btn->setVisible(running);
    cancel_btn->setMenu(running && !download_queue.empty() ? download_menu : nullptr);
    // A screen reader says which game the bar counts.
    progress->setAccessibleName(running
                                    ? QStringLiteral("Download progress of ") + downloading_title
                                    : QStringLiteral("Download progress"));
    if (running) {
        if (!rate_timer->isActive()) rate_timer->start();
    } else {
        rate_timer->stop();
        progress->setToolTip(QString());
    }
}

// UI thread: the running download first, then the queue in its order.
void Launcher::_fill_download_menu() {
    download_menu->clear();
    if (download_worker == nullptr) return;
    const QString running_id = downloading_game_id;
    download_menu->addAction(
        menu_text(QStringLiteral("Cancel %1 (downloading)").arg(downloading_title)), this,
        [this, running_id] {
            if (downloading_game_id == running_id) _ask_cancel_download();
        });
    for (const QueuedDownload& queued : download_queue) {
        const QString id = qtext_of(member_or(queued.game_entry, "id", nullptr));
        download_menu->addAction(
            menu_text(
                QStringLiteral("Remove %1 from the queue").arg(title_or_id(queued.game_entry))),
            this, [this, id] { _remove_from_queue(id); });
    }
}

// UI thread: Cancel pressed (or chosen in the menu).
void Launcher::_ask_cancel_download() {
    if (download_worker == nullptr) return;
    const QString id = downloading_game_id;
    const bool yes = show_box(this, BoxKind::Question, QStringLiteral("Cancel Download"),
                              QStringLiteral("Stop downloading %1?").arg(downloading_title),
                              /*yes_default=*/false);
    // The question ran its own event loop: the download may have ended meanwhile, and the
    // next one begun.
    if (!yes || download_worker == nullptr || downloading_game_id != id) return;
    // The worker stops at its next chunk and reports `cancelled`; when its last file is
    // already in place it completes instead.
    download_worker->cancel();
}

// UI thread: drops a waiting download; nothing was written for it yet.
void Launcher::_remove_from_queue(const QString& game_id) {
    auto it = std::find_if(download_queue.begin(), download_queue.end(), [&](const auto& queued) {
        return qtext_of(member_or(queued.game_entry, "id", nullptr)) == game_id;
    });
    if (it == download_queue.end()) return;
    download_queue.erase(it);
    log("Removed from queue: " + game_id);
    _update_download_controls();
}

// UI thread: the worker's byte count (a few times a second).
void Launcher::_on_received(qint64 received, qint64 total) {
    received_bytes = received;
    total_bytes = total;
    transfer_rate.add(now_ms(), received);
    _show_transfer_rate();
}

void Launcher::_show_transfer_rate() {
    double rate = 0;
    QString text;
    if (download_worker != nullptr && transfer_rate.rate(&rate)) {
        text = QString::fromStdString(transfer_rate_text(rate, received_bytes, total_bytes));
    }
    progress->setToolTip(text);
}

// UI thread: closing during a download asks first; No keeps the window and the download.
void Launcher::closeEvent(QCloseEvent* event) {
    if (download_worker != nullptr) {
        const bool yes =
            show_box(this, BoxKind::Question, QStringLiteral("Quit Orrenta Games"),
                     QStringLiteral("A download is running (%1, %2%). Quit and stop it?")
                         .arg(downloading_title, QString::number(progress->value())),
                     /*yes_default=*/false);
        if (!yes) {
            event->ignore();
            return;
        }
    }
    _end_download_for_exit();
    QWidget::closeEvent(event);
}

void Launcher::end_download_on_stop_signal() { _end_download_for_exit(); }

// UI thread. Nothing queued starts again. The wait is short: the worker checks for a cancel
// at every chunk and at least once a second while the network is silent.
void Launcher::_end_download_for_exit() {
    download_queue.clear();
    if (download_worker == nullptr) return;
    exiting = true;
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
    download_queue.clear();
    if (install_worker != nullptr) install_worker->cancel();
    if (download_worker != nullptr) download_worker->cancel();
    end_worker_thread(install_thread, install_worker);
    end_worker_thread(download_thread, download_worker);
}

}  // namespace orrenta

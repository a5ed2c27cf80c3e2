// Launcher members: the window's side of a download, from _run_downloader to its end.
#include <QCloseEvent>
#include <QCoreApplication>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QThread>
#include <memory>
#include <optional>

#include "app/launcher.h"
#include "base/lock_wait.h"
#include "base/log.h"
#include "data/installed_db.h"
#include "data/user_settings.h"
#include "install/download_control.h"
#include "install/download_worker.h"
#include "install/install_rules.h"
#include "install/install_thread_worker.h"
#include "install/waiting_records.h"
#include "install/worker_thread.h"

namespace orrenta {

namespace {

// The box of a finished download, kept back until the next download has started.
struct HeldBox {
    bool holding = true;
    std::optional<ShownBox> box;
};

}  // namespace

// UI thread: the preparation hands its download over (queued from the preparation thread, or
// directly from its handle_confirm). Only that preparation ends here: an update from Play
// reaches _run_downloader without it and leaves a preparation of another game alone.
void Launcher::_on_ready_to_download(const Json& downloads, const QString& install_path,
                                     const Json& manifest, const Json& game_entry) {
    if (install_thread != nullptr) _end_install_thread();
    _run_downloader(downloads, install_path, manifest, game_entry);
}

// UI thread: from a confirmed preparation, a queued download or an update found by Play.
void Launcher::_run_downloader(const Json& downloads, const QString& install_path,
                               const Json& manifest, const Json& game_entry) {
    const QString id = qtext_of(member_or(game_entry, "id", nullptr));
    // A new request for a paused game replaces it: it may carry a newer manifest.
    download_control->drop_paused(id);
    const bool busy = download_thread != nullptr;
    log((busy ? "Queueing download for: " : "Starting download for: ") + id);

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
    _set_status(download_control->starting_text(title_or_id(game_entry)));

    pending_game_data[id.toStdString()] = make_installed_record(game_entry, manifest);

    // Install stays usable during a download: it queues the game (see _update_install_button).
    is_downloading = true;
    play_btn->setEnabled(false);
    uninstall_btn->setEnabled(false);

    download_worker = new DownloadWorker(downloads, install_path, manifest, id, _held_token());
    // The user's limits; a later change of the bandwidth limit reaches the running download.
    const UserSettings settings = load_user_settings();
    download_worker->set_rate_limit(settings.download_limit);
    download_worker->set_connection_limit(settings.connections);
    download_worker->set_title(title_or_id(game_entry));
    download_worker->set_manifest_source(game_entry);
    download_thread = new QThread();
    download_worker->moveToThread(download_thread);

    // Its status texts reach the status line through the control, which shows the speed
    // instead once it is known.
    connect(download_worker, &DownloadWorker::progress_changed, this, &Launcher::_on_progress);
    connect(download_worker, &DownloadWorker::finished, this, &Launcher::_on_download_finished);
    connect(download_worker, &DownloadWorker::cancelled, this, &Launcher::_on_download_cancelled);
    connect(download_thread, &QThread::started, download_worker, &DownloadWorker::run);
    download_control->started(download_worker, {downloads, install_path, manifest, game_entry});
    download_thread->start();
}

// UI thread, once, right after the control is built.
void Launcher::_connect_download_control() {
    connect(download_control, &DownloadControl::status, this, &Launcher::_set_status);
    connect(download_control, &DownloadControl::changed, this, &Launcher::_update_install_button);
    connect(download_control, &DownloadControl::start_wanted, this,
            &Launcher::_start_next_download);
    waiting_records = new WaitingRecords(this);
}

// UI thread.
void Launcher::_on_progress(int value) { progress->setValue(value); }

// UI thread. With nothing queued the box comes first and the status line changes once it is
// closed; a queued download starts at once instead, and the box is shown while it runs.
void Launcher::_on_download_finished(bool success, const QString& message, const QString& game_id) {
    log("Download finished: " + QString(success ? "True" : "False") + " - " + game_id);
    end_worker_thread(download_thread, download_worker);
    is_downloading = false;
    download_control->ended(/*stopped=*/false);
    const bool exiting = download_control->exiting();
    if (!exiting) download_control->notify_ended(message);

    const std::string key = game_id.toStdString();
    const bool pending = pending_game_data.is_object() && pending_game_data.contains(key);
    auto held = std::make_shared<HeldBox>();
    held->holding = !download_control->queue().empty();
    QPointer<Launcher> self(this);
    const TellBox tell = [self, held](BoxKind kind, const QString& title, const QString& text) {
        if (!self || self->download_control->exiting()) return;
        if (held->holding) {
            held->box = ShownBox{kind, title, text};
        } else {
            show_box(self, kind, title, text);
        }
    };
    bool record_waits = false;
    if (success && pending) {
        record_waits = !_record_finished_download(key, exiting, tell);
    } else if (!success) {
        _on_download_failed(key, message, pending, tell);
    }
    _show_download_ended(success, message, record_waits);
    _start_next_download();
    held->holding = false;
    if (held->box) show_box(this, held->box->kind, held->box->title, held->box->text);
}

// UI thread: the pending record of a finished download goes to the database; true when that
// is over, false while it waits for another process (see WaitingRecords).
bool Launcher::_record_finished_download(const std::string& key, bool exiting,
                                         const TellBox& tell) {
    const Json record = pending_game_data[key];
    pending_game_data.erase(key);
    const QString game_title = qtext_of(record["title"]);
    QPointer<Launcher> self(this);
    auto recorded = [self, game_title, tell](bool saved) {
        if (self) self->_on_record_saved(saved, game_title, tell);
    };
    auto tell_waiting = [self, game_title](const LockBusy& busy) {
        if (self) self->_tell_record_waiting(busy, game_title);
    };
    return waiting_records->add(key, record, exiting, recorded, tell_waiting);
}

// UI thread: the record was saved (or failed for good), at once or after waiting.
void Launcher::_on_record_saved(bool saved, const QString& game_title, const TellBox& tell) {
    if (saved) {
        installed_db = load_installed_db();
        refresh_library_list();
        _update_install_button();
        tell(BoxKind::Information, QStringLiteral("Success"),
             game_title + QStringLiteral(" installed!"));
    } else {
        tell(BoxKind::Critical, QStringLiteral("Database Error"),
             QStringLiteral("Failed to save to library"));
    }
}

// UI thread: the record still waits for the database lock after the bound.
void Launcher::_tell_record_waiting(const LockBusy& busy, const QString& game_title) {
    show_box(this, BoxKind::Warning, QStringLiteral("Library Busy"),
             QString::fromStdString(lock_busy_message(
                 busy, game_title.toStdString() +
                           " is downloaded and will be added to your library as soon as that "
                           "process lets go of the list; keep Orrenta Games open until then.")));
}

// UI thread: a failed download records nothing.
void Launcher::_on_download_failed(const std::string& key, const QString& message, bool pending,
                                   const TellBox& tell) {
    tell(BoxKind::Critical, QStringLiteral("Download Error"), message);
    if (pending) pending_game_data.erase(key);
}

// UI thread: the buttons, the status line and the bar after a finished download.
void Launcher::_show_download_ended(bool success, const QString& message, bool record_waits) {
    _unlock_buttons();
    _set_status(record_waits ? QStringLiteral("Waiting for another Orrenta Games process to let "
                                              "go of your list of installed games...")
                             : message);
    progress->setValue(success ? 100 : 0);
}

// UI thread: the worker stopped on a cancel or a pause. A cancelled download leaves on disk
// what a failed one leaves, less its part files; a paused one keeps them and waits in the
// queue. Nothing is recorded and no box is shown.
void Launcher::_on_download_cancelled(const QString& game_id) {
    end_worker_thread(download_thread, download_worker);
    is_downloading = false;
    const bool paused = download_control->ended(/*stopped=*/true);
    log((paused ? "Download paused for: " : "Download cancelled for: ") + game_id);
    const std::string key = game_id.toStdString();
    if (pending_game_data.is_object()) pending_game_data.erase(key);

    _unlock_buttons();
    const QString title = download_control->running_title();
    _set_status(paused ? QStringLiteral("Paused: ") + title
                       : QStringLiteral("Download cancelled: ") + title);
    if (!paused) progress->setValue(0);

    _start_next_download();
}

// UI thread, after a download ended: the store card's button follows its game's state, and
// Play and Uninstall come back for a library selection.
void Launcher::_unlock_buttons() {
    _update_install_button();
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

// UI thread. Nothing queued starts again, and what arrived stays for the next run. The wait
// is short: the worker looks for a stop request several times a second.
void Launcher::_end_download_for_exit() {
    if (download_control != nullptr) download_control->end_for_exit();
    if (waiting_records != nullptr) waiting_records->last_try();
    if (download_worker == nullptr) return;
    download_worker->stop();
    end_worker_thread(download_thread, download_worker);
    // Its outcome is posted to the window already; handle it now, since the event loop may
    // not run again: a cancel is logged and its pending record dropped, a success that came
    // before the cancel is still recorded.
    QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
}

// UI thread, from the destructor: nothing may outlive the window. Running transfers are
// ended; their part files stay for the next run.
void Launcher::_stop_workers() {
    if (download_control != nullptr) download_control->end_for_exit();
    if (install_worker != nullptr) install_worker->cancel();
    if (download_worker != nullptr) download_worker->stop();
    end_worker_thread(install_thread, install_worker);
    end_worker_thread(download_thread, download_worker);
}

}  // namespace orrenta

// Launcher members: install preparation (_on_install and its preparation thread).
#include <QThread>

#include "app/launcher.h"
#include "base/log.h"
#include "data/game_places.h"
#include "data/owned_games.h"
#include "data/paths.h"
#include "data/user_settings.h"
#include "install/download_control.h"
#include "install/install_thread_worker.h"
#include "install/worker_thread.h"
#include "service/folder_names.h"
#include "service/prices.h"

namespace orrenta {

namespace {

// Where a new game goes: the install folder chosen in the settings, else LIBRARY_DIR.
std::filesystem::path install_root() {
    const std::string chosen = load_user_settings().install_dir;
    return chosen.empty() ? library_dir() : std::filesystem::path(chosen);
}

}  // namespace

// UI thread.
void Launcher::_on_install() {
    if (!selected_store || (selected_store->is_object() && selected_store->empty())) return;
    const Json entry = *selected_store;
    const Json id = member_or(entry, "id", nullptr);

    if (id.is_string() && installed_db.is_object() &&
        installed_db.contains(id.get<std::string>())) {
        _show_in_library(qtext_of(id));
        return;
    }
    if (!is_safe_folder_name(id)) {
        const QString why =
            is_absent(id)
                ? QStringLiteral("the store gave it no id")
                : QStringLiteral("its id \"%1\" is not a valid folder name").arg(qtext_of(id));
        show_box(this, BoxKind::Warning, QStringLiteral("Cannot Install"),
                 QStringLiteral("This game cannot be installed: %1.\n\nPlease report this to "
                                "the store.")
                     .arg(why));
        return;
    }
    // A paused download of the game continues where it stopped (also for a deep link).
    if (download_control->state_of(qtext_of(id)) == DownloadControl::State::paused) {
        download_control->resume(qtext_of(id));
        return;
    }
    // Checked before any purchase, so nobody pays for an installation that cannot start.
    if (install_thread != nullptr) {
        show_box(this, BoxKind::Information, QStringLiteral("Installation in Progress"),
                 QStringLiteral("Another installation is being prepared. Please wait until it "
                                "has finished, then try again."));
        return;
    }
    if (download_control->requested(qtext_of(id))) {
        _tell_already_downloading(entry);
        return;
    }
    // A new game goes to {install folder}/{id}; where that is not LIBRARY_DIR/{id} it is
    // recorded first, so every later step (the record of the finished download, Play, an
    // update, Uninstall) finds the game there.
    const std::filesystem::path root = install_root();
    if (root != library_dir()) {
        if (const auto problem = install_folder_problem(root)) {
            _show_error(QStringLiteral("Install Error"),
                        QStringLiteral("The folder games are installed to is not usable: "
                                       "%1\n\nChoose another one in Settings.")
                            .arg(QString::fromStdString(*problem)));
            return;
        }
    }
    // A game this account has paid for is installed again without a new order.
    const bool owned =
        id.is_string() && owns_game(account_key(current_user), id.get<std::string>());
    if (price_of(entry) > 0 && !owned && !_purchase(entry)) return;

    const std::filesystem::path folder = root / id.get<std::string>();
    try {
        set_game_place(id.get<std::string>(), folder);
    } catch (const std::exception& e) {
        log(std::string("✗ Cannot record the game's folder: ") + e.what());
        _show_error(QStringLiteral("Install Error"), QString::fromStdString(e.what()));
        return;
    }
    const QString install_path = QString::fromStdString(folder.string());
    const std::optional<std::string> token = _held_token();

    install_worker = new InstallThreadWorker(entry, install_path, token);
    install_thread = new QThread();
    install_worker->moveToThread(install_thread);

    connect(install_worker, &InstallThreadWorker::ready_to_download, this,
            &Launcher::_on_ready_to_download);
    connect(install_worker, &InstallThreadWorker::error_occurred, this,
            &Launcher::_on_install_failed);
    connect(install_worker, &InstallThreadWorker::disk_space_check, this,
            &Launcher::_show_question);
    connect(install_worker, &InstallThreadWorker::declined, this, &Launcher::_end_install_thread);
    connect(install_thread, &QThread::started, install_worker, &InstallThreadWorker::run);
    install_thread->start();
}

// UI thread: a failed preparation ends its thread before the box shows.
void Launcher::_on_install_failed(const QString& title, const QString& message) {
    _end_install_thread();
    _show_error(title, message);
}

// UI thread.
void Launcher::_end_install_thread() { end_worker_thread(install_thread, install_worker); }

}  // namespace orrenta

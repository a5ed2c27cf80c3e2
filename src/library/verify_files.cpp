// Launcher members: Verify files, a full check of a game's files against the store's manifest.
// Unlike Play it trusts no recorded digest: every listed file is read, and what differs is
// fetched through the download path.
#include <QApplication>
#include <QLocale>
#include <QPushButton>
#include <atomic>
#include <stdexcept>

#include "app/launcher.h"
#include "base/fd.h"
#include "base/lock_wait.h"
#include "base/log.h"
#include "data/installed_db.h"
#include "install/download_worker.h"
#include "install/installed_records.h"
#include "library/library_activity.h"
#include "library/verification.h"
#include "service/bearer.h"
#include "service/folder_names.h"
#include "service/http_client.h"
#include "service/rules.h"

namespace orrenta {

namespace fs = std::filesystem;

namespace {

constexpr int kManifestTimeoutSeconds = 15;

QString count_text(long long n) { return QLocale(QLocale::English).toString(n); }

QString repaired_text(int files) {
    return files == 1 ? QStringLiteral("Repaired 1 file")
                      : QStringLiteral("Repaired %1 files").arg(count_text(files));
}

// Verification thread: whether the game still has its record, asked under the game folder's
// download lock. An uninstall holds that lock from its first deletion to its saved database,
// so a check never repairs, and so records again, a game that went while its files were read.
// (A missing local manifest is no sign of that: this check trusts none and repairs it too.)
bool still_installed(const std::string& id, const fs::path& folder, const std::string& title) {
    const fs::path lock_file = download_lock_file(folder);
    fs::create_directories(lock_file.parent_path());
    const UniqueFd lock =
        take_lock({lock_file.string(), "Waiting for a download or uninstall of " + title + "...",
                   "A download or uninstall of " + title + " is running"});
    const Json db = load_installed_db();
    return db.is_object() && db.contains(id);
}

}  // namespace

// UI thread: starts a check of the selected game, or cancels the one that runs.
void Launcher::_on_verify_files() {
    LibraryActivity& activity = *library_activity;
    if (activity.verifying) {
        activity.verify_cancelled = true;
        return;
    }
    if (!selected_lib || is_downloading || activity.uninstalling) return;
    const Json meta = *selected_lib;
    fs::path game_folder;
    try {
        game_folder = game_folder_of(member_or(meta, "id", nullptr));
    } catch (const std::exception& e) {
        _set_status(QStringLiteral("Verify failed: ") + QString::fromStdString(e.what()));
        return;
    }
    if (const auto refusal = activity.refusal_while_moving(
            text_of(member_or(meta, "id", nullptr)), qtext_of(member_or(meta, "title", "")))) {
        _set_status(*refusal);
        return;
    }
    activity.verifying = true;
    activity.verify_cancelled = false;
    activity.verify_btn->setText(QStringLiteral("Cancel Verify"));
    uninstall_btn->setEnabled(false);  // kept so by the library's watcher until the check ends
    const QString install_path = QString::fromStdString(game_folder.string());
    const auto token = _held_token();
    background.start(
        [this, meta, install_path, token] { _verify_files(meta, install_path, token); });
}

// Verification thread.
void Launcher::_verify_files(const Json& meta, const QString& install_path,
                             const std::optional<std::string>& token) {
    LibraryActivity& activity = *library_activity;
    const QString title = qtext_of(member_or(meta, "title", member_or(meta, "id", "")));
    // The outcome: the files to fetch with the manifest to record, or nothing.
    Json downloads;
    Json record;
    int repairs = 0;
    try {
        _set_status(QStringLiteral("Verifying files..."));
        const Json manifest_url = member_or(meta, "manifest_url", nullptr);
        if (!manifest_url.is_string() || manifest_url.get<std::string>().empty()) {
            throw std::runtime_error("the game has no manifest to check its files against");
        }
        const std::string url = manifest_url.get<std::string>();
        const Json remote =
            parse_json(http_get(url, bearer_headers(url, token), kManifestTimeoutSeconds).body);
        if (!remote.is_object()) throw std::runtime_error("manifest is not a JSON object");
        const Json files = member_or(remote, "files", Json::array());
        const long long total = files.is_array() ? static_cast<long long>(files.size()) : 0;

        // Every file is hashed (no local manifest is trusted), on the same two threads as
        // Play's check; once cancelled the check stops within a piece of the file it reads.
        std::atomic<long long> hashed{0};
        const auto digest = [&](const fs::path& place) {
            std::string md5 = cancellable_file_md5(place, activity.verify_cancelled);
            _set_status(
                QStringLiteral("Verifying %1/%2").arg(count_text(++hashed), count_text(total)));
            return md5;
        };
        const VerificationPlan plan =
            plan_verification(remote, nullptr, fs::path(install_path.toStdString()),
                              member_or(meta, "base_url", nullptr), digest);
        // Cancelled after the last file was read: the plan is dropped all the same.
        if (activity.verify_cancelled) throw VerificationCancelled();
        if (!still_installed(text_of(member_or(meta, "id", "")),
                             fs::path(install_path.toStdString()), title.toStdString())) {
            const QString text = title + QStringLiteral(" was uninstalled; nothing was repaired");
            _set_status(text);
            log(text.toStdString());
        } else if (plan.downloads.empty()) {
            _set_status(total == 1
                            ? QStringLiteral("The file is intact")
                            : QStringLiteral("All %1 files are intact").arg(count_text(total)));
        } else {
            repairs = static_cast<int>(plan.downloads.size());
            log("REPAIR REQUIRED: " + std::to_string(repairs) + " files differ from the store's");
            _set_status(QStringLiteral("Repairing %1 of %2").arg(count_text(repairs), title));
            downloads = plan.downloads;
            record = manifest_to_record(remote, plan.skipped_paths);
        }
    } catch (const VerificationCancelled&) {
        // Once for the check, not once for every file it skipped.
        const QString text = QStringLiteral("Verify cancelled: ") + title;
        _set_status(text);
        log(text.toStdString());
    } catch (const std::exception& e) {
        _set_status(QStringLiteral("Verify failed: ") + QString::fromStdString(e.what()));
        log(std::string("✗ Verification error: ") + e.what());
    }
    QMetaObject::invokeMethod(
        this,
        [this, downloads, record, meta, install_path, repairs] {
            LibraryActivity& activity = *library_activity;
            activity.verifying = false;
            activity.verify_btn->setText(QStringLiteral("Verify files"));
            uninstall_btn->setEnabled(play_btn->isEnabled());  // Uninstall follows Play again
            if (repairs == 0) return;
            DownloadWorker* before = download_worker;
            _run_downloader(downloads, install_path, record, meta);
            if (download_worker == nullptr || download_worker == before) return;
            // The download's own end comes first (it may show a box); the count follows.
            connect(download_worker, &DownloadWorker::finished, this,
                    [this, repairs](bool success, const QString&, const QString&) {
                        if (!success) return;
                        library_activity->ended_text = repaired_text(repairs);
                        if (QApplication::activeModalWidget() == nullptr) {
                            _set_status(library_activity->ended_text);
                            library_activity->ended_text.clear();
                        } else {
                            library_activity->watch.start(500);
                        }
                    });
        },
        Qt::QueuedConnection);
}

}  // namespace orrenta

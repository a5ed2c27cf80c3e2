/*
 * Prepares an installation off the UI thread and reports only by signals. run fetches the
 * manifest, builds the download list, checks the manifest against the install path and sums the
 * sizes. A total of zero goes straight to ready_to_download, too little space goes to
 * error_occurred, and otherwise disk_space_check carries a callback. Its answer reaches
 * handle_confirm, which emits ready_to_download or declined.
 */
#include "install/install_thread_worker.h"

#include <QPointer>
#include <exception>
#include <stdexcept>

#include "base/log.h"
#include "install/disk_space.h"
#include "install/install_rules.h"
#include "service/bearer.h"
#include "service/http_client.h"
#include "service/rules.h"

namespace orrenta {

InstallThreadWorker::InstallThreadWorker(const Json& game_entry_, const QString& install_path_,
                                         const std::optional<std::string>& auth_token_)
    : game_entry(game_entry_), install_path(install_path_), auth_token(auth_token_) {}

void InstallThreadWorker::run() {
    try {
        if (!is_set(game_entry, "manifest_url")) throw std::runtime_error("manifest_url missing");
        const std::string url = text_of(game_entry["manifest_url"]);

        const Headers headers = bearer_headers(url, auth_token);
        log((headers.empty() ? "Fetching manifest without auth (external URL): "
                             : "Using auth for manifest: ") +
            url);

        CallLimits limits;
        // The request polls this flag, so a cancel from another thread ends a manifest fetch that
        // is still running.
        limits.cancelled = [this] { return cancel_requested_.load(); };
        const HttpResponse response = http_get(url, headers, kManifestTimeoutSeconds, true, limits);

        manifest_ = parse_json(response.body);
        downloads_ = build_download_list(manifest_, game_entry);
        // This check runs after the list is built, so a refused path or a missing URL is reported
        // before any problem it finds.
        require_settled_manifest(manifest_, install_path.toStdString());
        const long long size = calculate_total_download_size(downloads_);

        if (size <= 0) {
            emit ready_to_download(downloads_, install_path, manifest_, game_entry);
            return;
        }
        const DiskSpace space = check_disk_space(install_path.toStdString(), size);
        if (!space.sufficient) {
            emit error_occurred(QStringLiteral("Disk Space Error"),
                                disk_space_error_text(space.required_bytes, space.free_bytes));
            return;
        }
        // The window may drop this worker while the question is open; answer only a live one.
        QPointer<InstallThreadWorker> self(this);
        ConfirmCallback callback = [self](bool result) {
            if (self) self->handle_confirm(result);
        };
        emit disk_space_check(QStringLiteral("Confirm Installation"),
                              confirm_installation_text(game_entry, size, space.free_bytes),
                              callback);
    } catch (const std::exception& e) {
        emit error_occurred(QStringLiteral("Install Error"), QString::fromStdString(e.what()));
    } catch (...) {
        // This also catches anything not derived from std::exception, so every failure of run
        // reaches the window as one error signal, which then ends the thread.
        emit error_occurred(QStringLiteral("Install Error"), QStringLiteral("unknown failure"));
    }
}

// Reads the downloads_ and manifest_ that run stored, so it only has something to hand over after
// run has reached the question.
void InstallThreadWorker::handle_confirm(bool result) {
    if (result) {
        emit ready_to_download(downloads_, install_path, manifest_, game_entry);
    } else {
        emit declined();
    }
}

}  // namespace orrenta

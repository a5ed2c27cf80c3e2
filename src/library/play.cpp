// Launcher members: Play, which verifies a game before it starts it.
#include <QPointer>
#include <iostream>
#include <stdexcept>

#include "app/launcher.h"
#include "base/log.h"
#include "base/ui_thread.h"
#include "data/json_io.h"
#include "data/paths.h"
#include "library/library_activity.h"
#include "library/offline_start.h"
#include "library/verification.h"
#include "service/bearer.h"
#include "service/folder_names.h"
#include "service/http_client.h"

namespace orrenta {

namespace fs = std::filesystem;

namespace {

// Seconds that http_get is given to fetch the remote manifest.
constexpr int kManifestTimeoutSeconds = 15;

}  // namespace

// UI thread.
void Launcher::_on_play() {
    if (!selected_lib) return;
    const Json meta = *selected_lib;
    const Json id = member_or(meta, "id", nullptr);
    // A game that is already running is not checked or started again; only the status line and the
    // log say so.
    if (id.is_string() && library_activity->running.is_running(id.get<std::string>())) {
        const QString text = qtext_of(member_or(meta, "title", id)) + " is already running";
        _set_status(text);
        log(text.toStdString());
        return;
    }
    fs::path game_folder;
    try {
        // game_folder_of throws for an id that is not a usable folder name, a missing id included.
        // That stops Play before any check and lets the line below read the id as text.
        game_folder = game_folder_of(member_or(meta, "id", nullptr));
    } catch (const std::exception& e) {
        _set_status(QStringLiteral("Verify failed: ") + QString::fromStdString(e.what()));
        log(std::string("✗ Verification error: ") + e.what());
        return;
    }
    const std::string key = id.get<std::string>();  // a folder name: game_folder_of took it
    if (const auto refusal =
            library_activity->refusal_while_moving(key, qtext_of(member_or(meta, "title", id)))) {
        _set_status(*refusal);
        return;
    }
    const QString install_path = QString::fromStdString(game_folder.string());
    // The token is read on the UI thread and copied into the background job.
    const auto token = _held_token();
    // Move… waits for the check: it hashes, repairs and records in the folder.
    library_activity->checking_play.insert(key);
    QPointer<Launcher> self(this);
    // Raw `this` runs the check; `self` only guards the posted UI step, which is skipped once the
    // window is gone.
    background.start([this, self, key, meta, install_path, token] {
        _verify_and_launch(meta, install_path, token);
        post_to_ui([self, key] {
            if (!self) return;
            auto& checking = self->library_activity->checking_play;
            checking.erase(checking.find(key));
        });
    });
}

// Without a token argument, the token currently held is used.
void Launcher::_verify_and_launch(const Json& meta, const QString& install_path) {
    _verify_and_launch(meta, install_path, _held_token());
}

// Verification thread.
void Launcher::_verify_and_launch(const Json& meta, const QString& install_path,
                                  const std::optional<std::string>& token) {
    // Runs on the verification thread, yet calls _set_status and the launch from here.
    _set_status(QStringLiteral("Verifying files..."));
    try {
        const Json manifest_url = member_or(meta, "manifest_url", nullptr);
        // When the entry has no manifest URL, the game starts at once with no check.
        if (is_absent(manifest_url)) {
            _launch_game(install_path, meta, token);
            return;
        }
        log("Checking for updates: " + text_of(member_or(meta, "title", "")));
        // A URL that is present but not text throws an error that is not an HttpError, so no
        // offline start is offered.
        if (!manifest_url.is_string()) throw std::runtime_error("manifest_url is not text");
        const std::string url = manifest_url.get<std::string>();

        const HttpResponse response =
            http_get(url, bearer_headers(url, token), kManifestTimeoutSeconds);
        const Json remote = parse_json(response.body);
        if (!remote.is_object()) throw std::runtime_error("manifest is not a JSON object");

        const fs::path game_folder(install_path.toStdString());
        const Json local = read_local_manifest(game_folder);
        const VerificationPlan plan = plan_verification(
            remote, local, game_folder, member_or(meta, "base_url", nullptr), _compute_file_md5);
        // Outdated files are removed only when a local manifest exists to say which files the
        // folder held.
        if (!local.is_null()) remove_outdated_files(plan.outdated, remote, game_folder);

        // When any file must be fetched, control passes to the update path through the signal, and
        // nothing starts here. The record it receives leaves out the paths skipped for having no
        // URL.
        if (!plan.downloads.empty()) {
            log("UPDATE REQUIRED: " + std::to_string(plan.downloads.size()) +
                " files need downloading");
            if (plan.skipped_without_url > 0) {
                log("✗ Recording no digest for " + std::to_string(plan.skipped_without_url) +
                    " file(s) that need fetching but have no URL");
            }
            emit start_update_signal(plan.downloads, install_path,
                                     manifest_to_record(remote, plan.skipped_paths), meta);
            return;
        }
        log("✓ All files up to date - launching game");
        if (plan.skipped_without_url > 0) {
            // Recording the new manifest would mark those files as current for good.
            log("✗ Keeping the previous manifest.json: " +
                std::to_string(plan.skipped_without_url) +
                " file(s) that need fetching have no URL");
        } else {
            // The remote manifest becomes the local record only when no needed file was skipped.
            safe_write_json(game_folder / kLocalManifestName, remote);
        }
        _launch_game(install_path, meta, token);
    } catch (const std::exception& e) {
        _set_status(QStringLiteral("Verify failed: ") + QString::fromStdString(e.what()));
        log(std::string("✗ Verification error: ") + e.what());
        std::cerr << "Verification of " << install_path.toStdString() << " failed: " << e.what()
                  << std::endl;
        // The store could not be reached (no answer at all, not a refusal): the user may start
        // the installed version as it is.
        const auto* http = dynamic_cast<const HttpError*>(&e);
        // An offline start is offered only for an HttpError without a status. For example, a
        // timeout or refused connection offers it, while an HTTP 401 or 404 only shows the
        // failure.
        if (http == nullptr || http->is_status()) return;
        const QString error = QString::fromStdString(e.what());
        // Queued to this object's thread, because the question box must run on the UI thread.
        QMetaObject::invokeMethod(
            this,
            [this, meta, install_path, token, error] {
                _offer_offline_start(meta, install_path, token, error);
            },
            Qt::QueuedConnection);
    }
}

// UI thread.
void Launcher::_offer_offline_start(const Json& meta, const QString& install_path,
                                    const std::optional<std::string>& token, const QString& error) {
    // The title falls back to the id, and to "" when there is neither.
    const QString title = qtext_of(member_or(meta, "title", member_or(meta, "id", "")));
    // The question defaults to No, so pressing Enter does not start an unchecked game.
    if (!show_box(this, BoxKind::Question, QStringLiteral("Play Offline"),
                  QStringLiteral("The store cannot be reached (%1). Start %2 as installed, "
                                 "without checking for updates?")
                      .arg(error, title),
                  /*yes_default=*/false)) {
        return;
    }
    // offline_refusal checks every recorded file, so it runs off the UI thread. It never throws,
    // and any refusal goes to the status line and the log.
    background.start([this, meta, install_path, token, title] {
        if (const auto refusal = offline_refusal(install_path.toStdString())) {
            const QString text = QStringLiteral("%1 cannot start offline: %2")
                                     .arg(title, QString::fromStdString(*refusal));
            _set_status(text);
            log(text.toStdString());
            return;
        }
        log("Starting " + title.toStdString() + " offline (not checked for updates)");
        _launch_game(install_path, meta, token);
    });
}

std::string Launcher::_compute_file_md5(const fs::path& filepath) { return file_md5(filepath); }

}  // namespace orrenta

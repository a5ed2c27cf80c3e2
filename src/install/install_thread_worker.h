// Prepares an installation on the preparation thread: fetches the manifest, builds the
// download list, tests the free space and has the window ask before the download starts.
#pragma once

#include <QObject>
#include <QString>
#include <atomic>
#include <optional>
#include <string>

#include "base/confirm_callback.h"
#include "data/json.h"

namespace orrenta {

class InstallThreadWorker : public QObject {
    Q_OBJECT

  public:
    // UI thread.
    InstallThreadWorker(const Json& game_entry, const QString& install_path,
                        const std::optional<std::string>& auth_token = std::nullopt);

    const Json game_entry;
    const QString install_path;
    const std::optional<std::string> auth_token;

    // Any thread: aborts a running manifest request (the window is closing).
    void cancel() { cancel_requested_ = true; }

    // UI thread: the user's answer to the question; Yes hands the download over.
    void handle_confirm(bool result);

  public slots:
    // Preparation thread, started by the thread's started signal.
    void run();

  signals:
    void ready_to_download(const orrenta::Json& downloads, const QString& install_path,
                           const orrenta::Json& manifest, const orrenta::Json& game_entry);
    void error_occurred(const QString& title, const QString& message);
    void disk_space_check(const QString& title, const QString& message,
                          orrenta::ConfirmCallback callback);
    // The user answered No: nothing is downloaded.
    void declined();

  private:
    std::atomic<bool> cancel_requested_{false};
    // Kept by run for handle_confirm; written before disk_space_check is emitted.
    Json downloads_;
    Json manifest_;
};

}  // namespace orrenta

// Launcher members: the Settings dialog and taking saved settings into use.
#include <QPushButton>

#include "app/launcher.h"
#include "app/settings_dialog.h"
#include "base/log.h"
#include "data/user_settings.h"
#include "install/download_worker.h"

namespace orrenta {

// UI thread.
void Launcher::_open_settings() {
    SettingsDialog dialog(load_user_settings(), this);
    if (choose_folder) {
        dialog.choose_folder = [this](const QString& start) {
            return choose_folder(QStringLiteral("Install games to"), start);
        };
    }
    if (dialog.exec() == QDialog::Accepted) _apply_settings();
}

// UI thread, after settings.json was saved. The install folder needs nothing here: every new
// install reads it afresh.
void Launcher::_apply_settings() {
    const UserSettings settings = load_user_settings();
    log("Settings saved: install folder " +
        (settings.install_dir.empty() ? std::string("(default)") : settings.install_dir) +
        ", download limit " + std::to_string(settings.download_limit) + " B/s, connections " +
        (settings.connections == 0 ? std::string("automatic")
                                   : std::to_string(settings.connections)));
    // The running download follows the new limit at once; its connections stay as they were
    // chosen at its start, the next download takes the new number.
    if (download_worker != nullptr) download_worker->set_rate_limit(settings.download_limit);
    _set_status(QStringLiteral("Settings saved"));
}

}  // namespace orrenta

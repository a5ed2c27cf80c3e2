// Launcher members: sign-in, the held token and logout.
#include <QDialog>
#include <QLabel>

#include "accounts/login_dialog.h"
#include "app/launcher.h"
#include "base/lock_wait.h"
#include "base/log.h"
#include "base/process_exit.h"
#include "data/auth_store.h"
#include "service/bearer.h"

namespace orrenta {

void Launcher::_show_login() {
    auto* dialog = new LoginDialog(this);
    connect(dialog, &LoginDialog::login_success, this, &Launcher::_on_login_success);
    const int result = dialog->exec();
    // After a switch the first dialog always ends rejected, even when a later dialog of the
    // chain signed the user in; warn only when nobody did.
    if (result != QDialog::Accepted && !has_user(current_user)) {
        show_box(this, BoxKind::Warning, QStringLiteral("Login Required"),
                 QStringLiteral("You must login to use the launcher."));
    }
}

void Launcher::_on_login_success(const Json& data) {
    current_user = member_or(data, "user", nullptr);
    try {
        _set_auth_data(load_auth_data());
    } catch (const LockBusy& e) {
        _set_auth_data(nullptr);
        show_box(this, BoxKind::Warning, QStringLiteral("Sign-in Busy"),
                 QString::fromStdString(lock_busy_message(
                     e,
                     "You are signed in, but your sign-in could not be loaded, so the store "
                     "may refuse some requests. Start Orrenta Games again once that process "
                     "has finished.")));
    }
    const Json email = member_or(current_user, "email", "");
    log("Login successful: " + text_of(email));
    // Only a request left behind in a hidden dialog can succeed after the header exists.
    if (user_label != nullptr) user_label->setText(QStringLiteral("👤 ") + qtext_of(email));
}

void Launcher::_set_auth_data(const Json& data) {
    std::lock_guard<std::mutex> lock(auth_mutex);
    auth_data = data;
}

std::optional<std::string> Launcher::_held_token() const {
    std::lock_guard<std::mutex> lock(auth_mutex);
    return token_of(auth_data);
}

void Launcher::_logout() {
    if (!show_box(this, BoxKind::Question, QStringLiteral("Logout"), QStringLiteral("Logout?"))) {
        return;
    }
    try {
        clear_auth_data();
    } catch (const LockBusy& e) {
        show_box(this, BoxKind::Warning, QStringLiteral("Logout"),
                 QString::fromStdString(lock_busy_message(
                     e,
                     "You are still signed in. Try Logout again once that process has "
                     "finished.")));
        return;
    }
    // The process ends below without unwinding: a running download ends first, as a cancel,
    // instead of being cut off in the middle of a file.
    _end_download_for_exit();
    show_box(this, BoxKind::Information, QStringLiteral("Logged Out"),
             QStringLiteral("Please restart the launcher."));
    end_process(0);
}

}  // namespace orrenta

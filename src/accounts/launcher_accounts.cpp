#include "app/launcher.h"

namespace orrenta {

// Placeholders until the sign-in dialogs land.
void Launcher::_show_login() {}
void Launcher::_on_login_success(const Json&) {}
void Launcher::_logout() {}

}  // namespace orrenta

#include "app/launcher.h"

namespace orrenta {

// Placeholders until install preparation lands.
void Launcher::_on_install() {}
void Launcher::_on_install_failed(const QString& title, const QString& message) {
    _show_error(title, message);
}
void Launcher::_end_install_thread() {}

}  // namespace orrenta

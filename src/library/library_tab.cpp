#include "app/launcher.h"

namespace orrenta {

// Placeholders until the library tab lands.
void Launcher::_build_library_ui() {}
void Launcher::refresh_library_list() {}
void Launcher::_on_lib_selected(QListWidgetItem*) {}
void Launcher::_show_in_library(const QString&) {}
void Launcher::_on_uninstall() {}

}  // namespace orrenta

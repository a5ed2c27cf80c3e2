#include "app/launcher.h"

namespace orrenta {

// Placeholders until the store tab lands.
void Launcher::_build_store_ui() {}
void Launcher::load_store_index() {}
void Launcher::_populate_store_list(const Json&) {}
void Launcher::_filter_store(const QString&) {}
void Launcher::_on_store_selected(QListWidgetItem*) {}
void Launcher::_fetch_manifest_size(const std::string&, const QString&) {}

}  // namespace orrenta

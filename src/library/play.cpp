#include "app/launcher.h"

namespace orrenta {

// Placeholders until Play lands.
void Launcher::_on_play() {}
void Launcher::_verify_and_launch(const Json&, const QString&) {}
std::string Launcher::_compute_file_md5(const std::filesystem::path&) { return {}; }

}  // namespace orrenta

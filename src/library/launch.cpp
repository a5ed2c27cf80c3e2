#include "app/launcher.h"

namespace orrenta {

// Placeholder until game launch lands.
void Launcher::_launch_game(const QString&, const Json&) {}

}  // namespace orrenta

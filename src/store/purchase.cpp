#include "app/launcher.h"

namespace orrenta {

// Placeholders until the purchase lands: every purchase stops.
bool Launcher::_purchase(const Json&) { return false; }
bool Launcher::_verify_payment(const Json&) { return false; }

}  // namespace orrenta

/*
 * Launcher's protocol-URL handler only logs the URL; the install and play handlers do nothing.
 */
#include "app/launcher.h"
#include "app/log.h"

namespace orrenta {

void Launcher::handle_protocol_url(const QString& url) { log("Protocol URL received: " + url); }
void Launcher::_protocol_install(const QString&) {}
void Launcher::_protocol_play(const QString&) {}

}  // namespace orrenta

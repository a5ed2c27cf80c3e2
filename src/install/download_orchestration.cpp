#include "app/launcher.h"

namespace orrenta {

// Placeholders until the download orchestration lands.
void Launcher::_run_downloader(const Json&, const QString&, const Json&, const Json&) {}
void Launcher::_on_progress(int) {}
void Launcher::_on_download_finished(bool, const QString&, const QString&) {}
void Launcher::_stop_workers() {}

}  // namespace orrenta

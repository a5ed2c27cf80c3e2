#include "app/launcher.h"

namespace orrenta {

// Placeholder until the image cache lands.
std::optional<QString> Launcher::_load_image(const Json&, const std::filesystem::path&) {
    return std::nullopt;
}

void Launcher::_load_image_async(const Json&, const std::filesystem::path&, QObject*,
                                 std::function<void(const QString&)>) {}

}  // namespace orrenta

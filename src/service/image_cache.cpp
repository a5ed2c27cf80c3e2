#include <QFile>

#include "app/launcher.h"
#include "service/image_fetch.h"
#include "service/image_loader.h"
#include "service/rules.h"

namespace orrenta {

// UI thread. A missing image is only asked for here, so the next display finds it.
std::optional<QString> Launcher::_load_image(const Json& url,
                                             const std::filesystem::path& cache_dir) {
    const std::optional<std::string> text = image_url_of(url);
    if (!text) return std::nullopt;
    if (auto file = cached_image(*text, cache_dir)) return QFile::decodeName(file->c_str());
    _load_image_async(url, cache_dir, nullptr, nullptr);
    return std::nullopt;
}

// UI thread. A cached image calls `on_ready` before this returns; a missing one calls it
// later, from the event loop, once its transfer has finished.
void Launcher::_load_image_async(const Json& url, const std::filesystem::path& cache_dir,
                                 QObject* context, std::function<void(const QString&)> on_ready) {
    const std::optional<std::string> text = image_url_of(url);
    if (!text) return;
    if (auto file = cached_image(*text, cache_dir)) {
        if (on_ready) on_ready(QFile::decodeName(file->c_str()));
        return;
    }
    if (image_loader == nullptr) image_loader = new ImageLoader(this);
    image_loader->request(*text, cache_dir, bearer_headers(*text, _held_token()), context,
                          std::move(on_ready));
}

}  // namespace orrenta

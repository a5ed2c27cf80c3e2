// Launcher members: pictures from the image cache for list rows and details cards.
#include <QFile>
#include <QPointer>

#include "app/launcher.h"
#include "data/paths.h"
#include "service/bearer.h"
#include "service/image_fetch.h"
#include "service/image_loader.h"
#include "service/row_icons.h"
#include "service/thumbnail_widget.h"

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

// UI thread. The logo reaches the row only while the list still shows the same fill.
void Launcher::_load_row_logo(RowIcons* icons, int row, const Json& logo_url) {
    if (is_absent(logo_url)) return;
    const int generation = icons->generation();
    QPointer<RowIcons> guard(icons);
    _load_image_async(logo_url, logo_cache(), icons, [guard, generation, row](const QString& path) {
        if (guard && guard->generation() == generation) guard->set_row_logo(row, path);
    });
}

// UI thread. Each selection replaces the card's request object, the context of its fetch: a
// picture that arrives after the next selection finds its context gone and is dropped.
void Launcher::_show_card_picture(ThumbnailWidget* widget, const Json& picture_url) {
    const QString request_name = QStringLiteral("pictureRequest");
    delete widget->findChild<QObject*>(request_name, Qt::FindDirectChildrenOnly);
    widget->set_image(QString());
    if (is_absent(picture_url)) return;
    auto* request = new QObject(widget);
    request->setObjectName(request_name);
    _load_image_async(picture_url, thumbnail_cache(), request,
                      [widget](const QString& path) { widget->set_image(path); });
}

}  // namespace orrenta

/*
 * Sends URLs to the test opener when one is set, otherwise to the desktop's default handler.
 */
#include "store/browser.h"

#include <QDesktopServices>

namespace orrenta {

namespace {
UrlOpener& opener() {
    static UrlOpener o;
    return o;
}
}  // namespace

void set_url_opener_for_testing(UrlOpener o) { opener() = std::move(o); }

bool open_url(const QUrl& url) {
    if (opener()) return opener()(url);
    return QDesktopServices::openUrl(url);
}

}  // namespace orrenta

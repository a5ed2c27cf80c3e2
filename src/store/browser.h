// Opening a web page in the user's default browser, replaceable in tests.
#pragma once

#include <QUrl>
#include <functional>

namespace orrenta {

// Opens `url` and returns at once: true when the opener started.
using UrlOpener = std::function<bool(const QUrl& url)>;

// Replaces the opener; an empty one restores the desktop's (QDesktopServices, xdg-open).
void set_url_opener_for_testing(UrlOpener opener);

// Hands `url` to the opener in force without waiting for the browser. UI thread only.
bool open_url(const QUrl& url);

}  // namespace orrenta

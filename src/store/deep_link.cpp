/*
 * Splits a link's path into segments and reads the first two as its action and game id.
 * scheme_length skips any leading scheme, uri_path then skips a "//" authority and cuts at the
 * query or fragment, and deep_link_segments drops leading slashes before splitting.
 */
#include "store/deep_link.h"

namespace orrenta {

namespace {

bool is_scheme_char(QChar c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '-' || c == '.';
}

// Length of "scheme:" at the start of `url`, 0 when the text does not begin with one.
int scheme_length(const QString& url) {
    if (url.isEmpty()) return 0;
    const QChar first = url.at(0);
    if (!((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z'))) return 0;
    for (int i = 1; i < url.size(); ++i) {
        const QChar c = url.at(i);
        if (c == ':') return i + 1;
        if (!is_scheme_char(c)) return 0;
    }
    return 0;
}

}  // namespace

QString uri_path(const QString& url) {
    int start = scheme_length(url);
    if (url.midRef(start, 2) == QLatin1String("//")) {
        start += 2;
        while (start < url.size()) {
            const QChar c = url.at(start);
            if (c == '/' || c == '?' || c == '#') break;
            ++start;
        }
    }
    int end = start;
    while (end < url.size() && url.at(end) != '?' && url.at(end) != '#') ++end;
    return url.mid(start, end - start);
}

QStringList deep_link_segments(const QString& url) {
    const QString path = uri_path(url);
    int first = 0;
    while (first < path.size() && path.at(first) == '/') ++first;
    // Empty parts are kept: "app:/install/" yields ["install", ""], giving an empty game id.
    return path.mid(first).split(QLatin1Char('/'), Qt::KeepEmptyParts);
}

std::optional<DeepLink> parse_deep_link(const QString& url) {
    const QStringList segments = deep_link_segments(url);
    if (segments.size() < 2) return std::nullopt;
    return DeepLink{segments.at(0), segments.at(1)};
}

}  // namespace orrenta

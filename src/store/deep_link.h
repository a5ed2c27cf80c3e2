// The form of a deep link: which action it asks for and for which game.
#pragma once

#include <QString>
#include <QStringList>
#include <optional>

namespace orrenta {

// The path of a URI reference, split as RFC 3986 does: an optional scheme (a letter, then
// letters, digits, "+", "-" or "."; then ":"), an authority when "//" follows (up to the
// next "/", "?" or "#"), then the path up to the first "?" or "#". Not percent-decoded.
QString uri_path(const QString& url);

// The path without its leading "/" characters, cut at every "/"; empty segments are kept.
QStringList deep_link_segments(const QString& url);

struct DeepLink {
    QString action;   // first segment, compared exactly by the caller
    QString game_id;  // second segment; may be empty
};

// The action and game id of a link, or nothing when its path has fewer than two segments.
std::optional<DeepLink> parse_deep_link(const QString& url);

}  // namespace orrenta

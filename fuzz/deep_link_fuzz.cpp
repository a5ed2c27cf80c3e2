// The deep link given on the command line.
#include <QString>

#include "fuzz/fuzz_support.h"
#include "store/deep_link.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace orrenta;
    const QString url = QString::fromUtf8(reinterpret_cast<const char*>(data), int(size));
    const QString path = uri_path(url);
    // The path taken from the URL can never hold more characters than the URL itself.
    fuzz::require(path.size() <= url.size());
    const QStringList segments = deep_link_segments(url);
    const auto link = parse_deep_link(url);
    if (link) {
        // A parsed link needs at least two segments, and neither its action nor its game id may
        // contain a slash.
        fuzz::require(segments.size() >= 2);
        fuzz::require(!link->action.contains('/') && !link->game_id.contains('/'));
    }
    return 0;
}

#include "base/text.h"

#include <limits>

namespace orrenta {

std::vector<std::string> split_skipping_empty(const std::string& text, char separator) {
    std::vector<std::string> pieces;
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t end = text.find(separator, pos);
        if (end == std::string::npos) end = text.size();
        if (end > pos) pieces.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    return pieces;
}

std::string lower_ascii(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

long long add_saturating(long long a, long long b) {
    long long out = 0;
    if (__builtin_add_overflow(a, b, &out)) {
        return b > 0 ? std::numeric_limits<long long>::max()
                     : std::numeric_limits<long long>::min();
    }
    return out;
}

}  // namespace orrenta

/*
 * Small string and number helpers with no state; each works on its arguments alone.
 */
#include "base/text.h"

#include <limits>

namespace orrenta {

std::vector<std::string> split_skipping_empty(const std::string& text, char separator) {
    std::vector<std::string> pieces;
    size_t pos = 0;
    // Stepping pos to end + 1 after each separator visits every gap between separators; an empty
    // text gives one empty gap and so no pieces.
    while (pos <= text.size()) {
        size_t end = text.find(separator, pos);
        if (end == std::string::npos) end = text.size();
        if (end > pos) pieces.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    return pieces;
}

PathSplit split_leaf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {std::string(), path};
    return {path.substr(0, slash), path.substr(slash + 1)};
}

std::string path_leaf(const std::string& path) { return split_leaf(path).leaf; }

std::string lower_ascii(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

long long add_saturating(long long a, long long b) {
    long long out = 0;
    // Overflow happens only when a and b share a sign, so b's sign picks the end to hold at: max +
    // 1 gives max, min + (-1) gives min.
    if (__builtin_add_overflow(a, b, &out)) {
        return b > 0 ? std::numeric_limits<long long>::max()
                     : std::numeric_limits<long long>::min();
    }
    return out;
}

std::string fnv1a_hex(const std::string& data) {
    unsigned long long hash = 14695981039346656037ull;
    for (unsigned char c : data) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    char text[17];
    // Fills from the right, four bits per digit, so the hash prints most significant digit first,
    // always sixteen digits with leading zeros.
    for (int i = 15; i >= 0; --i, hash >>= 4) text[i] = "0123456789abcdef"[hash & 15];
    text[16] = '\0';
    return text;
}

}  // namespace orrenta

// Small text and number helpers shared by every layer.
#pragma once

#include <string>
#include <vector>

namespace orrenta {

// The pieces of `text` between `separator`s, empty pieces dropped: "/a//b/" -> {"a", "b"}.
std::vector<std::string> split_skipping_empty(const std::string& text, char separator);

// A path split at its last "/": the folder before it ("" without one) and the leaf after it.
// "a/b/c.txt" -> {"a/b", "c.txt"}, "c.txt" -> {"", "c.txt"}, "a/" -> {"a", ""}.
struct PathSplit {
    std::string folder;
    std::string leaf;
};
PathSplit split_leaf(const std::string& path);
// The leaf alone: the name of a path's last part.
std::string path_leaf(const std::string& path);

// `text` with ASCII letters in lower case; other bytes as they are.
std::string lower_ascii(std::string text);

// a + b, held at the largest or smallest long long instead of overflowing.
long long add_saturating(long long a, long long b);

// FNV-1a 64-bit hash of `data` as sixteen lower-case hex digits: a short stable name for a
// content, not a digest against tampering.
std::string fnv1a_hex(const std::string& data);

}  // namespace orrenta

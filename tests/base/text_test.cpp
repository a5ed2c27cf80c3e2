/*
 * Table-driven checks of four text helpers: saturating long long addition, splitting that drops
 * empty pieces, lowercasing of ASCII letters only, and a 64-bit FNV-1a hash written as 16 hex
 * digits.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "base/text.h"

namespace orrenta {
namespace {

constexpr long long kMax = std::numeric_limits<long long>::max();
constexpr long long kMin = std::numeric_limits<long long>::min();

// Every pair is also tried swapped, because the result must not depend on the order. Adding kMax
// and kMin cannot overflow and gives exactly -1.
TEST(AddSaturating, HoldsAtTheEnds) {
    struct Case {
        const char* label;
        long long a, b, sum;
    };
    const std::vector<Case> cases = {
        {"plain", 2, 3, 5},
        {"negative", -2, -3, -5},
        {"mixed signs never overflow", kMax, kMin, -1},
        {"exactly the largest", kMax - 1, 1, kMax},
        {"one past the largest", kMax, 1, kMax},
        {"far past the largest", kMax, kMax, kMax},
        {"exactly the smallest", kMin + 1, -1, kMin},
        {"one past the smallest", kMin, -1, kMin},
        {"far past the smallest", kMin, kMin, kMin},
        {"zero", 0, 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(add_saturating(c.a, c.b), c.sum) << c.label;
        EXPECT_EQ(add_saturating(c.b, c.a), c.sum) << c.label << " (swapped)";
    }
}

TEST(SplitSkippingEmpty, DropsEmptyPieces) {
    using Pieces = std::vector<std::string>;
    struct Case {
        const char* text;
        Pieces pieces;
    };
    // Runs of separators and leading or trailing separators give no empty pieces, while spaces and
    // dots count as text.
    const std::vector<Case> cases = {
        {"", {}},
        {"/", {}},
        {"///", {}},
        {"a", {"a"}},
        {"/a//b/", {"a", "b"}},
        {"a/b/c", {"a", "b", "c"}},
        {"//a", {"a"}},
        {"a//", {"a"}},
        {" / ", {" ", " "}},  // only the separator is dropped
        {"..//.", {"..", "."}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(split_skipping_empty(c.text, '/'), c.pieces) << '"' << c.text << '"';
    }
    // With the length given explicitly, a NUL byte works as a separator too.
    EXPECT_EQ(split_skipping_empty(std::string("a\0b", 3), '\0'), (Pieces{"a", "b"}));
}

TEST(LowerAscii, OnlyAsciiLetters) {
    EXPECT_EQ(lower_ascii("HTTPS://Example.ORG/Path-Z@[`"), "https://example.org/path-z@[`");
    // UTF-8 letters span several bytes above 0x7F, and only the bytes A to Z are changed, so these
    // stay as they are.
    EXPECT_EQ(lower_ascii("ÄÖÜ"), "ÄÖÜ") << "bytes above ASCII stay as they are";
    EXPECT_EQ(lower_ascii(""), "");
}

// Known FNV-1a 64-bit values.
TEST(Fnv1aHex, KnownValues) {
    EXPECT_EQ(fnv1a_hex(""), "cbf29ce484222325");
    EXPECT_EQ(fnv1a_hex("a"), "af63dc4c8601ec8c");
    EXPECT_EQ(fnv1a_hex("foobar"), "85944171f73967e8");
    EXPECT_EQ(fnv1a_hex(std::string("\0", 1)), "af63bd4c8601b7df");
}

}  // namespace
}  // namespace orrenta

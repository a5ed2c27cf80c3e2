/*
 * Checks the byte-count rules the fetch code applies to a download entry. byte_count_failure
 * compares the bytes received with the entry's "size" and returns a message, or nothing when the
 * count is fine. body_byte_limit gives the count at which a body that is still arriving gets cut
 * off. The cases cover finished and still-arriving bodies, a size given as text, entries with an
 * md5, and sizes that are absent, zero, negative or unreadable.
 */
#include <gtest/gtest.h>

#include "install/fetch_rules.h"

namespace orrenta {
namespace {

TEST(ByteCount, BodiesOfTheWrongLengthFailTheFile) {
    const Json plain = {{"path", "bin/game"}, {"size", 1000}, {"md5", ""}};
    // The size is text with spaces around it, and the case below expects it to be read as 1000.
    const Json text_size = {{"path", "a"}, {"size", " 1000 "}};
    const Json digest = {
        {"path", "d"}, {"size", 1000}, {"md5", "0123456789abcdef0123456789abcdef"}};
    // With an md5, a 1000-byte entry may run to 2000 + 64 MiB = 2000 + 67,108,864 = 67,110,864
    // bytes before it is cut off; the cases check exactly that count and one below it.
    const long long digest_limit = 2000 + 64LL * 1024 * 1024;
    struct Case {
        const char* what;
        Json entry;
        long long received;
        bool complete;
        // When the body is still arriving, a short count is not a failure; only a count past the
        // limit is.
        std::string failure;  // "" when the count is fine
    };
    const std::vector<Case> cases = {
        {"exact count", plain, 1000, true, ""},
        {"cut short by a closed connection", plain, 999, true,
         "size mismatch for bin/game: expected 1000 bytes, received 999"},
        {"nothing at all", plain, 0, true,
         "size mismatch for bin/game: expected 1000 bytes, received 0"},
        {"one byte too many", plain, 1001, true,
         "size mismatch for bin/game: expected 1000 bytes, received 1001"},
        {"still arriving, short so far", plain, 10, false, ""},
        {"still arriving, at the size", plain, 1000, false, ""},
        {"still arriving, one past: cut off", plain, 1001, false,
         "size mismatch for bin/game: expected 1000 bytes, received 1001"},
        {"size given as text", text_size, 999, true,
         "size mismatch for a: expected 1000 bytes, received 999"},
        {"digest decides a short body", digest, 10, true, ""},
        {"digest decides a long body", digest, 5000, true, ""},
        {"digest record cut off when endless", digest, digest_limit, false,
         "size mismatch for d: expected 1000 bytes, received " + std::to_string(digest_limit)},
        {"digest record just below that", digest, digest_limit - 1, false, ""},
        {"no size: nothing to compare", Json{{"path", "n"}}, 12345, true, ""},
        {"size 0: nothing to compare", Json{{"path", "n"}, {"size", 0}}, 12345, true, ""},
        {"negative size: nothing to compare", Json{{"path", "n"}, {"size", -5}}, 3, true, ""},
        {"unreadable size: left to the total", Json{{"path", "n"}, {"size", "lots"}}, 3, true, ""},
    };
    for (const auto& c : cases) {
        // Unset optionals map to "", so one comparison covers both the cases that should pass and
        // those that should fail.
        const auto failure = byte_count_failure(c.entry, c.received, c.complete);
        EXPECT_EQ(failure.value_or(""), c.failure) << c.what;
    }
    // Without an md5 the limit is size + 1, the first byte too many, so 1000 gives 1001.
    EXPECT_EQ(body_byte_limit(plain), 1001);
    EXPECT_EQ(body_byte_limit(digest), digest_limit);
    EXPECT_EQ(body_byte_limit(Json{{"path", "n"}}), std::nullopt);
    // The size here is the largest long long, so adding the md5 allowance would go past that
    // type's range; the expected answer is no limit.
    EXPECT_EQ(body_byte_limit(Json{{"size", 9223372036854775807LL}, {"md5", "x"}}), std::nullopt);
}

}  // namespace
}  // namespace orrenta

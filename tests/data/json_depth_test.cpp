/*
 * Checks that parse_json, and read_json_file through it, refuse documents nested deeper than
 * kMaxJsonDepth with one fixed message. Depth is counted over brackets outside strings, so very
 * deep input fails before it is parsed. Brackets inside strings, including after escaped quotes,
 * do not count.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "data/json.h"
#include "data/json_io.h"
#include "support/test_support.h"

namespace orrenta {
namespace {

// Builds levels copies of open, then inner, then levels copies of close; for example nested(2) is
// [[]]. An empty close leaves every bracket unclosed.
std::string nested(int levels, const std::string& open = "[", const std::string& close = "]",
                   const std::string& inner = "") {
    std::string text;
    for (int i = 0; i < levels; ++i) text += open;
    text += inner;
    for (int i = 0; i < levels; ++i) text += close;
    return text;
}

TEST(JsonDepth, DocumentsDeeperThanTheLimitAreRefusedBeforeParsing) {
    struct Case {
        const char* what;
        std::string text;
        bool accepted;
    };
    // Each level opens with {"a": and closes with }, with 1 at the centre, so objects reach the
    // limit exactly.
    const std::string deep_member = nested(kMaxJsonDepth, "{\"a\":", "}", "1");
    const std::vector<Case> cases = {
        {"arrays at the limit", nested(kMaxJsonDepth), true},
        {"objects at the limit", deep_member, true},
        {"one level past it", nested(kMaxJsonDepth + 1), false},
        {"a manifest of 100000 levels", "{\"files\":" + nested(100000) + "}", false},
        {"unclosed brackets count as they open", nested(kMaxJsonDepth + 1, "[", ""), false},
        {"brackets inside strings do not count", "[\"" + nested(1000) + "\"]", true},
        {"an escaped quote keeps the string open", "[\"\\\"" + nested(1000) + "\"]", true},
        {"an escaped backslash closes it", "[\"\\\\\"," + nested(kMaxJsonDepth) + "]", false},
    };
    for (const auto& c : cases) {
        if (c.accepted) {
            EXPECT_NO_THROW(parse_json(c.text)) << c.what;
            continue;
        }
        try {
            parse_json(c.text);
            ADD_FAILURE() << c.what << ": accepted";
        } catch (const std::exception& e) {
            // Every refused case, however deep, gives the same message.
            EXPECT_EQ(std::string(e.what()), "JSON nested deeper than 256 levels") << c.what;
        }
    }
}

TEST(JsonDepth, FilesGoThroughTheSameLimit) {
    test::TempHome home;
    const auto file = home.path() / "deep.json";
    test::write_bytes(file, nested(100000));
    // A file goes through the same check and fails with std::runtime_error.
    EXPECT_THROW(read_json_file(file), std::runtime_error);
}

}  // namespace
}  // namespace orrenta

#include <gtest/gtest.h>

#include "data/json.h"

namespace orrenta {
namespace {

TEST(JsonLayout, IndentedLayoutIsByteExact) {
    struct Case {
        Json value;
        std::string text;
    };
    const std::vector<Case> cases = {
        {Json::object(), "{}"},
        {Json::array(), "[]"},
        {Json{{"b", 1}, {"a", Json::array()}, {"c", Json::object()}},
         "{\n  \"b\": 1,\n  \"a\": [],\n  \"c\": {}\n}"},
        {Json{{"t", "caf\u00e9 \U0001F3AE\x7f\n/"}},
         "{\n  \"t\": \"caf\\u00e9 \\ud83c\\udfae\\u007f\\n/\"\n}"},
        {Json::array({10.0, 1e16, 1e-05, 123456.5, 5}), "[\n  10.0,\n  1e+16,\n  1e-05,\n  123456.5,\n  5\n]"},
    };
    for (const auto& c : cases) EXPECT_EQ(dump_indented(c.value), c.text);
}

TEST(JsonLayout, OneLineLayout) {
    Json v = Json{{"idToken", "t"}, {"n", {{"x", Json::array({1, 2})}}}, {"e", Json::object()}};
    EXPECT_EQ(dump_one_line(v), "{\"idToken\": \"t\", \"n\": {\"x\": [1, 2]}, \"e\": {}}");
}

}  // namespace
}  // namespace orrenta

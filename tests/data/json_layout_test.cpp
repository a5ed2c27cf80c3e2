#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "data/json.h"

namespace orrenta {
namespace {

TEST(JsonLayout, IndentedLayoutIsByteExact) {
    struct Case {
        const char* what;
        Json value;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"empty object", Json::object(), "{}"},
        {"empty array", Json::array(), "[]"},
        {"scalars at top level", Json("x"), "\"x\""},
        {"empty containers in place, member order kept",
         Json{{"b", 1}, {"a", Json::array()}, {"c", Json::object()}},
         "{\n  \"b\": 1,\n  \"a\": [],\n  \"c\": {}\n}"},
        {"nested containers indented per level",
         Json{{"z", {{"y", Json::array({1, Json::array({true, nullptr})})}}}, {"a", false}},
         "{\n  \"z\": {\n    \"y\": [\n      1,\n      [\n        true,\n        null\n      ]\n"
         "    ]\n  },\n  \"a\": false\n}"},
        {"accented letter, emoji as surrogate pair, DEL, short escapes, slash kept",
         Json{{"t", "caf\u00e9 \U0001F3AE\x7f\x01\x1f\b\f\r\t\n\"\\/"}},
         "{\n  \"t\": \"caf\\u00e9 "
         "\\ud83c\\udfae\\u007f\\u0001\\u001f\\b\\f\\r\\t\\n\\\"\\\\/\"\n}"},
        {"escapes in keys too", Json{{"\u00c9t\u00e9", 1}}, "{\n  \"\\u00c9t\\u00e9\": 1\n}"},
        {"upper-plane character as lower-case hex", Json("\u20ac\uffff"), "\"\\u20ac\\uffff\""},
    };
    // Indented layout puts each member and element on its own line; escapes apply to keys as well
    // as values, and / is never escaped.
    for (const auto& c : cases) EXPECT_EQ(dump_indented(c.value), c.text) << c.what;
}

TEST(JsonLayout, NumbersAreShortestRoundTripText) {
    struct Case {
        Json value;
        const char* text;
    };
    const std::vector<Case> cases = {
        {5, "5"},
        {-7, "-7"},
        {Json(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
        {Json(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
        {10.0, "10.0"},
        {9.99, "9.99"},
        {100.0, "100.0"},
        {123456.5, "123456.5"},
        {0.1 + 0.2, "0.30000000000000004"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e+16"},
        {1.5e16, "1.5e+16"},
        {1e22, "1e+22"},
        {0.0001, "0.0001"},
        {0.00001, "1e-05"},
        {1.5e-7, "1.5e-07"},
        {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {-0.0, "-0.0"},
        {-2.5, "-2.5"},
        {1700000000.25, "1700000000.25"},
    };
    // Each number is checked in both layouts, and its text is parsed back.
    for (const auto& c : cases) {
        EXPECT_EQ(dump_indented(c.value), c.text);
        EXPECT_EQ(dump_one_line(c.value), c.text);
        // Whatever is written reads back as the same value.
        const Json back = parse_json(c.text);
        // Floats are compared as double values, while integers must come back as the same Json
        // value.
        if (c.value.is_number_float()) {
            EXPECT_EQ(back.get<double>(), c.value.get<double>()) << c.text;
        } else {
            EXPECT_EQ(back, c.value) << c.text;
        }
    }
}

// -0 has no point, so it is read as an integer and written as 0; 10.0, 1e2 and 1E-5 are read as
// floats and keep float form.
TEST(JsonLayout, ParsedNumbersKeepTheirKind) {
    // A price of 10.0 in the catalogue must be written back as 10.0, not 10.
    EXPECT_EQ(dump_one_line(parse_json("[5, 10.0, 1e2, 1E-5, -0]")), "[5, 10.0, 100.0, 1e-05, 0]");
}

TEST(JsonLayout, NonFiniteNumbersStayReadable) {
    // NaN and infinity have no JSON form; writing them as null keeps the output parseable.
    const Json value = Json::array({std::nan(""), std::numeric_limits<double>::infinity()});
    EXPECT_EQ(dump_one_line(value), "[null, null]");
    EXPECT_NO_THROW(parse_json(dump_indented(value)));
}

TEST(JsonLayout, BrokenUtf8IsReplacedNotFatal) {
    EXPECT_EQ(dump_one_line(Json("a\xff")), "\"a\\ufffd\"");
}

TEST(JsonLayout, OneLineLayout) {
    const Json v = Json{{"idToken", "t\u00e9"},
                        {"n", {{"x", Json::array({1, 2.5})}}},
                        {"e", Json::object()},
                        {"a", Json::array()},
                        {"b", true}};
    // One-line layout separates members and elements with a comma and a space, and writes empty
    // containers inline.
    EXPECT_EQ(dump_one_line(v),
              "{\"idToken\": \"t\\u00e9\", \"n\": {\"x\": [1, 2.5]}, \"e\": {}, \"a\": [], "
              "\"b\": true}");
}

TEST(JsonLayout, WrittenTextReadsBackInOrder) {
    const Json v = Json{{"zeta", "\U0001F600 \u00fc"}, {"alpha", {{"m", 1.25}, {"b", nullptr}}}};
    const Json back = parse_json(dump_indented(v));
    EXPECT_EQ(back, v);
    // zeta comes first after reading back, so parsing keeps document order instead of sorting
    // keys.
    EXPECT_EQ(back.begin().key(), "zeta");
}

TEST(JsonValues, AbsentAndMissing) {
    struct Case {
        Json value;
        bool absent;
    };
    const std::vector<Case> cases = {
        {nullptr, true},
        {false, true},
        {0, true},
        {0.0, true},
        {"", true},
        {Json::array(), true},
        {Json::object(), true},
        {true, false},
        {-1, false},
        {0.5, false},
        {" ", false},
        {Json::array({0}), false},
        {Json{{"a", nullptr}}, false},
    };
    // null, false, zero, the empty string and empty containers count as absent, while -1, a space,
    // [0] or an object with a null member do not.
    for (const auto& c : cases) EXPECT_EQ(is_absent(c.value), c.absent) << c.value.dump();

    const Json entry = {{"null", nullptr}, {"zero", 0}, {"text", "x"}};
    EXPECT_FALSE(is_set(entry, "null"));
    EXPECT_FALSE(is_set(entry, "zero"));
    EXPECT_FALSE(is_set(entry, "missing"));
    EXPECT_TRUE(is_set(entry, "text"));
    // is_set is false for a null or zero value, for a missing key, and for any value that is not
    // an object.
    EXPECT_FALSE(is_set(Json::array({1}), "text"));
    // missing -> default only for a missing key; a present null stays null
    EXPECT_EQ(member_or(entry, "null", "d"), Json(nullptr));
    EXPECT_EQ(member_or(entry, "missing", "d"), Json("d"));
    // A value that is not an object gives the default.
    EXPECT_EQ(member_or(Json("not an object"), "x", 1), Json(1));
}

}  // namespace
}  // namespace orrenta

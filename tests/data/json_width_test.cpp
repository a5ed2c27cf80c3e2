// Objects with many members: read in time that grows with their size, members kept in order.
#include <gtest/gtest.h>

#include <time.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "data/json.h"

namespace orrenta {
namespace {

// Member keys in document order.
std::vector<std::string> keys_of(const Json& object) {
    std::vector<std::string> keys;
    for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
    return keys;
}

TEST(JsonWidth, ARepeatedKeyKeepsItsFirstPlaceAndItsLastValue) {
    // Below and above the size from which members are found through an index.
    std::string wide = "{";
    std::vector<std::string> wide_keys;
    for (int i = 0; i < 40; ++i) {
        wide += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
        wide_keys.push_back("k" + std::to_string(i));
    }
    wide += R"("k3":"again","k39":{"x":1},"k3":"last","k40":40})";
    wide_keys.push_back("k40");

    struct Case {
        const char* what;
        std::string text;
        std::vector<std::string> keys;
        std::vector<std::pair<std::string, Json>> values;
    };
    const std::vector<Case> cases = {
        {"a narrow object", R"({"b":1,"a":2,"b":3})", {"b", "a"}, {{"b", 3}, {"a", 2}}},
        {"a nested object repeats on its own",
         R"({"a":{"a":1,"b":2,"a":3},"b":4,"a":5})",
         {"a", "b"},
         {{"a", 5}, {"b", 4}}},
        {"an object repeated whole", R"({"o":{"x":1},"o":{"y":2}})", {"o"}, {{"o", {{"y", 2}}}}},
        {"a wide object", wide, wide_keys, {{"k3", "last"}, {"k39", {{"x", 1}}}, {"k40", 40}}},
    };
    for (const Case& c : cases) {
        const Json value = parse_json(c.text);
        EXPECT_EQ(keys_of(value), c.keys) << c.what;
        for (const auto& [key, expected] : c.values) EXPECT_EQ(value[key], expected) << c.what;
    }
}

TEST(JsonWidth, ValuesInsideWideObjectsComeThroughWhole) {
    std::string text = "[{";
    for (int i = 0; i < 100; ++i)
        text += "\"m" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    text += R"("s":"t\u00e9","f":1.5,"n":null,"t":true,"u":18446744073709551615,"i":-7,)"
            R"("a":[1,{"x":[]}],"o":{}}, 2])";
    const Json value = parse_json(text);
    const Json& object = value[0];
    EXPECT_EQ(object.size(), 108u);
    EXPECT_EQ(object["m99"], 99);
    EXPECT_EQ(object["s"], "t\xc3\xa9");
    EXPECT_EQ(object["f"], 1.5);
    EXPECT_TRUE(object["n"].is_null());
    EXPECT_EQ(object["u"].get<std::uint64_t>(), 18446744073709551615u);
    EXPECT_EQ(object["i"], -7);
    EXPECT_EQ(object["a"], Json::parse(R"([1,{"x":[]}])"));
    EXPECT_EQ(object["o"], Json::object());
    EXPECT_EQ(value[1], 2);
    EXPECT_EQ(value.dump(), Json::parse(text).dump()) << "another reading than the reader's own";
}

double thread_seconds() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// The least processor time of `runs` parses of `text`, in seconds: other work on the machine
// stretches the wall clock, not this.
double parse_seconds(const std::string& text, int runs) {
    double best = 1e9;
    for (int i = 0; i < runs; ++i) {
        const double start = thread_seconds();
        const Json value = parse_json(text);
        best = std::min(best, thread_seconds() - start);
    }
    return best;
}

TEST(JsonWidth, ReadingTimeGrowsInProportionToTheNumberOfMembers) {
    // Documents of n and of 8n members; proportional time makes the second about 8 times as
    // slow, a list search per member about 64 times.
    using Build = std::function<std::string(int members)>;
    auto members = [](int n, const std::string& prefix, const std::string& value) {
        std::string text;
        for (int i = 0; i < n; ++i) {
            if (i > 0) text += ',';
            text += "\"" + prefix + std::to_string(i) + "\":" + value;
        }
        return text;
    };
    struct Case {
        const char* what;
        Build build;
    };
    const std::string long_prefix(40, 'p');
    const std::vector<Case> cases = {
        {"a manifest of short members", [&](int n) { return "{" + members(n, "k", "0") + "}"; }},
        {"a catalogue entry among others",
         [&](int n) { return R"([{"id":"a"},{"id":"b",)" + members(n, "m", "1") + "}]"; }},
        {"accounts that each hold an order",
         [&](int n) { return "{" + members(n, "a", R"({"g":{"orderId":"1"}})") + "}"; }},
        {"keys that differ only at their end",
         [&](int n) { return "{" + members(n, long_prefix, "null") + "}"; }},
    };
    constexpr int kSmall = 5000;
    constexpr double kAllowed = 24;  // 8 for proportional time, three times that for noise
    for (const Case& c : cases) {
        const std::string small = c.build(kSmall), large = c.build(8 * kSmall);
        const double small_s = parse_seconds(small, 5);
        // A slow machine may stall one run; a reading that grows faster stays slow every time.
        double large_s = parse_seconds(large, 1);
        for (int retry = 0; retry < 2 && large_s > kAllowed * small_s; ++retry) {
            large_s = std::min(large_s, parse_seconds(large, 1));
        }
        EXPECT_LT(large_s, kAllowed * small_s)
            << c.what << ": " << small_s * 1000 << " ms for " << kSmall << " members, "
            << large_s * 1000 << " ms for " << 8 * kSmall
            << " (a wide manifest or catalogue entry would keep the launcher busy for minutes)";
    }
}

}  // namespace
}  // namespace orrenta

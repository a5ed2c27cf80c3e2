/*
 * Table tests for the service's pure rules. They cover which URLs may carry the bearer token and
 * how a token is read from auth data, and how sizes, byte counts and prices are read, summed and
 * shown. They also cover how a manifest record becomes a URL and a place in the game folder, which
 * game ids may name a folder, and how download entries are built. Each table pairs an input with
 * its expected result and labels a failure with that input. ScopedSettings and TempHome give the
 * rules that depend on settings or the home folder their own values for one test.
 */
#include <gtest/gtest.h>

#include "data/paths.h"
#include "service/bearer.h"
#include "service/folder_names.h"
#include "service/prices.h"
#include "service/rules.h"
#include "support/test_support.h"

namespace orrenta {
namespace {

TEST(BearerRule, PrefixMustEndAtABoundary) {
    struct Case {
        const char* base;
        const char* url;
        bool under;
    };
    // A URL is under the base only if it equals the base or continues with /, ? or #. "gamesX", a
    // longer host, an added port, another scheme or a different host case all fail. An empty base
    // matches nothing.
    const std::vector<Case> cases = {
        {"https://api.example/games", "https://api.example/games", true},
        {"https://api.example/games", "https://api.example/games/x/manifest.json", true},
        {"https://api.example/games", "https://api.example/games?id=1", true},
        {"https://api.example/games", "https://api.example/games#top", true},
        {"https://api.example/games", "https://api.example/gamesX/manifest.json", false},
        {"https://api.example/games", "https://API.example/games/x", false},  // case-sensitive
        {"https://api.example/games", "http://api.example/games/x", false},
        {"https://api.example/games", "https://cdn.example/games/x", false},
        {"https://api.example/games", "https://api.example/game", false},
        {"https://api.example", "https://api.example.evil.test/x", false},
        {"https://api.example", "https://api.example:8443/x", false},
        {"https://api.example", "https://api.example/x", true},
        {"", "https://api.example/x", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(url_under_base(c.url, c.base), c.under) << c.base << " | " << c.url;
}

TEST(BearerRule, HeaderOnlyWithATokenAndUnderTheBase) {
    // bearer_headers takes no base, so the base it checks against comes from these scoped
    // settings.
    test::ScopedSettings api("https://api.example/games");
    const Headers with = {{"Authorization", "Bearer tok"}};
    EXPECT_EQ(bearer_headers("https://api.example/games/a/manifest.json", std::string("tok")),
              with);
    EXPECT_EQ(bearer_headers("https://files.example/a.bin", std::string("tok")), Headers{});
    // A missing token and an empty token both give no header, even under the base.
    EXPECT_EQ(bearer_headers("https://api.example/games/a", std::nullopt), Headers{});
    EXPECT_EQ(bearer_headers("https://api.example/games/a", std::string()), Headers{});
    EXPECT_EQ(bearer_header("tok"), with);

    // An empty idToken is returned as it is, while null auth, a missing or null idToken, or auth
    // that is not an object give nothing.
    EXPECT_EQ(token_of(Json{{"idToken", "tok"}}), std::optional<std::string>("tok"));
    EXPECT_EQ(token_of(Json{{"idToken", ""}}), std::optional<std::string>(""));
    for (const Json& auth :
         {Json(nullptr), Json::object(), Json{{"idToken", nullptr}}, Json("tok")}) {
        EXPECT_EQ(token_of(auth), std::nullopt) << auth.dump();
    }
}

TEST(Sizes, WholeNumberReading) {
    struct Case {
        Json value;
        std::optional<long long> read;
    };
    // Numbers are truncated toward zero (12.9 gives 12, -3.5 gives -3), true reads as 1, and null,
    // false, an empty string, an empty array and an empty object read as 0. Strings must be a
    // signed decimal integer, surrounding whitespace allowed. Anything else gives nullopt,
    // including a value too big for long long such as 1e300.
    const std::vector<Case> cases = {
        {nullptr, 0},
        {false, 0},
        {0, 0},
        {"", 0},
        {Json::array(), 0},
        {Json::object(), 0},
        {250, 250},
        {-4, -4},
        {12.9, 12},
        {-3.5, -3},
        {1e3, 1000},
        {true, 1},
        {"250", 250},
        {" 250\n", 250},
        {"+7", 7},
        {"-12", -12},
        {"007", 7},
        {"12.5", std::nullopt},
        {"12a", std::nullopt},
        {"abc", std::nullopt},
        {"- 5", std::nullopt},
        {"1_000", std::nullopt},
        {"+", std::nullopt},
        {" ", std::nullopt},
        {"0x10", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {Json::array({1}), std::nullopt},
        {Json{{"a", 1}}, std::nullopt},
        {1e300, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(read_whole_number(c.value), c.read) << c.value.dump();
}

TEST(Sizes, TotalsSkipWhatCannotBeRead) {
    const Json downloads = Json::array({
        {{"size", 100}},
        {{"size", "200"}},
        {{"size", 3.7}},
        {{"size", nullptr}},
        {{"size", "letters"}},
        Json::object(),
        {{"size", true}},
    });
    // Worked: 100 + 200 + 3 + 1 (the true) = 304; null, "letters" and the missing size add
    // nothing.
    EXPECT_EQ(calculate_total_download_size(downloads), 304);
    EXPECT_EQ(calculate_total_download_size(Json::array()), 0);
    // An object instead of an array totals 0 rather than failing.
    EXPECT_EQ(calculate_total_download_size(Json{{"size", 5}}), 0);

    const Json manifest = {{"files", Json::array({{{"path", "a"}, {"size", 100}},
                                                  {{"path", "b"}, {"size", "200"}},
                                                  {{"path", "c"}, {"size", 3.7}},
                                                  {{"path", "d"}, {"size", nullptr}},
                                                  {{"path", "e"}, {"size", "letters"}},
                                                  {{"path", "f"}}})}};
    // Worked: 100 + 200 + 3 = 303, with null, "letters" and the missing size adding nothing.
    EXPECT_EQ(manifest_files_size(manifest), 303);
    EXPECT_EQ(manifest_files_size(Json::object()), 0);
    const Json huge = Json::array({{{"size", 9223372036854775807LL}}, {{"size", 10}}});
    // The sum is expected to stop at the long long maximum instead of wrapping to a negative
    // number.
    EXPECT_EQ(calculate_total_download_size(huge), 9223372036854775807LL) << "sum overflowed";
}

TEST(Sizes, ManifestFileRecordsRefuseMalformedManifests) {
    // These all throw: a manifest that is not an object, files that is not an array, a record that
    // is not an object, and a record without a path. A manifest with no files key gives an empty
    // list.
    for (const Json& bad : {Json::array(), Json{{"files", "x"}}, Json{{"files", Json::array({1})}},
                            Json{{"files", Json::array({Json{{"url", "u"}}})}}}) {
        EXPECT_THROW(manifest_file_records(bad), std::runtime_error) << bad.dump();
        EXPECT_THROW(manifest_files_size(bad), std::runtime_error) << bad.dump();
    }
    EXPECT_EQ(manifest_file_records(Json{{"version", "1"}}), Json::array());
}

TEST(Texts, FormatBytes) {
    struct Case {
        double bytes;
        const char* text;
    };
    // Each unit is 1024 of the one before, up to PB, always printed with two decimals. PB is the
    // largest unit, so 2^61 bytes reads 2048.00 PB.
    const std::vector<Case> cases = {
        {0, "0.00 B"},
        {512, "512.00 B"},
        {1023, "1023.00 B"},
        {1024, "1.00 KB"},
        {1536, "1.50 KB"},
        {1048576, "1.00 MB"},
        {524288000, "500.00 MB"},
        {1073741824.0 * 3, "3.00 GB"},
        {1099511627776.0, "1.00 TB"},
        {1125899906842624.0, "1.00 PB"},
        {1125899906842624.0 * 2048, "2048.00 PB"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_bytes(c.bytes), c.text) << c.bytes;
}

TEST(Texts, PriceText) {
    struct Case {
        const char* json;
        const char* text;
    };
    // Integers print bare, while parsed decimals keep at least one decimal and drop further
    // trailing zeros (19.990 gives 19.99). Exponent form starts below 0.0001 and at 1e16, so 1e15
    // still prints in full.
    const std::vector<Case> cases = {
        {"5", "5"},
        {"9.99", "9.99"},
        {"10.0", "10.0"},
        {"1e2", "100.0"},
        {"1e16", "1e+16"},
        {"0.00001", "1e-05"},
        {"123456.5", "123456.5"},
        {"1e15", "1000000000000000.0"},
        {"0.0001", "0.0001"},
        {"19.990", "19.99"},
        {"-2", "-2"},
    };
    for (const auto& c : cases) EXPECT_EQ(price_text(parse_json(c.json)), c.text) << c.json;

    // price_of reads only numbers: a string price or a missing key gives 0.
    EXPECT_EQ(price_of(Json{{"price", 9.99}}), 9.99);
    EXPECT_EQ(price_of(Json{{"price", 5}}), 5.0);
    EXPECT_EQ(price_of(Json::object()), 0.0);
    EXPECT_EQ(price_of(Json{{"price", "5"}}), 0.0);
}

TEST(FileUrlRule, Table) {
    struct Case {
        const char* what;
        Json record;
        Json manifest;
        Json fallback;
        std::optional<std::string> url;
    };
    // The order of preference is the record's non-empty url, then the manifest's non-empty
    // base_url, then the fallback. Slashes where base and path meet become exactly one, but
    // doubled slashes and dot segments inside the path stay. With no usable base, such as a null
    // or empty fallback, there is no URL.
    const std::vector<Case> cases = {
        {"own url wins over any base",
         {{"path", "a.bin"}, {"url", "https://x.test/other"}},
         {{"base_url", "https://m.test"}},
         "https://g.test",
         "https://x.test/other"},
        {"manifest base",
         {{"path", "a.bin"}},
         {{"base_url", "https://m.test/files"}},
         "https://g.test",
         "https://m.test/files/a.bin"},
        {"empty manifest base uses the fallback",
         {{"path", "a.bin"}},
         {{"base_url", ""}},
         "https://g.test/",
         "https://g.test/a.bin"},
        {"empty own url uses the base",
         {{"path", "a.bin"}, {"url", ""}},
         Json::object(),
         "https://g.test",
         "https://g.test/a.bin"},
        {"slashes joined to exactly one",
         {{"path", "//dir//a b.bin"}},
         {{"base_url", "https://m.test/f///"}},
         nullptr,
         "https://m.test/f/dir//a b.bin"},
        {"dot segments pass unchanged",
         {{"path", "../x/./y"}},
         {{"base_url", "https://m.test"}},
         nullptr,
         "https://m.test/../x/./y"},
        {"no base: no URL", {{"path", "a.bin"}}, Json::object(), nullptr, std::nullopt},
        {"absent fallback: no URL", {{"path", "a.bin"}}, {{"base_url", nullptr}}, "", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(file_url(c.record, c.manifest, c.fallback), c.url) << c.what;
}

TEST(ManifestPathRule, Table) {
    const fs::path game = "/lib/game";
    struct Case {
        std::string path;
        std::optional<fs::path> place;
    };
    // Leading and doubled slashes are dropped. A path is refused if it is empty, only slashes,
    // holds a NUL or has any ".." segment, even one that stays inside, as "a/.." does. Backslashes
    // and names that merely contain dots pass unchanged.
    const std::vector<Case> cases = {
        {"bin/game", game / "bin" / "game"},
        {"/bin/game", game / "bin" / "game"},
        {"///bin//game", game / "bin" / "game"},
        {"a\\..\\b", game / "a\\..\\b"},  // a backslash is an ordinary character
        {"..a/b..", game / "..a" / "b.."},
        {"../x", std::nullopt},
        {"a/../../x", std::nullopt},
        {"a/..", std::nullopt},
        {"", std::nullopt},
        {"///", std::nullopt},
        {std::string("a\0b", 3), std::nullopt},
        // The launcher's own names at the folder's root, and anything below them.
        {"manifest.json", std::nullopt},
        {"auth_token.txt", std::nullopt},
        {"/manifest.json", std::nullopt},
        {"./auth_token.txt", std::nullopt},
        {"manifest.json/x", std::nullopt},
        {"manifest.json/", std::nullopt},
        // Elsewhere, or merely alike, they are a game's own files.
        {"data/manifest.json", game / "data" / "manifest.json"},
        {"x/../manifest.json", std::nullopt},  // refused for its ".." anyway
        {"Manifest.json", game / "Manifest.json"},
        {"manifest.json.bak", game / "manifest.json.bak"},
        {"auth_token.txt.part", game / "auth_token.txt.part"},
    };
    for (const auto& c : cases) EXPECT_EQ(manifest_place(c.path, game), c.place) << c.path;
    // A reserved path gets its own wording, distinct from the general refusal below.
    EXPECT_EQ(refused_path_text("//manifest.json"),
              "file path //manifest.json is reserved for the launcher");
    EXPECT_EQ(refused_path_text("auth_token.txt/a"),
              "file path auth_token.txt/a is reserved for the launcher");
    EXPECT_EQ(refused_path_text("../x"), "refused file path: ../x");
    // JSON that is not a string gives no place, while a string is placed like a plain path.
    EXPECT_EQ(manifest_place(Json(5), game), std::nullopt);
    EXPECT_EQ(manifest_place(Json("x"), game), game / "x");
}

TEST(SafeFolderName, Table) {
    struct Case {
        Json id;
        bool safe;
    };
    // An id must be a non-empty string that is a single path segment: no slash, no NUL, and not
    // "." or "..". Dots elsewhere in the name are allowed.
    const std::vector<Case> cases = {
        {"nebula", true},
        {"a..b", true},
        {"..x", true},
        {"my game", true},
        {"", false},
        {".", false},
        {"..", false},
        {"a/b", false},
        {"/", false},
        {"../x", false},
        {Json(std::string("a\0b", 3)), false},
        {5, false},
        {nullptr, false},
        {Json::array({"a"}), false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_safe_folder_name(c.id), c.safe) << c.id.dump();

    test::TempHome home;
    EXPECT_EQ(game_folder_of("nebula"), library_dir() / "nebula");
    // An unsafe id such as ".." throws instead of naming a folder.
    EXPECT_THROW(game_folder_of(".."), std::runtime_error);
}

TEST(DownloadEntries, KeysInOrderWithDefaults) {
    // Worked: the entry keeps path, url, size and md5 in that order and drops extra. It copies the
    // string size "12" as it is, and fills a missing size with 0 and a missing md5 with an empty
    // string.
    const Json full = make_download_entry(
        {{"md5", "abc"}, {"size", "12"}, {"path", "a"}, {"extra", 1}}, "https://x.test/a");
    EXPECT_EQ(dump_one_line(full),
              R"({"path": "a", "url": "https://x.test/a", "size": "12", "md5": "abc"})");
    const Json bare = make_download_entry({{"path", "b"}}, "u");
    EXPECT_EQ(dump_one_line(bare), R"({"path": "b", "url": "u", "size": 0, "md5": ""})");
    const Json null_size = make_download_entry({{"path", "c"}, {"size", nullptr}}, "u");
    EXPECT_EQ(null_size["size"], Json(nullptr)) << "size is copied unchanged";
}

}  // namespace
}  // namespace orrenta

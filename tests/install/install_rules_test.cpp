/*
 * These tests fix the install rules: how a manifest becomes an ordered download list, the exact
 * texts shown to the user, download percentages, which bytes already on disk may be kept, retry
 * and pause timings, the shape of the installed record, and the disk-space check. Most of them are
 * tables, where each row feeds one function and streams its label into the failure message, so a
 * broken row names itself. The disk-space tests run under a TempHome and swap the free-space
 * figure through FreeSpaceFake, one fake per scope.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "data/paths.h"
#include "install/disk_space.h"
#include "install/fetch_rules.h"
#include "install/install_rules.h"
#include "support/test_support.h"

namespace orrenta {
namespace {

namespace fs = std::filesystem;

TEST(DownloadList, FollowsTheFileUrlRuleInManifestOrder) {
    // The doubled slash in the base and the leading slash in the first path are joined into
    // exactly one slash. An entry's own url replaces the base. A missing size becomes 0 and a
    // missing md5 becomes an empty string, while a size given as the string "7" is kept as a
    // string.
    const Json manifest = {{"base_url", "https://cdn.test/v2//"},
                           {"files",
                            {{{"path", "/bin/game"}, {"size", 10}, {"md5", "ab"}},
                             {{"path", "data.pak"}, {"url", "https://other.test/d"}},
                             {{"path", "readme"}, {"size", "7"}}}}};
    // The entry's base_url is passed only to show that a non-empty manifest base wins over it.
    const Json list = build_download_list(manifest, Json{{"base_url", "https://ignored.test"}});
    const Json expected = Json::parse(R"([
        {"path": "/bin/game", "url": "https://cdn.test/v2/bin/game", "size": 10, "md5": "ab"},
        {"path": "data.pak", "url": "https://other.test/d", "size": 0, "md5": ""},
        {"path": "readme", "url": "https://cdn.test/v2/readme", "size": "7", "md5": ""}])");
    EXPECT_EQ(list, expected) << "download entries lose their order, URL or defaults";

    // An empty manifest base falls back to the entry's base.
    const Json fallback = build_download_list(Json{{"base_url", ""}, {"files", {{{"path", "a"}}}}},
                                              Json{{"base_url", "https://e.test/"}});
    EXPECT_EQ(fallback[0]["url"], "https://e.test/a");
    // With no files key at all, the result is an empty array and no error is thrown.
    EXPECT_EQ(build_download_list(Json::object(), Json::object()), Json::array());
}

TEST(DownloadList, FailsWithTheUsersTextWhenNoUrlCanBeFormed) {
    try {
        // Neither the manifest nor the entry gives a base, and the file has no url, so the error
        // text names the file's path.
        build_download_list(Json{{"files", {{{"path", "bin/game"}}}}}, Json{{"id", "g"}});
        FAIL() << "a file without any URL was accepted";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "missing file url for bin/game");
    }
    // A files value that is an object, an entry that is a number, an entry without a path, and a
    // manifest that is an array each throw.
    for (const Json& bad : {Json::parse(R"({"files": {}})"), Json::parse(R"({"files": [3]})"),
                            Json::parse(R"({"files": [{"url": "x"}]})"), Json::array()}) {
        EXPECT_THROW(build_download_list(bad, Json::object()), std::exception) << bad.dump();
    }
}

TEST(PreparationTexts, AreByteExact) {
    // Sizes use powers of 1024 with two decimals: 1.5 * 2^30 bytes prints as "1.50 GB".
    const long long gb = 1024LL * 1024 * 1024;
    const long long download = gb + gb / 2;  // 1.50 GB
    const long long required = download + DISK_SPACE_SAFETY_MARGIN;
    // Free space is exactly 36 MiB short of the requirement, so the missing line reads "36.00 MB".
    const long long free = required - 36LL * 1024 * 1024;
    EXPECT_EQ(
        disk_space_error_text(required, free).toStdString(),
        "Insufficient disk space!\n\nRequired: 1.99 GB\nAvailable: 1.95 GB\nMissing: 36.00 MB");
    EXPECT_EQ(confirm_installation_text(Json{{"title", "Nebula"}}, download, free).toStdString(),
              "Ready to download Nebula\n\nDownload size: 1.50 GB\nAvailable space: 1.95 "
              "GB\n\nContinue?");
    // With no title, the name shown is "game", not the id. 512 bytes stays in B, and 1536 prints
    // as "1.50 KB".
    EXPECT_EQ(
        confirm_installation_text(Json{{"id", "x"}}, 512, 1536).toStdString(),
        "Ready to download game\n\nDownload size: 512.00 B\nAvailable space: 1.50 KB\n\nContinue?");
}

// With a positive total, the percentage is bytes*100/total, truncated and capped at 100, so
// 999/1000 gives 99. With a total of 0 or below, it is the middle of file k among n: (k + 0.5)/n,
// so 1 of 4 gives 37.5, which truncates to 37.
TEST(DownloadPercentage, FollowsBytesOrFilePositions) {
    struct Case {
        long long bytes, total;
        size_t k, n;
        int expected;
    };
    const std::vector<Case> cases = {
        {0, 1000, 0, 1, 0},
        {999, 1000, 0, 1, 99},
        {1000, 1000, 0, 1, 100},
        {5000, 1000, 1, 2, 100},  // more than announced stays at 100
        {10, 0, 0, 4, 12},
        {10, 0, 1, 4, 37},
        {10, 0, 2, 4, 62},
        {10, 0, 3, 4, 87},
        {10, -5, 0, 2, 25},
        {10, -5, 1, 2, 75},
        {1LL << 60, (1LL << 61), 0, 1, 50},  // no overflow on huge sizes
    };
    for (const auto& c : cases) {
        EXPECT_EQ(download_percentage(c.bytes, c.total, c.k, c.n), c.expected)
            << c.bytes << "/" << c.total << " file " << c.k << " of " << c.n;
    }
}

// Only a digest vouches for bytes already on disk; a file in place is hashed only when its
// size can be right.
TEST(StartPlan, KeepsOrContinuesOnlyWhatADigestCanVouchFor) {
    using Part = StartPlan::Part;
    const std::optional<long long> none;
    struct Row {
        const char* label;
        // Going by the labels: whether a digest exists, the declared size, the size of the file in
        // place, and the size of the part file.
        FileOnDisk disk;
        bool check_in_place;
        Part part;
    };
    // A file in place is hashed only when there is a digest and its size matches the declared one
    // or none is declared. A part file is resumed when it is non-empty and shorter than the size,
    // or when no size is known. A part file of exactly the size is checked whole; one past the
    // size starts fresh.
    const std::vector<Row> rows = {
        {"no digest: whole, whatever is there", {false, 100, 100, 50}, false, Part::fresh},
        {"nothing on disk", {true, 100, none, none}, false, Part::fresh},
        {"in place with its size", {true, 100, 100, none}, true, Part::fresh},
        {"in place with another size", {true, 100, 99, none}, false, Part::fresh},
        {"in place, no size declared", {true, none, 7, none}, true, Part::fresh},
        {"part file short of the size", {true, 100, none, 40}, false, Part::resume},
        {"part file of every byte", {true, 100, none, 100}, false, Part::check_whole},
        {"part file past the size", {true, 100, none, 140}, false, Part::fresh},
        {"empty part file", {true, 100, none, 0}, false, Part::fresh},
        {"part file, no size declared", {true, none, none, 40}, false, Part::resume},
        {"wrong file in place and a part", {true, 100, 100, 40}, true, Part::resume},
    };
    for (const auto& row : rows) {
        const StartPlan plan = plan_start(row.disk);
        EXPECT_EQ(plan.check_in_place, row.check_in_place) << row.label;
        EXPECT_EQ(plan.part, row.part) << row.label;
    }
}

// Attempt numbers 1 to 3 wait 1, 2 and 4 seconds, doubling each time. Attempt 0, and any attempt
// after the third, gets nullopt, meaning no pause is given.
TEST(RetryPause, GrowsAndEnds) {
    EXPECT_EQ(retry_pause_s(0), std::nullopt);
    EXPECT_EQ(retry_pause_s(1), 1);
    EXPECT_EQ(retry_pause_s(2), 2);
    EXPECT_EQ(retry_pause_s(3), 4);
    EXPECT_EQ(retry_pause_s(4), std::nullopt) << "retried without end";
}

// The pause is the wait divided by four in whole seconds, clamped to 1..60: 7 s gives 1, 40 s
// gives 10, and 1800 s would give 450 but is capped at 60.
TEST(NetworkPause, AQuarterOfTheWaitWithinOneToSixtySeconds) {
    using std::chrono::seconds;
    const struct {
        const char* label;
        seconds waited;
        int pause_s;
    } rows[] = {
        {"the first try after the drop", seconds(0), 1}, {"still short", seconds(7), 1},
        {"grows with the wait", seconds(40), 10},        {"a minute at most", seconds(241), 60},
        {"half an hour in", seconds(1800), 60},
    };
    for (const auto& row : rows) EXPECT_EQ(network_pause_s(row.waited), row.pause_s) << row.label;
}

// Status 503 and 429 count as busy. Status 0, meaning no answer, counts only when the transfer was
// not broken off and other transfers are still open.
TEST(TurnedAway, BusyAnswersAndTheirPause) {
    const struct {
        const char* label;
        long status;
        bool broken_off;
        bool others_open;
        bool turned_away;
    } rows[] = {
        {"503", 503, false, false, true},
        {"429", 429, false, true, true},
        {"404 is no busy host", 404, false, true, false},
        {"refused or reset before an answer beside others", 0, false, true, true},
        {"refused with nothing else open: the host is down", 0, false, false, false},
        {"broken after the answer began: a retry, not a busy host", 0, true, true, false},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(turned_away(row.status, row.broken_off, row.others_open), row.turned_away)
            << row.label;
    }
    // Without a Retry-After value, the fallback of 2 is used. A given value is raised to at least
    // 1 and capped at 60.
    EXPECT_EQ(turned_away_pause_s(std::nullopt, 2), 2);
    EXPECT_EQ(turned_away_pause_s(5, 2), 5);
    EXPECT_EQ(turned_away_pause_s(0, 2), 1);
    EXPECT_EQ(turned_away_pause_s(86400, 2), 60) << "a Retry-After of a day held the install";
}

// Progress means at least 1 MiB gained, or at least a tenth of a known size: 30000 of 300000
// passes, 29999 does not. A negative gain never counts.
TEST(RetryProgress, OnlyAMeaningfulShareStartsTheRetriesAgain) {
    constexpr long long MiB = 1024 * 1024;
    const struct {
        const char* label;
        long long gained;
        std::optional<long long> size;
        bool progress;
    } rows[] = {
        {"nothing new", 0, 100 * MiB, false},
        {"a few bytes of a large file", 1000, 100 * MiB, false},
        {"a few bytes of a file of unknown size", 1000, std::nullopt, false},
        {"one MiB of a large file", MiB, 100 * MiB, true},
        {"a tenth of a small file", 30000, 300000, true},
        {"less than a tenth of a small file", 29999, 300000, false},
        {"one MiB of a file of unknown size", MiB, std::nullopt, true},
        {"taken back (a whole refetch)", -MiB, 100 * MiB, false},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(retry_made_progress(row.gained, row.size), row.progress) << row.label;
    }
}

// Only an entry without a usable numeric size gets a limit, with an allowance of 64 MiB and a
// ratio of 50. A size given as an unreadable string counts as no size.
TEST(DecodedBodyLimit, BoundsOnlyEntriesWithoutSize) {
    const auto unsized = decoded_body_limit(Json{{"md5", "ab"}});
    ASSERT_TRUE(unsized.has_value());
    EXPECT_EQ(unsized->allowance, 64LL << 20);
    EXPECT_EQ(unsized->ratio, 50);
    EXPECT_EQ(decoded_body_limit(Json{{"size", 10}}), std::nullopt);
    EXPECT_TRUE(decoded_body_limit(Json{{"size", "lots"}}).has_value()) << "an unreadable size";
}

TEST(HttpFailureMessage, NamesTheStatus) {
    EXPECT_EQ(
        http_failure_message(404).toStdString(),
        "File not found on server (404)\n\nThe server couldn't find the requested file. This "
        "usually means:\n\u2022 The game files haven't been uploaded yet\n\u2022 The download "
        "URL in the manifest is incorrect\n\u2022 The server endpoint is misconfigured");
    EXPECT_EQ(http_failure_message(401).toStdString(),
              "Authentication failed (401)\n\nYour login token may have expired. Try logging out "
              "and back in.");
    EXPECT_EQ(http_failure_message(403).toStdString(),
              "Access denied (403)\n\nYou don't have permission to download this file.");
    // A status with no text of its own gets a one-line generic message.
    EXPECT_EQ(http_failure_message(500).toStdString(), "HTTP 500 error downloading file");
}

TEST(InstalledRecord, HasTwelveMembersInOrderWithDefaultsOnlyForMissingKeys) {
    // The dump is compared as a string, so the order of the twelve keys is checked too. The title
    // falls back to the id; price and id are not copied.
    const Json bare = make_installed_record(Json{{"id", "g1"}, {"price", 3}}, Json::object());
    EXPECT_EQ(
        bare.dump(),
        R"({"title":"g1","description":"","thumbnail_url":"","logo_url":"","manifest_url":"",)"
        R"("exe":"","linux_exe":"","no_sandbox":false,"base_url":"","developer":"Unknown",)"
        R"("version":"1.0.0","linux_supported":false})");
    const Json full = make_installed_record(
        Json::parse(R"({"linux_supported": 1, "developer": null, "title": "T", "id": "g",
                        "exe": "a.exe", "no_sandbox": true, "needs_account": true})"),
        Json{{"version", "2.1"}});
    EXPECT_EQ(full["developer"], nullptr) << "a present null must be copied, not defaulted";
    EXPECT_EQ(full["linux_supported"], 1);
    EXPECT_EQ(full["version"], "2.1");
    EXPECT_EQ(full["exe"], "a.exe");
    EXPECT_FALSE(full.contains("needs_account"));
    EXPECT_FALSE(full.contains("id"));
}

// Replaces the free-space figure and records where it was asked for.
struct FreeSpaceFake {
    explicit FreeSpaceFake(long long bytes) {
        // The lambda captures this, so calls record their paths on this object, and it must
        // outlive every call made while it is installed.
        set_free_space_provider_for_testing([this, bytes](const fs::path& p) {
            asked.push_back(p);
            return bytes;
        });
    }
    // Passing nullptr restores the real query, so a later test does not see this fake.
    ~FreeSpaceFake() { set_free_space_provider_for_testing(nullptr); }
    // Every path the provider was asked about, in call order.
    std::vector<fs::path> asked;
};

// The game folder does not exist, so free space is measured on library_dir. Required space is the
// download size plus the margin, and free space equal to it is enough.
TEST(DiskSpace, MarginIsAddedAndEqualSuffices) {
    test::TempHome home;
    const fs::path game = library_dir() / "g";
    {
        FreeSpaceFake fake(1000 + DISK_SPACE_SAFETY_MARGIN);
        const DiskSpace space = check_disk_space(game, 1000);
        EXPECT_TRUE(space.sufficient) << "exactly enough space was refused";
        EXPECT_EQ(space.required_bytes, 1000 + DISK_SPACE_SAFETY_MARGIN);
        ASSERT_EQ(fake.asked.size(), 1u);
        EXPECT_EQ(fake.asked[0], library_dir()) << "free space measured in the wrong folder";
    }
    {
        FreeSpaceFake fake(999 + DISK_SPACE_SAFETY_MARGIN);
        EXPECT_FALSE(check_disk_space(game, 1000).sufficient) << "one byte short was accepted";
    }
}

TEST(DiskSpace, FallsBackToGameFolderThenHome) {
    test::TempHome home;
    // With the library folder gone too, the check goes up to the home folder.
    fs::remove_all(library_dir());
    FreeSpaceFake fake(1);
    check_disk_space(library_dir() / "g", 1);
    ASSERT_EQ(fake.asked.size(), 1u);
    EXPECT_EQ(fake.asked[0], home_dir()) << "a removed library folder was measured";

    // A folder without a parent part is measured itself when it exists.
    const fs::path old_cwd = fs::current_path();
    // The working directory moves into the temporary home so that the relative "gamefolder" is
    // created there. It is restored before the assertion, so a failure there cannot leave it
    // changed.
    fs::current_path(home.path());
    fs::create_directories("gamefolder");
    check_disk_space("gamefolder", 1);
    fs::current_path(old_cwd);
    // back() is used because the earlier call in this test is also recorded.
    EXPECT_EQ(fake.asked.back(), fs::path("gamefolder"));
}

TEST(DiskSpace, RealQueryAndUnreadablePath) {
    test::TempHome home;
    EXPECT_GT(get_free_disk_space(home.path()), 0);
    auto out = std::make_unique<test::StdoutCapture>();
    // A path that does not exist yields 0 and a log line on stdout instead of throwing.
    const long long free = get_free_disk_space(home.path() / "does-not-exist");
    const std::string text = out->text();
    // The capture is released before the assertions, so their output goes to the real stdout.
    out.reset();
    EXPECT_EQ(free, 0);
    EXPECT_NE(text.find("[LOG] Error getting disk space: "), std::string::npos);
}

}  // namespace
}  // namespace orrenta

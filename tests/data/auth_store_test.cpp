/*
 * Exercises the saved sign-in. save_auth_data writes a token file and a user file, load_auth_data
 * returns them only while the token's lifetime has not run out, and clear_auth_data removes both.
 * The wall clock is replaced through set_wall_clock_for_testing, so each test moves fake_now to
 * place the save and the load in time. StdoutCapture collects the "[LOG]" lines, which the tests
 * compare word for word. All files live in a temporary home.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include "data/auth_store.h"
#include "data/json_io.h"
#include "data/paths.h"
#include "support/test_support.h"

namespace orrenta {
namespace {

using test::StdoutCapture;
using test::TempHome;

// A quarter second past a whole second, so the saved timestamp shows its fraction.
double fake_now = 1700000000.25;
double fake_clock() { return fake_now; }

// A temporary HOME and a clock that the test moves.
class SavedSignIn : public ::testing::Test {
  protected:
    void SetUp() override {
        fake_now = 1700000000.25;
        set_wall_clock_for_testing(&fake_clock);
    }
    // nullptr gives the real clock back, so other suites are not left on the fake one.
    void TearDown() override { set_wall_clock_for_testing(nullptr); }

    static void write_text(const fs::path& file, const std::string& text) {
        std::ofstream out(file, std::ios::binary);
        out << text;
    }
    static unsigned mode_of(const fs::path& file) {
        struct stat st {};
        ::stat(file.c_str(), &st);
        // Masked to 07777 so only permission bits are compared, not the file type. A failed stat
        // leaves the mode at 0.
        return st.st_mode & 07777;
    }
    // Loads with the log captured; returns the result and the log.
    static std::pair<Json, std::string> load() {
        // The capture lives only for the load, so lines printed elsewhere are not in the returned
        // log.
        StdoutCapture out;
        Json auth = load_auth_data();
        return {auth, out.text()};
    }

    TempHome home;
    const Json user =
        Json{{"localId", "u1"}, {"email", "ana@orrenta.test"}, {"displayName", "An\u00e1"}};
};

TEST_F(SavedSignIn, FilesAreOneLineInTheirLayout) {
    StdoutCapture out;
    ASSERT_TRUE(save_auth_data("tok\"en", user, true));
    // remember_me true gives 2592000 s (30 days), and the default false gives 3600 s (one hour).
    // Keys keep the order shown, on one line with ", " and ": " between them.
    EXPECT_EQ(out.text(), "[LOG] Auth data saved (valid for 30 days)\n");
    EXPECT_EQ(read_file(auth_token_file()),
              "{\"idToken\": \"tok\\\"en\", \"timestamp\": 1700000000.25, \"remember_me\": true, "
              "\"expiry_duration\": 2592000}");
    EXPECT_EQ(read_file(user_data_file()),
              "{\"localId\": \"u1\", \"email\": \"ana@orrenta.test\", \"displayName\": "
              "\"An\\u00e1\"}");

    StdoutCapture short_out;
    ASSERT_TRUE(save_auth_data("t", user));
    EXPECT_EQ(short_out.text(), "[LOG] Auth data saved (valid for 1 hour)\n");
    EXPECT_NE(
        read_file(auth_token_file()).find("\"remember_me\": false, \"expiry_duration\": 3600}"),
        std::string::npos);
}

TEST_F(SavedSignIn, WholeTimestampStillHasAFraction) {
    fake_now = 1700000000.0;
    ASSERT_TRUE(save_auth_data("t", user));
    // A whole-second timestamp is still written with ".0".
    EXPECT_NE(read_file(auth_token_file()).find("\"timestamp\": 1700000000.0,"), std::string::npos);
}

// The old files at 0644 and 0666 show that saving sets 0600 rather than keeping the existing mode.
TEST_F(SavedSignIn, FilesAreOwnerOnlyEvenOverWiderFiles) {
    write_text(auth_token_file(), "old");
    write_text(user_data_file(), "old");
    ::chmod(auth_token_file().c_str(), 0644);
    ::chmod(user_data_file().c_str(), 0666);
    const mode_t old_mask = ::umask(0);  // the mode must not depend on the umask
    const bool saved = save_auth_data("t", user, true);
    ::umask(old_mask);
    ASSERT_TRUE(saved);
    EXPECT_EQ(mode_of(auth_token_file()), 0600u) << "the token is readable by other users";
    EXPECT_EQ(mode_of(user_data_file()), 0600u) << "the user record is readable by other users";

    fs::remove(auth_token_file());
    fs::remove(user_data_file());
    ::umask(0);
    // Second round: files created fresh under umask 0 also come out 0600.
    ASSERT_TRUE(save_auth_data("t", user));
    ::umask(old_mask);
    EXPECT_EQ(mode_of(auth_token_file()), 0600u);
    EXPECT_EQ(mode_of(user_data_file()), 0600u);
}

TEST_F(SavedSignIn, LoadedAtOnceAndLaterShowsTheRemainingTime) {
    struct Case {
        bool remember;
        double later;
        const char* line;
    };
    // Days are shown only while more than 24 hours remain. With remember_me, 29 days later leaves
    // exactly 86400 s, shown as 24.0 hours, while 28.5 days leaves 1.5 days. A save one hour "in
    // the future" leaves 3600 + 3600 s, shown as 2.0 hours.
    const std::vector<Case> cases = {
        {true, 0, "[LOG] Token valid for 30.0 more days\n"},
        {true, 86400 * 29, "[LOG] Token valid for 24.0 more hours\n"},  // exactly 24 h left
        {true, 86400 * 28.5, "[LOG] Token valid for 1.5 more days\n"},
        {false, 0, "[LOG] Token valid for 1.0 more hours\n"},
        {false, 1800, "[LOG] Token valid for 0.5 more hours\n"},
        {false, 3600, "[LOG] Token valid for 0.0 more hours\n"},   // elapsed == lifetime: valid
        {false, -3600, "[LOG] Token valid for 2.0 more hours\n"},  // saved "in the future"
    };
    for (const auto& c : cases) {
        fake_now = 1700000000.25;
        ASSERT_TRUE(save_auth_data("tok", user, c.remember));
        fake_now += c.later;
        auto [auth, log] = load();
        EXPECT_EQ(log, c.line) << c.remember << " " << c.later;
        // The loaded object holds idToken, user and remember_me, but neither the timestamp nor the
        // lifetime.
        EXPECT_EQ(auth, Json({{"idToken", "tok"}, {"user", user}, {"remember_me", c.remember}}))
            << c.remember << " " << c.later;
    }
}

// Saved with the one-hour lifetime and read two hours later: 7200 is more than 3600, so nothing is
// returned, yet neither file is deleted.
TEST_F(SavedSignIn, ExpiredSignInGivesNothingAndKeepsTheFiles) {
    ASSERT_TRUE(save_auth_data("tok", user));
    fake_now += 7200;
    auto [auth, log] = load();
    EXPECT_TRUE(auth.is_null());
    EXPECT_EQ(log, "[LOG] Token expired (7200s elapsed, limit was 3600s)\n");
    EXPECT_TRUE(fs::exists(auth_token_file()));
    EXPECT_TRUE(fs::exists(user_data_file()));
}

// Halves example: 1700000000.25 - 1699992799.75 = 7200.5, logged as 7200, and 1699992798.75 gives
// 7201.5, logged as 7202, so elapsed rounds half to even. A missing timestamp counts as 0, so
// elapsed is the whole clock value.
TEST_F(SavedSignIn, TokenFileVariants) {
    struct Case {
        const char* what;
        const char* token_file;
        bool with_user_file;
        bool valid;
        const char* log_prefix;
    };
    // fake_now is 1700000000.25
    const std::vector<Case> cases = {
        {"no expiry_duration lives one hour", R"({"idToken": "t", "timestamp": 1699996400.25})",
         true, true, "[LOG] Token valid for 0.0 more hours\n"},
        {"no expiry_duration, one second too old",
         R"({"idToken": "t", "timestamp": 1699996399.25})", true, false,
         "[LOG] Token expired (3601s elapsed, limit was 3600s)\n"},
        {"no timestamp is always expired", R"({"idToken": "t", "expiry_duration": 2592000})", true,
         false, "[LOG] Token expired (1700000000s elapsed, limit was 2592000s)\n"},
        {"elapsed halves round to even", R"({"idToken": "t", "timestamp": 1699992799.75})", true,
         false, "[LOG] Token expired (7200s elapsed, limit was 3600s)\n"},
        {"elapsed halves round to even (up)", R"({"idToken": "t", "timestamp": 1699992798.75})",
         true, false, "[LOG] Token expired (7202s elapsed, limit was 3600s)\n"},
        {"lifetime written as stored",
         R"({"idToken": "t", "timestamp": 0, "expiry_duration": 3600.0})", true, false,
         "[LOG] Token expired (1700000000s elapsed, limit was 3600.0s)\n"},
        {"expired without user file: only the expired line", R"({"idToken": "t", "timestamp": 1})",
         false, false, "[LOG] Token expired (1699999999s elapsed, limit was 3600s)\n"},
        {"valid without user file", R"({"idToken": "t", "timestamp": 1700000000.25})", false, false,
         "[LOG] Failed to load auth data: "},
        {"no idToken", R"({"timestamp": 1700000000.25})", true, false,
         "[LOG] Token valid for 1.0 more hours\n[LOG] Failed to load auth data: "},
        {"not JSON", R"({"idToken": )", true, false, "[LOG] Failed to load auth data: "},
        {"not an object", R"(["t"])", true, false, "[LOG] Failed to load auth data: "},
        {"timestamp of the wrong type", R"({"idToken": "t", "timestamp": "now"})", true, false,
         "[LOG] Failed to load auth data: "},
        {"empty file", "", true, false, "[LOG] Failed to load auth data: "},
    };
    for (const auto& c : cases) {
        // A fresh temporary home for every case, so no file from the previous case remains.
        TempHome case_home;
        write_text(auth_token_file(), c.token_file);
        if (c.with_user_file) write_text(user_data_file(), R"({"email": "e"})");
        auto [auth, log] = load();
        EXPECT_EQ(!auth.is_null(), c.valid) << c.what;
        EXPECT_EQ(log.rfind(c.log_prefix, 0), 0u) << c.what << ": " << log;
        const std::string prefix = c.log_prefix;
        // The expected number of lines equals the newlines in the prefix, plus one when the prefix
        // ends in an unfinished failure line whose reason follows.
        const auto lines =
            std::count(prefix.begin(), prefix.end(), '\n') + (prefix.back() == '\n' ? 0 : 1);
        EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), lines) << c.what << ": " << log;
        if (c.valid) {
            EXPECT_EQ(auth["remember_me"], false) << "a missing remember_me reads as false";
            EXPECT_EQ(auth["user"], Json({{"email", "e"}}));
        }
    }
}

// With no token file, the load stops after a single line and gives null.
TEST_F(SavedSignIn, MissingTokenFile) {
    auto [auth, log] = load();
    EXPECT_TRUE(auth.is_null());
    EXPECT_EQ(log, "[LOG] No auth token file found\n");
}

TEST_F(SavedSignIn, FailedUserFileWriteKeepsTheNewToken) {
    // A non-empty folder at the user file's name makes that write fail after the token file has
    // already been written.
    fs::create_directories(user_data_file() / "in-the-way");
    StdoutCapture out;
    EXPECT_FALSE(save_auth_data("new-token", user));
    EXPECT_EQ(out.text().rfind("[LOG] Failed to save auth: ", 0), 0u) << out.text();
    EXPECT_NE(read_file(auth_token_file()).find("new-token"), std::string::npos);
}

TEST_F(SavedSignIn, ClearDeletesBothFiles) {
    ASSERT_TRUE(save_auth_data("t", user));
    StdoutCapture out;
    clear_auth_data();
    EXPECT_FALSE(fs::exists(auth_token_file()));
    EXPECT_FALSE(fs::exists(user_data_file()));
    EXPECT_EQ(out.text(), "[LOG] Auth data cleared\n");

    // Clearing when neither file exists still logs success, so a missing file is not treated as a
    // failure.
    StdoutCapture none;
    clear_auth_data();
    EXPECT_EQ(none.text(), "[LOG] Auth data cleared\n");
}

TEST_F(SavedSignIn, ClearFailureIsLogged) {
    // A non-empty folder where the token file should be cannot be removed like a file, so clearing
    // fails and the reason is logged.
    fs::create_directories(auth_token_file() / "in-the-way");
    StdoutCapture out;
    clear_auth_data();
    EXPECT_EQ(out.text().rfind("[LOG] Failed to clear auth data: ", 0), 0u) << out.text();
}

}  // namespace
}  // namespace orrenta

/*
 * Checks how settings_from_environment combines the build-time ORRENTA_BUILD_* values with
 * ORRENTA_* environment overrides, and that set_settings_for_testing replaces what settings()
 * returns. Every test runs in the SettingsEnvironment fixture. Its SetUp saves and unsets the four
 * variables, so values from the shell cannot leak into the expectations, and its TearDown puts
 * them back.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "build_settings.h"
#include "service/settings.h"

namespace orrenta {
namespace {

// Sets or clears the four ORRENTA_* variables for one test and restores them afterwards.
class SettingsEnvironment : public ::testing::Test {
  protected:
    // SetUp and TearDown walk this list. A variable left off it would keep any value from the
    // shell, and BuildTimeValuesWithoutOverrides could then see an override.
    static constexpr const char* names[] = {"ORRENTA_API_BASE_URL", "ORRENTA_FIREBASE_API_KEY",
                                            "ORRENTA_FIREBASE_AUTH_URL", "ORRENTA_SUPPORT_CONTACT"};
    void SetUp() override {
        for (const char* name : names) {
            const char* value = std::getenv(name);
            // An unset variable is stored as nullopt rather than as an empty string, so TearDown
            // can tell "absent" from "set to empty" and restore either one exactly.
            saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
            unsetenv(name);
        }
    }
    void TearDown() override {
        for (const auto& [name, value] : saved_) {
            if (value) {
                setenv(name.c_str(), value->c_str(), 1);
            } else {
                unsetenv(name.c_str());
            }
        }
    }

  private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(SettingsEnvironment, BuildTimeValuesWithoutOverrides) {
    const Settings s = settings_from_environment();
    EXPECT_EQ(s.api_base_url, ORRENTA_BUILD_API_BASE_URL);
    // Without an override, the games list URL is the API base itself, not a path below it.
    EXPECT_EQ(s.games_json_url, s.api_base_url);
    EXPECT_EQ(s.firebase_api_key, ORRENTA_BUILD_FIREBASE_API_KEY);
    EXPECT_EQ(s.firebase_auth_url, ORRENTA_BUILD_FIREBASE_AUTH_URL);
    EXPECT_EQ(s.support_contact, ORRENTA_BUILD_SUPPORT_CONTACT);
}

TEST_F(SettingsEnvironment, ShippedBaseIsHttpsWithPathGames) {
    const std::string base = ORRENTA_BUILD_API_BASE_URL;
    // rfind starting at position 0 can only match at the start, so this is a prefix test.
    EXPECT_EQ(base.rfind("https://", 0), 0u) << base;
    // The last six characters must be exactly "/games", so a shipped value with a trailing slash
    // fails here.
    EXPECT_EQ(base.substr(base.size() - 6), "/games") << base;
}

TEST_F(SettingsEnvironment, EnvironmentOverridesEachSetting) {
    // Both URLs carry a trailing slash, so the test checks that the slash is stripped from each of
    // them.
    setenv("ORRENTA_API_BASE_URL", "http://127.0.0.1:8080/games/", 1);
    setenv("ORRENTA_FIREBASE_API_KEY", "key-1", 1);
    setenv("ORRENTA_FIREBASE_AUTH_URL", "http://127.0.0.1:9099/", 1);
    setenv("ORRENTA_SUPPORT_CONTACT", "help@example.test", 1);
    const Settings s = settings_from_environment();
    EXPECT_EQ(s.api_base_url, "http://127.0.0.1:8080/games") << "a trailing slash is dropped";
    EXPECT_EQ(s.games_json_url, "http://127.0.0.1:8080/games");
    EXPECT_EQ(s.firebase_api_key, "key-1");
    EXPECT_EQ(s.firebase_auth_url, "http://127.0.0.1:9099");
    EXPECT_EQ(s.support_contact, "help@example.test");
}

TEST_F(SettingsEnvironment, EmptyOverrideKeepsTheBuiltInValue) {
    // An empty value counts as unset, so setting a variable to "" cannot blank out a built-in URL.
    setenv("ORRENTA_API_BASE_URL", "", 1);
    EXPECT_EQ(settings_from_environment().api_base_url, ORRENTA_BUILD_API_BASE_URL);
}

TEST_F(SettingsEnvironment, SetSettingsReplacesTheSettingsInForce) {
    const Settings before = settings();
    Settings changed = before;
    changed.api_base_url = changed.games_json_url = "http://127.0.0.1:1/games";
    set_settings_for_testing(changed);
    EXPECT_EQ(settings().games_json_url, "http://127.0.0.1:1/games");
    // The fixture restores only environment variables, not the settings in force, so the test puts
    // the old settings back itself for later tests in the same process.
    set_settings_for_testing(before);
}

}  // namespace
}  // namespace orrenta

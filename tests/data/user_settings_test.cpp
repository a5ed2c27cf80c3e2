/*
 * Tests user settings. load_user_settings gives the UserSettings defaults when the file cannot
 * serve, and replaces only the members that fail their checks. save_user_settings writes a file
 * only the owner can read and keeps members the struct does not know. Every case gets a fresh
 * TempHome, so nothing carries over between cases.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "data/json_io.h"
#include "data/paths.h"
#include "data/user_settings.h"
#include "support/test_support.h"

namespace orrenta {
namespace {

namespace fs = std::filesystem;

TEST(UserSettings, AFileThatCannotServeGivesTheDefaults) {
    struct Case {
        const char* label;
        // make puts whatever sits at the settings path in place before loading. The "missing" case
        // makes nothing.
        std::function<void(const fs::path&)> make;
    };
    const Case cases[] = {
        {"missing", [](const fs::path&) {}},
        {"not JSON", [](const fs::path& f) { test::write_bytes(f, "{\"connections\": "); }},
        {"not an object", [](const fs::path& f) { test::write_bytes(f, "[4]"); }},
        {"a folder", [](const fs::path& f) { fs::create_directory(f); }},
        {"a FIFO", [](const fs::path& f) { ASSERT_EQ(mkfifo(f.c_str(), 0600), 0); }},
        {"a link",
         [](const fs::path& f) {
             // The link target is itself a valid settings file, so getting the defaults shows that
             // the link is not followed.
             test::write_bytes(f.string() + ".real", R"({"connections": 4})");
             fs::create_symlink(f.string() + ".real", f);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        test::TempHome home;
        c.make(user_settings_file());
        // The comparison covers the whole struct, so every member must equal its default.
        EXPECT_EQ(load_user_settings(), UserSettings{});
    }
}

TEST(UserSettings, EachBadMemberTakesItsDefaultAlone) {
    struct Case {
        const char* label;
        const char* text;
        UserSettings expected;
    };
    // with starts from the defaults and applies one change, so each case lists only the members
    // that are kept.
    const auto with = [](auto change) {
        UserSettings s;
        change(s);
        return s;
    };
    // A limit of 100 is below the floor and dropped, as is -5 or text. 17 connections is too many.
    // A relative install_dir is dropped. library_sort "size" is not taken, while "playtime" is. A
    // null resets only its own member.
    const Case cases[] = {
        {"all good",
         R"({"download_limit": 1048576, "connections": 2, "install_dir": "/games",
             "library_sort": "playtime"})",
         with([](UserSettings& s) {
             s.download_limit = 1048576;
             s.connections = 2;
             s.install_dir = "/games";
             s.library_sort = "playtime";
         })},
        {"limit below the floor", R"({"download_limit": 100, "connections": 2})",
         with([](UserSettings& s) { s.connections = 2; })},
        {"limit negative or text", R"({"download_limit": -5, "install_dir": "/g"})",
         with([](UserSettings& s) { s.install_dir = "/g"; })},
        {"too many connections", R"({"connections": 17, "download_limit": "fast"})", {}},
        {"relative folder", R"({"install_dir": "games", "library_sort": "size"})", {}},
        {"null members", R"({"install_dir": null, "connections": null})", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        test::TempHome home;
        test::write_bytes(user_settings_file(), c.text);
        EXPECT_EQ(load_user_settings(), c.expected);
    }
}

TEST(UserSettings, SavedPrivatelyAndReadBackKeepingUnknownMembers) {
    test::TempHome home;
    test::write_bytes(user_settings_file(), R"({"newer_setting": true})");
    UserSettings settings;
    // 20 << 20 is 20971520 bytes.
    settings.download_limit = 20 << 20;
    settings.connections = 1;
    // An absolute folder, since a relative one is dropped on load.
    settings.install_dir = (home.path() / "games").string();
    settings.library_sort = "last_played";

    save_user_settings(settings);

    EXPECT_EQ(load_user_settings(), settings);
    // The member the struct does not know is still in the file after the save.
    EXPECT_EQ(read_json_file(user_settings_file())["newer_setting"], true);
    struct stat st {};
    ASSERT_EQ(::stat(user_settings_file().c_str(), &st), 0);
    // The saved file is readable and writable by the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace orrenta

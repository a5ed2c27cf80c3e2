/*
 * Tests the options a game is started with. split_arguments breaks a line into words by shell
 * quoting rules but refuses unquoted shell syntax, NUL characters and more than 256 words.
 * parse_environment reads NAME=value lines, and usable_launch_options checks the Wine program and
 * prefix. save_launch_options and load_launch_options keep options per game in a private file.
 * Every refusal is a LaunchOptionError, matched by a fragment of its message.
 */
#include "data/launch_options.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "data/paths.h"
#include "support/test_support.h"

namespace orrenta {
namespace {

using test::read_bytes;
using test::TempHome;
using test::write_bytes;

// Either the words or a part of the message that refuses the line.
struct Split {
    const char* what;
    std::string text;
    std::vector<std::string> words;
    // Empty when the line is accepted; otherwise a fragment the refusal message must contain.
    std::string error_part;
};

TEST(LaunchOptions, ArgumentsSplitAsAShellSplitsWordsWithoutRunningOne) {
    std::string many_words;
    // 300 words, above the 256 the refusal message names.
    for (int i = 0; i < 300; ++i) many_words += "w ";
    // Character positions in messages count from 1: in a "bc the open quote is character 3.
    const std::vector<Split> cases = {
        {"blanks separate, runs of them count once", "  -a\t -b  \n-c ", {"-a", "-b", "-c"}, ""},
        {"nothing gives no word", "   ", {}, ""},
        {"double quotes keep blanks", "--name \"Player One\"", {"--name", "Player One"}, ""},
        {"single quotes keep everything", R"('a "b" \c $d')", {R"(a "b" \c $d)"}, ""},
        {"quotes join with their neighbours", R"(--x="a b"'c d'e)", {"--x=a bc de"}, ""},
        {"empty quotes are an empty word", R"(a "" '' b)", {"a", "", "", "b"}, ""},
        {"a backslash keeps a blank", R"(c\ d)", {"c d"}, ""},
        {"a backslash keeps a quote", R"(\"x\')", {"\"x'"}, ""},
        {"inside double quotes \\ escapes only \" \\ $ `", R"("a\"b\\c\d\$")", {R"(a"b\c\d$)"}, ""},
        {"a backslash before a line end joins the lines", "ab\\\ncd", {"abcd"}, ""},
        {"shell syntax inside quotes is plain text",
         R"("a|b;c" '$HOME' "x>y")",
         {"a|b;c", "$HOME", "x>y"},
         ""},
        {"an open double quote", "a \"bc", {}, "\" quote opened at character 3 is not closed"},
        {"an open single quote", "'bc", {}, "' quote opened at character 1 is not closed"},
        {"a lone backslash at the end", "abc\\", {}, "lone \\ at the end"},
        {"an unquoted $", "$HOME/x", {}, "$ at character 1 would mean something to a shell"},
        {"an unquoted pipe", "a | b", {}, "| at character 3"},
        {"an unquoted redirection", "a>log", {}, "> at character 2"},
        {"a NUL character", std::string("a\0b", 3), {}, "NUL"},
        {"too many words", many_words, {}, "more than 256 words"},
    };
    for (const Split& c : cases) {
        try {
            const auto words = split_arguments(c.text);
            // A case that expects a refusal fails here if the line is accepted; a case that
            // expects words fails in the catch if the line is refused.
            EXPECT_TRUE(c.error_part.empty()) << c.what << ": accepted";
            EXPECT_EQ(words, c.words) << c.what;
        } catch (const LaunchOptionError& e) {
            EXPECT_FALSE(c.error_part.empty()) << c.what << ": refused with " << e.what();
            EXPECT_NE(std::string(e.what()).find(c.error_part), std::string::npos)
                << c.what << ": " << e.what();
        }
    }
}

TEST(LaunchOptions, EnvironmentLinesAreNameValuePairsWithCheckedNames) {
    using Vars = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        const char* what;
        std::string text;
        Vars variables;
        std::string error_part;
    };
    const std::vector<Case> cases = {
        {"lines, a blank line and a comment", "A=1\n\n# note\nB_2=x y\r\n",
         Vars{{"A", "1"}, {"B_2", "x y"}}, ""},
        {"the value is everything after the first =", "URL=a=b  ", Vars{{"URL", "a=b  "}}, ""},
        {"an empty value", "EMPTY=", Vars{{"EMPTY", ""}}, ""},
        {"no =", "A=1\nDXVK_HUD", {}, "line 2: no = in \"DXVK_HUD\""},
        {"a name with a blank", "MY VAR=1", {}, "line 1: \"MY VAR\" is not a variable name"},
        {"a name starting with a digit", "1A=1", {}, "\"1A\" is not a variable name"},
        {"an empty name", "=1", {}, "\"\" is not a variable name"},
        {"a name given twice", "A=1\nA=2", {}, "line 2: A is set twice"},
        {"a NUL character", std::string("A=\0", 3), {}, "NUL"},
    };
    for (const Case& c : cases) {
        try {
            EXPECT_EQ(parse_environment(c.text), c.variables) << c.what;
            EXPECT_TRUE(c.error_part.empty()) << c.what << ": accepted";
        } catch (const LaunchOptionError& e) {
            EXPECT_NE(std::string(e.what()).find(c.error_part), std::string::npos)
                << c.what << ": " << e.what();
            EXPECT_FALSE(c.error_part.empty()) << c.what;
        }
    }
}

TEST(LaunchOptions, WineProgramAndPrefixMustBeUsable) {
    TempHome home;
    const fs::path wine = home.path() / "wine";
    write_bytes(wine, "#!/bin/sh\n");
    write_bytes(home.path() / "plain", "text");
    ::chmod(wine.c_str(), 0755);
    struct Case {
        const char* what;
        LaunchOptions options;
        std::string error_part;
    };
    // Options are given as arguments, environment, Wine program and Wine prefix. A prefix folder
    // that does not exist yet is accepted, but one that is a file is not.
    const std::vector<Case> cases = {
        {"nothing set", {}, ""},
        {"an executable Wine and a missing prefix folder",
         {"", "", wine.string(), (home.path() / "new-prefix").string()},
         ""},
        {"a relative Wine", {"", "", "bin/wine", ""}, "Wine program: give the full path"},
        {"a Wine that is not executable",
         {"", "", (home.path() / "plain").string(), ""},
         "is not an executable file"},
        {"a Wine that is a folder", {"", "", home.path().string(), ""}, "not an executable file"},
        {"a prefix that is a file",
         {"", "", "", (home.path() / "plain").string()},
         "Wine prefix: " + (home.path() / "plain").string() + " is not a folder"},
        {"a bad argument spoils the whole set", {"'", "", wine.string(), ""}, "Arguments"},
    };
    for (const Case& c : cases) {
        try {
            usable_launch_options(c.options);
            EXPECT_TRUE(c.error_part.empty()) << c.what << ": accepted";
        } catch (const LaunchOptionError& e) {
            EXPECT_NE(std::string(e.what()).find(c.error_part), std::string::npos)
                << c.what << ": " << e.what();
            EXPECT_FALSE(c.error_part.empty()) << c.what;
        }
    }
}

TEST(LaunchOptions, StoredPerGamePrivatelyAndAnUnreadableFileIsNeverTakenAsNone) {
    TempHome home;
    // The same arguments and environment values are read back exactly for this game.
    const LaunchOptions neb{"--fast", "A=1", "/usr/bin/wine", ""};
    save_launch_options("neb", neb);
    save_launch_options("other", {"-x", "", "", ""});
    EXPECT_EQ(load_launch_options("neb"), neb);
    EXPECT_EQ(load_launch_options("missing"), LaunchOptions{});
    struct stat st {};
    ASSERT_EQ(::stat(launch_options_file().c_str(), &st), 0);
    // 0600 gives read and write to the owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "launch options readable by others";

    save_launch_options("neb", {});  // empty options remove the game's entry
    EXPECT_EQ(load_launch_options("neb"), LaunchOptions{});
    // Clearing one game's options leaves the other game's entry in place.
    EXPECT_EQ(load_launch_options("other").arguments, "-x") << "another game's options were lost";

    // A damaged file stops a start (load throws) and is moved aside by the next save.
    write_bytes(launch_options_file(), "{not json");
    // Even a game whose entry was saved intact cannot be loaded while the file is damaged.
    EXPECT_THROW(load_launch_options("other"), std::runtime_error);
    // The save succeeds over the damaged file, and the file's old bytes are kept in a .corrupt
    // copy beside it.
    save_launch_options("neb", neb);
    EXPECT_EQ(load_launch_options("neb"), neb);
    EXPECT_EQ(read_bytes(launch_options_file().string() + ".corrupt"), "{not json");
}

}  // namespace
}  // namespace orrenta

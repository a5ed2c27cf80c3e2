/*
 * Tests how bought games are remembered per account. account_key turns a user record into the key
 * that orders are stored under. remember_order writes an order id for a key and a game, and
 * owns_game reads it back. Each test runs in its own TempHome with the data folders created first,
 * so the owned-games file starts out absent. The last test seeds that file with content it cannot
 * use and shows that nothing is owned until the file is written again.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "data/json_io.h"
#include "data/owned_games.h"
#include "data/paths.h"
#include "support/test_support.h"

namespace orrenta {
namespace {

// Only an object with a string email member yields a key, trimmed and lower-cased. Every other
// shape gives the empty key, including a null record and a bare string.
TEST(OwnedGames, AccountKeyIsTheTrimmedLowerCaseAddress) {
    struct Case {
        const char* label;
        Json user;
        std::string key;
    };
    const Case cases[] = {
        {"plain", {{"email", "a@b.test"}}, "a@b.test"},
        {"case and blanks", {{"email", "  Ann@B.Test \n"}}, "ann@b.test"},
        {"no address", {{"displayName", "Ann"}}, ""},
        {"address not text", {{"email", 7}}, ""},
        {"null record", nullptr, ""},
        {"record not an object", "a@b.test", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(account_key(c.user), c.key) << c.label;
}

TEST(OwnedGames, EachAccountKeepsItsOwnOrders) {
    test::TempHome home;
    // Creates the folders that hold the owned-games file before any order is remembered into it.
    ASSERT_TRUE(create_data_folders(nullptr));
    EXPECT_FALSE(owns_game("ann@b.test", "neb")) << "nothing is owned without a file";

    remember_order("ann@b.test", "neb", "ORDER-1");
    // The order id is stored as given, so a number stays a number in the file, as the expected
    // JSON below shows.
    remember_order("bob@b.test", "star", 42);
    remember_order("", "neb", "ORDER-2");  // no account: nothing to remember it by

    EXPECT_TRUE(owns_game("ann@b.test", "neb"));
    EXPECT_FALSE(owns_game("ann@b.test", "star")) << "an account inherited another's order";
    EXPECT_TRUE(owns_game("bob@b.test", "star"));
    EXPECT_FALSE(owns_game("bob@b.test", "neb"));
    EXPECT_FALSE(owns_game("", "neb"));
    // The file holds one object per account key, each mapping a game id to an object with its
    // orderId. The order given under the empty key left no entry at all.
    EXPECT_EQ(read_json_file(owned_games_file()),
              (Json{{"ann@b.test", {{"neb", {{"orderId", "ORDER-1"}}}}},
                    {"bob@b.test", {{"star", {{"orderId", 42}}}}}}));
}

TEST(OwnedGames, ADamagedFileOwnsNothingAndIsStartedAnew) {
    // Over 4 MiB of orders, each account with one: no file of ours, and too long to read.
    std::string huge = R"({"ann@b.test": {"neb": {"orderId": "1"}})";
    // Drops the closing brace so more accounts can be appended inside the same object. The loop
    // stops once the text passes 4u << 20 = 4194304 bytes, and the brace is put back after it.
    huge.pop_back();
    for (int i = 0; huge.size() <= (4u << 20); ++i) {
        huge += ", \"a" + std::to_string(i) + R"(@b.test": {"g": {"orderId": "1"}})";
    }
    huge += "}";
    // The four texts are a parse error, an array, a game list that is not an object, and an object
    // too long to read. Each gets a fresh home, so one case cannot leave a valid file for the
    // next.
    for (const std::string& text : {std::string("{not json"), std::string("[1, 2]"),
                                    std::string(R"({"ann@b.test": ["neb"]})"), huge}) {
        SCOPED_TRACE(text.substr(0, 40));
        test::TempHome home;
        ASSERT_TRUE(create_data_folders(nullptr));
        std::ofstream(owned_games_file()) << text;

        EXPECT_FALSE(owns_game("ann@b.test", "neb"));
        remember_order("ann@b.test", "neb", "ORDER-1");
        EXPECT_TRUE(owns_game("ann@b.test", "neb"));
    }
}

}  // namespace
}  // namespace orrenta

/*
 * Tests the pure helpers behind store rows and cards: the row label, and the action button chosen
 * from price, ownership, install state and download state. They also cover search normalisation
 * and matching, the description and Linux notice, and the summed manifest size. Each helper takes
 * a catalogue entry or manifest as Json and returns text or a small struct, so most tests are
 * tables of inputs and expected results.
 */
#include <gtest/gtest.h>

#include "store/catalogue.h"
#include "support/test_support.h"

namespace orrenta {
namespace {

TEST(StoreCatalogue, RowTextShowsTitleAndOnlyPositivePrices) {
    struct Case {
        Json entry;
        QString text;
    };
    // A price is shown only when it is positive, and it is printed as given, so 10.0 stays "10.0".
    // A missing title becomes "Untitled", but an empty title stays empty. Without a shown price,
    // the row keeps a trailing space.
    const std::vector<Case> cases = {
        {{{"title", "Nebula"}}, "Nebula "},
        {{{"title", "Nebula"}, {"price", 0}}, "Nebula "},
        {{{"title", "Nebula"}, {"price", -3}}, "Nebula "},
        {{{"title", "Nebula"}, {"price", 5}}, "Nebula - $5"},
        {{{"title", "Nebula"}, {"price", 9.99}}, "Nebula - $9.99"},
        {{{"title", "Nebula"}, {"price", 10.0}}, "Nebula - $10.0"},
        {{{"price", 5}}, "Untitled - $5"},
        {Json::object(), "Untitled "},
        {{{"title", ""}}, " "},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(store_row_text(c.entry), c.text) << "row of " << c.entry.dump();
    }
}

TEST(StoreCatalogue, ActionButtonFollowsPriceThenInstalledThenDownload) {
    // The installed database, keyed by game id. Only "neb" counts as installed here.
    const Json db = {{"neb", {{"title", "Nebula"}}}};
    struct Case {
        Json entry;
        bool downloading;
        QString text;
        bool enabled;
        bool owned = false;
    };
    // Rules in order. A positive price gives an always-enabled Buy, even when installed or
    // downloading, unless the game is owned. Next, an installed id gives Show in Library.
    // Otherwise the button is Install, disabled while a download runs. A numeric or missing id
    // never matches the database.
    const std::vector<Case> cases = {
        {{{"id", "x"}, {"price", 9.99}}, false, "Buy - $9.99", true},
        {{{"id", "x"}, {"price", 9.99}}, true, "Buy - $9.99", true},
        {{{"id", "neb"}, {"price", 5}}, true, "Buy - $5", true},  // installed but priced
        {{{"id", "neb"}}, false, "Show in Library", true},
        {{{"id", "neb"}, {"price", -1}}, true, "Show in Library", true},
        {{{"id", "other"}}, false, "Install", true},
        {{{"id", "other"}}, true, "Install", false},
        {Json::object(), false, "Install", true},
        {{{"id", 7}}, false, "Install", true},
        // Bought by this account: installed like a free game.
        {{{"id", "x"}, {"price", 9.99}}, false, "Install", true, true},
        {{{"id", "x"}, {"price", 9.99}}, true, "Install", false, true},
        {{{"id", "neb"}, {"price", 5}}, true, "Show in Library", true, true},
    };
    for (const auto& c : cases) {
        const ActionButton b = store_action_button(c.entry, db, c.downloading, c.owned);
        EXPECT_EQ(b.text, c.text) << c.entry.dump() << " downloading=" << c.downloading;
        EXPECT_EQ(b.enabled, c.enabled) << c.entry.dump() << " downloading=" << c.downloading;
    }
}

TEST(StoreCatalogue, SearchLowerCasesWholeTextsAndTrimsTheTerm) {
    // Only the ends are trimmed, so the inner double space survives, and lower-casing also covers
    // non-ASCII letters.
    EXPECT_EQ(search_term("  NEB  "), "neb");
    EXPECT_EQ(search_term(" Star  Field "), "star  field");
    EXPECT_EQ(search_term("ÄRGER"), QString::fromUtf8("ärger"));

    const Json entry = {
        {"title", "Nebula Ärger"}, {"description", "Space\nTrader"}, {"developer", "Orbit Works"}};
    // Only the title and the description are made searchable. A term matches if it is contained in
    // either one, and a blank term, trimmed to empty, matches everything.
    const QString t = searchable_text(entry, "title");
    const QString d = searchable_text(entry, "description");
    EXPECT_TRUE(matches_search(t, d, search_term(" NEB ")));
    EXPECT_TRUE(matches_search(t, d, search_term("ärger")));
    EXPECT_TRUE(matches_search(t, d, search_term("TRADER")));
    EXPECT_FALSE(matches_search(t, d, search_term("orbit"))) << "developer must not be searched";
    EXPECT_TRUE(matches_search(t, d, search_term("   ")));
    EXPECT_TRUE(matches_search(QString(), QString(), QString()));

    // Absent values search as empty text.
    EXPECT_EQ(searchable_text({{"title", nullptr}}, "title"), "");
    // A null value, a missing key and an array entry all give empty text instead of throwing.
    EXPECT_EQ(searchable_text(Json::object(), "description"), "");
    EXPECT_EQ(searchable_text(Json::array(), "title"), "");
}

TEST(StoreCatalogue, DescriptionGetsAccountNoticeAsRichText) {
    // Without needs_account, the description comes back as plain text, so its tags are shown
    // literally rather than rendered.
    const CardDescription plain = store_description({{"description", "Fly <b>fast</b>"}});
    EXPECT_FALSE(plain.rich);
    EXPECT_EQ(plain.text, "Fly <b>fast</b>");

    // With needs_account true, newlines become <br> and a bold warning is appended, so the card
    // must render the text as rich text.
    const CardDescription rich =
        store_description({{"description", "First\nSecond"}, {"needs_account", true}});
    EXPECT_TRUE(rich.rich);
    EXPECT_EQ(rich.text, QString::fromUtf8("First<br>Second<br><br><b style=\"color: #FFD700;\">"
                                           "⚠️ This game requires an account to play.</b>"));
    // needs_account false keeps the text plain.
    EXPECT_FALSE(store_description({{"needs_account", false}}).rich);
}

TEST(StoreCatalogue, LinuxNotice) {
    EXPECT_EQ(linux_notice({{"linux_supported", true}}).text, "This game is supported on Linux!");
    EXPECT_EQ(linux_notice({{"linux_supported", true}}).style, "color: #00ff99; font-size: 12px;");
    // A value of 0 does not count as supported and gets the other colour.
    EXPECT_EQ(linux_notice({{"linux_supported", 0}}).style, "color: #ffaa44; font-size: 12px;");
}

TEST(StoreCatalogue, ManifestSizeTextSumsReadableSizes) {
    struct Case {
        Json manifest;
        QString text;
    };
    // Sizes may be numbers or numeric strings: 1024 plus "512" is 1536 bytes, shown as 1.50 KB.
    // The second case sums a float, a boolean, a decimal string and a missing size to 13 bytes. An
    // empty or absent files list gives Unknown, as does a total of zero or a total made negative
    // by a size of -20.
    const std::vector<Case> cases = {
        {{{"files", {{{"path", "a"}, {"size", 1024}}, {{"path", "b"}, {"size", "512"}}}}},
         "1.50 KB"},
        {{{"files",
           {{{"path", "a"}, {"size", 12.9}},
            {{"path", "b"}, {"size", true}},
            {{"path", "c"}, {"size", "1.5"}},
            {{"path", "d"}}}}},
         "13.00 B"},
        {{{"files", Json::array()}}, "Unknown"},
        {Json::object(), "Unknown"},
        {{{"files", {{{"path", "a"}, {"size", 0}}}}}, "Unknown"},
        {{{"files", {{{"path", "a"}, {"size", 10}}, {{"path", "b"}, {"size", -20}}}}}, "Unknown"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(manifest_size_text(c.manifest), c.text) << c.manifest.dump();
    // A manifest that is not an object, or a files entry that is not an object, throws instead of
    // giving Unknown.
    EXPECT_THROW(manifest_size_text(Json::array()), std::exception);
    EXPECT_THROW(manifest_size_text({{"files", {1}}}), std::exception);
}

}  // namespace
}  // namespace orrenta

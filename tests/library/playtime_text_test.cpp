/*
 * Checks how playtime becomes text and a library order, and how desktop shortcuts are named and
 * written. Each test runs a table of cases against one function, with a fixed clock or fixed
 * records, so a failure names its case.
 */
#include "library/playtime_text.h"

#include <gtest/gtest.h>

#include "library/shortcuts.h"

namespace orrenta {
namespace {

TEST(PlaytimeText, TellsHowLongAndWhen) {
    // A fixed now keeps the day words stable: at(d, h) is the epoch second of hour h, d days
    // before now, so at(7, 12) is noon on 13 Mar 2026, past the six days still told in days.
    const QDateTime now(QDate(2026, 3, 20), QTime(10, 0));
    const auto at = [&](int days_ago, int hour) {
        return QDateTime(now.date().addDays(-days_ago), QTime(hour, 0)).toSecsSinceEpoch();
    };
    struct Case {
        Playtime time;
        QString text;
    };
    // 11520 s reads as 3 h 12 min, and 25*60+59 s reads as 25 min, so leftover seconds are
    // dropped. A time after now still reads as today.
    const std::vector<Case> cases = {
        {{0, 0, 0}, "Never played"},
        {{11520, at(0, 1), 4}, "Played 3 h 12 min · Last played today"},
        {{59, at(1, 23), 1}, "Played under a minute · Last played yesterday"},
        {{25 * 60 + 59, at(6, 0), 1}, "Played 25 min · Last played 6 days ago"},
        {{7200, at(7, 12), 2}, "Played 2 h · Last played on 13 Mar 2026"},
        {{60, at(-2, 12), 1}, "Played 1 min · Last played today"},  // a clock set back
        {{0, at(0, 9), 0}, "Never played"},                         // the first session still runs
    };
    for (const Case& c : cases)
        EXPECT_EQ(playtime_text(c.time, now), c.text) << c.text.toStdString();
}

TEST(PlaytimeText, LibraryOrders) {
    // Titles sort without regard to case (Alpha, mid, Never, zeta), which a plain byte order would
    // split by capitals. An unknown sort falls back to this order, and the entry without records
    // goes last in both time orders.
    const Json db = {{"z", {{"title", "zeta"}}},
                     {"a", {{"title", "Alpha"}}},
                     {"m", {{"title", "mid"}, {"id", "own"}}},
                     {"n", {{"title", "Never"}}}};
    PlayRecords records;
    records.played["z"] = {100, 500, 1};
    records.played["a"] = {300, 200, 1};
    records.played["own"] = {300, 900, 2};  // starts are recorded under the entry's own id
    struct Case {
        std::string sort;
        std::vector<std::string> ids;
    };
    // m and a both hold 300 s, and the playtime order expects m first, so that tie is not settled
    // by name.
    const std::vector<Case> cases = {
        {"name", {"a", "m", "n", "z"}},
        {"last_played", {"m", "z", "a", "n"}},
        {"playtime", {"m", "a", "z", "n"}},
        {"nonsense", {"a", "m", "n", "z"}},
    };
    for (const Case& c : cases) EXPECT_EQ(library_order(db, records, c.sort), c.ids) << c.sort;
}

TEST(Shortcuts, FileNamesComeFromTheIdAlone) {
    struct Case {
        std::string id;
        std::string name_start;
        bool hashed;
    };
    // A hashed name is the given start plus 12 characters and the 8 of .desktop. A space or a bare
    // '..' forces a hash, and the 300-character id is cut to 100 characters and hashed.
    const std::vector<Case> cases = {
        {"starter-quest_2.0", "orrenta-games-starter-quest_2.0.desktop", false},
        {"a b", "orrenta-games-a_b-", true},
        {"a_b", "orrenta-games-a_b.desktop", false},
        {"..", "orrenta-games-..-", true},
        {std::string(300, 'x'), "orrenta-games-" + std::string(100, 'x') + "-", true},
    };
    for (const Case& c : cases) {
        const std::string name = shortcut_file_name(c.id);
        EXPECT_EQ(name.rfind(c.name_start, 0), 0u) << name;
        EXPECT_EQ(name.size(), c.name_start.size() + (c.hashed ? 12 + 8 : 0)) << name;
    }
    EXPECT_NE(shortcut_file_name("a b"), shortcut_file_name("a:b"));
    EXPECT_THROW(desktop_entry_text("bad\nid", "T", ""), std::runtime_error);
    EXPECT_NE(desktop_entry_text("x", "T", "")
                  .find("\nExec=orrenta-games "
                        "\"orrenta://store/play/x\"\n"),
              std::string::npos);
    // In Exec a backslash in the quoted argument becomes four, doubled for the quotes and again
    // for the string escaping. $ gains an escaped backslash, and % is doubled so it is not read as
    // a field code.
    EXPECT_NE(desktop_entry_text("a\\b$%", "T", "")
                  .find("\nExec=orrenta-games \"orrenta://store/play/a\\\\\\\\b\\\\$%%\"\n"),
              std::string::npos)
        << desktop_entry_text("a\\b$%", "T", "");
}

}  // namespace
}  // namespace orrenta

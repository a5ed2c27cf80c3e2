/*
 * Checks where a game's install folder is taken to be, which folders can take an install, and the
 * move journal, each test under its own temporary home. game_place falls back to library_dir()/id
 * whenever the places file is missing, unparsable or holds an entry that is not a normal absolute
 * path ending in the id. set_game_place records only places away from the library, refuses a path
 * ending in another name, and keeps the file private. The journal is written, read back, rejected
 * when its target does not end in the game id, and removed.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "data/game_places.h"
#include "data/json_io.h"
#include "data/paths.h"
#include "support/test_support.h"

namespace orrenta {
namespace {

namespace fs = std::filesystem;

TEST(GamePlaces, APlaceIsRecordedOnlyAwayFromTheLibraryAndAnUnusableRecordMeansTheLibrary) {
    test::TempHome home;
    const fs::path elsewhere = home.path() / "disk2" / "nebula";
    // With no places file yet, every id resolves to its own folder inside the library.
    EXPECT_EQ(game_place("nebula"), library_dir() / "nebula") << "no file: the library";

    set_game_place("nebula", elsewhere);
    EXPECT_EQ(game_place("nebula"), elsewhere);
    // Recording one game leaves every other id at its library default.
    EXPECT_EQ(game_place("other"), library_dir() / "other");
    struct stat st {};
    ASSERT_EQ(::stat(game_places_file().c_str(), &st), 0);
    // Masking with 0777 keeps only the permission bits, so the file type bits in st_mode do not
    // affect the check; 0600 is owner read and write only.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "game_places.json is not private";

    // Setting the default place removes the entry instead of storing it, so the file reads back as
    // an empty object.
    set_game_place("nebula", library_dir() / "nebula");
    EXPECT_EQ(read_json_file(game_places_file()), Json::object())
        << "the default place is not recorded";
    EXPECT_THROW(set_game_place("nebula", home.path() / "disk2" / "other"), std::runtime_error)
        << "a place must end in the game's id";

    // A record another program wrote could point a delete anywhere: only a normal absolute
    // path ending in the id is taken.
    const struct {
        const char* label;
        Json value;
    } bad[] = {
        {"relative", "disk2/nebula"},
        {"not ending in the id", "/srv/games"},
        {"with ..", "/srv/../etc/nebula"},
        {"not text", 42},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(c.label);
        // The bad value is written straight through safe_write_json, skipping set_game_place's
        // checks, so this tests what game_place does with such a record when it reads it.
        safe_write_json(game_places_file(), Json{{"nebula", c.value}});
        EXPECT_EQ(game_place("nebula"), library_dir() / "nebula");
    }
    test::write_bytes(game_places_file(), "{not json");
    EXPECT_EQ(game_place("nebula"), library_dir() / "nebula");
}

TEST(GamePlaces, AnInstallFolderMustExistBeAFolderAndTakeFiles) {
    test::TempHome home;
    const fs::path file = home.path() / "a-file";
    test::write_bytes(file, "x");
    const struct {
        const char* label;
        fs::path folder;
        const char* says;  // part of the message; nullptr: usable
    } cases[] = {
        {"a folder", home.path(), nullptr},
        {"missing", home.path() / "gone", "does not exist"},
        {"a file", file, "is a file, not a folder"},
        // /proc takes no new files, for root too (mode bits would not stop root).
        {"unwritable", "/proc", "cannot be written"},
        {"relative", "games", "full path"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto problem = install_folder_problem(c.folder);
        if (c.says == nullptr) {
            EXPECT_FALSE(problem) << *problem;
        } else {
            ASSERT_TRUE(problem);
            EXPECT_NE(problem->find(c.says), std::string::npos) << *problem;
        }
    }
    // Exactly two entries are expected, the .local folder and a-file; a third would be the test
    // file install_folder_problem made to learn whether a folder takes files.
    EXPECT_EQ(std::distance(fs::directory_iterator(home.path()), fs::directory_iterator()), 2)
        << "the probe file stayed beside .local and a-file";
}

TEST(GamePlaces, TheMoveJournalReadsBackAndAMalformedOneReadsAsNone) {
    test::TempHome home;
    EXPECT_FALSE(read_move_journal());
    write_move_journal({"nebula", "/a/nebula", "/b/nebula", "copy"});
    const auto journal = read_move_journal();
    ASSERT_TRUE(journal);
    EXPECT_EQ(journal->to, fs::path("/b/nebula"));
    EXPECT_EQ(journal->how, "copy");
    write_move_journal({"nebula", "/a/nebula", "/b/other", "copy"});
    // The journal is refused because its target ends in other, not in its game id nebula, yet the
    // file stays on disk until remove_move_journal is called.
    EXPECT_FALSE(read_move_journal()) << "a journal naming another folder than the game's";
    EXPECT_TRUE(move_journal_exists());
    remove_move_journal();
    EXPECT_FALSE(move_journal_exists());
}

}  // namespace
}  // namespace orrenta

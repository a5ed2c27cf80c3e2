/*
 * Tests the data folders and the installed-games database. It covers folder creation, loading (a
 * missing file loads as an empty object with no log, an unreadable one as an empty object with one
 * log line), saving with exact bytes and log text, and keeping member order when a record is
 * replaced. It also checks that a corrupt file is set aside before the next save, and that a
 * failed write or rename leaves the old file in place. FileSizeLimit lowers the process file size
 * limit while it lives, so writes can be made to fail on demand even when root runs the tests.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <fstream>

#include "data/installed_db.h"
#include "data/json_io.h"
#include "data/paths.h"
#include "support/test_support.h"

namespace orrenta {
namespace {

using test::StdoutCapture;
using test::TempHome;

// Every record carries the same version, so records differ only in their title.
Json record(const std::string& title) { return Json{{"title", title}, {"version", "1.0.0"}}; }

std::vector<std::string> keys_of(const Json& db) {
    std::vector<std::string> keys;
    // Iterates in the object's stored member order, which the ordering tests compare against.
    for (auto it = db.begin(); it != db.end(); ++it) keys.push_back(it.key());
    return keys;
}

void write_text(const fs::path& file, const std::string& text) {
    std::ofstream out(file, std::ios::binary);
    out << text;
}

// The temporary files of safe_write_json ("<target>.tmp.<random>") left beside `target`.
std::vector<fs::path> temporary_files_beside(const fs::path& target) {
    std::vector<fs::path> found;
    const std::string prefix = target.filename().string() + ".tmp.";
    for (const auto& e : fs::directory_iterator(target.parent_path())) {
        // rfind(prefix, 0) can only match at position 0, so this is a starts-with test on the file
        // name.
        if (e.path().filename().string().rfind(prefix, 0) == 0) found.push_back(e.path());
    }
    return found;
}

// Files may grow to 64 KiB only while it lives; larger writes fail with EFBIG.
class FileSizeLimit {
  public:
    FileSizeLimit() {
        // SIGXFSZ is ignored first; otherwise a write past the limit would kill the test process
        // instead of failing with EFBIG.
        old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &old_);
        rlimit tiny = old_;
        // 64 << 10 is 65536 bytes. Only the soft limit is lowered, and the hard limit stays as it
        // was.
        tiny.rlim_cur = 64 << 10;
        ::setrlimit(RLIMIT_FSIZE, &tiny);
    }
    // Restores the limit and then the old handler, undoing the constructor's steps in reverse
    // order.
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &old_);
        std::signal(SIGXFSZ, old_handler_);
    }

  private:
    rlimit old_{};
    void (*old_handler_)(int) = nullptr;
};

// Lists the set-aside copies of the database in the launcher data folder, found by their
// installed_games.json.corrupt- name prefix.
std::vector<fs::path> corrupt_copies() {
    std::vector<fs::path> found;
    for (const auto& e : fs::directory_iterator(launcher_data_dir())) {
        if (e.path().filename().string().rfind("installed_games.json.corrupt-", 0) == 0) {
            found.push_back(e.path());
        }
    }
    return found;
}

TEST(DataFolders, CreatedWithParentsInOrder) {
    TempHome home;
    // Removing .local forces create_data_folders to build the whole chain of parent folders.
    fs::remove_all(home.path() / ".local");
    std::string error;
    ASSERT_TRUE(create_data_folders(&error)) << error;
    for (const fs::path& dir :
         {launcher_data_dir(), library_dir(), thumbnail_cache(), logo_cache()}) {
        EXPECT_TRUE(fs::is_directory(dir)) << dir;
    }
    // Pins the data folder to a fixed place under the home's .local/share.
    EXPECT_EQ(launcher_data_dir(), home.path() / ".local/share/OrrentaGamesLauncher");
    // Existing folders are no failure.
    EXPECT_TRUE(create_data_folders(&error)) << error;
}

TEST(DataFolders, HomeThatIsAFileIsReported) {
    TempHome home;
    const fs::path file = home.path() / "home-file";
    write_text(file, "x");
    // HOME now names a regular file, so nothing can be created beneath it, and the error must name
    // that path.
    setenv("HOME", file.c_str(), 1);
    std::string error;
    EXPECT_FALSE(create_data_folders(&error));
    EXPECT_NE(error.find(file.string()), std::string::npos) << error;
}

TEST(InstalledDb, MissingFileIsAnEmptyDatabaseWithoutLog) {
    TempHome home;
    StdoutCapture out;
    EXPECT_EQ(load_installed_db(), Json::object());
    EXPECT_EQ(out.text(), "");
}

TEST(InstalledDb, FirstAddCreatesTheFileWithOneMember) {
    TempHome home;
    StdoutCapture out;
    ASSERT_TRUE(add_game_to_db("nebula", record("Nebula")));
    // The exact bytes show a two-space indent and no newline after the closing brace.
    EXPECT_EQ(read_file(installed_games_db()),
              "{\n  \"nebula\": {\n    \"title\": \"Nebula\",\n    \"version\": \"1.0.0\"\n  }\n}");
    // No file with the bare .tmp suffix is left beside the database after a successful add.
    EXPECT_FALSE(fs::exists(installed_games_db().string() + ".tmp"));
    const std::string db = installed_games_db().string();
    EXPECT_EQ(out.text(),
              "[LOG] Adding game to DB: nebula\n"
              "[LOG] Saving DB with 1 games\n"
              "[LOG] Writing JSON to: " +
                  db +
                  "\n"
                  "[LOG] File replaced successfully: " +
                  db +
                  "\n"
                  "[LOG] ✓ DB saved successfully\n"
                  "[LOG] ✓ Game added to DB: nebula\n");
    StdoutCapture again;
    EXPECT_EQ(load_installed_db(), Json({{"nebula", record("Nebula")}}));
    // Loading logs a single line with the number of games.
    EXPECT_EQ(again.text(), "[LOG] Loaded DB with 1 games\n");
}

TEST(InstalledDb, ReplacingKeepsOrderAndReAddedGoesLast) {
    TempHome home;
    for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(add_game_to_db(id, record(id)));
    // Replacing an existing id keeps its original place among the members.
    ASSERT_TRUE(add_game_to_db("a", record("A2")));
    Json db = load_installed_db();
    EXPECT_EQ(keys_of(db), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(db["a"]["title"], "A2");

    db.erase("a");
    save_installed_db(db);
    // An id that was erased and then added again goes to the end: b, c, a.
    ASSERT_TRUE(add_game_to_db("a", record("A3")));
    EXPECT_EQ(keys_of(load_installed_db()), (std::vector<std::string>{"b", "c", "a"}));
}

TEST(InstalledDb, EmptyDatabaseIsTwoCharacters) {
    TempHome home;
    save_installed_db(Json::object());
    EXPECT_EQ(read_file(installed_games_db()), "{}");
}

TEST(InstalledDb, AccentedTitleIsEscapedAndReadsBack) {
    TempHome home;
    ASSERT_TRUE(add_game_to_db("g", record("Caf\u00e9")));
    EXPECT_NE(read_file(installed_games_db()).find("\"Caf\\u00e9\""), std::string::npos);
    EXPECT_EQ(load_installed_db()["g"]["title"], "Caf\u00e9");
}

TEST(InstalledDb, UnreadableFileLoadsEmptyWithLogLine) {
    struct Case {
        const char* what;
        const char* text;
    };
    // Each case gets a fresh TempHome so one case's file cannot affect the next. Valid JSON that
    // is not an object (a number, null, an array) is refused just like broken text.
    const std::vector<Case> cases = {
        {"invalid JSON", "{\"a\": "}, {"empty file", ""}, {"a number", "42"}, {"null", "null"},
        {"an array", "[1, 2]"},
    };
    for (const auto& c : cases) {
        TempHome home;
        write_text(installed_games_db(), c.text);
        StdoutCapture out;
        EXPECT_EQ(load_installed_db(), Json::object()) << c.what;
        const std::string log = out.text();
        EXPECT_EQ(log.rfind("[LOG] DB load error: ", 0), 0u) << c.what << ": " << log;
        // Exactly one newline means exactly one log line, and it must start with the load error
        // prefix.
        EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    }
}

TEST(InstalledDb, CorruptFileIsSetAsideBeforeTheNextSave) {
    TempHome home;
    const std::string broken = "{\"old\": {\"title\": \"Old\"";
    write_text(installed_games_db(), broken);
    // The unreadable file loads as empty, so without the set-aside the next save would overwrite
    // the old records.
    ASSERT_EQ(load_installed_db(), Json::object());

    StdoutCapture out;
    ASSERT_TRUE(add_game_to_db("new", record("New")));
    const auto copies = corrupt_copies();
    ASSERT_EQ(copies.size(), 1u) << "the unreadable database was overwritten, its records lost";
    EXPECT_EQ(read_file(copies[0]), broken);
    const std::string log = out.text();
    // The log names the copy's path, so a user can find the lost records.
    EXPECT_NE(log.find(copies[0].string()), std::string::npos) << log;
    // The records of the save are kept, and the next save leaves the set-aside copy alone.
    EXPECT_EQ(keys_of(load_installed_db()), std::vector<std::string>{"new"});
    ASSERT_TRUE(add_game_to_db("more", record("More")));
    EXPECT_EQ(keys_of(load_installed_db()), (std::vector<std::string>{"new", "more"}));
    // Still only one copy, because the second save found a readable file and had nothing to set
    // aside.
    EXPECT_EQ(corrupt_copies().size(), 1u);
}

TEST(InstalledDb, SaveAfterTheDataFolderVanishedRecreatesIt) {
    TempHome home;
    // Deleting the whole data folder checks that the save creates it again instead of failing.
    fs::remove_all(launcher_data_dir());
    ASSERT_TRUE(add_game_to_db("g", record("G")));
    EXPECT_EQ(keys_of(load_installed_db()), std::vector<std::string>{"g"});
}

TEST(InstalledDb, FailedSaveLeavesTheOldFileAndReportsFalse) {
    TempHome home;
    ASSERT_TRUE(add_game_to_db("kept", record("Kept")));
    const std::string before = read_file(installed_games_db());
    StdoutCapture out;
    {
        // A database larger than the file size limit: the write fails, also for root.
        const Json huge = record(std::string(1 << 20, 'x'));
        // The 1 MiB title (1 << 20 bytes) makes the file larger than the 64 KiB allowed in this
        // scope, so the write fails.
        FileSizeLimit limit;
        // The same failure shows two ways: add_game_to_db returns false, while save_installed_db
        // throws.
        EXPECT_FALSE(add_game_to_db("lost", huge));
        EXPECT_THROW(save_installed_db(Json{{"lost", huge}}), std::exception);
    }
    // Each failed write removed its own temporary file.
    EXPECT_TRUE(temporary_files_beside(installed_games_db()).empty());

    EXPECT_EQ(read_file(installed_games_db()), before);
    const std::string log = out.text();
    const auto write_failed = log.find("[LOG] JSON write failed: ");
    const auto save_failed = log.find("[LOG] ✗ Failed to save DB: ");
    const auto add_failed = log.find("[LOG] ✗ Failed to add game to DB: ");
    ASSERT_NE(write_failed, std::string::npos) << log;
    ASSERT_NE(save_failed, std::string::npos) << log;
    ASSERT_NE(add_failed, std::string::npos) << log;
    // The write failure is logged before the save failure, and the save failure before the add
    // failure, so each layer logs as the error passes up.
    EXPECT_LT(write_failed, save_failed);
    EXPECT_LT(save_failed, add_failed);
}

TEST(InstalledDb, FailedRenameKeepsTheTarget) {
    TempHome home;
    // A folder in the way of the target: the rename fails, whoever runs the test.
    const fs::path target = launcher_data_dir() / "blocked.json";
    // A non-empty folder at the target's name makes the final rename fail, and the folder must
    // survive it.
    fs::create_directories(target / "inside");
    EXPECT_THROW(safe_write_json(target, Json::object()), std::exception);
    EXPECT_TRUE(fs::is_directory(target / "inside"));
}

TEST(SafeWriteJson, WritesThroughTmpAndLeavesNoTmp) {
    TempHome home;
    const fs::path target = launcher_data_dir() / "manifest.json";
    // The stale text is longer than the new text, so if the writer reused this name without
    // truncating, leftover bytes would show.
    const std::string stale = "stale leftover that is longer than the new text";
    write_text(target.string() + ".tmp", stale);
    StdoutCapture out;
    safe_write_json(target, Json{{"files", Json::array()}});
    EXPECT_EQ(read_file(target), "{\n  \"files\": []\n}");
    EXPECT_TRUE(temporary_files_beside(target).empty());
    // The leftover .tmp file is untouched, because safe_write_json writes to its own randomly
    // suffixed name.
    EXPECT_EQ(read_file(target.string() + ".tmp"), stale) << "another writer's name was used";
    EXPECT_EQ(out.text(), "[LOG] Writing JSON to: " + target.string() +
                              "\n[LOG] File replaced successfully: " + target.string() + "\n");
}

}  // namespace
}  // namespace orrenta

// The download queue on disk: what comes back, and what a damaged or planted file gives.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "data/json_io.h"
#include "data/paths.h"
#include "install/saved_queue.h"
#include "support/test_support.h"

namespace orrenta {
namespace {

namespace fs = std::filesystem;

// Builds one queue element with a one-file download list, an install folder under library_dir()
// named by the id, a small manifest and a game entry whose id matches that folder. Loading keeps
// this shape, so each spoiled case below starts from it.
SavedDownload saved(const std::string& id, bool paused) {
    return {Json::array({{{"path", "a.dat"}, {"url", "http://127.0.0.1:1/a"}, {"md5", "x"}}}),
            (library_dir() / id).string(),
            {{"version", "1.0"}, {"files", Json::array()}},
            {{"id", id}, {"title", "Game " + id}},
            paused};
}

TEST(SavedQueue, ComesBackInItsOrderWithItsStatesAndPrivate) {
    test::TempHome home;
    // "b" comes before "a", and the two have opposite paused states. Equality on load therefore
    // checks that the saved order is kept, not sorted by id, and that each state comes back.
    const std::vector<SavedDownload> queue = {saved("b", false), saved("a", true)};
    save_queue(queue);
    EXPECT_EQ(load_saved_queue(), queue);
    struct stat st {};
    ASSERT_EQ(::stat(saved_queue_file().c_str(), &st), 0);
    // Masking with 0777 compares only the permission bits, so the file-type bits in st_mode do not
    // matter.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "the queue holds signed file URLs";

    // Saving an empty queue removes the file instead of writing an empty list. Loading then finds
    // no file and gives an empty queue.
    save_queue({});
    EXPECT_FALSE(fs::exists(saved_queue_file())) << "an empty queue left its file";
    EXPECT_TRUE(load_saved_queue().empty());
}

TEST(SavedQueue, AFileThatCannotServeGivesNoQueue) {
    // Each case shapes the file at saved_queue_file() in a fresh home. "missing" does nothing, so
    // no file exists.
    const std::vector<std::pair<const char*, std::function<void(const fs::path&)>>> cases = {
        {"missing", [](const fs::path&) {}},
        {"not JSON", [](const fs::path& f) { test::write_bytes(f, "{\"queue\": ["); }},
        {"no list", [](const fs::path& f) { test::write_bytes(f, R"({"queue": {}})"); }},
        {"a folder", [](const fs::path& f) { fs::create_directory(f); }},
        {"a FIFO", [](const fs::path& f) { ASSERT_EQ(mkfifo(f.c_str(), 0600), 0); }},
        {"a link",
         [](const fs::path& f) {
             // The queue written here is valid and is only moved aside behind a symbolic link. An
             // empty load therefore shows the link itself is refused, not its content.
             save_queue({saved("a", true)});
             fs::rename(f, f.string() + ".real");
             fs::create_symlink(f.string() + ".real", f);
         }},
    };
    for (const auto& [label, make] : cases) {
        SCOPED_TRACE(label);
        // A new home for each case keeps one case's file out of the next.
        test::TempHome home;
        make(saved_queue_file());
        EXPECT_TRUE(load_saved_queue().empty());
    }
}

// Each bad element goes alone; the good one beside it stays.
TEST(SavedQueue, AnElementThatCouldNotHaveBeenSavedIsDropped) {
    // Each case edits only index 1 of a queue saved as {good, bad}.
    const std::vector<std::pair<const char*, std::function<void(Json&)>>> cases = {
        {"not an object", [](Json& e) { e = 5; }},
        {"no id", [](Json& e) { e["game_entry"].erase("id"); }},
        {"an id that leaves the folder", [](Json& e) { e["game_entry"]["id"] = ".."; }},
        {"a folder of another game",
         [](Json& e) { e["install_path"] = (library_dir() / "other").string(); }},
        {"a relative folder", [](Json& e) { e["install_path"] = "library/bad"; }},
        {"a folder that climbs",
         [](Json& e) { e["install_path"] = (library_dir() / "../../.ssh/../bad").string(); }},
        {"no download list", [](Json& e) { e["downloads"] = "a.dat"; }},
        {"a listed file that is no object", [](Json& e) { e["downloads"].push_back(3); }},
        {"no manifest", [](Json& e) { e["manifest"] = Json::array(); }},
        {"the same game twice",
         [](Json& e) {
             // This turns the bad element into a copy of "good", with the same id and folder. Only
             // one element may come back, equal to the first.
             e["game_entry"]["id"] = "good";
             e["install_path"] = (library_dir() / "good").string();
         }},
    };
    for (const auto& [label, spoil] : cases) {
        SCOPED_TRACE(label);
        test::TempHome home;
        save_queue({saved("good", true), saved("bad", false)});
        Json file = read_json_file(saved_queue_file());
        spoil(file["queue"][1]);
        // The edit is written back with write_bytes, not save_queue, so the spoiled JSON reaches
        // disk as it is.
        test::write_bytes(saved_queue_file(), file.dump());
        const auto loaded = load_saved_queue();
        ASSERT_EQ(loaded.size(), 1u);
        EXPECT_EQ(loaded[0], saved("good", true));
    }
    // A missing state is taken as paused: nothing starts unasked.
    test::TempHome home;
    save_queue({saved("a", false)});
    Json file = read_json_file(saved_queue_file());
    // This element was saved with paused false. Loading it without the key must give paused true.
    file["queue"][0].erase("paused");
    test::write_bytes(saved_queue_file(), file.dump());
    ASSERT_EQ(load_saved_queue().size(), 1u);
    EXPECT_TRUE(load_saved_queue()[0].paused);
}

}  // namespace
}  // namespace orrenta

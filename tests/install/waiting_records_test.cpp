// Records of finished downloads that wait for a database held by another process: each ends
// once, the user is told once after the bound, and the process's end loses no file.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "data/installed_db.h"
#include "data/paths.h"
#include "install/waiting_records.h"
#include "support/test_support.h"

namespace orrenta {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// A downloaded game: its folder with the manifest that the download wrote last.
Json downloaded(const std::string& id) {
    // Creates the game's library folder with a manifest.json and returns the record to save. The
    // first test removes that manifest to stand for a game uninstalled by another process.
    fs::create_directories(library_dir() / id);
    test::write_bytes(library_dir() / id / "manifest.json", "{}");
    return {{"title", "Game " + id}, {"version", "1.0"}};
}

// done collects every saved flag in the order the callbacks fire, and told counts waiting notices.
// Both callbacks capture this.
struct Ends {
    std::vector<bool> done;  // every done(saved), in order
    int told = 0;
    WaitingRecords::Done on_done() {
        return [this](bool saved) { done.push_back(saved); };
    }
    WaitingRecords::TellWaiting on_tell() {
        return [this](const LockBusy& busy) {
            // Each waiting notice must carry kInstalledDbBusyText as its message.
            EXPECT_EQ(std::string(busy.what()), kInstalledDbBusyText);
            ++told;
        };
    }
};

// Holding this lock file with LockHolder stands for another process holding the database.
fs::path db_lock() { return installed_games_db().string() + ".lock"; }

TEST(WaitingRecords, AFreeDatabaseSavesAtOnceAndAVanishedGameFails) {
    test::TempHome home;
    WaitingRecords records(nullptr, milliseconds(20), milliseconds(100));
    struct Case {
        const char* name;
        bool keep_manifest;
        bool saved;
    } const cases[] = {
        {"downloaded game", true, true},
        {"uninstalled meanwhile by another process", false, false},
    };
    for (const Case& c : cases) {
        const std::string id = std::string("g") + (c.saved ? "1" : "2");
        const Json record = downloaded(id);
        if (!c.keep_manifest) fs::remove(library_dir() / id / "manifest.json");
        Ends ends;
        // A free database ends the record inside add. If the manifest exists the record is saved;
        // if it is gone, done(false) fires. Either way add returns true and nothing waits.
        EXPECT_TRUE(records.add(id, record, false, ends.on_done(), ends.on_tell())) << c.name;
        EXPECT_EQ(ends.done, std::vector<bool>{c.saved}) << c.name;
        EXPECT_EQ(load_installed_db().contains(id), c.saved) << c.name;
        EXPECT_EQ(records.waiting(), 0u) << c.name;
    }
}

TEST(WaitingRecords, AHeldDatabaseIsWaitedForTellingOnceAndSavesWhenFree) {
    test::TempHome home;
    const Json record = downloaded("held");
    WaitingRecords records(nullptr, milliseconds(20), milliseconds(150));
    Ends ends;
    test::LockHolder other(db_lock());
    // With the lock held, add returns false, no done fires, and one record waits.
    EXPECT_FALSE(records.add("held", record, false, ends.on_done(), ends.on_tell()));
    EXPECT_TRUE(ends.done.empty());
    EXPECT_EQ(records.waiting(), 1u);

    // Told after the bound, once, however many tries follow.
    ASSERT_TRUE(test::wait_until([&] { return ends.told == 1; }));
    // An always-false predicate makes this a 200 ms pause, time enough for several more tries that
    // must not tell again.
    test::wait_until([] { return false; }, milliseconds(200));
    EXPECT_EQ(ends.told, 1) << "the user was told more than once";
    EXPECT_TRUE(ends.done.empty()) << "a record ended while the database was held";

    other.release();
    ASSERT_TRUE(test::wait_until([&] { return !ends.done.empty(); }));
    // A further 100 ms pause would expose a second done call.
    test::wait_until([] { return false; }, milliseconds(100));
    EXPECT_EQ(ends.done, std::vector<bool>{true}) << "a record did not end exactly once";
    EXPECT_EQ(records.waiting(), 0u);
    EXPECT_EQ(load_installed_db()["held"], record);
}

TEST(WaitingRecords, TheProcessEndGivesOneTryAndSaysHowToAddTheGame) {
    test::TempHome home;
    const Json a = downloaded("a");
    const Json b = downloaded("b");
    const Json c = downloaded("c");
    // The 10000 ms bound is never reached in this test, so no notice comes from waiting.
    WaitingRecords records(nullptr, milliseconds(20), milliseconds(10000));
    Ends at_exit, held, freed;
    test::StdoutCapture out;
    test::LockHolder other(db_lock());
    // At exit there is no later: it ends at once, unsaved.
    EXPECT_TRUE(records.add("a", a, true, at_exit.on_done(), at_exit.on_tell()));
    EXPECT_EQ(at_exit.done, std::vector<bool>{false});
    EXPECT_FALSE(records.add("b", b, false, held.on_done(), held.on_tell()));
    // With the lock still held, last_try leaves b waiting no longer and calls neither its done nor
    // its tell.
    records.last_try();
    EXPECT_TRUE(held.done.empty()) << "no window is left to tell at exit";
    EXPECT_EQ(records.waiting(), 0u);

    // One that waits when the lock has just gone is saved by the last try.
    EXPECT_FALSE(records.add("c", c, false, freed.on_done(), freed.on_tell()));
    other.release();
    // Once the lock is gone, last_try saves c and reports done(true).
    records.last_try();
    EXPECT_EQ(freed.done, std::vector<bool>{true});
    EXPECT_TRUE(load_installed_db().contains("c"));

    const std::string text = out.text();
    // Both records that ended unsaved, a and b, must log the busy text and how to add the game
    // again.
    for (const char* id : {"a", "b"}) {
        EXPECT_NE(
            text.find(std::string("[LOG] ✗ Failed to add game to DB: ") + kInstalledDbBusyText +
                      "; its files are kept: install " + id + " again to add it to the library\n"),
            std::string::npos)
            << id << "\n"
            << text;
    }
    EXPECT_TRUE(fs::exists(library_dir() / "b" / "manifest.json")) << "the files went";
    test::wait_until([] { return false; }, milliseconds(100));
    EXPECT_TRUE(held.done.empty()) << "a record was tried again after the last try";
    EXPECT_FALSE(load_installed_db().contains("b"));
}

}  // namespace
}  // namespace orrenta

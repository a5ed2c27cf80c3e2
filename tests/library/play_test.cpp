/*
 * Tests the launcher's Play action and its Verify files action against a local HTTP store and a
 * real game folder. The Play fixture installs a game folder whose manifest.json matches what the
 * store serves, selects a catalog entry, runs _on_play and waits for background work. It then
 * checks one of four outcomes: the game starts, an update request is handed to
 * start_update_signal, the status ends in "Verify failed", or an offline start is offered. Every
 * start_update_signal emission is copied into updates; by default the real downloader slot also
 * receives it unless capture_updates_only cuts it off.
 */
#include <algorithm>

#include <QListWidget>
#include <QPushButton>
#include <QTest>
#include <chrono>

#include "data/installed_db.h"
#include "data/json_io.h"
#include "library/library_activity.h"
#include "library/verification.h"
#include "service/md5.h"
#include "support/library_fixture.h"
#include "support/ui_support.h"

namespace orrenta::test {
namespace {

// One start_update_signal emission, with its four arguments in signal order: the download list,
// the install folder, the store's manifest and the catalog entry.
struct UpdateRequest {
    Json downloads;
    QString install_path;
    Json manifest;
    Json entry;
};

// Each test gets a fresh window and store from LibraryFixture; remote holds the manifest the store
// will serve next, so tests edit remote and then call serve_manifest.
class Play : public LibraryFixture {
  protected:
    void SetUp() override {
        LibraryFixture::SetUp();
        // Connected after the base SetUp so window exists; this lambda is an extra receiver beside
        // the downloader slot, so every update request is recorded whether or not the download
        // also runs.
        QObject::connect(window.get(), &Launcher::start_update_signal, window.get(),
                         [this](const Json& d, const QString& p, const Json& m, const Json& e) {
                             updates.push_back({d, p, m, e});
                         });
    }

    // An installed game "quest": the stand-in program, two data files, the local manifest
    // recording all three, and the same manifest served by the store.
    void install_game(const std::string& id = "quest") {
        const fs::path g = game_folder(id);
        install_stand_in(g / "bin/game");
        write_bytes(g / "data.pak", "level data v1");
        write_bytes(g / "old.txt", "dropped soon");
        // The program's bytes come from install_stand_in, not a literal, so its digest and size
        // are read back from disk.
        game_md5 = file_md5(g / "bin/game");
        // Sizes 13 and 12 are the byte lengths of "level data v1" and "dropped soon"; the "extra"
        // key lets tests check that unknown manifest keys survive being recorded.
        remote = {
            {"version", "1.0"},
            {"files",
             {{{"path", "bin/game"}, {"size", fs::file_size(g / "bin/game")}, {"md5", game_md5}},
              {{"path", "data.pak"}, {"size", 13}, {"md5", md5_hex("level data v1")}},
              {{"path", "old.txt"}, {"size", 12}, {"md5", md5_hex("dropped soon")}}}},
            {"extra", "kept as sent"}};
        // The local record equals the served manifest, so an unchanged Play finds nothing to
        // fetch.
        safe_write_json(g / "manifest.json", remote);
        serve_manifest(id);
    }
    void serve_manifest(const std::string& id = "quest") {
        // The store answers with remote as dumped at this moment, so later edits to remote need
        // another call.
        store.set("/games/manifest/" + id, remote.dump());
    }

    // Catalog metadata as Play receives it; download URLs are built as base_url plus "/" plus the
    // file path, e.g. /files/quest/data.pak.
    Json entry(const std::string& id = "quest") const {
        return {{"id", id},
                {"title", "Play Quest"},
                {"description", ""},
                {"thumbnail_url", ""},
                {"logo_url", ""},
                {"manifest_url", store.url("/games/manifest/" + id)},
                {"exe", ""},
                {"linux_exe", "bin/game"},
                {"no_sandbox", false},
                {"base_url", store.url("/files/" + id)},
                {"developer", "Orrenta"},
                {"version", "1.0"},
                {"linux_supported", true}};
    }

    // Keeps updates from reaching the download path, for tests that look only at what
    // verification hands over.
    void capture_updates_only() {
        // Only the downloader slot is removed; the recording lambda from SetUp stays connected, so
        // updates still fills.
        QObject::disconnect(window.get(), &Launcher::start_update_signal, window.get(),
                            LauncherTestAccess::run_downloader_slot());
    }

    void play(const Json& meta) {
        // Play acts on the selected library entry, so the entry must be set before _on_play.
        inside(window).selected_lib() = meta;
        inside(window)._on_play();
        // Waits for the background verification, so assertions see its final status, log and file
        // changes.
        finish_background();
    }

    bool started(const std::string& id = "quest") const {
        // The presence of this file under bin is how these tests tell that the program written by
        // install_stand_in ran.
        return fs::exists(game_folder(id) / "bin/stand_in_record.txt");
    }

    Json remote;
    std::string game_md5;
    // Every update request emitted during the test, oldest first.
    std::vector<UpdateRequest> updates;
};

TEST_F(Play, WithoutManifestUrlTheGameStartsAtOnceWithoutNetwork) {
    install_game();
    const fs::path manifest = game_folder("quest") / "manifest.json";
    fs::remove(manifest);
    Json meta = entry();
    // An empty manifest_url is meant to skip the check entirely: no request reaches the store and
    // no manifest.json is created.
    meta["manifest_url"] = "";

    play(meta);
    wait_for_record(game_folder("quest") / "bin");
    EXPECT_EQ(store.count("/games/manifest/quest"), 0) << "Play asked the network";
    EXPECT_FALSE(fs::exists(manifest)) << "manifest.json was written without a manifest";
    EXPECT_EQ(status(), "Launched Play Quest");
}

// Play compares recorded digests, not file contents: data.pak is rewritten and the store's size
// for it changes to 99, but every md5 still matches, so nothing is fetched and the game starts.
TEST_F(Play, UpToDateInstallStartsTheGameWithoutReadingFiles) {
    install_game();
    // Changed on disk while the recorded digest matches the store's: trusted, not read.
    write_bytes(game_folder("quest") / "data.pak", "tampered");
    remote["files"][1]["size"] = 99;  // the store's manifest differs in a detail only
    serve_manifest();

    const std::string text = logged([&] { play(entry()); });
    const GameRecord record = wait_for_record(game_folder("quest") / "bin");
    EXPECT_TRUE(updates.empty()) << "an up-to-date game was sent to the download";
    EXPECT_EQ(record.values.at("token"), kToken) << "the game did not find its token";
    EXPECT_EQ(read_bytes(game_folder("quest") / "data.pak"), "tampered");
    // The store's manifest replaces the local record even when nothing is fetched, written
    // indented and unchanged, including the differing size and the "extra" key.
    EXPECT_EQ(read_bytes(game_folder("quest") / "manifest.json"), dump_indented(remote))
        << "the store's manifest was not recorded as it was sent";
    EXPECT_EQ(status(), "Launched Play Quest");
    const auto requests = store.requests();
    ASSERT_EQ(store.count("/games/manifest/quest"), 1);
    // Every manifest request must carry the user's token as a bearer header.
    for (const auto& r : requests) {
        if (r.path == "/games/manifest/quest") {
            EXPECT_EQ(r.authorization, "Bearer " + kToken);
        }
    }
    EXPECT_NE(text.find("[LOG] Checking for updates: Play Quest\n"), std::string::npos);
    EXPECT_NE(text.find("[LOG] Comparing 3 remote files with local installation\n"),
              std::string::npos);
    EXPECT_NE(text.find("[LOG] ✓ All files up to date - launching game\n"), std::string::npos);
    EXPECT_EQ(text.find("Will download"), std::string::npos);
}

// data.pak gets a new digest and old.txt leaves the list: only data.pak is requested, old.txt is
// deleted at once, and manifest.json and the game wait for the download.
TEST_F(Play, ChangedAndDroppedFilesGoToTheUpdateWithoutStartingTheGame) {
    install_game();
    capture_updates_only();
    const std::string before = read_bytes(game_folder("quest") / "manifest.json");
    remote["version"] = "2.0";
    remote["files"][1]["md5"] = md5_hex("level data v2");
    remote["files"].erase(2);  // old.txt leaves the game
    serve_manifest();

    const std::string text = logged([&] { play(entry()); });
    ASSERT_EQ(updates.size(), 1u) << "no update was handed to the download";
    const UpdateRequest& u = updates.front();
    // The single entry keeps the remote size 13 and the new md5 and adds the URL from base_url;
    // bin/game is absent because its digest still matches.
    EXPECT_EQ(u.downloads,
              Json::parse(R"([{"path": "data.pak", "url": ")" + store.url("/files/quest/data.pak") +
                          R"(", "size": 13, "md5": ")" + md5_hex("level data v2") + R"("}])"));
    EXPECT_EQ(u.install_path.toStdString(), game_folder("quest").string());
    EXPECT_EQ(u.manifest, remote);
    EXPECT_EQ(u.entry, entry());
    EXPECT_FALSE(fs::exists(game_folder("quest") / "old.txt")) << "the dropped file is still there";
    // Recording the new manifest before the download would make the old data.pak look current to
    // the next Play.
    EXPECT_EQ(read_bytes(game_folder("quest") / "manifest.json"), before)
        << "the new manifest was recorded before its files arrived";
    EXPECT_FALSE(started()) << "the game started although files were outdated";
    EXPECT_NE(text.find("[LOG] ✓ Removed outdated file: old.txt\n"), std::string::npos);
    EXPECT_NE(text.find("[LOG] UPDATE REQUIRED: 1 files need downloading\n"), std::string::npos);
    // The status is left at "Verifying files..." because the download, not verification, ends this
    // Play.
    EXPECT_EQ(status(), "Verifying files...");
}

// "/bin/game" and "bin/game" name the same file, so the local bin/game must not count as dropped;
// old.txt, which really is dropped, is still removed.
TEST_F(Play, TheLeadingSlashTwinOfARemoteFileIsKept) {
    install_game();
    remote["files"][0]["path"] = "/bin/game";  // same place, other text
    remote["files"].erase(2);
    serve_manifest();

    play(entry());
    wait_for_record(game_folder("quest") / "bin");
    EXPECT_TRUE(fs::exists(game_folder("quest") / "bin/game"));
    EXPECT_FALSE(fs::exists(game_folder("quest") / "old.txt"));
    EXPECT_TRUE(updates.empty());
}

// A bad path anywhere in the remote list must stop verification before any deletion or manifest
// write: ".." escaping the folder is refused, and manifest.json and auth_token.txt belong to the
// launcher.
TEST_F(Play, ARefusedRemotePathFailsBeforeAnythingHappens) {
    install_game();
    const std::string local_manifest = read_bytes(game_folder("quest") / "manifest.json");
    remote["files"].erase(2);  // old.txt would be removed...
    const Json files = remote["files"];
    struct Case {
        std::string path, status;
    };
    const std::vector<Case> cases = {
        {"data/../../escape", "Verify failed: refused file path: data/../../escape"},
        {"manifest.json", "Verify failed: file path manifest.json is reserved for the launcher"},
        {"auth_token.txt", "Verify failed: file path auth_token.txt is reserved for the launcher"},
    };
    for (const auto& c : cases) {
        // Each case starts again from the list without old.txt and adds exactly one bad entry, so
        // earlier cases do not leak into later ones.
        remote["files"] = files;
        remote["files"].push_back({{"path", c.path}, {"md5", "x"}});
        serve_manifest();

        const std::string text = logged([&] { play(entry()); });
        EXPECT_TRUE(fs::exists(game_folder("quest") / "old.txt"))
            << c.path << ": files were removed by a failed check";
        EXPECT_EQ(read_bytes(game_folder("quest") / "manifest.json"), local_manifest) << c.path;
        EXPECT_TRUE(updates.empty()) << c.path;
        EXPECT_FALSE(started()) << c.path;
        EXPECT_EQ(status().toStdString(), c.status);
        EXPECT_NE(text.find("[LOG] ✗ Verification error: "), std::string::npos) << c.path;
    }
}

// With the folder gone there is no local record either, so every remote file is requested in
// remote order (index 2 is old.txt), and verification does not recreate the folder.
TEST_F(Play, AVanishedGameFolderIsFetchedWhole) {
    install_game();
    capture_updates_only();
    fs::remove_all(game_folder("quest"));

    play(entry());
    ASSERT_EQ(updates.size(), 1u);
    ASSERT_EQ(updates[0].downloads.size(), 3u);
    EXPECT_EQ(updates[0].downloads[2]["url"], store.url("/files/quest/old.txt"));
    EXPECT_FALSE(fs::exists(game_folder("quest")));
}

// data.pak needs fetching but base_url is empty, so it has no URL: the game starts as it is, and
// the old manifest is kept so the stale file is still flagged later.
TEST_F(Play, AFileWithoutUrlStartsTheGameButKeepsTheOldManifest) {
    install_game();
    const std::string before = read_bytes(game_folder("quest") / "manifest.json");
    remote["files"][1]["md5"] = md5_hex("level data v2");
    serve_manifest();
    Json meta = entry();
    meta["base_url"] = "";

    const std::string text = logged([&] { play(meta); });
    wait_for_record(game_folder("quest") / "bin");
    EXPECT_TRUE(updates.empty());
    EXPECT_EQ(read_bytes(game_folder("quest") / "manifest.json"), before)
        << "the outdated file would be trusted as current from now on";
    EXPECT_NE(text.find("[LOG] ERROR: No URL for data.pak\n"), std::string::npos);
    EXPECT_NE(text.find("[LOG] ✗ Keeping the previous manifest.json: 1 file(s) that need fetching "
                        "have no URL\n"),
              std::string::npos);

    // Still flagged at the next Play, once the first start has ended (a running game is not
    // verified again).
    fs::remove(game_folder("quest") / "bin/stand_in_record.txt");
    // The record file is removed first so the second start can be told apart; Play waits until the
    // first run is over before checking again.
    ASSERT_TRUE(test::wait_until(
        [&] { return !inside(window).library_activity()->running.is_running("quest"); }));
    const std::string again = logged([&] { play(meta); });
    EXPECT_NE(again.find("[LOG] ERROR: No URL for data.pak\n"), std::string::npos);
}

// An empty remote list means every locally recorded file is dropped: bin/game, data.pak and
// old.txt go, while bin/start.sh, never recorded, stays and is started.
TEST_F(Play, AnEmptyFileListRemovesEveryListedFileAndStarts) {
    install_game();
    write_bytes(game_folder("quest") / "bin/start.sh", "#!/bin/sh\ntouch started_by_script\n");
    remote["files"] = Json::array();
    serve_manifest();
    Json meta = entry();
    meta["linux_exe"] = "bin/start.sh";

    play(meta);
    // The script touches a relative path and the file is expected under bin, so the script runs
    // with its own folder as working directory.
    ASSERT_TRUE(
        wait_until([&] { return fs::exists(game_folder("quest") / "bin/started_by_script"); }));
    EXPECT_FALSE(fs::exists(game_folder("quest") / "bin/game"));
    EXPECT_FALSE(fs::exists(game_folder("quest") / "data.pak"));
    EXPECT_EQ(read_json_file(game_folder("quest") / "manifest.json"), remote);
}

// Each failure, whether store, parse, shape or id, must end in a "Verify failed: " status with no
// start, no update request and no message box.
TEST_F(Play, FailuresEndInVerifyFailedAndStartNothing) {
    install_game();
    struct Case {
        const char* what;
        std::function<void()> arrange;
        Json meta;
    };
    Json unsafe = entry();
    unsafe["id"] = "..";
    // The cases run in order against one store and folder; the fourth serves a valid manifest
    // again so the failure comes from the local record alone.
    const std::vector<Case> cases = {
        {"manifest not found", [&] { store.set("/games/manifest/quest", "", 404); }, entry()},
        {"manifest not JSON", [&] { store.set("/games/manifest/quest", "<html>"); }, entry()},
        {"manifest not an object", [&] { store.set("/games/manifest/quest", "[1]"); }, entry()},
        {"local manifest not an object",
         [&] {
             serve_manifest();
             write_bytes(game_folder("quest") / "manifest.json", "[1, 2]");
         },
         entry()},
        {"unsafe game id", [] {}, unsafe},
    };
    for (const auto& c : cases) {
        c.arrange();
        // The status is cleared so a "Verify failed" left by the case before cannot pass this one.
        inside(window)._set_status("");
        const std::string text = logged([&] { play(c.meta); });
        EXPECT_TRUE(status().startsWith("Verify failed: "))
            << c.what << ": " << status().toStdString();
        EXPECT_NE(text.find("[LOG] ✗ Verification error: "), std::string::npos) << c.what;
        EXPECT_FALSE(started()) << c.what;
        EXPECT_TRUE(updates.empty()) << c.what;
        EXPECT_TRUE(boxes.boxes().empty()) << c.what;
    }
}

// The store cannot be reached: Play still says why it failed, then offers the installed
// version, which starts only when every recorded file is there with its size.
TEST_F(Play, OfflineStartsTheInstalledVersionOnlyWhenItIsWhole) {
    install_game();
    Json closed = entry();
    // Nothing listens on port 1 of the loopback address, so the manifest request fails and the
    // offline path is taken.
    closed["manifest_url"] = "http://127.0.0.1:1/manifest";
    // The answer is set before Play so the question box is answered with it; the status is cleared
    // so each run's message is fresh.
    const auto play_offline = [&](bool answer) {
        boxes.set_answer(answer);
        inside(window)._set_status("");
        const std::string text = logged([&] {
            play(closed);
            finish_background();  // the offline start runs on a thread of its own
        });
        EXPECT_NE(text.find("[LOG] ✗ Verification error: "), std::string::npos);
        return text;
    };

    // Answering No must leave the game unstarted while the status still explains the failure.
    play_offline(false);
    EXPECT_TRUE(status().startsWith("Verify failed: ")) << status().toStdString();
    ASSERT_EQ(boxes.boxes().size(), 1u);
    const ShownBox question = boxes.boxes()[0];
    EXPECT_EQ(question.kind, BoxKind::Question);
    EXPECT_EQ(question.title, "Play Offline");
    // The store error shown in the question is the same text that follows "Verify failed: " in the
    // status.
    const QString error = status().mid(QStringLiteral("Verify failed: ").size());
    EXPECT_EQ(question.text, "The store cannot be reached (" + error +
                                 "). Start Play Quest as installed, without checking for "
                                 "updates?");
    EXPECT_FALSE(question.yes_default) << "Enter would start an unchecked game";
    EXPECT_FALSE(started()) << "No started the game";

    struct Case {
        const char* what;
        std::function<void()> arrange;
        std::string why;
    };
    const fs::path g = game_folder("quest");
    // Offline starts check files against the local record by existence and size: a removed
    // data.pak, a 5-byte "level" against the recorded 13, or a link in its place are all refused.
    const Case refusals[] = {
        {"file missing", [&] { fs::remove(g / "data.pak"); }, "data.pak is missing"},
        {"file cut short", [&] { write_bytes(g / "data.pak", "level"); },
         "data.pak has 5 bytes, not 13"},
        {"file replaced by a link",
         [&] {
             fs::remove(g / "data.pak");
             // The link points at a real file of 12 bytes, yet the case expects "missing", so a
             // link is not accepted as the recorded file.
             fs::create_symlink(g / "old.txt", g / "data.pak");
         },
         "data.pak is missing"},
        {"no local manifest", [&] { fs::remove(g / "manifest.json"); },
         "it has no record of its installed files"},
    };
    for (const Case& c : refusals) {
        SCOPED_TRACE(c.what);
        // Removing a link left by the case before keeps install_game's write from going through it
        // into old.txt.
        fs::remove(g / "data.pak");  // a link left by the case before
        // Reinstalling restores all files and the manifest before each case breaks one thing.
        install_game();
        c.arrange();
        const std::string text = play_offline(true);
        EXPECT_EQ(status(), QString::fromStdString("Play Quest cannot start offline: " + c.why));
        EXPECT_EQ(text.find("offline (not checked"), std::string::npos);
        EXPECT_FALSE(started());
    }

    // With everything whole again, answering Yes starts the game offline without any update.
    fs::remove(g / "data.pak");
    install_game();
    const std::string text = play_offline(true);
    wait_for_record(g / "bin");
    EXPECT_NE(text.find("[LOG] Starting Play Quest offline (not checked for updates)\n"),
              std::string::npos);
    EXPECT_EQ(status(), "Launched Play Quest");
    EXPECT_TRUE(updates.empty());
}

// A file damaged on disk while its recorded digest still matches the store's: Play trusts
// the record and starts the game as it is; Verify files reads every file, finds it, and
// fetches it again through the download path.
TEST_F(Play, VerifyFilesRepairsWhatPlayTrusts) {
    install_game();
    const fs::path g = game_folder("quest");
    store.set("/files/quest/data.pak", "level data v1");
    write_bytes(g / "data.pak", "level data XX");  // same size, other bytes

    play(entry());
    wait_for_record(g / "bin");
    EXPECT_EQ(read_bytes(g / "data.pak"), "level data XX") << "Play read the files";
    fs::remove(g / "bin/stand_in_record.txt");

    QPushButton* verify = inside(window).library_activity()->verify_btn;
    // Verify files works from the installed database and the selected library row, so the game is
    // recorded and row 0 is selected first.
    ASSERT_TRUE(add_game_to_db("quest", entry()));
    inside(window).refresh_library_list();
    inside(window)._on_lib_selected(inside(window).lib_list()->item(0));
    EXPECT_TRUE(verify->isEnabled());
    inside(window)._on_verify_files();
    finish_background();
    EXPECT_TRUE(wait_until([&] { return status() == "Repaired 1 file"; }))
        << status().toStdString();
    EXPECT_EQ(read_bytes(g / "data.pak"), "level data v1") << "the damaged file stayed";
    // Only the damaged file is fetched, once; the intact bin/game is never requested.
    EXPECT_EQ(store.count("/files/quest/data.pak"), 1);
    EXPECT_EQ(store.count("/files/quest/bin/game"), 0) << "an intact file was fetched";
    EXPECT_FALSE(started()) << "Verify files started the game";
    EXPECT_TRUE(verify->isEnabled()) << "Verify files stayed off after the repair";

    // A second check over the repaired folder finds all three recorded files matching.
    inside(window)._on_verify_files();
    finish_background();
    EXPECT_EQ(status(), "All 3 files are intact");

    // A check cancelled before it reads a file ends without fetching anything, and says so
    // once, not once for each file it skipped.
    write_bytes(g / "data.pak", "level data XX");
    const std::string text = logged([&] {
        // The second call while the first check is still running cancels it; the check must stop
        // without reporting each skipped file as a digest failure and log the cancellation once.
        inside(window)._on_verify_files();
        inside(window)._on_verify_files();
        finish_background();
    });
    EXPECT_EQ(status(), "Verify cancelled: Play Quest");
    EXPECT_EQ(text.find("Failed to compute MD5"), std::string::npos) << text;
    const std::string line = "[LOG] Verify cancelled: Play Quest\n";
    const size_t cancel = text.find(line);
    EXPECT_NE(cancel, std::string::npos) << text;
    EXPECT_EQ(text.find("Verify cancelled", cancel + line.size()), std::string::npos) << text;
    EXPECT_EQ(read_bytes(g / "data.pak"), "level data XX");
    // After a cancel the button is back to its idle text, ready for a new check.
    EXPECT_EQ(verify->text(), "Verify files");
}

// Verify files and Uninstall never run side by side: Uninstall stays off while a check runs,
// and a game uninstalled meanwhile by another launcher is neither repaired nor recorded again.
TEST_F(Play, AGameUninstalledDuringVerifyFilesIsNotRepairedOrRecorded) {
    install_game();
    for (const char* file : {"bin/game", "data.pak", "old.txt"}) {
        // The store gets every file so that a repair, were one wrongly attempted, could succeed
        // and be seen in the request counts.
        store.set(std::string("/files/quest/") + file, read_bytes(game_folder("quest") / file));
    }
    ASSERT_TRUE(add_game_to_db("quest", entry()));
    inside(window).refresh_library_list();
    QListWidgetItem* row = inside(window).lib_list()->item(0);
    inside(window)._on_lib_selected(row);
    QPushButton* uninstall = inside(window).uninstall_btn();
    ASSERT_TRUE(uninstall->isEnabled());

    // The reply is held back, so the check is still waiting for the manifest while the game is
    // removed below.
    store.set("/games/manifest/quest", remote.dump(), 200, 1000);  // the check waits for it
    inside(window)._on_verify_files();
    EXPECT_FALSE(uninstall->isEnabled()) << "Uninstall beside a running check";
    // Selecting the row again recomputes the buttons; Uninstall must stay off while the check
    // runs.
    inside(window)._on_lib_selected(row);
    EXPECT_FALSE(uninstall->isEnabled()) << "selecting the game again let Uninstall run";

    // Another launcher removes the game while the check waits for its manifest.
    change_installed_db([](Json& db) { return db.erase("quest") > 0; });
    fs::remove_all(game_folder("quest"));
    finish_background();
    // Uninstall comes back only once the check has ended.
    EXPECT_TRUE(wait_until([&] { return uninstall->isEnabled(); })) << "Uninstall stayed off";

    EXPECT_EQ(status(), "Play Quest was uninstalled; nothing was repaired");
    EXPECT_EQ(store.count("/files/quest/data.pak"), 0) << "a file of the removed game was fetched";
    EXPECT_FALSE(inside(window).is_downloading());
    EXPECT_FALSE(fs::exists(game_folder("quest"))) << "the uninstalled game came back";
    // The check must not write the game back into the installed database after seeing it gone.
    EXPECT_FALSE(load_installed_db().contains("quest")) << "the uninstalled game was recorded";
}

// A cancel stops the check inside the file it reads, also with two large files read at once.
TEST_F(Play, CancelOfVerifyFilesStopsInsideALargeFile) {
    install_game();
    const fs::path g = game_folder("quest");
    // Sparse files: many gigabytes to read, nothing on disk.
    for (const char* name : {"big1.pak", "big2.pak"}) {
        write_bytes(g / name, "");
        // 16ull << 30 makes each file 16 GiB; the digest of "other" never matches, so the check
        // must read them.
        fs::resize_file(g / name, 16ull << 30);
        remote["files"].push_back({{"path", name}, {"md5", md5_hex("other")}});
    }
    serve_manifest();
    ASSERT_TRUE(add_game_to_db("quest", entry()));
    inside(window).refresh_library_list();
    inside(window)._on_lib_selected(inside(window).lib_list()->item(0));

    inside(window)._on_verify_files();
    // Once the manifest has been fetched the check has moved on to reading files, so the cancel
    // lands inside a read.
    ASSERT_TRUE(wait_until([&] { return store.count("/games/manifest/quest") == 1; }));
    QTest::qWait(500);  // well inside the files, which take a minute or more to read
    // A zero count would mean the check ended on its own and the timing below would prove nothing.
    ASSERT_NE(inside(window).background().running(), 0) << "the check ended before the cancel";
    const auto cancelled = std::chrono::steady_clock::now();
    inside(window)._on_verify_files();
    // The 20-second wait only keeps the test from hanging; the real bound is the 5 seconds checked
    // next.
    EXPECT_TRUE(wait_until([&] { return inside(window).background().running() == 0; },
                           std::chrono::seconds(20)));
    // A generous bound: the point is a stop within the file, not after it.
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled, std::chrono::seconds(5))
        << "Cancel waited for the file being read to end";
    finish_background();
    EXPECT_EQ(status(), "Verify cancelled: Play Quest");
}

// Runs through the real download path: the update ends in "Success" without starting the
// game, and the next Play starts it.
TEST_F(Play, AnUpdateEndsInSuccessAndTheNextPlayStartsTheGame) {
    install_game();
    remote["version"] = "2.0";
    remote["files"][1]["md5"] = md5_hex("level data v2");
    remote["files"].erase(2);
    serve_manifest();
    store.set("/files/quest/data.pak", "level data v2");
    const std::string text = logged([&] { play(entry()); });
    // The skip is decided by the log line the download path writes when it begins.
    if (text.find("Starting download for: quest") == std::string::npos) {
        GTEST_SKIP() << "the download path is not part of this build";
    }
    ASSERT_TRUE(wait_until([&] { return !boxes.boxes().empty(); }, std::chrono::seconds(20)));
    ASSERT_TRUE(wait_until([&] { return !inside(window).is_downloading(); }));
    EXPECT_EQ(boxes.boxes().front().title, "Success");
    EXPECT_EQ(boxes.boxes().front().text, "Play Quest installed!");
    EXPECT_EQ(read_bytes(game_folder("quest") / "data.pak"), "level data v2");
    EXPECT_FALSE(fs::exists(game_folder("quest") / "old.txt"));
    EXPECT_EQ(read_json_file(game_folder("quest") / "manifest.json"), remote);
    // A finished update records the new version in the installed database as well as the new
    // manifest.
    EXPECT_EQ(inside(window).installed_db()["quest"]["version"], "2.0");
    EXPECT_FALSE(started()) << "a successful update started the game";

    play(entry());
    wait_for_record(game_folder("quest") / "bin");
    // The second Play finds the recorded digests current, so data.pak is not requested again.
    EXPECT_EQ(store.count("/files/quest/data.pak"), 1) << "the second Play downloaded again";
}

// Updates handed over while a download runs wait their turn; a second update of the game
// that is downloading is refused and the running download is left alone.
TEST_F(Play, UpdatesDuringADownloadWaitTheirTurn) {
    // install_game rebuilds remote for each id, so the changed digest and serve_manifest apply to
    // that game only.
    for (const std::string id : {"first", "second"}) {
        install_game(id);
        remote["files"][1]["md5"] = md5_hex("new " + id);
        serve_manifest(id);
    }
    // The first game's file is answered slowly so the next two Plays arrive while it is
    // downloading.
    store.set("/files/first/data.pak", "new first", 200, 1500);  // a slow download
    store.set("/files/second/data.pak", "new second");

    const std::string text = logged([&] { play(entry("first")); });
    if (text.find("Starting download for: first") == std::string::npos) {
        GTEST_SKIP() << "the download path is not part of this build";
    }
    ASSERT_TRUE(wait_until([&] { return inside(window).is_downloading(); }));
    play(entry("second"));
    // A second update for the game already downloading must be refused, so its file is requested
    // only once.
    play(entry("first"));  // already downloading
    auto successes = [&] {
        int n = 0;
        for (const auto& box : boxes.boxes()) n += box.title == "Success";
        return n;
    };
    ASSERT_TRUE(wait_until([&] { return successes() == 2 && !inside(window).is_downloading(); },
                           std::chrono::seconds(30)))
        << "the queued update never ran";
    EXPECT_EQ(read_bytes(game_folder("first") / "data.pak"), "new first");
    EXPECT_EQ(read_bytes(game_folder("second") / "data.pak"), "new second");
    EXPECT_EQ(store.count("/files/first/data.pak"), 1)
        << "the game being downloaded was queued again";
    const auto answered = store.answered();
    // store.answered lists replies in the order they were sent; the queued game must be answered
    // after the running one.
    const auto first_done = std::find(answered.begin(), answered.end(), "/files/first/data.pak");
    const auto second_done = std::find(answered.begin(), answered.end(), "/files/second/data.pak");
    EXPECT_LT(first_done - answered.begin(), second_done - answered.begin())
        << "the second update did not wait for the running download";
    // Two Success boxes plus at least one more box for the refused update.
    EXPECT_GT(boxes.boxes().size(), 2u) << "the refused update was not reported";
    EXPECT_FALSE(started("first"));
    EXPECT_FALSE(started("second"));
}

// Play's digests are the file digests of the verification.
TEST(PlayDigest, ComputeFileMd5IsTheFileDigest) {
    TempHome home;
    const std::string content(100000, 'q');
    write_bytes(home.path() / "f", content);
    EXPECT_EQ(LauncherTestAccess::_compute_file_md5(home.path() / "f"), md5_hex(content));
}

}  // namespace
}  // namespace orrenta::test

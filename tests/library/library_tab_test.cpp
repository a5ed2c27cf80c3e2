/*
 * Drives the launcher window's library tab through its private slots. It checks the row list and
 * its order, the card shown for a selection, and uninstall in its success, refusal and failure
 * paths. Each test first places games in the installed database and on disk inside a temporary
 * home. It then calls open_window, which lets the failed catalogue load finish so that its status
 * text cannot land over what the test checks. The box recorder captures every message box in order
 * and answers questions, and set_answer changes that answer.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>
#include <QTextEdit>
#include <QTimer>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <memory>

#include "app/launcher.h"
#include "data/installed_db.h"
#include "data/paths.h"
#include "install/download_worker.h"
#include "install/install_rules.h"
#include "install/installed_records.h"
#include "library/game_folder_ops.h"
#include "library/library_activity.h"
#include "service/entry_rows.h"
#include "service/rules.h"
#include "support/file_server.h"
#include "support/test_support.h"
#include "support/ui_support.h"

namespace orrenta {
namespace {

using test::write_bytes;

// A window whose catalogue load fails at once (nothing listens), with a few installed games.
class LibraryTab : public ::testing::Test {
  protected:
    void SetUp() override {
        test::save_sign_in("test-token");
        settings.emplace("http://127.0.0.1:1/games");
    }

    void open_window() {
        window = std::make_unique<Launcher>();
        // Zero running background jobs means the catalogue request has ended; its result is only
        // applied once events are processed on the next line.
        ASSERT_TRUE(test::wait_until([&] { return inside(window).background().running() == 0; }));
        // The catalogue's failure reaches the status line now, not over a test's own text.
        QCoreApplication::processEvents();
    }

    std::vector<QString> row_texts() const {
        std::vector<QString> texts;
        for (int i = 0; i < inside(window).lib_list()->count(); ++i)
            texts.push_back(inside(window).lib_list()->item(i)->text());
        return texts;
    }

    // Matches the id stored in each row's entry, because a row's text shows the title instead;
    // returns null when no row has that id.
    QListWidgetItem* row_of(const std::string& id) const {
        for (int i = 0; i < inside(window).lib_list()->count(); ++i) {
            if (member_or(row_entry(inside(window).lib_list()->item(i)), "id", "") == id)
                return inside(window).lib_list()->item(i);
        }
        return nullptr;
    }

    // Installs "neb" with a manifest, a hand-off file and a game file.
    fs::path install_nebula() {
        EXPECT_TRUE(add_game_to_db("neb", {{"title", "Nebula"}, {"description", "Fly"}}));
        const fs::path folder = library_dir() / "neb";
        write_bytes(folder / "bin" / "neb", 1000);
        std::ofstream(folder / "manifest.json") << "{\"files\": []}";  // 13 bytes
        std::ofstream(folder / "auth_token.txt") << "token";           // 5 bytes
        return folder;
    }

    std::vector<ShownBox> shown() const { return boxes.boxes(); }

    test::TempHome home;
    test::BoxRecorder boxes{true};
    std::optional<test::ScopedSettings> settings;
    // open_window creates this per test, so each test's files and records are in place before the
    // window reads them.
    std::unique_ptr<Launcher> window;
};

// Rows come sorted by their text, whatever case (the library's order is "name" by default).
TEST_F(LibraryTab, RowsAreSortedByNameWithTitleOrId) {
    ASSERT_TRUE(add_game_to_db("zeta", {{"title", "Zeta"}, {"developer", "Z"}}));
    ASSERT_TRUE(add_game_to_db("alpha", {{"developer", "A"}}));
    // This record carries its own id, and that id, not the database key, ends up in the row entry,
    // as the dump below shows.
    ASSERT_TRUE(add_game_to_db("mid", {{"title", "Mid"}, {"id", "other"}}));
    open_window();
    // alpha has no title, so its row shows its id; the order ignores case, which puts lowercase
    // alpha before Mid.
    EXPECT_EQ(row_texts(), (std::vector<QString>{"alpha", "Mid", "Zeta"}));
    QListWidgetItem* last = inside(window).lib_list()->item(2);
    EXPECT_EQ(last->sizeHint(), QSize(280, 64));
    EXPECT_EQ(row_entry(last).dump(), R"({"id":"zeta","title":"Zeta","developer":"Z"})");
    EXPECT_EQ(row_entry(inside(window).lib_list()->item(1)).dump(),
              R"({"id":"other","title":"Mid"})");
}

TEST_F(LibraryTab, SelectingShowsTheCardWithTheInstalledSize) {
    install_nebula();
    ASSERT_TRUE(add_game_to_db("bare", {{"title", "Bare"}}));
    write_bytes(library_dir() / "bare" / "game.bin", 4096);  // no manifest.json
    open_window();

    inside(window)._on_lib_selected(row_of("neb"));
    EXPECT_EQ(inside(window).lib_title()->text(), "Nebula");
    // The record has no developer key, so the author reads Unknown.
    EXPECT_EQ(inside(window).lib_author()->text(), "by Unknown");
    // The total is 1000 bytes of game file plus 13 bytes of manifest plus 5 bytes of token, which
    // gives 1018 bytes.
    EXPECT_EQ(inside(window).lib_metadata()->text(), "Installed: 1018.00 B")
        << "manifest.json and auth_token.txt count with the game's files";
    EXPECT_EQ(inside(window).lib_desc()->toPlainText(), "Fly");
    EXPECT_TRUE(inside(window).play_btn()->isEnabled());
    EXPECT_TRUE(inside(window).uninstall_btn()->isEnabled());

    // The flag is set directly, without any download, so only the buttons' rule is tested: both
    // stay off while it is true.
    inside(window).is_downloading() = true;
    inside(window)._on_lib_selected(row_of("bare"));
    EXPECT_EQ(inside(window).lib_metadata()->text(), "Installed: Unknown")
        << "no manifest.json, no size";
    EXPECT_FALSE(inside(window).play_btn()->isEnabled()) << "Play must stay off during a download";
    EXPECT_FALSE(inside(window).uninstall_btn()->isEnabled());

    // A rebuilt list leaves the card alone.
    inside(window).refresh_library_list();
    // The rebuild clears the list's current item, yet the title shows that bare is still on the
    // card.
    EXPECT_EQ(inside(window).lib_title()->text(), "Bare");
    EXPECT_EQ(inside(window).lib_list()->currentItem(), nullptr);
}

TEST_F(LibraryTab, ShowInLibrarySelectsTheGameWhenItHasARow) {
    install_nebula();
    open_window();
    ASSERT_EQ(inside(window).tabs()->currentWidget(), inside(window).store_tab());

    // An id with no row still switches to the library tab, but it leaves the card blank and
    // nothing selected.
    inside(window)._show_in_library("nobody");
    EXPECT_EQ(inside(window).tabs()->currentWidget(), inside(window).library_tab());
    EXPECT_EQ(inside(window).lib_title()->text(), "Select installed game");
    EXPECT_FALSE(inside(window).selected_lib().has_value());

    inside(window).tabs()->setCurrentWidget(inside(window).store_tab());
    inside(window)._show_in_library("neb");
    EXPECT_EQ(inside(window).tabs()->currentWidget(), inside(window).library_tab());
    EXPECT_EQ(inside(window).lib_list()->currentItem(), row_of("neb"));
    EXPECT_EQ(inside(window).lib_title()->text(), "Nebula");
    ASSERT_TRUE(inside(window).selected_lib().has_value());
    EXPECT_EQ(member_or(*inside(window).selected_lib(), "id", ""), "neb");
}

TEST_F(LibraryTab, UninstallRemovesFolderAndRecordAfterYes) {
    const fs::path folder = install_nebula();
    open_window();
    inside(window)._on_lib_selected(row_of("neb"));

    // Answering No must leave both the files and the database entry as they were.
    boxes.set_answer(false);
    inside(window)._on_uninstall();
    EXPECT_TRUE(fs::exists(folder / "bin" / "neb")) << "No must delete nothing";
    EXPECT_TRUE(load_installed_db().contains("neb"));

    boxes.set_answer(true);
    inside(window)._on_uninstall();
    EXPECT_FALSE(fs::exists(folder)) << "the game folder is still there after Uninstall";
    EXPECT_FALSE(load_installed_db().contains("neb"));
    EXPECT_TRUE(row_texts().empty());
    EXPECT_EQ(inside(window).status_label()->text(), "Uninstalled successfully");
    const auto b = shown();
    // In order: the question answered No, the question answered Yes, then the success note.
    ASSERT_EQ(b.size(), 3u);
    EXPECT_EQ(b[0].kind, BoxKind::Question);
    EXPECT_EQ(b[0].title, "Uninstall");
    EXPECT_EQ(b[0].text, "Uninstall Nebula?");
    EXPECT_EQ(b[2].kind, BoxKind::Information);
    EXPECT_EQ(b[2].title, "Success");
    EXPECT_EQ(b[2].text, "Nebula uninstalled");
    // The removed game leaves the card: Play would download it all again.
    EXPECT_EQ(inside(window).lib_title()->text(), "Select installed game");
    EXPECT_EQ(inside(window).lib_author()->text(), "");
    EXPECT_EQ(inside(window).lib_metadata()->text(), "");
    EXPECT_EQ(inside(window).lib_desc()->toPlainText(), "");
    EXPECT_FALSE(inside(window).play_btn()->isEnabled()) << "Play would reinstall the game";
    EXPECT_FALSE(inside(window).uninstall_btn()->isEnabled());
    EXPECT_FALSE(inside(window).selected_lib().has_value());

    // With nothing selected, Uninstall shows no box at all, so the count stays at three.
    inside(window)._on_uninstall();
    EXPECT_EQ(shown().size(), 3u) << "a second Uninstall asked about a game that is gone";
}

TEST_F(LibraryTab, UninstallWithALockHeldByAnotherProcessChangesNothingAndSaysWhy) {
    const fs::path folder = install_nebula();
    open_window();
    inside(window)._on_lib_selected(row_of("neb"));
    struct Case {
        fs::path lock;
        std::string holder;
    };
    // One case holds the game folder's download lock and the other holds the database's lock file,
    // each by another holder in turn.
    const std::vector<Case> cases = {
        {download_lock_file(folder), "Another Orrenta Games process is downloading Nebula"},
        {installed_games_db().string() + ".lock",
         "Another Orrenta Games process is using your list of installed games"},
    };
    for (const auto& c : cases) {
        test::LockHolder other(c.lock);
        inside(window)._on_uninstall();
        const auto b = shown();
        ASSERT_FALSE(b.empty());
        EXPECT_EQ(b.back().title, "Uninstall Error") << c.holder;
        // The message names the holder and the 5 s wait, and says nothing changed. The checks that
        // follow confirm the files and the record are untouched.
        EXPECT_EQ(b.back().text.toStdString(),
                  c.holder +
                      " and has not let go of it within 5 s; it may be stopped or not "
                      "responding.\n\nNothing was uninstalled. Try again once that process "
                      "has finished.");
        EXPECT_TRUE(fs::exists(folder / "bin" / "neb")) << c.holder;
        EXPECT_TRUE(load_installed_db().contains("neb")) << c.holder;
    }
    inside(window)._on_uninstall();  // both free again
    EXPECT_EQ(shown().back().text, "Nebula uninstalled");
    EXPECT_FALSE(fs::exists(folder));
}

// Another process downloads "neb" with the real worker while this window uninstalls it: the
// file in flight is held back by the server until `release`.
TEST_F(LibraryTab, UninstallRacingADownloadInAnotherProcessLeavesAllOrNothing) {
    test::FileServer server;
    std::atomic<bool> release{false};
    // The big file sends its first 1000 bytes at once, then waits until release is set or the
    // connection can no longer take data. Without release it writes nothing more and reports
    // failure.
    server.route("/neb/big", [&release](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(200000, "application/octet-stream",
                                 [&release](size_t offset, size_t, httplib::DataSink& sink) {
                                     if (offset == 0)
                                         return sink.write(std::string(1000, 'b').data(), 1000);
                                     while (!release && sink.is_writable()) {
                                         std::this_thread::sleep_for(std::chrono::milliseconds(5));
                                     }
                                     const std::string rest(200000 - offset, 'b');
                                     return release && sink.write(rest.data(), rest.size());
                                 });
    });
    server.serve("/neb/small", "small");
    const Json manifest = {{"files",
                            {{{"path", "small"}, {"size", 5}, {"md5", ""}},
                             {{"path", "data/big"}, {"size", 200000}, {"md5", ""}}}}};
    Json downloads = Json::array();
    for (const Json& record : manifest["files"]) {
        downloads.push_back(
            make_download_entry(record, server.url("/neb/" + record["path"].get<std::string>())));
    }
    // The manifest path of this entry is data/big, so its address is pointed at the held-back
    // route by hand.
    downloads[1]["url"] = server.url("/neb/big");

    // Each pass runs the race once: release comes at 500 ms, inside Uninstall's 5 s wait, or at
    // 7000 ms, after Uninstall has given up.
    for (const bool within_bound : {true, false}) {
        SCOPED_TRACE(within_bound ? "the download ends within the bound" : "it takes longer");
        // Counting boxes first lets the second pass check only the boxes it showed itself.
        const size_t boxes_before = shown().size();
        release = false;
        // The first pass may have removed neb, so each pass adds it back and opens a fresh window.
        ASSERT_TRUE(add_game_to_db("neb", {{"title", "Nebula"}}));
        open_window();
        inside(window)._on_lib_selected(row_of("neb"));
        // Knowing the request count before forking lets the parent notice this pass's own request
        // for the big file.
        const long big_requests = server.count("/neb/big");
        const pid_t downloader = ::fork();
        // The child downloads with the real worker. On success it retries the record while the
        // result is empty. It exits 0 when the game was recorded, 1 when the download failed, and
        // 2 as noted below.
        if (downloader == 0) {
            DownloadWorker worker(downloads,
                                  QString::fromStdString((library_dir() / "neb").string()),
                                  manifest, "neb");
            bool ok = false;
            QObject::connect(&worker, &DownloadWorker::finished,
                             [&ok](bool success, const QString&, const QString&) { ok = success; });
            worker.run();
            // _exit leaves the forked copy of the test process without running its exit handlers
            // or static destructors.
            if (!ok) ::_exit(1);
            // As the launcher records a finished download.
            std::optional<bool> recorded;
            while (!(recorded = try_add_installed_record("neb", {{"title", "Nebula"}}))) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            ::_exit(*recorded ? 0 : 2);  // 2: uninstalled before it could be recorded
        }
        ASSERT_GT(downloader, 0);
        // Uninstall starts only once the child has asked for the big file, so the download is in
        // flight and holds its lock.
        ASSERT_TRUE(test::wait_until([&] { return server.count("/neb/big") > big_requests; }));

        // Let the download end while Uninstall waits, or only after it gave up.
        QTimer::singleShot(within_bound ? 500 : 7000, [&release] { release = true; });
        inside(window)._on_uninstall();
        int status = -1;
        while (::waitpid(downloader, &status, WNOHANG) == 0)
            test::wait_until([] { return false; }, std::chrono::milliseconds(50));
        ASSERT_TRUE(WIFEXITED(status));
        // Exit code 1 is a failed download; 0 and 2 are both valid outcomes of the race.
        EXPECT_NE(WEXITSTATUS(status), 1) << "the download failed";

        const fs::path folder = library_dir() / "neb";
        // Within the bound, Uninstall outlasts the download and removes everything. Otherwise it
        // gives up, and the finished download stays whole, all 200000 bytes of big included,
        // together with its record.
        if (within_bound) {
            EXPECT_EQ(shown().back().text, "Nebula uninstalled");
            EXPECT_FALSE(fs::exists(folder)) << "files stayed after the uninstall";
            EXPECT_FALSE(load_installed_db().contains("neb"));
        } else {
            ASSERT_GT(shown().size(), boxes_before);
            EXPECT_EQ(shown().back().title, "Uninstall Error");
            EXPECT_EQ(test::read_bytes(folder / "small"), "small");
            EXPECT_EQ(fs::file_size(folder / "data" / "big"), 200000u) << "a part of the game went";
            EXPECT_TRUE(fs::exists(folder / "manifest.json"));
            EXPECT_TRUE(load_installed_db().contains("neb"));
        }
        // The window is closed before the next pass opens another.
        window.reset();
    }
}

TEST_F(LibraryTab, AGameFolderThatIsALinkIsNotFollowed) {
    ASSERT_TRUE(add_game_to_db("linked", {{"title", "Linked"}}));
    const fs::path elsewhere = home.path() / "elsewhere";
    write_bytes(elsewhere / "precious.txt", 10);
    // The game's folder is a symlink to a directory outside the library that holds a file.
    fs::create_symlink(elsewhere, library_dir() / "linked");
    open_window();
    inside(window)._on_lib_selected(row_of("linked"));
    inside(window)._on_uninstall();
    EXPECT_TRUE(fs::exists(elsewhere / "precious.txt")) << "uninstall deleted files behind a link";
    EXPECT_TRUE(fs::is_symlink(library_dir() / "linked"));
    // Only the database entry goes; the link stays in place and the outcome is still reported as a
    // success.
    EXPECT_FALSE(load_installed_db().contains("linked"));
    EXPECT_EQ(shown().back().title, "Success");
}

TEST_F(LibraryTab, AnEntryThatCannotBeRemovedIsAnErrorNotASuccess) {
    const fs::path folder = install_nebula();
    open_window();
    inside(window)._on_lib_selected(row_of("neb"));
    // Root ignores permission bits, so the refusal comes through the unlink hook.
    set_unlink_at_hook_for_testing([](int dir_fd, const char* name, int flags) {
        return std::string(name) == "neb" && flags == 0 ? EACCES
                                                        : system_unlink_at(dir_fd, name, flags);
    });
    QPushButton* verify = inside(window).library_activity()->verify_btn;
    ASSERT_TRUE(verify->isEnabled());
    bool verify_during_uninstall = true;
    // The box callback samples Verify's state while the error box is up, which is still in the
    // middle of the uninstall.
    boxes.on_box = [&](const ShownBox& box) {
        if (box.title == "Uninstall Error") verify_during_uninstall = verify->isEnabled();
    };
    inside(window)._on_uninstall();
    set_unlink_at_hook_for_testing(nullptr);
    EXPECT_FALSE(verify_during_uninstall) << "Verify files could check what is being removed";
    EXPECT_TRUE(verify->isEnabled()) << "Verify files stayed off after the uninstall";

    const auto b = shown();
    // Two boxes: the question and then the error.
    ASSERT_EQ(b.size(), 2u);
    EXPECT_EQ(b[1].kind, BoxKind::Critical);
    EXPECT_EQ(b[1].title, "Uninstall Error");
    EXPECT_TRUE(b[1].text.contains(QString::fromStdString((folder / "bin" / "neb").string())))
        << "the error must name what stayed: " << b[1].text.toStdString();
    EXPECT_TRUE(fs::exists(folder / "bin" / "neb"));
    EXPECT_TRUE(load_installed_db().contains("neb"))
        << "a game whose files stayed left the database";
    // The row stays because the record stayed.
    EXPECT_EQ(row_texts(), (std::vector<QString>{"Nebula"}));
    EXPECT_NE(inside(window).status_label()->text(), "Uninstalled successfully");
    // The game is still there, so the card keeps it for another try.
    EXPECT_EQ(inside(window).lib_title()->text(), "Nebula");
    EXPECT_TRUE(inside(window).uninstall_btn()->isEnabled());
}

TEST_F(LibraryTab, AnUnsafeIdDeletesNothing) {
    // ".." as an id would point at the library's parent folder, and keep is a sound game whose
    // files must survive.
    const Json db = {{"..", {{"title", "Escape"}}}, {"keep", {{"title", "Keep"}}}};
    save_installed_db(db);
    write_bytes(library_dir() / "keep" / "game.bin", 10);
    std::ofstream(library_dir() / "keep" / "manifest.json") << "{}";
    open_window();
    inside(window)._on_lib_selected(row_of(".."));
    // The size text refuses the unsafe id just as library_entry_test expects.
    EXPECT_EQ(inside(window).lib_metadata()->text(), "Installed: Unknown");
    inside(window)._on_uninstall();

    const auto b = shown();
    ASSERT_EQ(b.size(), 2u);
    EXPECT_EQ(b[1].title, "Uninstall Error");
    EXPECT_TRUE(b[1].text.contains("not a valid folder name")) << b[1].text.toStdString();
    EXPECT_TRUE(fs::exists(library_dir() / "keep" / "game.bin"))
        << "an unsafe id deleted the library";
    // The whole database, the unsafe entry included, is left as it was.
    EXPECT_EQ(load_installed_db(), db);
}

// The database is a file on disk that anything may have edited.
TEST_F(LibraryTab, OddRecordsNeverHarmTheWindow) {
    // Six keys: non-object values, an object whose fields all have the wrong types, and an empty
    // id. Each still becomes a row.
    save_installed_db(Json::parse(R"({"num": 5, "list": [1, 2], "text": "x", "nul": null,
        "odd": {"id": 7, "title": ["t"], "developer": {}, "logo_url": 3, "thumbnail_url": 4,
                "description": 5, "linux_exe": 6, "exe": [], "manifest_url": 8},
        "": {"title": "Empty id"}})"));
    open_window();
    ASSERT_EQ(inside(window).lib_list()->count(), 6);

    for (int i = 0; i < inside(window).lib_list()->count(); ++i) {
        QListWidgetItem* row = inside(window).lib_list()->item(i);
        SCOPED_TRACE(row->text().toStdString() + " " + row_entry(row).dump());
        // Every row must give the card some metadata text, even if it is only Unknown.
        inside(window)._on_lib_selected(row);
        EXPECT_FALSE(inside(window).lib_metadata()->text().isEmpty());
        const size_t boxes_before = shown().size();
        // Play is clicked through the mouse, so the button's own enabled state and signal are
        // used. The test then waits for the background work to end and for its result events.
        QTest::mouseClick(inside(window).play_btn(), Qt::LeftButton);
        ASSERT_TRUE(test::wait_until([&] { return inside(window).background().running() == 0; }));
        QCoreApplication::processEvents();
        // Nothing to start: the user hears why, on the status line or in a box.
        EXPECT_TRUE(inside(window).status_label()->text().startsWith("Verify failed: ") ||
                    shown().size() > boxes_before)
            << inside(window).status_label()->text().toStdString();
    }
    // No Play attempt may create a game folder for these records.
    EXPECT_TRUE(fs::is_empty(library_dir())) << "Play wrote into the library";
}

}  // namespace
}  // namespace orrenta

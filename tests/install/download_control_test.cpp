// Stopping a download, trimming the queue and closing during a download, as the user does it:
// the window, the download thread and a loopback server whose files arrive when the test says.
#include <gtest/gtest.h>

#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>

#include "app/launcher.h"
#include "data/installed_db.h"
#include "data/json_io.h"
#include "data/paths.h"
#include "install/download_control.h"
#include "install/saved_queue.h"
#include "service/md5.h"
#include "support/file_server.h"
#include "support/test_support.h"
#include "support/ui_support.h"

namespace orrenta {
namespace {

namespace fs = std::filesystem;

// Fixture for every test below: a temporary home, a loopback file server, settings that point at
// that server's /games address, and a window that is already signed in. The order of the members
// matters. C++ destroys members in reverse order, so `window` goes first, and `server` stops while
// `stopping`, `gates` and `ranges` still exist for its handler threads to read.
class DownloadControl : public ::testing::Test {
  protected:
    void SetUp() override {
        // The settings are made before the window is opened, so the window starts with the
        // loopback server's address already in place.
        settings = std::make_unique<test::ScopedSettings>(server.url("/games"));
        window = test::open_signed_in_window();
    }
    void TearDown() override {
        // Setting this first releases any gated handler still polling in its wait loop: it returns
        // false and the server's threads can finish. Only then is the window destroyed, which ends
        // any download still running.
        stopping = true;
        window.reset();
    }

    // `body` whole, or (gated) its first 10 bytes at once and the rest when `open(path)` is
    // called; with `length` false it comes chunked, without a Content-Length.
    void serve(const std::string& path, const std::string& body, bool gated = false,
               bool length = true) {
        // An ungated file starts with its gate open, so the provider writes the whole body in one
        // go. The gate is shared because the route's lambda and `gates` both hold it, and `open`
        // flips it from the test thread.
        auto gate = std::make_shared<std::atomic<bool>>(!gated);
        gates[path] = gate;
        // Runs on the server's threads. Every request first records its Range header under the
        // lock; a request without one records an empty string. That is how the resume tests can
        // expect {"", "bytes=10-"}.
        server.route(path, [this, path, body, gate, length](const httplib::Request& req,
                                                            httplib::Response& res) {
            {
                std::lock_guard<std::mutex> lock(ranges_mutex);
                ranges[path].push_back(req.get_header_value("Range"));
            }
            // `offset` is the number of bytes already sent in this response. While the gate is
            // shut, the first call (offset 0) sends 10 bytes. The next call, at offset 10, polls
            // every 5 ms until the gate opens, the fixture stops, or the client stops reading. If
            // the gate is still shut after that, returning false ends the response unfinished.
            auto provide = [this, body, gate](size_t offset, httplib::DataSink& sink) {
                if (offset == 0 && !*gate) return sink.write(body.data(), 10);
                while (!*gate && !stopping && sink.is_writable()) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
                if (!*gate) return false;
                // The whole body has already gone out. `done()` ends the response, and for a
                // chunked reply it is what sends the closing chunk.
                if (offset >= body.size()) {
                    sink.done();
                    return true;
                }
                return sink.write(body.data() + offset, body.size() - offset);
            };
            // With a length, the reply carries Content-Length equal to `body.size()`. Without one
            // it is chunked, so the client cannot learn the total size from the headers.
            if (length) {
                res.set_content_provider(body.size(), "application/octet-stream",
                                         [provide](size_t offset, size_t, httplib::DataSink& sink) {
                                             return provide(offset, sink);
                                         });
            } else {
                res.set_chunked_content_provider("application/octet-stream", provide);
            }
        });
    }
    // Lets a gated file's remaining bytes flow, including to a later request for the same path.
    // `at` throws for a path that was never served.
    void open(const std::string& path) { *gates.at(path) = true; }
    // Returns a copy taken under the lock, because handler threads may still be appending to
    // `ranges`.
    std::vector<std::string> ranges_of(const std::string& path) {
        std::lock_guard<std::mutex> lock(ranges_mutex);
        return ranges[path];
    }

    // `path` is relative to the game's folder and may contain subfolders, such as "data/b.dat".
    // `gated` makes `serve` hold the file back after 10 bytes.
    struct File {
        std::string path;
        std::string body;
        bool gated = false;
    };
    // The game's entry; its files are served under /files/{id}/ and listed with their sizes
    // (none when `sizes` is false).
    Json game(const std::string& id, const std::string& title, const std::vector<File>& files,
              bool sizes = true) {
        // Builds two parallel lists from the same records. `records` (path, md5, size) goes into
        // the manifest stored for the id. `list` is the same records plus each file's URL, and
        // becomes the download list that `start` hands to the window. The store entry returned
        // here is what the tests select and start.
        Json list = Json::array();
        Json records = Json::array();
        for (const File& f : files) {
            const std::string url_path = "/files/" + id + "/" + f.path;
            serve(url_path, f.body, f.gated, sizes);
            Json record = {{"path", f.path}, {"md5", md5_hex(f.body)}};
            // With `sizes` false the records carry no size. The manifest and the download list
            // then give the window no total to measure progress against.
            if (sizes) record["size"] = f.body.size();
            records.push_back(record);
            Json entry = record;
            entry["url"] = server.url(url_path);
            list.push_back(entry);
        }
        manifests[id] = {{"version", "2.0"}, {"files", records}};
        downloads[id] = list;
        return {{"id", id}, {"title", title}, {"price", 0}};
    }
    // Drives the window's own download path with what `game` prepared for this id. `game` must
    // have been called for the id first, or the `at` lookups throw.
    void start(const Json& entry) {
        const std::string id = entry["id"];
        inside(window)._run_downloader(downloads.at(id), folder_text(id), manifests.at(id), entry);
    }
    static fs::path folder(const std::string& id) { return library_dir() / id; }
    static QString folder_text(const std::string& id) {
        return QString::fromStdString(folder(id).string());
    }
    // Idle needs both conditions: no worker thread left and the window no longer reporting a
    // download.
    bool idle() {
        return inside(window).download_thread() == nullptr && !inside(window).is_downloading();
    }
    bool wait_idle() {
        // Thirty seconds leaves room for a queue of several downloads to run one after another.
        return test::wait_until([this] { return idle(); }, std::chrono::seconds(30));
    }
    // Waits until the gated file's transfer has begun (its part file is created then).
    bool wait_in_flight(const fs::path& part) {
        // A gated file stops after its first 10 bytes. The part file existing therefore means the
        // transfer has started and is now held at the gate.
        return test::wait_until([&] { return fs::exists(part); });
    }
    QString status() { return inside(window).status_label()->text(); }
    // The queue's menu as it shows when it opens.
    QMenu* fill_menu() {
        QMenu* menu = inside(window).download_control()->menu();
        // Emitting `aboutToShow` runs whatever fills the menu, so its actions match the current
        // queue without the menu ever appearing on screen.
        emit menu->aboutToShow();
        return menu;
    }
    std::vector<std::string> menu_texts() {
        QMenu* menu = fill_menu();
        std::vector<std::string> texts;
        // Separators are skipped. The texts keep Qt's mnemonic escaping, so a title "Beta & Co"
        // reads "Beta && Co" here.
        for (QAction* a : menu->actions()) {
            if (!a->isSeparator()) texts.push_back(a->text().toStdString());
        }
        return texts;
    }
    QPushButton* pause_button() { return inside(window).download_control()->pause_button(); }
    QPushButton* cancel_button() { return inside(window).download_control()->cancel_button(); }
    // The store card as it shows `entry`.
    QString card_button(const Json& entry) {
        // Selecting the entry and refreshing the install button gives the label the store card
        // would show for it at this moment.
        inside(window).selected_store() = entry;
        inside(window)._update_install_button();
        return inside(window).install_btn()->text();
    }
    // The game's files on disk are those of its manifest.
    void expect_installed(const std::string& id) {
        // Checks every file the manifest lists, by md5, and that none of them left a part file
        // behind. It then checks that the saved installed list names the game.
        for (const Json& f : manifests.at(id)["files"]) {
            const fs::path file = folder(id) / f["path"].get<std::string>();
            EXPECT_EQ(md5_hex(test::read_bytes(file)), f["md5"]) << file;
            EXPECT_FALSE(fs::exists(file.string() + ".part")) << file;
        }
        EXPECT_TRUE(load_installed_db().contains(id)) << id;
    }
    void choose(const std::string& text) {
        // Triggers the first action whose text matches exactly, including `&&` escaping. A missing
        // entry is a non-fatal failure, so the test goes on.
        for (QAction* a : fill_menu()->actions()) {
            if (a->text().toStdString() == text) return a->trigger();
        }
        ADD_FAILURE() << "no menu entry " << text;
    }

    // Declared first, so it is built before every other member and destroyed after all of them.
    // Everything the window and server touch therefore lives under this home.
    test::TempHome home;
    std::atomic<bool> stopping{false};  // read by gated handlers until the server stops
    // One gate per served URL path. Serving the same path again replaces its gate.
    std::map<std::string, std::shared_ptr<std::atomic<bool>>> gates;
    std::mutex ranges_mutex;
    std::map<std::string, std::vector<std::string>> ranges;  // Range headers asked per path
    // Declared after the state its handlers use, so it is destroyed before that state.
    test::FileServer server;
    std::unique_ptr<test::ScopedSettings> settings;
    // Records each box the window shows and answers its questions. Several tests click Cancel
    // without calling `set_answer` and expect the download to stop, so those tests rely on the
    // answer starting as Yes.
    test::BoxRecorder boxes{true};
    std::map<std::string, Json> manifests, downloads;
    // Declared last, so it is destroyed before anything the download might still use.
    std::unique_ptr<Launcher> window;
};

TEST_F(DownloadControl, CancelInTheSecondOfThreeFilesKeepsTheFirstAndRecordsNothing) {
    // b.dat is gated and 100000 bytes long. a.dat and c.dat are not, so the download stalls in the
    // middle file while the other two can finish.
    const Json entry = game("trio", "Trio",
                            {{"a.dat", std::string(5000, 'a')},
                             {"data/b.dat", std::string(100000, 'b'), true},
                             {"c.dat", "ccc"}});
    // The store card has this game selected before the download starts, as it would when the user
    // installs from the card.
    inside(window).selected_store() = entry;
    QPushButton* cancel = inside(window).download_control()->cancel_button();
    ASSERT_NE(cancel, nullptr);
    EXPECT_TRUE(cancel->isHidden()) << "Cancel shows without a download";
    EXPECT_EQ(cancel->objectName(), "ghostBtn");

    // Cancel is ghost-styled and hidden until a download runs; it appears once `start` begins one.
    start(entry);
    const fs::path part = folder("trio") / "data/b.dat.part";
    ASSERT_TRUE(wait_in_flight(part));
    EXPECT_FALSE(cancel->isHidden());
    EXPECT_EQ(cancel->text(), "Cancel");
    // With nothing queued, Cancel acts directly and carries no menu.
    EXPECT_EQ(cancel->menu(), nullptr) << "a menu without a queue";

    // The status line shows the share, the speed and the time left once they are measured.
    ASSERT_TRUE(
        test::wait_until([&] { return status().startsWith("Trio: "); }, std::chrono::seconds(5)));
    // For example "Trio: 37 %, 12.5 KB/s, about 3 s left". The time-left part is optional because
    // it shows only once it has been measured.
    EXPECT_TRUE(QRegularExpression(
                    R"(^Trio: \d+ %, \d+\.\d (B|KB|MB)/s(, about (\d+ h )?\d+ (s|min) left)?$)")
                    .match(status())
                    .hasMatch())
        << status().toStdString();

    // No keeps the download.
    boxes.set_answer(false);
    cancel->click();
    // The condition is never true, so this waits the full 100 ms while events run. Anything the No
    // answer set off has time to show before the checks.
    test::wait_until([] { return false; }, std::chrono::milliseconds(100));
    EXPECT_TRUE(inside(window).is_downloading());
    EXPECT_TRUE(fs::exists(part));

    boxes.set_answer(true);
    // Captures stdout only around the confirmed cancel, so the log checks below see just that
    // stop.
    auto log = std::make_unique<test::StdoutCapture>();
    cancel->click();
    // The log text is read and the capture released before the assertion. A failed wait therefore
    // still leaves stdout restored.
    const bool ended = wait_idle();
    const std::string text = log->text();
    log.reset();
    ASSERT_TRUE(ended);

    const auto shown = boxes.boxes();
    // Two boxes: the question answered No and the one answered Yes. An error box or a notice after
    // the cancel would make a third.
    ASSERT_EQ(shown.size(), 2u) << "expected the two questions and no other box";
    for (const ShownBox& box : shown) {
        EXPECT_EQ(box.kind, BoxKind::Question);
        EXPECT_EQ(box.title, "Cancel Download");
        EXPECT_EQ(box.text, "Stop downloading Trio?");
        EXPECT_FALSE(box.yes_default) << "No must be the default";
    }
    EXPECT_NE(text.find("[LOG] Download cancelled for: trio\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("error"), std::string::npos) << text;
    EXPECT_EQ(status(), "Download cancelled: Trio");
    EXPECT_EQ(inside(window).progress()->value(), 0);
    EXPECT_EQ(inside(window).progress()->toolTip(), "");
    EXPECT_TRUE(cancel->isHidden());
    EXPECT_TRUE(inside(window).install_btn()->isEnabled());
    EXPECT_TRUE(inside(window).pending_game_data().empty());

    // a.dat was complete before the cancel and stays as it is.
    EXPECT_EQ(test::read_bytes(folder("trio") / "a.dat"), std::string(5000, 'a'));
    EXPECT_FALSE(fs::exists(part)) << "the part file of the cancelled file stayed";
    EXPECT_FALSE(fs::exists(folder("trio") / "data/b.dat"));
    // c.dat was in flight beside b.dat: nothing of it stays.
    EXPECT_FALSE(fs::exists(folder("trio") / "c.dat"));
    EXPECT_FALSE(fs::exists(folder("trio") / "c.dat.part"));
    // No manifest means the folder is not recorded as this version of the game.
    EXPECT_FALSE(fs::exists(folder("trio") / "manifest.json"));
    EXPECT_FALSE(load_installed_db().contains("trio"));
    EXPECT_FALSE(inside(window).installed_db().contains("trio"));
}

TEST_F(DownloadControl, TheQueueShowsInTheMenuAndCanBeTrimmed) {
    // Only alpha is gated, so it holds the worker while beta and gamma wait in the queue. The
    // ampersand in beta's title tests the menu's escaping.
    const Json alpha = game("alpha", "Alpha", {{"a.dat", std::string(1000, 'a'), true}});
    const Json beta = game("beta", "Beta & Co", {{"b.dat", "bbbb"}});
    const Json gamma = game("gamma", "Gamma", {{"g.dat", "gggg"}});
    start(alpha);
    ASSERT_TRUE(wait_in_flight(folder("alpha") / "a.dat.part"));
    start(beta);
    start(gamma);
    // The status line names the game queued last.
    EXPECT_EQ(status(), "Queued: Gamma");
    QPushButton* cancel = inside(window).download_control()->cancel_button();
    // Once something is queued, Cancel gains the queue's menu in place of acting directly.
    EXPECT_EQ(cancel->menu(), inside(window).download_control()->menu()) << "no menu with a queue";
    // The order here: the running game, "Pause all", then each queued game in queue order. Each
    // queued game has "Start … now", the moves only when it is not first, then "Remove". Beta is
    // first, so it has no move entries.
    EXPECT_EQ(menu_texts(),
              (std::vector<std::string>{"Cancel Alpha (downloading)", "Pause all",
                                        "Start Beta && Co now", "Remove Beta && Co from the queue",
                                        "Start Gamma now", "Move Gamma to top", "Move Gamma up",
                                        "Remove Gamma from the queue"}));

    // Removing asks nothing and writes nothing.
    auto log = std::make_unique<test::StdoutCapture>();
    // Gamma is the last entry, and removing it leaves Beta alone in the queue.
    choose("Remove Gamma from the queue");
    std::string text = log->text();
    log.reset();
    EXPECT_NE(text.find("[LOG] Removed from queue: gamma\n"), std::string::npos) << text;
    EXPECT_TRUE(boxes.boxes().empty());
    EXPECT_EQ(menu_texts(), (std::vector<std::string>{"Cancel Alpha (downloading)", "Pause all",
                                                      "Start Beta && Co now",
                                                      "Remove Beta && Co from the queue"}));

    // Cancelling the running one starts the next, as a finished one would.
    choose("Cancel Alpha (downloading)");
    ASSERT_TRUE(test::wait_until([&] { return boxes.boxes().size() == 2 && idle(); },
                                 std::chrono::seconds(30)));
    const auto shown = boxes.boxes();
    EXPECT_EQ(shown[0].title, "Cancel Download");
    EXPECT_EQ(shown[0].text, "Stop downloading Alpha?");
    EXPECT_EQ(shown[1].title, "Success");
    EXPECT_EQ(shown[1].text, "Beta & Co installed!");
    EXPECT_EQ(status(), "Installation complete");
    EXPECT_FALSE(fs::exists(folder("alpha") / "a.dat.part"));
    EXPECT_TRUE(load_installed_db().contains("beta"));
    EXPECT_FALSE(load_installed_db().contains("alpha"));
    EXPECT_FALSE(fs::exists(folder("gamma")));
    // Gamma was removed before it started, so its file was never requested.
    EXPECT_EQ(server.count("/files/gamma/g.dat"), 0);
    EXPECT_TRUE(cancel->isHidden());
    EXPECT_EQ(cancel->menu(), nullptr);
}

// The queue does not wait for the user: the next download runs while "Success" is open.
TEST_F(DownloadControl, TheNextQueuedDownloadStartsWhileTheSuccessBoxIsOpen) {
    // Both files are gated, so each download waits until the test opens it.
    const Json alpha = game("alpha", "Alpha", {{"a.dat", std::string(1000, 'a'), true}});
    const Json beta = game("beta", "Beta", {{"b.dat", std::string(1000, 'b'), true}});
    start(alpha);
    ASSERT_TRUE(wait_in_flight(folder("alpha") / "a.dat.part"));
    EXPECT_EQ(inside(window).progress()->accessibleName(), "Download progress of Alpha")
        << "a screen reader cannot tell which game the bar counts";
    start(beta);

    bool beta_running_during_box = false;
    QString bar_name_during_box;
    // Runs when a box is shown, before it is answered. That captures the window's state while
    // "Alpha installed!" is open.
    boxes.on_box = [&](const ShownBox& box) {
        if (box.text != "Alpha installed!") return;
        beta_running_during_box =
            inside(window).is_downloading() && inside(window).download_thread() != nullptr;
        bar_name_during_box = inside(window).progress()->accessibleName();
    };
    // Alpha finishes. Its Success box appears, and the check inside `on_box` shows whether Beta
    // had already started by then.
    open("/files/alpha/a.dat");
    ASSERT_TRUE(test::wait_until([&] { return !boxes.boxes().empty(); }, std::chrono::seconds(30)));
    EXPECT_TRUE(beta_running_during_box) << "the queue waited for the Success box to be closed";
    EXPECT_EQ(bar_name_during_box, "Download progress of Beta");

    open("/files/beta/b.dat");
    ASSERT_TRUE(wait_idle());
    // Beta's download is done, but its Success box may come a moment later, so the test waits for
    // the box count.
    ASSERT_TRUE(test::wait_until([&] { return boxes.boxes().size() == 2; }));
    EXPECT_EQ(boxes.boxes()[1].text, "Beta installed!");
    EXPECT_TRUE(load_installed_db().contains("alpha"));
    EXPECT_TRUE(load_installed_db().contains("beta"));
    EXPECT_EQ(status(), "Installation complete");
    EXPECT_EQ(inside(window).progress()->value(), 100);
    // With no download left, the bar's accessible name drops the game's title.
    EXPECT_EQ(inside(window).progress()->accessibleName(), "Download progress");
}

// A cancel that comes after the last file is in place does not undo the download.
TEST_F(DownloadControl, ACancelAfterTheLastRenameCompletesTheDownload) {
    // a.dat arrives at once; b.dat stalls at the gate until the cancel question is up.
    const Json entry =
        game("race", "Race", {{"a.dat", "aaaa"}, {"b.dat", std::string(50000, 'b'), true}});
    start(entry);
    ASSERT_TRUE(wait_in_flight(folder("race") / "b.dat.part"));
    // Called while the cancel question is shown. The handler opens b.dat's gate, then spins for up
    // to ten seconds until the worker has renamed b.dat into place. The default Yes answer
    // therefore comes only after the last file is in place.
    boxes.on_box = [&](const ShownBox& box) {
        if (box.title != "Cancel Download") return;
        // The user answers only once the worker has put the last file in place.
        open("/files/race/b.dat");
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!fs::exists(folder("race") / "b.dat") &&
               std::chrono::steady_clock::now() < give_up) {
            std::this_thread::yield();
        }
    };
    auto log = std::make_unique<test::StdoutCapture>();
    inside(window).download_control()->cancel_button()->click();
    ASSERT_TRUE(wait_idle());
    const std::string text = log->text();
    log.reset();
    ASSERT_TRUE(fs::exists(folder("race") / "b.dat")) << "the last file never arrived";

    // The question plus Success: the late Yes did not turn into a cancel.
    const auto shown = boxes.boxes();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[1].title, "Success");
    EXPECT_EQ(shown[1].text, "Race installed!");
    EXPECT_EQ(text.find("Download cancelled"), std::string::npos) << text;
    EXPECT_EQ(status(), "Installation complete");
    // The manifest written at the end is exactly the one `game` built.
    EXPECT_EQ(read_json_file(folder("race") / "manifest.json"), manifests["race"]);
    EXPECT_TRUE(load_installed_db().contains("race"));
}

// An update started by Play and cancelled keeps the old manifest: the next Play finds what is
// still to fetch.
TEST_F(DownloadControl, ACancelledUpdateKeepsTheOldManifestAndTheNextPlayFinishesIt) {
    // Version 1 is installed on disk by hand: both files, their manifest and, below, a library
    // entry at version 1.0. Play then finds the version 2 manifest on the server.
    const Json v1 = {{"version", "1.0"},
                     {"files",
                      {{{"path", "a.dat"}, {"md5", md5_hex("a v1")}},
                       {{"path", "b.dat"}, {"md5", md5_hex("b v1")}}}}};
    test::write_bytes(folder("quest") / "a.dat", "a v1");
    test::write_bytes(folder("quest") / "b.dat", "b v1");
    safe_write_json(folder("quest") / "manifest.json", v1);
    const Json v2 = {{"version", "2.0"},
                     {"files",
                      {{{"path", "a.dat"}, {"md5", md5_hex("a v2")}},
                       {{"path", "b.dat"}, {"md5", md5_hex("b v2 ..........")}}}}};
    server.serve("/manifest/quest", v2.dump());
    serve("/files/quest/a.dat", "a v2");
    // Only b.dat is gated in version 2, so a.dat can be replaced while b.dat is held.
    serve("/files/quest/b.dat", "b v2 ..........", true);
    const Json library_entry = {{"title", "Quest"},
                                {"manifest_url", server.url("/manifest/quest")},
                                {"base_url", server.url("/files/quest")},
                                {"linux_exe", "missing"},
                                {"version", "1.0"}};
    ASSERT_TRUE(add_game_to_db("quest", library_entry));
    // The window's copy of the installed list is reloaded so it sees the entry just written to
    // disk.
    inside(window).installed_db() = load_installed_db();
    Json meta = {{"id", "quest"}};
    // The library selection is the id plus every field of the library entry, as Play expects to
    // read them.
    meta.update(library_entry);
    inside(window).selected_lib() = meta;

    inside(window)._on_play();
    ASSERT_TRUE(wait_in_flight(folder("quest") / "b.dat.part"));
    // Both files are in flight at once: the cancel comes once the first is in place.
    ASSERT_TRUE(
        test::wait_until([&] { return test::read_bytes(folder("quest") / "a.dat") == "a v2"; }));
    // The answer is still the starting Yes, so this cancel goes through without a question being
    // changed.
    inside(window).download_control()->cancel_button()->click();
    ASSERT_TRUE(wait_idle());
    EXPECT_EQ(status(), "Download cancelled: Quest");
    // a.dat keeps its new bytes, b.dat its old ones. The version 1 manifest then no longer matches
    // a.dat, which is why the next Play still finds something to fetch.
    EXPECT_EQ(test::read_bytes(folder("quest") / "a.dat"), "a v2");
    EXPECT_EQ(test::read_bytes(folder("quest") / "b.dat"), "b v1");
    EXPECT_FALSE(fs::exists(folder("quest") / "b.dat.part"));
    EXPECT_EQ(read_json_file(folder("quest") / "manifest.json"), v1);
    EXPECT_EQ(load_installed_db()["quest"]["version"], "1.0") << "the game left the library";
    EXPECT_TRUE(inside(window).play_btn()->isEnabled());

    // The gate opens before the second Play, so this time b.dat arrives in full.
    open("/files/quest/b.dat");
    inside(window)._on_play();
    // Two boxes: the earlier cancel question and this Success.
    ASSERT_TRUE(test::wait_until([&] { return boxes.boxes().size() == 2 && idle(); },
                                 std::chrono::seconds(30)));
    EXPECT_EQ(boxes.boxes()[1].title, "Success");
    EXPECT_EQ(test::read_bytes(folder("quest") / "b.dat"), "b v2 ..........");
    EXPECT_EQ(read_json_file(folder("quest") / "manifest.json"), v2);
    EXPECT_EQ(load_installed_db()["quest"]["version"], "2.0");
    // One request for b.dat was cut off by the cancel; the second completed.
    EXPECT_EQ(server.count("/files/quest/b.dat"), 2);
}

TEST_F(DownloadControl, ClosingDuringADownloadAsksFirst) {
    // a.dat arrives whole (990 bytes) and b.dat sends its first 10, so 1000 of 1990 bytes arrive.
    // 1000 / 1990 is about 50.25, and the bar shows 50.
    const Json entry = game("trio", "Trio",
                            {{"a.dat", std::string(990, 'a')},
                             {"b.dat", std::string(1000, 'b'), true}});  // 1000 of 1990: 50%
    // The window is shown so that `isVisible` after each close attempt tells whether it really
    // closed.
    window->show();
    start(entry);
    const fs::path part = folder("trio") / "b.dat.part";
    ASSERT_TRUE(wait_in_flight(part));
    ASSERT_TRUE(test::wait_until([&] { return inside(window).progress()->value() == 50; }));

    boxes.set_answer(false);
    // Answered No, the close is refused and the download keeps running.
    EXPECT_FALSE(window->close()) << "No closed the window";
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(inside(window).is_downloading());
    ASSERT_EQ(boxes.boxes().size(), 1u);
    EXPECT_EQ(boxes.boxes()[0].title, "Quit Orrenta Games");
    EXPECT_EQ(boxes.boxes()[0].text, "A download is running (Trio, 50%). Quit and pause it?");

    boxes.set_answer(true);
    auto log = std::make_unique<test::StdoutCapture>();
    // Answered Yes, the download has ended by the time `close` returns; `idle` is checked without
    // waiting.
    EXPECT_TRUE(window->close());
    const std::string text = log->text();
    log.reset();
    EXPECT_TRUE(idle()) << "the download outlived the close";
    EXPECT_EQ(boxes.boxes().size(), 2u);
    EXPECT_NE(text.find("[LOG] Download cancelled for: trio\n"), std::string::npos) << text;
    // The part file stays, so a later resume can continue it.
    EXPECT_TRUE(fs::exists(part)) << "quitting threw away what arrived";
    EXPECT_FALSE(fs::exists(folder("trio") / "b.dat"));
    EXPECT_FALSE(fs::exists(folder("trio") / "manifest.json"));
    EXPECT_FALSE(load_installed_db().contains("trio"));
    // The stopped download is saved as paused, so it comes back on the next start.
    const auto saved = load_saved_queue();
    ASSERT_EQ(saved.size(), 1u) << "quitting forgot the download";
    EXPECT_EQ(saved[0].game_entry["id"], "trio");
    EXPECT_TRUE(saved[0].paused);
}

TEST_F(DownloadControl, ClosingWithoutADownloadAsksNothing) {
    window->show();
    EXPECT_TRUE(window->close());
    EXPECT_TRUE(boxes.boxes().empty());
}

// The exit status after the stop is the end-to-end test's.
TEST_F(DownloadControl, AStopSignalEndsTheDownloadWithoutAsking) {
    // No sizes and no Content-Length: the tooltip has no time left to show.
    const Json entry = game("trio", "Trio", {{"a.dat", std::string(1000, 'a'), true}}, false);
    start(entry);
    const Json queued = game("next", "Next", {{"n.dat", "nnnn"}});
    // "next" is only queued behind trio, which is held at its gate.
    start(queued);
    const fs::path part = folder("trio") / "a.dat.part";
    ASSERT_TRUE(wait_in_flight(part));

    auto log = std::make_unique<test::StdoutCapture>();
    // Returns with the worker already gone: `idle` below is checked without waiting.
    window->end_download_on_stop_signal();
    const std::string text = log->text();
    log.reset();
    EXPECT_TRUE(boxes.boxes().empty()) << "a stop signal asked";
    EXPECT_TRUE(idle());
    EXPECT_NE(text.find("[LOG] Download cancelled for: trio\n"), std::string::npos) << text;
    EXPECT_TRUE(fs::exists(part)) << "a stop signal threw away what arrived";
    EXPECT_FALSE(fs::exists(folder("trio") / "manifest.json"));
    // The stop does not let the queue move on to the next game.
    EXPECT_EQ(server.count("/files/next/n.dat"), 0) << "the queue went on after the stop";
    const auto saved = load_saved_queue();
    // Both the stopped game and the one still queued are saved, in their order, each marked
    // paused.
    ASSERT_EQ(saved.size(), 2u) << "the stop forgot the queue";
    EXPECT_EQ(saved[0].game_entry["id"], "trio");
    EXPECT_EQ(saved[1].game_entry["id"], "next");
    EXPECT_TRUE(saved[0].paused && saved[1].paused);
}

TEST_F(DownloadControl, LoggingOutDuringADownloadEndsItKeepingWhatArrived) {
    const Json entry = game("trio", "Trio", {{"a.dat", std::string(1000, 'a'), true}});
    start(entry);
    const fs::path part = folder("trio") / "a.dat.part";
    ASSERT_TRUE(wait_in_flight(part));

    // Records the exit status that logging out asks for.
    test::ExitRecorder exits;
    // Yes, for any question the logout asks.
    boxes.set_answer(true);
    auto log = std::make_unique<test::StdoutCapture>();
    inside(window)._logout();
    const std::string text = log->text();
    log.reset();
    // A logout leads to one exit, with status 0.
    EXPECT_EQ(exits.statuses(), std::vector<int>{0});
    EXPECT_TRUE(idle()) << "the download outlived the logout";
    EXPECT_NE(text.find("[LOG] Download cancelled for: trio\n"), std::string::npos) << text;
    EXPECT_TRUE(fs::exists(part)) << "logging out threw away what arrived";
    EXPECT_FALSE(load_installed_db().contains("trio"));
}

TEST_F(DownloadControl, PauseKeepsThePartFilesAndResumeContinuesThem) {
    const std::string big(100000, 'b');
    const Json entry =
        game("duo", "Duo", {{"a.dat", std::string(5000, 'a')}, {"b.dat", big, true}});
    // The Pause button is hidden while nothing downloads.
    EXPECT_TRUE(pause_button()->isHidden()) << "Pause shows without a download";
    start(entry);
    const fs::path part = folder("duo") / "b.dat.part";
    ASSERT_TRUE(wait_in_flight(part));
    EXPECT_FALSE(pause_button()->isHidden());
    EXPECT_EQ(pause_button()->text(), "Pause");
    // While the game downloads, the store card offers to pause it.
    EXPECT_EQ(card_button(entry), "Downloading - Pause");
    // The first bytes arrive at once; the writer keeps them in memory until the stop.
    test::wait_until([] { return false; }, std::chrono::milliseconds(300));

    pause_button()->click();
    // The pause asks nothing and ends the worker.
    ASSERT_TRUE(wait_idle());
    EXPECT_TRUE(boxes.boxes().empty()) << "a pause asked or told something";
    EXPECT_EQ(status(), "Paused: Duo");
    // Exactly the 10 bytes the gate let through.
    EXPECT_EQ(test::read_bytes(part), big.substr(0, 10)) << "the pause threw away what arrived";
    EXPECT_EQ(test::read_bytes(folder("duo") / "a.dat"), std::string(5000, 'a'));
    EXPECT_FALSE(fs::exists(folder("duo") / "manifest.json"));
    EXPECT_EQ(inside(window).download_control()->state_of("duo"),
              orrenta::DownloadControl::State::paused);
    EXPECT_EQ(pause_button()->text(), "Resume");
    // While paused, Cancel reads "Queue".
    EXPECT_EQ(cancel_button()->text(), "Queue");
    EXPECT_EQ(card_button(entry), "Paused - Resume");
    EXPECT_TRUE(inside(window).install_btn()->isEnabled());

    // Resume from the card: the part file goes on from where it stopped.
    open("/files/duo/b.dat");
    // The card's button now resumes the download.
    inside(window).install_btn()->click();
    ASSERT_TRUE(test::wait_until([&] { return boxes.boxes().size() == 1 && idle(); },
                                 std::chrono::seconds(30)));
    EXPECT_EQ(boxes.boxes()[0].text, "Duo installed!");
    expect_installed("duo");
    // The first request had no Range header. The resumed request asked for the bytes from offset
    // 10 on, the 10 already in the part file.
    EXPECT_EQ(ranges_of("/files/duo/b.dat"), (std::vector<std::string>{"", "bytes=10-"}));
    // a.dat was already in place and was not requested again.
    EXPECT_EQ(server.count("/files/duo/a.dat"), 1) << "a file in place was fetched again";
    EXPECT_EQ(card_button(entry), "Show in Library");
    EXPECT_TRUE(pause_button()->isHidden());
    EXPECT_TRUE(cancel_button()->isHidden());
    // Once finished, the game leaves the saved queue.
    EXPECT_TRUE(load_saved_queue().empty()) << "a finished download stayed in the saved queue";
}

TEST_F(DownloadControl, APausedQueueComesBackPausedAfterARestart) {
    const std::string big(100000, 'a');
    const Json alpha = game("alpha", "Alpha", {{"a.dat", big, true}});
    const Json beta = game("beta", "Beta", {{"b.dat", "bbbb"}});
    start(alpha);
    ASSERT_TRUE(wait_in_flight(folder("alpha") / "a.dat.part"));
    start(beta);
    // The condition is never true, so this waits the full 300 ms while the first 10 bytes of a.dat
    // arrive.
    test::wait_until([] { return false; }, std::chrono::milliseconds(300));
    // "Pause all" stops the running download and leaves the queue waiting behind it.
    choose("Pause all");
    ASSERT_TRUE(wait_idle());
    EXPECT_EQ(server.count("/files/beta/b.dat"), 0) << "Pause all let the queue go on";

    // Destroying the window stands for quitting; a new window then opens with the same home and
    // settings.
    window.reset();  // quit
    window = test::open_signed_in_window();
    EXPECT_EQ(inside(window).download_control()->state_of("alpha"),
              orrenta::DownloadControl::State::paused);
    EXPECT_EQ(inside(window).download_control()->state_of("beta"),
              orrenta::DownloadControl::State::paused);
    EXPECT_FALSE(inside(window).is_downloading()) << "a paused download started by itself";
    EXPECT_EQ(pause_button()->text(), "Resume");
    EXPECT_FALSE(pause_button()->isHidden());
    // Paused entries offer "Resume" in place of "Start … now". Alpha heads the queue and so has no
    // move entries.
    EXPECT_EQ(menu_texts(), (std::vector<std::string>{
                                "Resume Alpha", "Remove Alpha from the queue", "Resume Beta",
                                "Move Beta to top", "Move Beta up", "Remove Beta from the queue"}));
    EXPECT_EQ(card_button(beta), "Paused - Resume");

    // Resume takes the first; the other stays paused.
    open("/files/alpha/a.dat");
    // Pause reads "Resume" here and takes only the first paused game.
    pause_button()->click();
    ASSERT_TRUE(test::wait_until([&] { return boxes.boxes().size() == 1 && idle(); },
                                 std::chrono::seconds(30)));
    EXPECT_EQ(boxes.boxes()[0].text, "Alpha installed!");
    expect_installed("alpha");
    // The resume after the restart continues the part file from offset 10, as in the pause test.
    EXPECT_EQ(ranges_of("/files/alpha/a.dat"), (std::vector<std::string>{"", "bytes=10-"}));
    EXPECT_EQ(server.count("/files/beta/b.dat"), 0);
    const auto saved = load_saved_queue();
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].game_entry["id"], "beta");
}

TEST_F(DownloadControl, TheQueueRunsInTheUsersOrderAndStartNowPausesTheRunningOne) {
    // Alpha and Beta are gated: Alpha holds the worker, and Beta can be caught while it runs.
    const Json alpha = game("alpha", "Alpha", {{"a.dat", std::string(1000, 'a'), true}});
    const Json beta = game("beta", "Beta", {{"b.dat", std::string(1000, 'b'), true}});
    const Json gamma = game("gamma", "Gamma", {{"g.dat", "gggg"}});
    const Json delta = game("delta", "Delta", {{"d.dat", "dddd"}});
    start(alpha);
    ASSERT_TRUE(wait_in_flight(folder("alpha") / "a.dat.part"));
    start(beta);
    start(gamma);
    start(delta);
    // A queued game's card offers to pause it.
    EXPECT_EQ(card_button(gamma), "Queued - Pause");
    // The queue starts as beta, gamma, delta. Moving Delta to the top gives delta, beta, gamma.
    // Moving Gamma up one place then gives delta, gamma, beta.
    choose("Move Delta to top");
    choose("Move Gamma up");
    const auto order = [&] {
        std::vector<std::string> ids;
        for (const auto& q : inside(window).download_control()->queue()) {
            ids.push_back(q.game_entry["id"]);
        }
        return ids;
    };
    // `queue()` lists only the waiting games; the running alpha is not among them.
    EXPECT_EQ(order(), (std::vector<std::string>{"delta", "gamma", "beta"}));
    std::vector<std::string> saved_order;
    for (const SavedDownload& saved : load_saved_queue()) {
        saved_order.push_back(saved.game_entry["id"]);
    }
    // The saved queue starts with the running game, followed by the waiting ones in their order.
    EXPECT_EQ(saved_order, (std::vector<std::string>{"alpha", "delta", "gamma", "beta"}))
        << "the saved queue lost the order";

    // Start now: Alpha waits paused at the head, Beta runs, then the others in their order.
    auto log = std::make_unique<test::StdoutCapture>();
    // Alpha is paused and put back at the head of the queue. Beta leaves the queue and runs.
    choose("Start Beta now");
    ASSERT_TRUE(test::wait_until([&] {
        return inside(window).download_control()->state_of("beta") ==
               orrenta::DownloadControl::State::running;
    }));
    EXPECT_EQ(status(), "Paused: Alpha, to start Beta now");
    EXPECT_EQ(order(), (std::vector<std::string>{"alpha", "delta", "gamma"}));
    EXPECT_EQ(inside(window).download_control()->state_of("alpha"),
              orrenta::DownloadControl::State::paused);
    // With Beta finished, Delta and Gamma run in their order while the paused Alpha at the head is
    // passed over.
    open("/files/beta/b.dat");
    // Three Success boxes, for Beta, Delta and Gamma.
    ASSERT_TRUE(test::wait_until([&] { return boxes.boxes().size() == 3 && idle(); },
                                 std::chrono::seconds(30)));
    const std::string text = log->text();
    log.reset();
    const auto at = [&](const std::string& line) { return text.find(line); };
    EXPECT_LT(at("Starting download for: beta"), at("Starting download for: delta"));
    EXPECT_LT(at("Starting download for: delta"), at("Starting download for: gamma"));
    EXPECT_NE(at("Download paused for: alpha"), std::string::npos) << text;
    for (const char* id : {"beta", "delta", "gamma"}) expect_installed(id);
    EXPECT_TRUE(fs::exists(folder("alpha") / "a.dat.part"));
    EXPECT_EQ(card_button(alpha), "Paused - Resume");
}

// A question about a download that ends while it is open closes itself and does nothing.
TEST_F(DownloadControl, TheCancelAndQuitQuestionsCloseWhenTheirDownloadEndsFirst) {
    // With no responder, the real boxes appear and only the driver below deals with them.
    set_box_responder_for_testing(nullptr);  // real boxes, answered by nobody
    window->show();
    const std::vector<std::pair<std::string, std::function<void()>>> cases = {
        {"Cancel Download", [&] { cancel_button()->click(); }},
        {"Quit Orrenta Games", [&] { EXPECT_FALSE(window->close()) << "the window closed"; }},
    };
    for (const auto& [question, ask] : cases) {
        SCOPED_TRACE(question);
        // Each case uses its own game, so the second does not meet the first one's installed
        // folder or server routes.
        const std::string id = question == "Cancel Download" ? "one" : "two";
        const Json entry = game(id, "Game " + id, {{"a.dat", std::string(1000, 'a'), true}});
        start(entry);
        ASSERT_TRUE(wait_in_flight(folder(id) / "a.dat.part"));
        bool question_open_at_success = true;
        // Each handler takes the modal widgets it recognises. The first sees the question and
        // opens the gate without answering, so the download ends while the question is still up.
        // The second, on Success, records whether any other message box is still visible, then
        // clicks OK later so the handler returns first.
        test::ModalDriver driver({
            [&, q = question](QWidget* modal) {
                auto* box = qobject_cast<QMessageBox*>(modal);
                if (box == nullptr || box->windowTitle() != QString::fromStdString(q)) return false;
                open("/files/" + id + "/a.dat");  // the download ends before anyone answers
                return true;
            },
            [&](QWidget* modal) {
                auto* box = qobject_cast<QMessageBox*>(modal);
                if (box == nullptr || box->windowTitle() != "Success") return false;
                question_open_at_success = false;
                for (QWidget* w : QApplication::topLevelWidgets()) {
                    auto* other = qobject_cast<QMessageBox*>(w);
                    if (other != nullptr && other != box && other->isVisible()) {
                        question_open_at_success = true;
                    }
                }
                test::ModalDriver::click_later(box->button(QMessageBox::Ok));
                return true;
            },
        });
        // For the quit question, `close` must return false: the window stays open because the
        // question went away unanswered.
        ask();
        ASSERT_TRUE(wait_idle());
        EXPECT_TRUE(driver.finished());
        EXPECT_FALSE(driver.timed_out());
        EXPECT_FALSE(question_open_at_success) << "the question outlived its download";
        expect_installed(id);
        EXPECT_TRUE(window->isVisible());
    }
}

// Removing a paused game from the queue throws away what arrived, as Cancel does, and nothing
// else: not the files in place, not a name that only looks like a part file, not what a link
// leads to.
TEST_F(DownloadControl, RemovingAPausedGameDropsItsPartFilesAndNothingElse) {
    // b.dat and data/c.dat are both gated, so both part files exist when the pause comes, and one
    // of them sits in a subfolder.
    const Json entry = game("duo", "Duo",
                            {{"a.dat", std::string(5000, 'a')},
                             {"b.dat", std::string(100000, 'b'), true},
                             {"data/c.dat", std::string(100000, 'c'), true}});
    const fs::path dir = folder("duo");
    start(entry);
    ASSERT_TRUE(wait_in_flight(dir / "b.dat.part"));
    ASSERT_TRUE(wait_in_flight(dir / "data" / "c.dat.part"));
    // a.dat must be in place before the pause, so the test can check that removal leaves it alone.
    ASSERT_TRUE(test::wait_until([&] { return fs::exists(dir / "a.dat"); }));
    pause_button()->click();
    ASSERT_TRUE(wait_idle());
    ASSERT_EQ(inside(window).download_control()->state_of("duo"),
              orrenta::DownloadControl::State::paused);

    // Each file written here sits beside the real part files. Each looks like part of the download
    // in some way, but is not.
    const fs::path outside = home.path() / "outside.part";
    test::write_bytes(outside, "not the game's");
    test::write_bytes(dir / "b.dat.part.ranges", "0-10");
    test::write_bytes(dir / "b.dat.partial", "someone's file");
    test::write_bytes(dir / "notes.part", "not of this download");
    fs::create_symlink(outside, dir / "b.dat.part.link");
    // The folder of c.dat is now a link: what lies behind it is not the game's.
    fs::rename(dir / "data", dir / "data.real");
    fs::create_directory_symlink("data.real", dir / "data");

    choose("Remove Duo from the queue");
    // Removing a paused game clears its state without asking.
    EXPECT_EQ(inside(window).download_control()->state_of("duo"),
              orrenta::DownloadControl::State::none);
    const struct {
        const char* name;
        bool kept;
    } files[] = {
        {"a.dat", true},                 // in place
        {"b.dat.part", false},           // what arrived
        {"b.dat.part.ranges", false},    // a helper file beside it
        {"b.dat.part.link", false},      // the link goes, not its target
        {"b.dat.partial", true},         // another name
        {"notes.part", true},            // no file of the download
        {"data.real/c.dat.part", true},  // reached only through a link
        {"data", true},                  // the link itself
    };
    for (const auto& f : files) {
        // `symlink_status` looks at the link itself, so a removed link counts as gone even though
        // its target remains.
        EXPECT_EQ(fs::symlink_status(dir / f.name).type() != fs::file_type::not_found, f.kept)
            << f.name;
    }
    EXPECT_EQ(test::read_bytes(dir / "a.dat"), std::string(5000, 'a'));
    // The file the link pointed at is untouched.
    EXPECT_EQ(test::read_bytes(outside), "not the game's");
}

// The real box behind the cancel and quit questions: Enter alone does not stop a download.
TEST(StopQuestion, NoIsTheDefaultButton) {
    QWidget parent;
    bool no_default = false;
    // Presses Return on the first message box and records whether No was its default button.
    test::ModalDriver driver({[&](QWidget* modal) {
        auto* box = qobject_cast<QMessageBox*>(modal);
        if (box == nullptr) return false;
        no_default = box->defaultButton() == box->button(QMessageBox::No);
        QTest::keyClick(box, Qt::Key_Return);
        return true;
    }});
    // Return triggered the default button, No, so `show_box` reports false.
    EXPECT_FALSE(show_box(&parent, BoxKind::Question, "Cancel Download", "Stop downloading X?",
                          /*yes_default=*/false));
    EXPECT_TRUE(no_default);
    EXPECT_TRUE(driver.finished());
}

}  // namespace
}  // namespace orrenta

// The installation as the user drives it: the window, the preparation and download threads,
// and a loopback store.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QLabel>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QThread>
#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>

#include "app/launcher.h"
#include "data/installed_db.h"
#include "data/json_io.h"
#include "data/paths.h"
#include "install/disk_space.h"
#include "install/download_control.h"
#include "service/md5.h"
#include "support/file_server.h"
#include "support/test_support.h"
#include "support/ui_support.h"

namespace orrenta {
namespace {

namespace fs = std::filesystem;

// Records every text the status line shows, in order: the label is looked at before every
// event the UI thread handles, so each handler's last status text is seen.
class StatusRecorder : public QObject {
  public:
    // An event filter on the whole application lets note() look at the label before every event.
    // The filter is removed in the destructor, so the label must live at least as long as the
    // recorder.
    explicit StatusRecorder(QLabel* label) : label_(label) { qApp->installEventFilter(this); }
    ~StatusRecorder() override { qApp->removeEventFilter(this); }
    // Takes one last look, so that a text set after the last filtered event is included.
    std::vector<std::string> texts() {
        note();
        return texts_;
    }

  protected:
    // Returning false passes every event on to its target unchanged.
    bool eventFilter(QObject*, QEvent*) override {
        note();
        return false;
    }

  private:
    // Only changes are kept: a text seen across many events, or set twice in a row, is recorded
    // once.
    void note() {
        const std::string text = label_->text().toStdString();
        if (texts_.empty() || texts_.back() != text) texts_.push_back(text);
    }
    QLabel* label_;
    std::vector<std::string> texts_;
};

// Replaces the free-space query for as long as the object lives. The provider reads bytes through
// this pointer, so the object must outlive any preparation that asks. bytes is atomic because
// tests change it on the UI thread while preparation threads read it.
struct FreeSpace {
    explicit FreeSpace(long long bytes) : bytes(bytes) {
        set_free_space_provider_for_testing([this](const fs::path&) { return this->bytes.load(); });
    }
    // Clears the override, so the normal query is used again.
    ~FreeSpace() { set_free_space_provider_for_testing(nullptr); }
    std::atomic<long long> bytes;
};

// Each test gets a temporary home, a file server, settings whose base URL is /games on that
// server, a box recorder, a reported free space of 2^50 bytes and a signed-in window.
class InstallFlowTest : public ::testing::Test {
  protected:
    void SetUp() override {
        settings = std::make_unique<test::ScopedSettings>(server.url("/games"));
        window = test::open_signed_in_window();
    }
    // release is set first so that stalled handlers stop waiting. The window is destroyed here,
    // before any of the members declared ahead of it.
    void TearDown() override {
        release = true;
        window.reset();
    }

    void route(const std::string& path, test::FileServer::Handler handler) {
        server.route(path, std::move(handler));
    }
    void serve(const std::string& path, const std::string& body) { server.serve(path, body); }
    // A body that sends a little and then waits until the test releases it.
    void serve_stalled(const std::string& path) {
        route(path, [this](const httplib::Request&, httplib::Response& res) {
            res.set_content_provider(
                1 << 20, "application/octet-stream",
                [this](size_t offset, size_t, httplib::DataSink& sink) {
                    // The first call writes ten bytes. Later calls wait in 5 ms steps until the
                    // test releases them or the client stops reading. If never released, returning
                    // false drops the connection; once released, the rest fills the body to
                    // exactly 1 << 20 = 1048576 bytes.
                    if (offset == 0) return sink.write("0123456789", 10);
                    while (!release && sink.is_writable()) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(5));
                    }
                    if (!release) return false;
                    std::string rest((1 << 20) - offset, 'r');
                    return sink.write(rest.data(), rest.size());
                });
        });
    }
    // Serves a manifest with version 1.4 and the given files at /games/<id>/manifest.json, and
    // returns a free store entry pointing at it. Files without a url of their own are fetched
    // under /games/<id>/files.
    Json game(const std::string& id, const std::string& title, const Json& files) {
        serve("/games/" + id + "/manifest.json", Json{{"version", "1.4"}, {"files", files}}.dump());
        return Json{{"id", id},
                    {"title", title},
                    {"price", 0},
                    {"developer", "Orrenta"},
                    {"manifest_url", server.url("/games/" + id + "/manifest.json")},
                    {"base_url", server.url("/games/" + id + "/files")}};
    }
    // Calls the same entry point as the Install button, with this entry as the current store
    // selection.
    void install(const Json& entry) {
        inside(window).selected_store() = entry;
        inside(window)._on_install();
    }
    // Idle requires no preparation thread, no download thread and no download in progress, all
    // three at once.
    bool idle() {
        return inside(window).install_thread() == nullptr &&
               inside(window).download_thread() == nullptr && !inside(window).is_downloading();
    }
    bool wait_idle() {
        return test::wait_until([this] { return idle(); }, std::chrono::seconds(30));
    }
    std::vector<std::string> titles() {
        std::vector<std::string> out;
        for (const auto& b : boxes.boxes()) out.push_back(b.title.toStdString());
        return out;
    }

    test::TempHome home;
    std::atomic<bool> release{false};  // read by stalled handlers until the server stops
    test::FileServer server;
    std::unique_ptr<test::ScopedSettings> settings;
    test::BoxRecorder boxes{true};
    // Ample free space, unless a test lowers it.
    FreeSpace space{1LL << 50};
    // Declared last, so it is destroyed before the recorder, the free-space override and the
    // server it uses.
    std::unique_ptr<Launcher> window;
};

TEST_F(InstallFlowTest, TheFullInstallationAsTheUserSeesIt) {
    const std::string a(50000, 'a');
    serve("/games/nebula/files/bin/a.sh", a);
    serve("/cdn/b.dat", "bbbb");
    // bin/a.sh has no url and is fetched under the game's base_url. b.dat names its own url on
    // /cdn, gives its size as text and carries an md5.
    const Json files = Json::array({{{"path", "bin/a.sh"}, {"size", 50000}},
                                    {{"path", "b.dat"},
                                     {"url", server.url("/cdn/b.dat")},
                                     {"size", "4"},
                                     {"md5", md5_hex("bbbb")}}});
    const Json entry = game("nebula", "Nebula", files);
    const Json manifest = {{"version", "1.4"}, {"files", files}};

    std::string status_at_success;
    int progress_at_success = -1;
    // The window state is read while the Success box is still open, to show that the status line
    // and the bar have not moved on yet.
    boxes.on_box = [&](const ShownBox& box) {
        if (box.title == "Success") {
            status_at_success = inside(window).status_label()->text().toStdString();
            progress_at_success = inside(window).progress()->value();
        }
    };
    // The two sizes add up to 50004 bytes, and the reported free space is that plus the safety
    // margin.
    space.bytes = 50004 + DISK_SPACE_SAFETY_MARGIN;  // exactly enough
    inside(window).background().wait_all();          // the catalogue load has said its piece
    // A condition that is never true turns wait_until into a 50 ms pause.
    test::wait_until([] { return false; }, std::chrono::milliseconds(50));
    auto log = std::make_unique<test::StdoutCapture>();
    // Recording starts here, so only the statuses of this install are compared.
    StatusRecorder status(inside(window).status_label());
    install(entry);
    const bool ended = wait_idle();
    const std::string text = log->text();
    log.reset();  // failures below must reach the console
    ASSERT_TRUE(ended);
    const auto shown = boxes.boxes();
    ASSERT_EQ(shown.size(), 2u) << "expected the question and the success box";
    EXPECT_EQ(shown[0].kind, BoxKind::Question);
    EXPECT_EQ(shown[0].title, "Confirm Installation");
    // The download size is 50004 / 1024 = 48.83 KB; the available space is the same 50004 bytes
    // plus the margin, shown as 500.05 MB.
    EXPECT_EQ(shown[0].text.toStdString(),
              "Ready to download Nebula\n\nDownload size: 48.83 KB\nAvailable space: 500.05 MB\n\n"
              "Continue?");
    EXPECT_EQ(shown[1].kind, BoxKind::Information);
    EXPECT_EQ(shown[1].title, "Success");
    EXPECT_EQ(shown[1].text, "Nebula installed!");
    EXPECT_EQ(status_at_success, "Download complete") << "the status changed before the box closed";
    EXPECT_EQ(progress_at_success, 100);

    std::vector<std::string> texts = status.texts();
    // Texts shown before "Starting download..." belong to earlier work and are dropped.
    texts.erase(texts.begin(), std::find(texts.begin(), texts.end(), "Starting download..."));
    EXPECT_EQ(texts, (std::vector<std::string>{"Starting download...", "Downloading a.sh (1/2)",
                                               "Downloading b.dat (2/2)", "Download complete",
                                               "Installation complete"}));
    EXPECT_EQ(inside(window).progress()->value(), 100);
    // After a successful install the button leads to the library instead of installing again.
    EXPECT_EQ(inside(window).install_btn()->text(), "Show in Library");
    EXPECT_TRUE(inside(window).install_btn()->isEnabled());
    EXPECT_TRUE(inside(window).pending_game_data().empty());

    const fs::path folder = library_dir() / "nebula";
    EXPECT_EQ(read_file(folder / "bin/a.sh"), a);
    EXPECT_EQ(read_file(folder / "b.dat"), "bbbb");
    EXPECT_EQ(read_file(folder / "manifest.json"), dump_indented(manifest));
    // The record holds every field, with empty strings or false where the store entry gives
    // nothing, the version taken from the manifest, and the entry's two URLs.
    EXPECT_EQ(read_file(installed_games_db()),
              "{\n  \"nebula\": {\n    \"title\": \"Nebula\",\n    \"description\": \"\",\n"
              "    \"thumbnail_url\": \"\",\n    \"logo_url\": \"\",\n    \"manifest_url\": \"" +
                  server.url("/games/nebula/manifest.json") +
                  "\",\n    \"exe\": \"\",\n    \"linux_exe\": \"\",\n    \"no_sandbox\": false,\n"
                  "    \"base_url\": \"" +
                  server.url("/games/nebula/files") +
                  "\",\n    \"developer\": \"Orrenta\",\n    \"version\": \"1.4\",\n"
                  "    \"linux_supported\": false\n  }\n}");
    EXPECT_TRUE(inside(window).installed_db().contains("nebula"));
    // The token is sent to the manifest under the base URL but not to the file on /cdn.
    EXPECT_EQ(server.auth("/games/nebula/manifest.json"), "Bearer tok");
    EXPECT_EQ(server.auth("/cdn/b.dat"), "");
    EXPECT_NE(
        text.find("[LOG] Using auth for manifest: " + server.url("/games/nebula/manifest.json")),
        std::string::npos);
    EXPECT_NE(text.find("[LOG] Download finished: True - nebula"), std::string::npos);
}

// Both an empty file list and a single zero-byte file install without a question, even with no
// free space reported. The database is reset on disk and in memory before each case, so the same
// id can install again.
TEST_F(InstallFlowTest, ManifestWithoutFilesInstallsAtOnce) {
    for (const Json& files : {Json::array(), Json::array({{{"path", "zero"}, {"size", 0}}})}) {
        if (!files.empty()) serve("/games/empty/files/zero", "");
        const Json entry = game("empty", "Empty", files);
        space.bytes = 0;  // no free-space test when nothing is to be downloaded
        fs::remove(installed_games_db());
        inside(window).installed_db() = Json::object();
        const size_t before = boxes.boxes().size();
        install(entry);
        ASSERT_TRUE(wait_idle());
        const auto shown = boxes.boxes();
        ASSERT_EQ(shown.size(), before + 1) << "a question was asked for an empty download";
        EXPECT_EQ(shown.back().title, "Success");
        // The worker's final message differs: an empty list gives "Up to date" and a zero-byte
        // file gives "Installation complete".
        EXPECT_EQ(inside(window).status_label()->text(),
                  files.empty() ? "Up to date" : "Installation complete");
        EXPECT_TRUE(inside(window).installed_db().contains("empty"));
    }
}

// Each case fails during preparation with exactly one Critical box; where the expected text is
// empty, the test only checks that the box says something.
TEST_F(InstallFlowTest, PreparationFailuresEndInTheirBoxWithNothingWritten) {
    struct Case {
        std::string name;
        std::function<Json()> entry;
        std::string title, text;
    };
    const std::vector<Case> cases = {
        {"no manifest_url",
         [] {
             return Json{{"id", "g"}, {"title", "G"}};
         },
         "Install Error", "manifest_url missing"},
        {"manifest 404",
         [this] {
             // No route is registered for this path, so the manifest request is answered 404.
             return Json{{"id", "g"}, {"manifest_url", server.url("/games/missing")}};
         },
         "Install Error", ""},
        {"not json",
         [this] {
             serve("/games/bad.json", "{not json");
             return Json{{"id", "g"}, {"manifest_url", server.url("/games/bad.json")}};
         },
         "Install Error", ""},
        {"no url",
         [this] {
             serve("/games/nourl.json", R"({"files": [{"path": "bin/game", "size": 3}]})");
             return Json{{"id", "g"}, {"manifest_url", server.url("/games/nourl.json")}};
         },
         "Install Error", "missing file url for bin/game"},
        {"the launcher's manifest as a game file",
         [this] {
             // manifest.json is where the launcher writes its own copy of the manifest, so a game
             // file by that name is refused even when it sits beside a valid one.
             return game("g", "G",
                         Json::array({{{"path", "bin/game"}, {"size", 3}},
                                      {{"path", "manifest.json"}, {"size", 3}, {"md5", "x"}}}));
         },
         "Install Error", "file path manifest.json is reserved for the launcher"},
        {"the sign-in hand-off file as a game file",
         [this] {
             // The message names the path as the manifest gives it, leading slash included.
             return game("g", "G", Json::array({{{"path", "/auth_token.txt"}, {"size", 3}}}));
         },
         "Install Error", "file path /auth_token.txt is reserved for the launcher"},
        {"a path leaving the game folder",
         [this] {
             return game(
                 "g", "G",
                 Json::array({{{"path", "ok"}, {"size", 3}}, {{"path", "../x"}, {"size", 3}}}));
         },
         "Install Error", "refused file path: ../x"},
        {"too little space",
         [this] {
             // One byte short of the file plus the margin; the box rounds both figures to 500.00
             // MB and shows the 1 byte missing.
             space.bytes = 1000 + DISK_SPACE_SAFETY_MARGIN - 1;
             return game("g", "G", Json::array({{{"path", "f"}, {"size", 1000}}}));
         },
         "Disk Space Error",
         "Insufficient disk space!\n\nRequired: 500.00 MB\nAvailable: 500.00 MB\nMissing: 1.00 "
         "B"},
    };
    for (const auto& c : cases) {
        const size_t before = boxes.boxes().size();
        install(c.entry());
        ASSERT_TRUE(wait_idle()) << c.name;
        const auto shown = boxes.boxes();
        ASSERT_EQ(shown.size(), before + 1) << c.name;
        EXPECT_EQ(shown.back().kind, BoxKind::Critical) << c.name;
        EXPECT_EQ(shown.back().title.toStdString(), c.title) << c.name;
        if (!c.text.empty()) {
            EXPECT_EQ(shown.back().text.toStdString(), c.text) << c.name;
        }
        EXPECT_FALSE(shown.back().text.isEmpty()) << c.name;
        // library_dir must exist and still be empty after every case.
        EXPECT_TRUE(fs::is_empty(library_dir())) << c.name << " wrote into the library";
        EXPECT_FALSE(fs::exists(installed_games_db())) << c.name;
    }
    // Checked after all the cases: no refused manifest led to a file request.
    EXPECT_EQ(server.count("/games/g/files/bin/game") + server.count("/games/g/files/ok"), 0)
        << "a file was fetched for a refused manifest";
}

TEST_F(InstallFlowTest, ADatabaseHeldByAnotherProcessDelaysTheRecordAndLosesNothing) {
    serve("/games/held/files/f", "abc");
    const Json entry = game("held", "Held", Json::array({{{"path", "f"}, {"size", 3}}}));
    // Holding the .lock file beside the database keeps the window from writing its record, while
    // the download itself goes ahead.
    test::LockHolder other(installed_games_db().string() + ".lock");
    install(entry);
    ASSERT_TRUE(wait_idle());
    // The download has ended and the window goes on while its record waits.
    EXPECT_EQ(test::read_bytes(library_dir() / "held" / "f"), "abc");
    EXPECT_FALSE(inside(window).installed_db().contains("held"));
    EXPECT_EQ(inside(window).status_label()->text().toStdString(),
              "Waiting for another Orrenta Games process to let go of your list of installed "
              "games...");
    // After the 5 s wait named in the text, a Library Busy box explains the delay; nine seconds
    // leaves room for it to appear.
    ASSERT_TRUE(test::wait_until([this] { return titles().size() == 2; }, std::chrono::seconds(9)))
        << "nobody was told why the game does not show up";
    EXPECT_EQ(titles().back(), "Library Busy");
    EXPECT_EQ(boxes.boxes().back().text.toStdString(),
              "Another Orrenta Games process is using your list of installed games and has not "
              "let go of it within 5 s; it may be stopped or not responding.\n\nHeld is "
              "downloaded and will be added to your library as soon as that process lets go of "
              "the list; keep Orrenta Games open until then.");

    // Once the lock is released, the waiting record is written both in memory and on disk, and
    // Success follows.
    other.release();
    ASSERT_TRUE(test::wait_until([this] { return titles().size() == 3; }));
    EXPECT_EQ(titles().back(), "Success");
    EXPECT_TRUE(inside(window).installed_db().contains("held"));
    EXPECT_TRUE(read_json_file(installed_games_db()).contains("held"));
}

TEST_F(InstallFlowTest, ARecordStillWaitingAtExitSaysHowToAddTheGame) {
    serve("/games/held/files/f", "abc");
    test::LockHolder other(installed_games_db().string() + ".lock");
    install(game("held", "Held", Json::array({{{"path", "f"}, {"size", 3}}})));
    ASSERT_TRUE(wait_idle());
    test::StdoutCapture out;
    // Stopping while the record is still waiting logs how to add the game later, and the
    // downloaded file is kept.
    window->end_download_on_stop_signal();  // the process ends next
    EXPECT_NE(out.text().find("[LOG] ✗ Failed to add game to DB: Another Orrenta Games process "
                              "is using your list of installed games; its files are kept: "
                              "install held again to add it to the library\n"),
              std::string::npos)
        << out.text();
    EXPECT_EQ(test::read_bytes(library_dir() / "held" / "f"), "abc");
}

TEST_F(InstallFlowTest, AnsweringNoEndsThePreparationAndWritesNothing) {
    const Json entry = game("g", "G", Json::array({{{"path", "f"}, {"size", 10}}}));
    // The confirmation question is answered No, so the preparation ends without a download.
    boxes.set_answer(false);
    install(entry);
    ASSERT_TRUE(wait_idle());
    ASSERT_EQ(titles(), std::vector<std::string>{"Confirm Installation"});
    EXPECT_TRUE(fs::is_empty(library_dir()));
    EXPECT_EQ(server.count("/games/g/files/f"), 0);
    // The next Install asks again after a new manifest request.
    install(entry);
    ASSERT_TRUE(wait_idle());
    EXPECT_EQ(titles().size(), 2u);
    EXPECT_EQ(server.count("/games/g/manifest.json"), 2);
}

// An unreadable size does not stop preparation and no question is asked. The worker then fails on
// the size, leaving an empty game folder and no database.
TEST_F(InstallFlowTest, UnreadableSizePassesPreparationAndFailsTheDownload) {
    const Json entry = game("g", "G", Json::array({{{"path", "f"}, {"size", "lots"}}}));
    install(entry);
    ASSERT_TRUE(wait_idle());
    ASSERT_EQ(titles(), std::vector<std::string>{"Download Error"}) << "no question expected";
    EXPECT_EQ(boxes.boxes()[0].text.left(7), "Error: ");
    EXPECT_TRUE(fs::is_directory(library_dir() / "g"));
    EXPECT_TRUE(fs::is_empty(library_dir() / "g"));
    EXPECT_FALSE(fs::exists(installed_games_db()));
    // After the failure the bar is back at 0, the status line shows the box's text, and Install
    // can be used again.
    EXPECT_EQ(inside(window).progress()->value(), 0);
    EXPECT_EQ(inside(window).status_label()->text(), boxes.boxes()[0].text);
    EXPECT_TRUE(inside(window).install_btn()->isEnabled())
        << "Install stays locked after a failure";
}

TEST_F(InstallFlowTest, NothingStartsForInstalledUnsafeOrUnpaidGames) {
    // "owned" is marked as installed by setting the in-memory database directly.
    inside(window).installed_db() = Json{{"owned", Json::object()}};
    struct Case {
        std::optional<Json> entry;
        std::vector<std::string> boxes;
    };
    // No selection and an empty entry do nothing and show no box. An installed game does nothing
    // either, even with a price. ".." and "a/b" are refused as folder names, and a paid game ends
    // in Payment Error.
    const std::vector<Case> cases = {
        {std::nullopt, {}},
        {Json::object(), {}},
        {Json{{"id", "owned"}, {"price", 5}, {"manifest_url", server.url("/games/m")}}, {}},
        {Json{{"id", ".."}, {"manifest_url", server.url("/games/m")}}, {"Cannot Install"}},
        {Json{{"id", "a/b"}, {"price", 3}, {"manifest_url", server.url("/games/m")}},
         {"Cannot Install"}},
        // The fake store takes no orders: the purchase stops before anything installs.
        {Json{{"id", "paid"}, {"price", 9.99}, {"manifest_url", server.url("/games/m")}},
         {"Payment Error"}},
    };
    for (const auto& c : cases) {
        const size_t before = boxes.boxes().size();
        inside(window).selected_store() = c.entry;
        inside(window)._on_install();
        EXPECT_EQ(inside(window).install_thread(), nullptr);
        std::vector<std::string> shown;
        for (size_t i = before; i < boxes.boxes().size(); ++i) {
            shown.push_back(boxes.boxes()[i].title.toStdString());
        }
        EXPECT_EQ(shown, c.boxes) << (c.entry ? c.entry->dump() : "no selection");
    }
    // The last box, Payment Error, is shown as a warning.
    EXPECT_EQ(boxes.boxes().back().kind, BoxKind::Warning);

    // The box says what is wrong with the id.
    const std::pair<Json, QString> refusals[] = {
        {Json{{"title", "Nameless"}, {"manifest_url", server.url("/games/m")}},
         "This game cannot be installed: the store gave it no id."},
        {Json{{"id", "a/b"}}, R"(its id "a/b" is not a valid folder name.)"},
    };
    for (const auto& [entry, text] : refusals) {
        inside(window).selected_store() = entry;
        inside(window)._on_install();
        const QString shown = boxes.boxes().back().text;
        EXPECT_TRUE(shown.contains(text)) << shown.toStdString();
    }
    // None of these entries led to a manifest request or to a folder in the library.
    EXPECT_EQ(server.count("/games/m"), 0);
    EXPECT_TRUE(fs::is_empty(library_dir()));
}

TEST_F(InstallFlowTest, ASecondInstallWaitsInTheQueueAndTheSameGameIsRefused) {
    // alpha's file has no size, and its body stalls after ten bytes until the test releases it.
    const Json alpha = game("alpha", "Alpha", Json::array({{{"path", "big"}}}));
    serve_stalled("/games/alpha/files/big");
    const Json beta = game("beta", "Beta", Json::array({{{"path", "small"}}}));
    serve("/games/beta/files/small", "beta");

    install(alpha);
    // The .part file shows that alpha's download is under way.
    ASSERT_TRUE(test::wait_until([this] { return fs::exists(library_dir() / "alpha/big.part"); }));
    ASSERT_TRUE(inside(window).is_downloading());
    QThread* running = inside(window).download_thread();

    install(beta);
    // beta's preparation ends by putting it in the queue, not by replacing the running download;
    // only alpha is pending at this point.
    ASSERT_TRUE(test::wait_until([this] { return inside(window).install_thread() == nullptr; }));
    EXPECT_EQ(inside(window).status_label()->text(), "Queued: Beta");
    EXPECT_EQ(inside(window).download_thread(), running) << "the running download was replaced";
    EXPECT_EQ(inside(window).pending_game_data().size(), 1u);
    EXPECT_TRUE(inside(window).pending_game_data().contains("alpha"));

    // Installing the game that is downloading, installing the queued one, and an update request
    // for alpha each show an Already Downloading box and leave the queue at one entry.
    install(alpha);  // already downloading
    install(beta);   // already queued
    emit window->start_update_signal(Json::array(), QStringLiteral("x"), Json::object(),
                                     Json{{"id", "alpha"}});
    ASSERT_TRUE(test::wait_until([this] { return boxes.boxes().size() == 3; }));
    for (const auto& b : boxes.boxes()) {
        EXPECT_EQ(b.kind, BoxKind::Information);
        EXPECT_EQ(b.title, "Already Downloading");
    }
    EXPECT_EQ(inside(window).download_control()->queue().size(), 1u);

    // Releasing lets alpha finish, and beta then starts from the queue, so the two Success boxes
    // come in that order.
    release = true;
    ASSERT_TRUE(wait_idle());
    EXPECT_EQ(titles(), (std::vector<std::string>{"Already Downloading", "Already Downloading",
                                                  "Already Downloading", "Success", "Success"}));
    EXPECT_EQ(boxes.boxes()[3].text, "Alpha installed!");
    EXPECT_EQ(boxes.boxes()[4].text, "Beta installed!");
    EXPECT_EQ(read_file(library_dir() / "beta/small"), "beta");
    // alpha's full body is 1 << 20 bytes.
    EXPECT_EQ(fs::file_size(library_dir() / "alpha/big"), 1u << 20);
    EXPECT_TRUE(inside(window).installed_db().contains("alpha"));
    EXPECT_TRUE(inside(window).installed_db().contains("beta"));
}

TEST_F(InstallFlowTest, ASecondPreparationIsRefusedWhileOneRuns) {
    // The manifest answer is held back until release, which keeps the preparation thread busy.
    route("/games/slow.json", [this](const httplib::Request&, httplib::Response& res) {
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        res.set_content(R"({"files": []})", "application/json");
    });
    install(
        Json{{"id", "slow"}, {"title", "Slow"}, {"manifest_url", server.url("/games/slow.json")}});
    QThread* preparing = inside(window).install_thread();
    ASSERT_NE(preparing, nullptr);
    // A second install while one is preparing is refused with an Information box and does not
    // replace the thread; "other" is never installed, even after the first preparation ends.
    install(game("other", "Other", Json::array()));
    EXPECT_EQ(inside(window).install_thread(), preparing);
    ASSERT_EQ(titles(), std::vector<std::string>{"Installation in Progress"});
    EXPECT_EQ(boxes.boxes()[0].kind, BoxKind::Information);
    release = true;
    ASSERT_TRUE(wait_idle());
    EXPECT_EQ(titles().back(), "Success");
    EXPECT_FALSE(inside(window).installed_db().contains("other"));
}

TEST_F(InstallFlowTest, DestroyingTheWindowDuringADownloadEndsItAsACancelDoes) {
    serve_stalled("/games/g/files/big");
    serve("/games/g/files/done", "done");
    // done downloads first, then big stalls after its first ten bytes.
    install(game("g", "G", Json::array({{{"path", "done"}}, {{"path", "big"}}})));
    ASSERT_TRUE(test::wait_until([] { return fs::exists(library_dir() / "g/big.part"); }));
    install(game("q", "Q", Json::array()));  // queued behind it
    ASSERT_TRUE(
        test::wait_until([this] { return !inside(window).download_control()->queue().empty(); }));
    const auto start = std::chrono::steady_clock::now();
    // Destroying the window must cancel the download at once rather than wait for the stalled
    // body. Finished files stay, the part file and the manifest are removed, and the queued game
    // never starts.
    window.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5))
        << "closing the window waited for the stalled download";
    EXPECT_EQ(read_file(library_dir() / "g/done"), "done");
    EXPECT_FALSE(fs::exists(library_dir() / "g/big.part"));
    EXPECT_FALSE(fs::exists(library_dir() / "g/manifest.json"));
    EXPECT_FALSE(fs::exists(library_dir() / "q"));
    EXPECT_FALSE(fs::exists(installed_games_db()));
    QCoreApplication::processEvents();  // nothing queued may reach the destroyed window
}

TEST_F(InstallFlowTest, ClosingTheWindowDuringAPreparationEndsIt) {
    route("/games/slow.json", [this](const httplib::Request&, httplib::Response& res) {
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        res.set_content(R"({"files": []})", "application/json");
    });
    install(Json{{"id", "slow"}, {"manifest_url", server.url("/games/slow.json")}});
    // Waits until the manifest request has reached the server, so the preparation is blocked
    // inside it.
    ASSERT_TRUE(test::wait_until([this] { return server.count("/games/slow.json") == 1; }));
    const auto start = std::chrono::steady_clock::now();
    window.reset();
    // Destruction must not wait for the blocked manifest request; afterwards no box appears and
    // nothing is written to the library.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    QCoreApplication::processEvents();
    EXPECT_TRUE(boxes.boxes().empty());
    EXPECT_TRUE(fs::is_empty(library_dir()));
}

// The window is not the active one (a test window never is): a download's end reaches the
// desktop's notification service with the game's title, here a stand-in on a private bus.
TEST_F(InstallFlowTest, AnEndedDownloadIsToldToTheDesktop) {
    QProcess bus;
    // Starts a private session bus; --print-address=1 writes its address to standard output, and
    // the test reads it as the first line.
    bus.start(QStringLiteral("dbus-daemon"),
              {QStringLiteral("--session"), QStringLiteral("--nofork"),
               QStringLiteral("--print-address=1")});
    if (!bus.waitForStarted(5000) || !bus.waitForReadyRead(5000)) {
        GTEST_SKIP() << "dbus-daemon is not installed";
    }
    const QByteArray address = bus.readLine().trimmed();
    // Pointing the session bus variable at the private bus sends the window's notifications there.
    qputenv("DBUS_SESSION_BUS_ADDRESS", address);
    const fs::path record = home.path() / "notifications.txt";
    QProcess service;
    // A helper built beside the test binary registers on that bus, prints "ready" once it is
    // listening, and writes each notification to record as the title, a tab and the text.
    service.start(QCoreApplication::applicationDirPath() + "/fake_notifications",
                  {QString::fromStdString(record.string())});
    ASSERT_TRUE(service.waitForReadyRead(10000)) << "the stand-in service never came up";
    ASSERT_EQ(service.readLine().trimmed(), "ready");

    serve("/games/shell/files/a.txt", "abc");
    install(game("shell", "Empty Shell", Json::array({{{"path", "a.txt"}, {"size", 3}}})));
    ASSERT_TRUE(wait_idle());
    EXPECT_TRUE(inside(window).installed_db().contains("shell"));
    EXPECT_TRUE(test::wait_until([&] { return fs::exists(record); })) << "the desktop was not told";
    // The notification carries the game's title and the worker's final message.
    EXPECT_EQ(test::read_bytes(record), "Empty Shell\tInstallation complete\n");

    // Stops both processes so that neither outlives the test.
    service.kill();
    service.waitForFinished(5000);
    bus.kill();
    bus.waitForFinished(5000);
}

TEST_F(InstallFlowTest, AFileAddressThatExpiresMidwayIsRefreshedFromTheGamesManifest) {
    // An 80000-byte body of varying bytes, so a wrongly joined file would fail its md5 check.
    std::string a(80000, '\0');
    for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<char>(i * 31 % 251);
    // Builds a manifest whose only file is this body at the given server path, with its size and
    // md5.
    auto manifest_at = [&](const std::string& where) {
        const Json file = {
            {"path", "a.bin"}, {"url", server.url(where)}, {"size", 80000}, {"md5", md5_hex(a)}};
        return Json{{"version", "1.4"}, {"files", Json::array({file})}}.dump();
    };
    const Json entry = game("expiring", "Expiring", Json::array());
    // The preparation's manifest names /cdn/old, which is refused once it has sent a part;
    // asked again, the manifest names /cdn/new.
    auto manifests = std::make_shared<std::atomic<int>>(0);
    // The counter lives behind a shared pointer, so the handler, which the server keeps, does not
    // refer to a local of the test body. The first request gets the old manifest and every later
    // one gets the renewed manifest.
    route("/games/expiring/manifest.json",
          [manifests, old = manifest_at("/cdn/old"), renewed = manifest_at("/cdn/new")](
              const httplib::Request&, httplib::Response& res) {
              res.set_content((*manifests)++ == 0 ? old : renewed, "application/json");
          });
    auto served = std::make_shared<std::atomic<bool>>(false);
    // The first request to /cdn/old sends 30000 of the 80000 bytes and then drops the connection;
    // every later request is answered 403.
    route("/cdn/old", [a, served](const httplib::Request&, httplib::Response& res) {
        if (served->exchange(true)) {
            res.status = 403;
            return;
        }
        res.set_content_provider(a.size(), "application/octet-stream",
                                 [a](size_t offset, size_t, httplib::DataSink& sink) {
                                     if (offset >= 30000) return false;  // drop the connection
                                     return sink.write(a.data() + offset, 30000 - offset);
                                 });
    });
    serve("/cdn/new", a);
    install(entry);
    ASSERT_TRUE(wait_idle());
    ASSERT_FALSE(boxes.boxes().empty());
    EXPECT_EQ(boxes.boxes().back().title, "Success") << boxes.boxes().back().text.toStdString();
    EXPECT_EQ(read_file(library_dir() / "expiring" / "a.bin"), a);
    EXPECT_EQ(manifests->load(), 2) << "the preparation's fetch and one to refresh the address";
}

}  // namespace
}  // namespace orrenta

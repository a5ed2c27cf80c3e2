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

#include "app/launcher.h"
#include "data/installed_db.h"
#include "data/json_io.h"
#include "data/paths.h"
#include "install/download_control.h"
#include "service/md5.h"
#include "support/file_server.h"
#include "support/test_support.h"
#include "support/ui_support.h"

namespace orrenta {
namespace {

namespace fs = std::filesystem;

class DownloadControl : public ::testing::Test {
  protected:
    void SetUp() override {
        settings = std::make_unique<test::ScopedSettings>(server.url("/games"));
        window = test::open_signed_in_window();
    }
    void TearDown() override {
        stopping = true;
        window.reset();
    }

    // `body` whole, or (gated) its first 10 bytes at once and the rest when `open(path)` is
    // called; with `length` false it comes chunked, without a Content-Length.
    void serve(const std::string& path, const std::string& body, bool gated = false,
               bool length = true) {
        auto gate = std::make_shared<std::atomic<bool>>(!gated);
        gates[path] = gate;
        server.route(path, [this, body, gate, length](const httplib::Request&,
                                                      httplib::Response& res) {
            auto provide = [this, body, gate](size_t offset, httplib::DataSink& sink) {
                if (offset == 0 && !*gate) return sink.write(body.data(), 10);
                while (!*gate && !stopping && sink.is_writable()) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
                if (!*gate) return false;
                if (offset >= body.size()) {
                    sink.done();
                    return true;
                }
                return sink.write(body.data() + offset, body.size() - offset);
            };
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
    void open(const std::string& path) { *gates.at(path) = true; }

    struct File {
        std::string path;
        std::string body;
        bool gated = false;
    };
    // The game's entry; its files are served under /files/{id}/ and listed with their sizes
    // (none when `sizes` is false).
    Json game(const std::string& id, const std::string& title, const std::vector<File>& files,
              bool sizes = true) {
        Json list = Json::array();
        Json records = Json::array();
        for (const File& f : files) {
            const std::string url_path = "/files/" + id + "/" + f.path;
            serve(url_path, f.body, f.gated, sizes);
            Json record = {{"path", f.path}, {"md5", md5_hex(f.body)}};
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
    void start(const Json& entry) {
        const std::string id = entry["id"];
        inside(window)._run_downloader(downloads.at(id), folder_text(id), manifests.at(id), entry);
    }
    static fs::path folder(const std::string& id) { return library_dir() / id; }
    static QString folder_text(const std::string& id) {
        return QString::fromStdString(folder(id).string());
    }
    bool idle() {
        return inside(window).download_thread() == nullptr && !inside(window).is_downloading();
    }
    bool wait_idle() {
        return test::wait_until([this] { return idle(); }, std::chrono::seconds(30));
    }
    // Waits until the gated file's transfer has begun (its part file is created then).
    bool wait_in_flight(const fs::path& part) {
        return test::wait_until([&] { return fs::exists(part); });
    }
    QString status() { return inside(window).status_label()->text(); }
    // The queue's menu as it shows when it opens.
    QMenu* fill_menu() {
        QMenu* menu = inside(window).download_control()->menu();
        emit menu->aboutToShow();
        return menu;
    }
    std::vector<std::string> menu_texts() {
        QMenu* menu = fill_menu();
        std::vector<std::string> texts;
        for (QAction* a : menu->actions()) {
            texts.push_back(a->text().toStdString());
        }
        return texts;
    }
    void choose(const std::string& text) {
        for (QAction* a : fill_menu()->actions()) {
            if (a->text().toStdString() == text) return a->trigger();
        }
        ADD_FAILURE() << "no menu entry " << text;
    }

    test::TempHome home;
    std::atomic<bool> stopping{false};  // read by gated handlers until the server stops
    std::map<std::string, std::shared_ptr<std::atomic<bool>>> gates;
    test::FileServer server;
    std::unique_ptr<test::ScopedSettings> settings;
    test::BoxRecorder boxes{true};
    std::map<std::string, Json> manifests, downloads;
    std::unique_ptr<Launcher> window;
};

TEST_F(DownloadControl, CancelInTheSecondOfThreeFilesKeepsTheFirstAndRecordsNothing) {
    const Json entry = game("trio", "Trio",
                            {{"a.dat", std::string(5000, 'a')},
                             {"data/b.dat", std::string(100000, 'b'), true},
                             {"c.dat", "ccc"}});
    inside(window).selected_store() = entry;
    QPushButton* cancel = inside(window).download_control()->cancel_button();
    ASSERT_NE(cancel, nullptr);
    EXPECT_TRUE(cancel->isHidden()) << "Cancel shows without a download";
    EXPECT_EQ(cancel->objectName(), "ghostBtn");

    start(entry);
    const fs::path part = folder("trio") / "data/b.dat.part";
    ASSERT_TRUE(wait_in_flight(part));
    EXPECT_FALSE(cancel->isHidden());
    EXPECT_EQ(cancel->text(), "Cancel");
    EXPECT_EQ(cancel->menu(), nullptr) << "a menu without a queue";

    // The tooltip shows the speed and the time left once a second has been measured.
    ASSERT_TRUE(test::wait_until([&] { return !inside(window).progress()->toolTip().isEmpty(); },
                                 std::chrono::seconds(5)));
    EXPECT_TRUE(QRegularExpression(R"(^\d+\.\d (B|KB|MB)/s(, about (\d+ h )?\d+ (s|min) left)?$)")
                    .match(inside(window).progress()->toolTip())
                    .hasMatch())
        << inside(window).progress()->toolTip().toStdString();

    // No keeps the download.
    boxes.set_answer(false);
    cancel->click();
    test::wait_until([] { return false; }, std::chrono::milliseconds(100));
    EXPECT_TRUE(inside(window).is_downloading());
    EXPECT_TRUE(fs::exists(part));

    boxes.set_answer(true);
    auto log = std::make_unique<test::StdoutCapture>();
    cancel->click();
    const bool ended = wait_idle();
    const std::string text = log->text();
    log.reset();
    ASSERT_TRUE(ended);

    const auto shown = boxes.boxes();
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

    EXPECT_EQ(test::read_bytes(folder("trio") / "a.dat"), std::string(5000, 'a'));
    EXPECT_FALSE(fs::exists(part)) << "the part file of the cancelled file stayed";
    EXPECT_FALSE(fs::exists(folder("trio") / "data/b.dat"));
    // c.dat was in flight beside b.dat: nothing of it stays.
    EXPECT_FALSE(fs::exists(folder("trio") / "c.dat"));
    EXPECT_FALSE(fs::exists(folder("trio") / "c.dat.part"));
    EXPECT_FALSE(fs::exists(folder("trio") / "manifest.json"));
    EXPECT_FALSE(load_installed_db().contains("trio"));
    EXPECT_FALSE(inside(window).installed_db().contains("trio"));
}

TEST_F(DownloadControl, TheQueueShowsInTheMenuAndCanBeTrimmed) {
    const Json alpha = game("alpha", "Alpha", {{"a.dat", std::string(1000, 'a'), true}});
    const Json beta = game("beta", "Beta & Co", {{"b.dat", "bbbb"}});
    const Json gamma = game("gamma", "Gamma", {{"g.dat", "gggg"}});
    start(alpha);
    ASSERT_TRUE(wait_in_flight(folder("alpha") / "a.dat.part"));
    start(beta);
    start(gamma);
    EXPECT_EQ(status(), "Queued: Gamma");
    QPushButton* cancel = inside(window).download_control()->cancel_button();
    EXPECT_EQ(cancel->menu(), inside(window).download_control()->menu()) << "no menu with a queue";
    EXPECT_EQ(menu_texts(), (std::vector<std::string>{"Cancel Alpha (downloading)",
                                                      "Remove Beta && Co from the queue",
                                                      "Remove Gamma from the queue"}));

    // Removing asks nothing and writes nothing.
    auto log = std::make_unique<test::StdoutCapture>();
    choose("Remove Gamma from the queue");
    std::string text = log->text();
    log.reset();
    EXPECT_NE(text.find("[LOG] Removed from queue: gamma\n"), std::string::npos) << text;
    EXPECT_TRUE(boxes.boxes().empty());
    EXPECT_EQ(menu_texts(), (std::vector<std::string>{"Cancel Alpha (downloading)",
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
    EXPECT_EQ(server.count("/files/gamma/g.dat"), 0);
    EXPECT_TRUE(cancel->isHidden());
    EXPECT_EQ(cancel->menu(), nullptr);
}

// The queue does not wait for the user: the next download runs while "Success" is open.
TEST_F(DownloadControl, TheNextQueuedDownloadStartsWhileTheSuccessBoxIsOpen) {
    const Json alpha = game("alpha", "Alpha", {{"a.dat", std::string(1000, 'a'), true}});
    const Json beta = game("beta", "Beta", {{"b.dat", std::string(1000, 'b'), true}});
    start(alpha);
    ASSERT_TRUE(wait_in_flight(folder("alpha") / "a.dat.part"));
    EXPECT_EQ(inside(window).progress()->accessibleName(), "Download progress of Alpha")
        << "a screen reader cannot tell which game the bar counts";
    start(beta);

    bool beta_running_during_box = false;
    QString bar_name_during_box;
    boxes.on_box = [&](const ShownBox& box) {
        if (box.text != "Alpha installed!") return;
        beta_running_during_box =
            inside(window).is_downloading() && inside(window).download_thread() != nullptr;
        bar_name_during_box = inside(window).progress()->accessibleName();
    };
    open("/files/alpha/a.dat");
    ASSERT_TRUE(test::wait_until([&] { return !boxes.boxes().empty(); }, std::chrono::seconds(30)));
    EXPECT_TRUE(beta_running_during_box) << "the queue waited for the Success box to be closed";
    EXPECT_EQ(bar_name_during_box, "Download progress of Beta");

    open("/files/beta/b.dat");
    ASSERT_TRUE(wait_idle());
    ASSERT_TRUE(test::wait_until([&] { return boxes.boxes().size() == 2; }));
    EXPECT_EQ(boxes.boxes()[1].text, "Beta installed!");
    EXPECT_TRUE(load_installed_db().contains("alpha"));
    EXPECT_TRUE(load_installed_db().contains("beta"));
    EXPECT_EQ(status(), "Installation complete");
    EXPECT_EQ(inside(window).progress()->value(), 100);
    EXPECT_EQ(inside(window).progress()->accessibleName(), "Download progress");
}

// A cancel that comes after the last file is in place does not undo the download.
TEST_F(DownloadControl, ACancelAfterTheLastRenameCompletesTheDownload) {
    const Json entry =
        game("race", "Race", {{"a.dat", "aaaa"}, {"b.dat", std::string(50000, 'b'), true}});
    start(entry);
    ASSERT_TRUE(wait_in_flight(folder("race") / "b.dat.part"));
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

    const auto shown = boxes.boxes();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[1].title, "Success");
    EXPECT_EQ(shown[1].text, "Race installed!");
    EXPECT_EQ(text.find("Download cancelled"), std::string::npos) << text;
    EXPECT_EQ(status(), "Installation complete");
    EXPECT_EQ(read_json_file(folder("race") / "manifest.json"), manifests["race"]);
    EXPECT_TRUE(load_installed_db().contains("race"));
}

// An update started by Play and cancelled keeps the old manifest: the next Play finds what is
// still to fetch.
TEST_F(DownloadControl, ACancelledUpdateKeepsTheOldManifestAndTheNextPlayFinishesIt) {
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
    serve("/files/quest/b.dat", "b v2 ..........", true);
    const Json library_entry = {{"title", "Quest"},
                                {"manifest_url", server.url("/manifest/quest")},
                                {"base_url", server.url("/files/quest")},
                                {"linux_exe", "missing"},
                                {"version", "1.0"}};
    ASSERT_TRUE(add_game_to_db("quest", library_entry));
    inside(window).installed_db() = load_installed_db();
    Json meta = {{"id", "quest"}};
    meta.update(library_entry);
    inside(window).selected_lib() = meta;

    inside(window)._on_play();
    ASSERT_TRUE(wait_in_flight(folder("quest") / "b.dat.part"));
    // Both files are in flight at once: the cancel comes once the first is in place.
    ASSERT_TRUE(
        test::wait_until([&] { return test::read_bytes(folder("quest") / "a.dat") == "a v2"; }));
    inside(window).download_control()->cancel_button()->click();
    ASSERT_TRUE(wait_idle());
    EXPECT_EQ(status(), "Download cancelled: Quest");
    EXPECT_EQ(test::read_bytes(folder("quest") / "a.dat"), "a v2");
    EXPECT_EQ(test::read_bytes(folder("quest") / "b.dat"), "b v1");
    EXPECT_FALSE(fs::exists(folder("quest") / "b.dat.part"));
    EXPECT_EQ(read_json_file(folder("quest") / "manifest.json"), v1);
    EXPECT_EQ(load_installed_db()["quest"]["version"], "1.0") << "the game left the library";
    EXPECT_TRUE(inside(window).play_btn()->isEnabled());

    open("/files/quest/b.dat");
    inside(window)._on_play();
    ASSERT_TRUE(test::wait_until([&] { return boxes.boxes().size() == 2 && idle(); },
                                 std::chrono::seconds(30)));
    EXPECT_EQ(boxes.boxes()[1].title, "Success");
    EXPECT_EQ(test::read_bytes(folder("quest") / "b.dat"), "b v2 ..........");
    EXPECT_EQ(read_json_file(folder("quest") / "manifest.json"), v2);
    EXPECT_EQ(load_installed_db()["quest"]["version"], "2.0");
    EXPECT_EQ(server.count("/files/quest/b.dat"), 2);
}

TEST_F(DownloadControl, ClosingDuringADownloadAsksFirst) {
    const Json entry = game("trio", "Trio",
                            {{"a.dat", std::string(990, 'a')},
                             {"b.dat", std::string(1000, 'b'), true}});  // 1000 of 1990: 50%
    window->show();
    start(entry);
    const fs::path part = folder("trio") / "b.dat.part";
    ASSERT_TRUE(wait_in_flight(part));
    ASSERT_TRUE(test::wait_until([&] { return inside(window).progress()->value() == 50; }));

    boxes.set_answer(false);
    EXPECT_FALSE(window->close()) << "No closed the window";
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(inside(window).is_downloading());
    ASSERT_EQ(boxes.boxes().size(), 1u);
    EXPECT_EQ(boxes.boxes()[0].title, "Quit Orrenta Games");
    EXPECT_EQ(boxes.boxes()[0].text, "A download is running (Trio, 50%). Quit and stop it?");

    boxes.set_answer(true);
    auto log = std::make_unique<test::StdoutCapture>();
    EXPECT_TRUE(window->close());
    const std::string text = log->text();
    log.reset();
    EXPECT_TRUE(idle()) << "the download outlived the close";
    EXPECT_EQ(boxes.boxes().size(), 2u);
    EXPECT_NE(text.find("[LOG] Download cancelled for: trio\n"), std::string::npos) << text;
    EXPECT_TRUE(fs::exists(part)) << "quitting threw away what arrived";
    EXPECT_FALSE(fs::exists(folder("trio") / "b.dat"));
    EXPECT_FALSE(fs::exists(folder("trio") / "manifest.json"));
    EXPECT_FALSE(load_installed_db().contains("trio"));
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
    start(queued);
    const fs::path part = folder("trio") / "a.dat.part";
    ASSERT_TRUE(wait_in_flight(part));
    test::wait_until([] { return false; }, std::chrono::milliseconds(1500));
    EXPECT_EQ(inside(window).progress()->toolTip(), "") << "a speed without a known size";

    auto log = std::make_unique<test::StdoutCapture>();
    window->end_download_on_stop_signal();
    const std::string text = log->text();
    log.reset();
    EXPECT_TRUE(boxes.boxes().empty()) << "a stop signal asked";
    EXPECT_TRUE(idle());
    EXPECT_NE(text.find("[LOG] Download cancelled for: trio\n"), std::string::npos) << text;
    EXPECT_TRUE(fs::exists(part)) << "a stop signal threw away what arrived";
    EXPECT_FALSE(fs::exists(folder("trio") / "manifest.json"));
    EXPECT_EQ(server.count("/files/next/n.dat"), 0) << "the queue went on after the stop";
}

TEST_F(DownloadControl, LoggingOutDuringADownloadEndsItKeepingWhatArrived) {
    const Json entry = game("trio", "Trio", {{"a.dat", std::string(1000, 'a'), true}});
    start(entry);
    const fs::path part = folder("trio") / "a.dat.part";
    ASSERT_TRUE(wait_in_flight(part));

    test::ExitRecorder exits;
    boxes.set_answer(true);
    auto log = std::make_unique<test::StdoutCapture>();
    inside(window)._logout();
    const std::string text = log->text();
    log.reset();
    EXPECT_EQ(exits.statuses(), std::vector<int>{0});
    EXPECT_TRUE(idle()) << "the download outlived the logout";
    EXPECT_NE(text.find("[LOG] Download cancelled for: trio\n"), std::string::npos) << text;
    EXPECT_TRUE(fs::exists(part)) << "logging out threw away what arrived";
    EXPECT_FALSE(load_installed_db().contains("trio"));
}

// The real box behind the cancel and quit questions: Enter alone does not stop a download.
TEST(StopQuestion, NoIsTheDefaultButton) {
    QWidget parent;
    bool no_default = false;
    test::ModalDriver driver({[&](QWidget* modal) {
        auto* box = qobject_cast<QMessageBox*>(modal);
        if (box == nullptr) return false;
        no_default = box->defaultButton() == box->button(QMessageBox::No);
        QTest::keyClick(box, Qt::Key_Return);
        return true;
    }});
    EXPECT_FALSE(show_box(&parent, BoxKind::Question, "Cancel Download", "Stop downloading X?",
                          /*yes_default=*/false));
    EXPECT_TRUE(no_default);
    EXPECT_TRUE(driver.finished());
}

}  // namespace
}  // namespace orrenta

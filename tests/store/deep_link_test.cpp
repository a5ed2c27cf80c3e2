/*
 * Covers deep links from parsing through to what the Launcher window does with them.
 * parse_deep_link and deep_link_segments are checked against a table of link shapes.
 * DeepLinkWindowTest then drives handle_protocol_url against a hand-filled store list and a
 * loopback server that refuses orders and manifests, so every action shows up as a request, a
 * message box, a log line or a selection. DeepLinkInstallTest serves a real catalogue, manifest,
 * file and order endpoints, so a link can run all the way to an installed game. BoxRecorder
 * records message boxes, and URLs the window opens go to a test opener.
 */
#include <gtest/gtest.h>

#include <QListWidget>
#include <QTabWidget>
#include <atomic>
#include <memory>
#include <thread>

#include "app/launcher.h"
#include "data/installed_db.h"
#include "data/paths.h"
#include "service/entry_rows.h"
#include "service/md5.h"
#include "store/browser.h"
#include "store/deep_link.h"
#include "support/test_support.h"
#include "support/ui_support.h"

namespace orrenta {
namespace {

// One row of kLinks: whether the link must parse and, if it does, the action and game id it must
// yield. The strings are empty for links that must not parse.
struct LinkCase {
    const char* url;
    bool valid;
    const char* action;
    const char* game_id;
};

// Every shape a link may take; the scheme never matters.
const LinkCase kLinks[] = {
    {"orrenta:install/nebula", true, "install", "nebula"},
    {"orrenta:/install/nebula", true, "install", "nebula"},
    {"orrenta:///install/nebula", true, "install", "nebula"},
    {"orrenta://store/install/nebula", true, "install", "nebula"},
    {"orrenta://anything.at:99/install/nebula", true, "install", "nebula"},
    {"other+x.y-z://h/play/nebula", true, "play", "nebula"},
    {"orrenta://h/library/nebula", true, "library", "nebula"},
    {"orrenta://h/install/nebula?ref=mail#top", true, "install", "nebula"},
    {"orrenta://h/install/nebula#/play/other", true, "install", "nebula"},
    {"orrenta://h/install/nebula/extra/segments", true, "install", "nebula"},
    {"orrenta://h?x=/install/nebula", false, "", ""},
    {"orrenta://h#/install/nebula", false, "", ""},
    // "install" is the authority here; the path holds one segment only.
    {"orrenta://install/nebula", false, "", ""},
    {"orrenta://h/install", false, "", ""},
    {"orrenta://h", false, "", ""},
    {"orrenta:", false, "", ""},
    {"", false, "", ""},
    {"orrenta://h/install/", true, "install", ""},
    {"orrenta://h//install//nebula", true, "install", ""},
    {"orrenta://h/INSTALL/nebula", true, "INSTALL", "nebula"},
    {"orrenta://h/install/My%20Game", true, "install", "My%20Game"},
    {"orrenta://h/install/caf\u00e9", true, "install", "caf\u00e9"},
    // No scheme: a first character that is not a letter makes the colon part of the path.
    {"1x:install/nebula", true, "1x:install", "nebula"},
    {"/install/nebula", true, "install", "nebula"},
    {"install/nebula", true, "install", "nebula"},
    {"//h/install/nebula", true, "install", "nebula"},
};

TEST(DeepLinkTest, LinksNameTheRightActionAndGame) {
    for (const LinkCase& c : kLinks) {
        SCOPED_TRACE(c.url);
        const auto link = parse_deep_link(QString::fromUtf8(c.url));
        // ASSERT ends the whole test at the first link whose validity is wrong, so the field
        // checks below never read an absent value.
        ASSERT_EQ(link.has_value(), c.valid) << "the link would be handled wrongly";
        if (!link) continue;
        EXPECT_EQ(link->action, QString::fromUtf8(c.action)) << "the link would do another thing";
        EXPECT_EQ(link->game_id, QString::fromUtf8(c.game_id))
            << "the link would pick another game";
    }
}

// Empty segments are kept, not collapsed. With double slashes around "install", the second segment
// is empty, so the game id of that link in kLinks is empty while its action is still "install".
TEST(DeepLinkTest, EmptySegmentsAreKept) {
    EXPECT_EQ(deep_link_segments(QStringLiteral("orrenta://h//install//nebula")),
              (QStringList{QStringLiteral("install"), QString(), QStringLiteral("nebula")}));
    // A link with no path yields one empty segment, not an empty list. parse_deep_link rejects it
    // because a valid link needs at least an action segment and a game segment.
    EXPECT_EQ(deep_link_segments(QStringLiteral("orrenta://h")), QStringList{QString()});
}

using namespace orrenta::test;

// A complete installed-database record in which only the title and the manifest URL vary. All
// other fields hold fixed values.
Json installed_record(const std::string& title, const std::string& manifest_url) {
    return {{"title", title},
            {"description", ""},
            {"thumbnail_url", ""},
            {"logo_url", ""},
            {"manifest_url", manifest_url},
            {"exe", ""},
            {"linux_exe", ""},
            {"no_sandbox", false},
            {"base_url", ""},
            {"developer", "Unknown"},
            {"version", "1.0.0"},
            {"linux_supported", true}};
}

// A window with "arcade" installed, a store list filled by hand and a store service that
// refuses orders and manifests, so every hand-over shows in a request.
class DeepLinkWindowTest : public ::testing::Test {
  protected:
    // The order of steps matters. Routes are registered before server.start. The settings point at
    // the server before the game is added and the Launcher is built. The URL opener is replaced
    // before the window exists, so anything the window opens goes to the lambda.
    void SetUp() override {
        save_sign_in("test-token");
        server.server.Post("/games/create-order",
                           [this](const httplib::Request&, httplib::Response& res) {
                               ++orders;
                               // Every order fails with 401, which the purchase test sees as a
                               // Payment Error box.
                               res.status = 401;
                           });
        server.server.Get(R"(/games/manifest/(.*))",
                          [this](const httplib::Request& req, httplib::Response& res) {
                              // Handlers run on the server's threads, so the list is guarded by
                              // mutex and read only through manifest_requests.
                              std::lock_guard<std::mutex> lock(mutex);
                              manifests.push_back(req.matches[1]);
                              // Answering 500 stops verification after the request, so the
                              // recorded game id is the only trace a Play link leaves.
                              res.status = 500;
                          });
        server.start();
        scoped = std::make_unique<ScopedSettings>(server.url("/games"));
        add_game_to_db("arcade", installed_record("Arcade", server.url("/games/manifest/arcade")));
        set_url_opener_for_testing([](const QUrl&) { return true; });
        window = std::make_unique<Launcher>();
        // Rows are added by hand after the window is built. They cover a string id, the numeric id
        // 5 and a priced game, in that order, so the priced game sits at row 2.
        add_row({{"id", "free"}, {"title", "Free"}});
        add_row({{"id", 5}, {"title", "Numbered"}});
        add_row({{"id", "nebula"}, {"title", "Nebula"}, {"price", 9.99}});
    }

    void TearDown() override {
        // Tears down in the reverse of SetUp's order: the window is destroyed before the opener it
        // may call is restored.
        window.reset();
        set_url_opener_for_testing(nullptr);
    }

    QListWidgetItem* add_row(const Json& entry) {
        // The whole entry is stored under Qt::UserRole, so the window can read the game's data
        // back from the row.
        auto* item = new QListWidgetItem(qtext_of(entry["title"]));
        item->setData(Qt::UserRole, QVariant::fromValue(entry));
        inside(window).store_list()->addItem(item);
        return item;
    }

    std::vector<std::string> manifest_requests() {
        std::lock_guard<std::mutex> lock(mutex);
        return manifests;
    }

    // Gives an empty string when no library game is selected, and otherwise the selected game's id
    // as text.
    std::string selected_lib_id() const {
        return inside(window).selected_lib()
                   ? text_of(member_or(*inside(window).selected_lib(), "id", ""))
                   : "";
    }

    TempHome home;
    std::unique_ptr<ScopedSettings> scoped;
    BoxRecorder boxes;
    std::atomic<int> orders{0};
    std::mutex mutex;
    std::vector<std::string> manifests;
    LoopbackServer server;  // after what its handlers use
    // Declared last, so it is destroyed first, before the server and the state the server's
    // handlers write.
    std::unique_ptr<Launcher> window;
};

TEST_F(DeepLinkWindowTest, MalformedOrUnknownLinksDoNothing) {
    const struct {
        const char* url;
        bool invalid;
    } cases[] = {
        {"orrenta://install/nebula", true},
        {"orrenta://h/install", true},
        {"orrenta:", true},
        {"orrenta://h/INSTALL/nebula", false},
        {"orrenta://h/buy/nebula", false},
        {"orrenta://h/Play/arcade", false},
    };
    // Actions are case-sensitive and "buy" is unknown, so the last three links parse but do
    // nothing. Only the first three log "Invalid protocol URL", and none may log a "requested"
    // line.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        StdoutCapture out;

        window->handle_protocol_url(QString::fromUtf8(c.url));

        const std::string log = out.text();
        // rfind at position 0 checks that the receipt line is the very first thing printed.
        EXPECT_EQ(log.rfind(std::string("[LOG] Protocol URL received: ") + c.url + "\n", 0), 0u)
            << log;
        EXPECT_EQ(log.find("Invalid protocol URL") != std::string::npos, c.invalid) << log;
        EXPECT_EQ(log.find("requested"), std::string::npos) << "a link would act: " << log;
    }
    // After all six links nothing visible may have changed: no box, no store selection, the store
    // tab still current and no order placed.
    EXPECT_TRUE(boxes.boxes().empty()) << "a bad link would bother the user";
    EXPECT_EQ(inside(window).store_list()->currentItem(), nullptr);
    EXPECT_EQ(inside(window).tabs()->currentWidget(), inside(window).store_tab());
    EXPECT_EQ(orders.load(), 0);
}

// A link handled before the start's catalogue load has answered waits for the catalogue
// instead of reporting the game as not found.
TEST(DeepLinkBeforeCatalogue, InstallWaitsForTheSlowCatalogue) {
    TempHome home;
    save_sign_in("test-token");
    LoopbackServer server;
    server.server.Get("/games", [](const httplib::Request&, httplib::Response& res) {
        // The delay makes the link arrive while the catalogue load is still pending.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        res.set_content(R"([{"id": "late", "title": "Late"}])", "application/json");
    });
    server.start();
    ScopedSettings scoped(server.url("/games"));
    BoxRecorder boxes;
    auto window = std::make_unique<Launcher>();

    window->handle_protocol_url(QStringLiteral("orrenta://store/install/late"));

    ASSERT_TRUE(wait_until([&] { return inside(window).store_list()->currentItem() != nullptr; }))
        << "the link never reached the catalogue's row";
    EXPECT_EQ(row_entry(inside(window).store_list()->currentItem())["id"], "late");
    // No "Game not found" box may have appeared at any point, including before the catalogue
    // answered.
    for (const auto& box : boxes.boxes()) EXPECT_NE(box.title, "Game not found");
    window.reset();
}

TEST_F(DeepLinkWindowTest, InstallOfAGameNotInTheStoreIsNotFound) {
    // A numeric id never equals the link's text; an empty id matches nothing.
    for (const char* url : {"orrenta://store/install/ghost", "orrenta://store/install/5",
                            "orrenta://store/install/", "orrenta://store/install/Nebula"}) {
        SCOPED_TRACE(url);
        // Counts the boxes before each link, so every link must add exactly one box of its own.
        const size_t before = boxes.boxes().size();

        window->handle_protocol_url(QString::fromUtf8(url));

        const auto shown = boxes.boxes();
        ASSERT_EQ(shown.size(), before + 1);
        EXPECT_EQ(shown.back().kind, BoxKind::Warning);
        EXPECT_EQ(shown.back().title, "Game not found");
        EXPECT_EQ(shown.back().text, "This game is not available in the store.");
    }
    EXPECT_EQ(inside(window).store_list()->currentItem(), nullptr);
    EXPECT_EQ(orders.load(), 0);
}

TEST_F(DeepLinkWindowTest, PlayOfAMissingGameOpensTheStoreAfterSayingSo) {
    StdoutCapture out;

    // Play of a game that is not installed falls through to install. First comes an information
    // box, then the install path's not-found warning, and the log must show the play request
    // before the install request.
    window->handle_protocol_url(QStringLiteral("orrenta://store/play/ghost"));

    const auto shown = boxes.boxes();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].kind, BoxKind::Information);
    EXPECT_EQ(shown[0].title, "Not installed");
    EXPECT_EQ(shown[0].text, "Game is not installed. Opening store.");
    EXPECT_EQ(shown[1].title, "Game not found");
    const std::string log = out.text();
    const auto play = log.find("[LOG] Protocol play requested: ghost\n");
    const auto install = log.find("[LOG] Protocol install requested: ghost\n");
    ASSERT_NE(play, std::string::npos) << log;
    ASSERT_NE(install, std::string::npos) << log;
    EXPECT_LT(play, install);
}

TEST_F(DeepLinkWindowTest, InstallOfAnInstalledGameShowsItInTheLibrary) {
    // The game has a priced store row but is already installed. The library is checked before the
    // store, so nothing is bought and the store selection stays empty.
    add_row({{"id", "arcade"}, {"title", "Arcade"}, {"price", 3}});

    window->handle_protocol_url(QStringLiteral("orrenta://store/install/arcade"));

    EXPECT_EQ(inside(window).tabs()->currentWidget(), inside(window).library_tab())
        << "the installed game would not be shown";
    EXPECT_EQ(selected_lib_id(), "arcade");
    EXPECT_EQ(inside(window).store_list()->currentItem(), nullptr) << "the store would be searched";
    EXPECT_EQ(orders.load(), 0) << "an installed game would be sold again";
    EXPECT_TRUE(boxes.boxes().empty());
}

TEST_F(DeepLinkWindowTest, LibraryLinkShowsTheGame) {
    // The single-colon form without an authority, which kLinks also accepts.
    window->handle_protocol_url(QStringLiteral("orrenta:library/arcade"));

    EXPECT_EQ(inside(window).tabs()->currentWidget(), inside(window).library_tab());
    EXPECT_EQ(selected_lib_id(), "arcade");
}

TEST_F(DeepLinkWindowTest, InstallOfAPricedGameHiddenBySearchStartsItsPurchase) {
    // Row 2 is nebula. Hiding it imitates a search filter, and the link must still find the row
    // and select it.
    QListWidgetItem* nebula = inside(window).store_list()->item(2);
    nebula->setHidden(true);

    // The query and the fragment are ignored when the id is taken.
    window->handle_protocol_url(QStringLiteral("orrenta://store/install/nebula?ref=mail#top"));

    EXPECT_EQ(inside(window).store_list()->currentItem(), nebula)
        << "the game's row would not be selected";
    ASSERT_TRUE(inside(window).selected_store().has_value());
    EXPECT_EQ(text_of(member_or(*inside(window).selected_store(), "id", "")), "nebula");
    // The order endpoint answers 401, so exactly one order ends in a single Payment Error box.
    EXPECT_EQ(orders.load(), 1) << "the purchase would not start";
    const auto shown = boxes.boxes();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].title, "Payment Error");
}

TEST_F(DeepLinkWindowTest, PlayOfAnInstalledGameSelectsItAndVerifiesIt) {
    window->handle_protocol_url(QStringLiteral("orrenta://store/play/arcade"));

    EXPECT_EQ(inside(window).tabs()->currentWidget(), inside(window).library_tab());
    EXPECT_EQ(selected_lib_id(), "arcade");
    // The manifest request arrives asynchronously, so the test waits for it instead of checking at
    // once.
    EXPECT_TRUE(wait_until([&] { return !manifest_requests().empty(); }))
        << "Play through a link would not verify the game";
    // Exactly one request, for arcade's manifest. Its 500 answer ends the verification there.
    EXPECT_EQ(manifest_requests(), std::vector<std::string>{"arcade"});
}

TEST_F(DeepLinkWindowTest, PlayNeverStartsTheGameShownBefore) {
    // The database knows a game that the library list has no row for.
    inside(window).installed_db()["late"] =
        installed_record("Late", server.url("/games/manifest/late"));
    inside(window).selected_lib() = Json{
        {"id", "other"}, {"title", "Other"}, {"manifest_url", server.url("/games/manifest/other")}};

    window->handle_protocol_url(QStringLiteral("orrenta://store/play/late"));

    // The predicate is never true, so this simply waits 300 ms, giving any wrong manifest request
    // time to arrive.
    wait_until([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_TRUE(manifest_requests().empty()) << "a link would start another game";
}

// The whole road of a link: catalogue, store row, purchase, preparation, download, database.
class DeepLinkInstallTest : public ::testing::Test {
  protected:
    // The catalogue lists a free game and a priced game that share one manifest. The manifest
    // names a single file with its size and MD5, and kContent supplies both.
    void SetUp() override {
        save_sign_in("test-token");
        auto& http = server.server;
        http.Get("/games", [this](const httplib::Request&, httplib::Response& res) {
            const Json catalogue = {
                {{"id", "free"},
                 {"title", "Free"},
                 {"manifest_url", server.url("/games/manifest")}},
                {{"id", "nebula"},
                 {"title", "Nebula"},
                 {"price", 4.5},
                 {"manifest_url", server.url("/games/manifest")}},
            };
            res.set_content(catalogue.dump(), "application/json");
        });
        http.Get("/games/manifest", [this](const httplib::Request&, httplib::Response& res) {
            const Json manifest = {{"version", "2.0.0"},
                                   {"files",
                                    {{{"path", "bin/game.bin"},
                                      {"url", server.url("/games/file")},
                                      {"size", kContent.size()},
                                      {"md5", md5_hex(kContent)}}}}};
            res.set_content(manifest.dump(), "application/json");
        });
        http.Get("/games/file", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(kContent, "application/octet-stream");
        });
        http.Post("/games/create-order", [this](const httplib::Request&, httplib::Response& res) {
            ++orders;
            // Every order gets id 7 and an approval link. The test opener records that link, and
            // /games/orders/7 answers COMPLETED or PENDING according to paid.
            res.set_content(R"({"approvalLink": "https://pay.example.test/a", "orderId": 7})",
                            "application/json");
        });
        http.Get("/games/orders/7", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content(paid ? R"({"status": "COMPLETED"})" : R"({"status": "PENDING"})",
                            "application/json");
        });
        server.start();
        scoped = std::make_unique<ScopedSettings>(server.url("/games"));
        set_url_opener_for_testing([this](const QUrl& url) {
            opened.push_back(url.toString().toStdString());
            return true;
        });
        window = std::make_unique<Launcher>();
        // Waits for both catalogue rows, so each test starts with the store filled. An ASSERT
        // failure in SetUp skips the test body.
        ASSERT_TRUE(wait_until([&] { return inside(window).store_list()->count() == 2; }))
            << "the catalogue would not reach the store list";
    }

    void TearDown() override {
        window.reset();
        set_url_opener_for_testing(nullptr);
    }

    // Installed means both a database entry and the manifest's file on disk under
    // library_dir()/id.
    bool installed(const std::string& id) {
        return inside(window).installed_db().contains(id) &&
               fs::exists(library_dir() / id / "bin" / "game.bin");
    }

    static inline const std::string kContent = "game bytes";
    TempHome home;
    std::unique_ptr<ScopedSettings> scoped;
    BoxRecorder boxes{true};
    std::atomic<int> orders{0};
    // Defaults to paid, so orders complete unless a test sets it false.
    std::atomic<bool> paid{true};
    std::vector<std::string> opened;
    LoopbackServer server;  // after what its handlers use
    std::unique_ptr<Launcher> window;
};

TEST_F(DeepLinkInstallTest, FreeGameInstallsFromALink) {
    window->handle_protocol_url(QStringLiteral("orrenta://store/install/free"));

    EXPECT_TRUE(wait_until([&] { return installed("free"); }))
        << "a free game would not install from a link";
    EXPECT_EQ(orders.load(), 0);
    EXPECT_TRUE(opened.empty());
}

TEST_F(DeepLinkInstallTest, PricedGameInstallsOnceTheOrderIsPaid) {
    window->handle_protocol_url(QStringLiteral("orrenta://store/install/nebula"));

    EXPECT_TRUE(wait_until([&] { return installed("nebula"); }))
        << "a paid game would not install from a link";
    EXPECT_EQ(orders.load(), 1);
    // Exactly the approval link returned by create-order was opened, once.
    EXPECT_EQ(opened, std::vector<std::string>{"https://pay.example.test/a"});
}

TEST_F(DeepLinkInstallTest, UnpaidGameIsNotInstalledAndAskedForAgain) {
    paid = false;

    window->handle_protocol_url(QStringLiteral("orrenta://store/install/nebula"));
    // Payment stays PENDING, so each link must place its own order, and neither a database entry
    // nor a library folder may appear.
    window->handle_protocol_url(QStringLiteral("orrenta://store/install/nebula"));

    EXPECT_EQ(orders.load(), 2) << "nothing of a purchase may be kept between attempts";
    EXPECT_FALSE(inside(window).installed_db().contains("nebula"));
    EXPECT_FALSE(fs::exists(library_dir() / "nebula"));
}

}  // namespace
}  // namespace orrenta

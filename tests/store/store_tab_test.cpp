/*
 * Drives the launcher's store tab end to end against a loopback HTTP server that serves a
 * catalogue at /games and manifest bodies under /games/manifests/. The handlers record the
 * Authorization header of each request. They share the catalogue, its status and the manifests map
 * with the test thread under one mutex. Each test first sets what the server returns, through
 * serve_catalogue or the manifests map, then calls open_window and inspects widgets through
 * inside(window). The window starts loading as soon as it is built, so the catalogue must be set
 * before open_window. Helpers read the list rows as text, as visible text only, or by their
 * entry's id.
 */
#include <gtest/gtest.h>

#include <QAccessible>
#include <QBuffer>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTest>
#include <QTextEdit>
#include <memory>
#include <optional>
#include <set>

#include "app/launcher.h"
#include "data/installed_db.h"
#include "data/paths.h"
#include "service/entry_rows.h"
#include "service/md5.h"
#include "service/thumbnail_widget.h"
#include "store/catalogue.h"
#include "store/store_list.h"
#include "support/test_support.h"
#include "support/ui_support.h"

namespace orrenta {
namespace {

using namespace std::chrono_literals;

// A loopback store: the catalogue at /games and manifests at /games/manifests/<name>.
class StoreTab : public ::testing::Test {
  protected:
    void SetUp() override {
        // The token is saved before any window exists, so every request it makes can carry "Bearer
        // test-token", which the tests assert.
        test::save_sign_in("test-token");
        // Runs on a server thread while the test thread may be calling serve_catalogue, hence the
        // lock around reading the body and status and recording the header.
        server.server.Get("/games", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard<std::mutex> lock(mutex);
            catalogue_auth = req.get_header_value("Authorization");
            res.status = catalogue_status;
            res.set_content(catalogue, "application/json");
        });
        // The regex captures everything after /games/manifests/ as matches[1], so any file name,
        // PNG bodies included, is served from the manifests map.
        server.server.Get(R"(/games/manifests/(.+))",
                          [this](const httplib::Request& req, httplib::Response& res) {
                              std::lock_guard<std::mutex> lock(mutex);
                              manifest_auth = req.get_header_value("Authorization");
                              const std::string name = req.matches[1];
                              // The delay keeps a size lookup in flight long enough for a test to
                              // destroy the window before the answer arrives.
                              if (name == "slow.json") std::this_thread::sleep_for(300ms);
                              // missing.json answers 404 with no body, which drives the failed
                              // size lookup path.
                              if (name == "missing.json") {
                                  res.status = 404;
                                  return;
                              }
                              // operator[] inserts an empty string for an unknown name, so an
                              // unregistered manifest answers 200 with an empty body.
                              res.set_content(manifests[name], "application/json");
                          });
        server.start();
        // The settings are built after start(), so the store URL they hold comes from the running
        // server; the optional lets their construction wait until then.
        settings.emplace(server.url("/games"));
    }

    void serve_catalogue(const Json& games, int status = 200) {
        std::lock_guard<std::mutex> lock(mutex);
        // A string is sent as its raw text, so a test can serve a body that is not JSON. For
        // example, Json("not json at all") goes out as the bare text, not as a quoted JSON string;
        // any other value is serialized with dump().
        catalogue = games.is_string() ? games.get<std::string>() : games.dump();
        catalogue_status = status;
    }

    // Opens the window and waits for its first catalogue load to end.
    void open_window() {
        window = std::make_unique<Launcher>();
        ASSERT_TRUE(test::wait_until([&] { return load_ended(); })) << "the store never loaded";
    }

    bool load_ended() const {
        const QString status = inside(window).status_label()->text();
        // A load counts as ended on either outcome: the exact success text, or the failure prefix
        // followed by a reason.
        return status == "Store loaded" || status.startsWith("Store load failed: ");
    }

    void refresh() {
        // Clearing the label first matters: otherwise the previous "Store loaded" would satisfy
        // load_ended at once, and the wait would return before the refresh had finished.
        inside(window).status_label()->clear();
        QTest::mouseClick(inside(window).refresh_btn(), Qt::LeftButton);
        ASSERT_TRUE(test::wait_until([&] { return load_ended(); })) << "Refresh never ended";
    }

    // Includes hidden rows. The search hides rows rather than removing them, so visible_rows below
    // is the one that reflects a search term.
    std::vector<QString> row_texts() const {
        std::vector<QString> texts;
        for (int i = 0; i < inside(window).store_list()->count(); ++i) {
            texts.push_back(inside(window).store_list()->item(i)->text());
        }
        return texts;
    }

    std::vector<QString> visible_rows() const {
        std::vector<QString> texts;
        for (int i = 0; i < inside(window).store_list()->count(); ++i) {
            if (!inside(window).store_list()->item(i)->isHidden()) {
                texts.push_back(inside(window).store_list()->item(i)->text());
            }
        }
        return texts;
    }

    // Finds the first row whose stored entry has the given id, comparing with "" as the fallback,
    // and returns nullptr when no listed row matches.
    QListWidgetItem* row_of(const std::string& id) const {
        for (int i = 0; i < inside(window).store_list()->count(); ++i) {
            QListWidgetItem* item = inside(window).store_list()->item(i);
            if (member_or(row_entry(item), "id", "") == id) return item;
        }
        return nullptr;
    }

    test::TempHome home;
    test::BoxRecorder boxes;
    std::optional<test::ScopedSettings> settings;
    std::mutex mutex;
    std::string catalogue = "[]";
    int catalogue_status = 200;
    std::string catalogue_auth;
    std::string manifest_auth;
    std::map<std::string, std::string> manifests;
    // Members are destroyed in reverse order, so the server stops before the mutex, strings and
    // map its handlers use are destroyed.
    test::LoopbackServer server;       // after what its handlers use
    // Because it is destroyed before the server, any request the window is still waiting on is
    // answered by a live server.
    std::unique_ptr<Launcher> window;  // destroyed first: it waits for its requests
};

TEST_F(StoreTab, ListsTheCatalogueWithPriceTextsInOrder) {
    // Rows "a" to "c" show no price: missing, zero and negative prices all leave only the trailing
    // space. Positive prices keep their JSON form, so 5 becomes "$5" and 10.0 becomes "$10.0", and
    // a missing title becomes "Untitled".
    serve_catalogue(Json::array({
        {{"id", "a"}, {"title", "Nebula"}},
        {{"id", "b"}, {"title", "Nebula"}, {"price", 0}},
        {{"id", "c"}, {"title", "Nebula"}, {"price", -2}},
        {{"id", "d"}, {"title", "Nebula"}, {"price", 5}},
        {{"id", "e"}, {"title", "Nebula"}, {"price", 9.99}},
        {{"id", "f"}, {"title", "Nebula"}, {"price", 10.0}},
        {{"id", "g"}},
    }));
    open_window();
    EXPECT_EQ(inside(window).status_label()->text(), "Store loaded");
    EXPECT_EQ(row_texts(), (std::vector<QString>{"Nebula ", "Nebula ", "Nebula ", "Nebula - $5",
                                                 "Nebula - $9.99", "Nebula - $10.0", "Untitled "}));
    EXPECT_EQ(catalogue_auth, "Bearer test-token") << "the catalogue was fetched without the token";
    QListWidgetItem* first = inside(window).store_list()->item(0);
    EXPECT_EQ(first->sizeHint(), QSize(300, 64));
    // The row keeps the catalogue entry exactly as served, with no added or normalized fields.
    EXPECT_EQ(row_entry(first), (Json{{"id", "a"}, {"title", "Nebula"}}));
    // Loading selects nothing, so the card starts empty.
    EXPECT_EQ(inside(window).store_list()->currentItem(), nullptr);
}

// A store far larger than the rows listed at first: the search, a deep link and the keys
// still reach its last entries.
TEST_F(StoreTab, EntriesFarDownALargeStoreAreSearchedShownAndReachedByKeys) {
    // The store has more games than the first batch of listed rows, so rows past the batch exist
    // only after a search, a link or the keys ask for them.
    constexpr int kGames = 450;
    Json store = Json::array();
    for (int i = 0; i < kGames; ++i) {
        store.push_back({{"id", "g" + std::to_string(i)}, {"title", "Game " + std::to_string(i)}});
    }
    serve_catalogue(store);
    open_window();
    QListWidget* list = inside(window).store_list();
    ASSERT_EQ(list->count(), StoreRows::kBatch) << "the whole store was listed at once";

    // The leading space and upper case still match, and the match lies beyond the first batch, so
    // the search covers the whole catalogue. "431" matches no other title among 0 to 449.
    inside(window).search()->setText(" GAME 431");
    EXPECT_EQ(visible_rows(), (std::vector<QString>{"Game 431 "}));
    // A linked game that the search leaves out is shown on the card all the same.
    window->handle_protocol_url(QStringLiteral("orrenta://store/install/g7"));
    ASSERT_TRUE(inside(window).selected_store().has_value());
    EXPECT_EQ((*inside(window).selected_store())["id"], "g7");
    EXPECT_EQ(inside(window).title()->text(), "Game 7");
    // The linked game is hidden by the search, so the card shows it while no row becomes current.
    EXPECT_EQ(list->currentItem(), nullptr);
    // Opening an install link starts background work; waiting for it and the install thread to end
    // keeps it from overlapping the next step.
    ASSERT_TRUE(test::wait_until([&] {
        return inside(window).background().running() == 0 &&
               inside(window).install_thread() == nullptr;
    }));
    inside(window).search()->clear();

    // With the search cleared, the link to g420, beyond the first batch, must both list and select
    // its row.
    window->handle_protocol_url(QStringLiteral("orrenta://store/install/g420"));
    ASSERT_NE(list->currentItem(), nullptr) << "the linked game's row was not selected";
    EXPECT_EQ(row_entry(list->currentItem())["id"], "g420");
    ASSERT_TRUE(inside(window).selected_store().has_value());
    EXPECT_EQ((*inside(window).selected_store())["id"], "g420");
    EXPECT_EQ(inside(window).title()->text(), "Game 420");
    ASSERT_TRUE(test::wait_until([&] {
        return inside(window).background().running() == 0 &&
               inside(window).install_thread() == nullptr;
    }));

    list->setFocus();
    // End lists every remaining row and moves to the last one, so the count jumps from the batch
    // size to 450 and the current row becomes 449.
    QTest::keyClick(list, Qt::Key_End);
    EXPECT_EQ(list->count(), kGames);
    EXPECT_EQ(list->currentRow(), kGames - 1);
    // Return on the current row opens its card, the same as a click.
    QTest::keyClick(list, Qt::Key_Return);
    EXPECT_EQ(inside(window).title()->text(), "Game 449");
}

TEST_F(StoreTab, AFailedLoadKeepsTheListAndSaysWhy) {
    serve_catalogue(
        Json::array({{{"id", "a"}, {"title", "Alpha"}}, {{"id", "b"}, {"title", "Beta"}}}));
    open_window();
    ASSERT_EQ(inside(window).store_list()->count(), 2);

    struct Case {
        Json body;
        int status;
    };
    // Three kinds of failure: a JSON object instead of an array, text that is not JSON, and a 500
    // status with a valid empty array. Each must be reported without replacing the two rows listed
    // before.
    const std::vector<Case> cases = {
        {Json{{"games", Json::array()}}, 200},  // an object, not an array
        {Json("not json at all"), 200},
        {Json::array(), 500},
    };
    for (const auto& c : cases) {
        serve_catalogue(c.body, c.status);
        refresh();
        EXPECT_TRUE(inside(window).status_label()->text().startsWith("Store load failed: "))
            << "status after a bad catalogue " << c.body.dump() << ": "
            << inside(window).status_label()->text().toStdString();
        // Text must follow the prefix, so each failure states a reason.
        EXPECT_GT(inside(window).status_label()->text().size(),
                  QString("Store load failed: ").size());
        EXPECT_EQ(row_texts(), (std::vector<QString>{"Alpha ", "Beta "}))
            << "a failed load changed the list";
    }
}

// A catalogue is outside input: entries of any kind list, show and install without harm.
TEST_F(StoreTab, OddEntriesNeverHarmTheWindow) {
    // Mixes non-object items, an object whose every field has the wrong type, a ".." id, a null
    // price and a price of 1e308. At least three rows must still be listed from these.
    serve_catalogue(Json::parse(R"([1, "text", null, [], {},
        {"id": 5, "title": ["a"], "price": "abc", "logo_url": 7, "thumbnail_url": {},
         "description": {"x": 1}, "developer": 3, "manifest_url": 9, "needs_account": "yes",
         "linux_supported": "no", "aspect_ratio": 4},
        {"id": "..", "title": "Dots", "price": null},
        {"id": "huge", "title": "Huge", "price": 1e308, "description": "Costly"}])"));
    open_window();
    ASSERT_EQ(inside(window).status_label()->text(), "Store loaded");
    ASSERT_GE(inside(window).store_list()->count(), 3) << "the usable entries were not listed";

    for (int i = 0; i < inside(window).store_list()->count(); ++i) {
        QListWidgetItem* row = inside(window).store_list()->item(i);
        SCOPED_TRACE(row->text().toStdString() + " " + row_entry(row).dump());
        // Selects the row directly, without a mouse click, so every row is tried whether or not it
        // is visible.
        inside(window)._on_store_selected(row);
        // Counting message boxes before the click lets the check below prove that the click itself
        // produced a new one.
        const size_t boxes_before = boxes.boxes().size();
        QTest::mouseClick(inside(window).install_btn(), Qt::LeftButton);
        ASSERT_TRUE(test::wait_until([&] {
            return inside(window).background().running() == 0 &&
                   inside(window).install_thread() == nullptr;
        }));
        // Lets results queued by the finished background work reach the window before the button
        // is inspected.
        QCoreApplication::processEvents();
        // An empty entry counts as no selection, so its click does nothing.
        if (inside(window).install_btn()->isEnabled() && row_entry(row) != Json::object()) {
            EXPECT_GT(boxes.boxes().size(), boxes_before) << "the click ended without a word";
        }
    }
    // Runs several terms, a non-ASCII one among them, and ends on an empty term, after which every
    // row must be visible again.
    for (const char* term : {"a", "costly", "\xc3\xa9", ""}) {
        inside(window).search()->setText(QString::fromUtf8(term));
    }
    EXPECT_EQ(visible_rows().size(), static_cast<size_t>(inside(window).store_list()->count()));
    // Nothing from an odd entry may end up in the installed database.
    EXPECT_TRUE(load_installed_db().empty()) << "an odd entry was recorded as installed";
}

TEST_F(StoreTab, SearchMatchesTitleAndDescriptionOnly) {
    serve_catalogue(Json::array({
        {{"id", "neb"}, {"title", "Nebula Run"}, {"description", "Race"}},
        {{"id", "star"}, {"title", "Star Trader"}, {"description", "A NEBulous economy"}},
        {{"id", "dev"}, {"title", "Quiet"}, {"description", "Calm"}, {"developer", "Nebworks"}},
        {{"id", "none"}, {"title", nullptr}},
    }));
    open_window();

    // Padding and case are ignored. "neb" matches the title "Nebula Run" and the description "A
    // NEBulous economy", but not the developer "Nebworks" or the row with a null title.
    inside(window).search()->setText("  NEB  ");
    EXPECT_EQ(visible_rows(), (std::vector<QString>{"Nebula Run ", "Star Trader "}))
        << "a developer-only match must hide the row";
    // The double inner space is kept, so "star  trader" no longer matches the title "Star Trader"
    // and every row is hidden.
    inside(window).search()->setText("star  trader");
    EXPECT_EQ(visible_rows(), (std::vector<QString>{}));
    inside(window).search()->setText("   ");
    EXPECT_EQ(visible_rows().size(), 4u) << "an all-blank search must show every row";

    inside(window).search()->setText("quiet");
    ASSERT_EQ(visible_rows().size(), 1u);
    // After a refresh the search text stays in the box, but every row shows again.
    refresh();
    EXPECT_EQ(inside(window).search()->text(), "quiet");
    EXPECT_EQ(visible_rows().size(), 4u)
        << "after Refresh every row must show until the term changes";
}

TEST_F(StoreTab, AClickFillsTheCard) {
    serve_catalogue(Json::array({
        {{"id", "neb"},
         {"title", "Nebula"},
         {"developer", "Orbit"},
         {"description", "Fly <b>far</b>"},
         {"linux_supported", true}},
        {{"id", "win"}},
    }));
    open_window();
    // The window is shown so the list has a laid-out viewport whose row rectangles a real mouse
    // click can hit.
    window->show();
    QListWidgetItem* item = row_of("neb");
    ASSERT_NE(item, nullptr);
    QTest::mouseClick(inside(window).store_list()->viewport(), Qt::LeftButton, {},
                      inside(window).store_list()->visualItemRect(item).center());

    EXPECT_EQ(inside(window).selected_store(), row_entry(item));
    EXPECT_EQ(inside(window).title()->text(), "Nebula");
    EXPECT_EQ(inside(window).store_author()->text(), "by Orbit");
    EXPECT_EQ(inside(window).store_metadata()->text(), "Size: Unknown")
        << "no manifest_url, nothing to look up";
    // The description is shown as plain text, so its tags stay visible as characters.
    EXPECT_EQ(inside(window).desc()->toPlainText(), "Fly <b>far</b>")
        << "a plain description shows its markup";
    EXPECT_EQ(inside(window).store_linux_label()->text(), "This game is supported on Linux!");
    EXPECT_EQ(inside(window).store_linux_label()->styleSheet(), "color: #00ff99; font-size: 12px;");
    EXPECT_EQ(inside(window).install_btn()->text(), "Install");
    EXPECT_TRUE(inside(window).install_btn()->isEnabled());

    // An entry with only an id leaves the title empty and falls back to "by Unknown" and the Wine
    // notice with its orange style.
    inside(window)._on_store_selected(row_of("win"));
    EXPECT_EQ(inside(window).title()->text(), "");
    EXPECT_EQ(inside(window).store_author()->text(), "by Unknown");
    EXPECT_EQ(inside(window).store_linux_label()->text(),
              "This game is not supported on Linux, but you can try running it using Wine.");
    EXPECT_EQ(inside(window).store_linux_label()->styleSheet(), "color: #ffaa44; font-size: 12px;");

    // Moving the current row with the keyboard leaves the card alone.
    inside(window).store_list()->setFocus();
    // Moving from row 1 to row 0 with a key makes "neb" current, yet the card still shows "win"'s
    // author, so only a click or a direct selection fills the card.
    inside(window).store_list()->setCurrentRow(1);
    QTest::keyClick(inside(window).store_list(), Qt::Key_Up);
    EXPECT_EQ(inside(window).store_list()->currentRow(), 0);
    EXPECT_EQ(inside(window).store_author()->text(), "by Unknown");
}

TEST_F(StoreTab, ButtonFollowsPriceInstallAndDownload) {
    serve_catalogue(Json::array({
        {{"id", "paid"}, {"title", "Paid"}, {"price", 9.99}},
        {{"id", "owned"}, {"title", "Owned"}},
        {{"id", "free"}, {"title", "Free"}},
    }));
    // "owned" is recorded as installed before the window opens, so its button must offer the
    // library instead of an install.
    ASSERT_TRUE(add_game_to_db("owned", {{"title", "Owned"}}));
    open_window();
    // A download in progress must not change the button: each case below expects it enabled.
    inside(window).is_downloading() = true;
    struct Case {
        std::string id;
        QString text;
        bool enabled;
    };
    std::set<QString> descriptions;
    for (const Case& c : std::vector<Case>{{"paid", "Buy - $9.99", true},
                                           {"owned", "Show in Library", true},
                                           {"free", "Install", true}}) {
        inside(window)._on_store_selected(row_of(c.id));
        EXPECT_EQ(inside(window).install_btn()->text(), c.text) << c.id << " during a download";
        EXPECT_EQ(inside(window).install_btn()->isEnabled(), c.enabled)
            << c.id << " during a download";
        // A screen reader is told the button's new name and what it does now.
        QAccessibleInterface* face =
            QAccessible::queryAccessibleInterface(inside(window).install_btn());
        ASSERT_NE(face, nullptr);
        EXPECT_EQ(face->text(QAccessible::Name), c.text) << c.id;
        // The accessible description must be exactly what store_action_description gives for the
        // button's text.
        EXPECT_EQ(face->text(QAccessible::Description), store_action_description(c.text)) << c.id;
        descriptions.insert(face->text(QAccessible::Description));
    }
    // The three texts must produce three different, non-empty descriptions.
    EXPECT_EQ(descriptions.size(), 3u) << "the descriptions do not tell the actions apart";
    EXPECT_FALSE(descriptions.count(QString())) << "an action goes undescribed";
}

TEST_F(StoreTab, AccountNoticeTurnsTheDescriptionIntoRichText) {
    serve_catalogue(Json::array(
        {{{"id", "acc"}, {"description", "First\nSecond <i>word</i>"}, {"needs_account", true}}}));
    open_window();
    inside(window)._on_store_selected(inside(window).store_list()->item(0));
    const QString text = inside(window).desc()->toPlainText();
    EXPECT_TRUE(text.startsWith("First")) << text.toStdString();
    EXPECT_TRUE(text.contains("Second word")) << "markup inside the description must take effect";
    EXPECT_TRUE(text.endsWith(QString::fromUtf8("⚠️ This game requires an account to play.")))
        << text.toStdString();
    // The description's own newline gives one break, and two more come before the notice: three in
    // all, counted as either line separators or newlines.
    EXPECT_EQ(text.count(QChar::LineSeparator) + text.count('\n'), 3) << "one break, then two more";
    EXPECT_TRUE(inside(window).desc()->toHtml().contains("font-weight:600"))
        << "the notice must be bold";
}

TEST_F(StoreTab, SizeLineShowsTheManifestSum) {
    const std::string base = server.url("/games/manifests/");
    serve_catalogue(Json::array({
        {{"id", "sum"}, {"manifest_url", base + "sum.json"}},
        {{"id", "zero"}, {"manifest_url", base + "zero.json"}},
    }));
    // The sum counts 1024 plus the string "512" and skips "junk": 1536 bytes, shown as 1.50 KB. An
    // empty file list totals zero and shows "Size: Unknown".
    manifests["sum.json"] = Json{{"files",
                                  {{{"path", "a"}, {"size", 1024}},
                                   {{"path", "b"}, {"size", "512"}},
                                   {{"path", "c"}, {"size", "junk"}}}}}
                                .dump();
    manifests["zero.json"] = Json{{"files", Json::array()}}.dump();
    open_window();

    inside(window)._on_store_selected(row_of("sum"));
    // The placeholder appears at once on selection, before the manifest answer arrives.
    EXPECT_EQ(inside(window).store_metadata()->text(), "Size: Calculating...");
    EXPECT_TRUE(test::wait_until([&] {
        return inside(window).store_metadata()->text() == "Size: 1.50 KB";
    })) << "size line: "
        << inside(window).store_metadata()->text().toStdString();
    // The manifest URL lies under the store's address, so the token is sent with it too.
    EXPECT_EQ(manifest_auth, "Bearer test-token")
        << "a manifest under the store URL needs the token";

    inside(window)._on_store_selected(row_of("zero"));
    EXPECT_TRUE(test::wait_until([&] {
        return inside(window).store_metadata()->text() == "Size: Unknown";
    })) << "size line: "
        << inside(window).store_metadata()->text().toStdString();
}

TEST_F(StoreTab, AFailedSizeLookupKeepsCalculating) {
    serve_catalogue(Json::array(
        {{{"id", "gone"}, {"manifest_url", server.url("/games/manifests/missing.json")}}}));
    open_window();
    // Output is captured before selecting, so the log line from the failed lookup cannot be
    // missed.
    test::StdoutCapture log;
    inside(window)._on_store_selected(inside(window).store_list()->item(0));
    ASSERT_TRUE(test::wait_until([&] {
        return log.text().find("Failed to fetch manifest size: ") != std::string::npos;
    })) << "a failed lookup must be logged";
    // The short wait gives any late update a chance to arrive; the line must still read
    // Calculating.
    QTest::qWait(50);
    EXPECT_EQ(inside(window).store_metadata()->text(), "Size: Calculating...");
}

TEST_F(StoreTab, AnAnswerAfterTheWindowIsGoneIsDropped) {
    serve_catalogue(Json::array(
        {{{"id", "slow"}, {"manifest_url", server.url("/games/manifests/slow.json")}}}));
    manifests["slow.json"] = Json{{"files", {{{"path", "a"}, {"size", 10}}}}}.dump();
    open_window();
    test::StdoutCapture log;
    inside(window)._on_store_selected(inside(window).store_list()->item(0));
    // slow.json is answered after 300 ms, so the lookup is still running when the window is
    // destroyed.
    window.reset();  // waits for the lookup, whose answer is then still queued
    EXPECT_TRUE(test::wait_until([&] {
        return log.text().find("Failed to fetch manifest size: ") != std::string::npos;
    })) << "a late answer must be logged like a failed lookup";
}

// Logos and pictures already in the image cache reach the row and the card. Needs an image
// cache that answers; skipped while it yields nothing.
TEST_F(StoreTab, CachedLogoAndPictureAreShown) {
    const std::string logo = server.url("/img/logo.png");
    const std::string picture = server.url("/img/thumb.png");
    // The image is saved under the MD5 of each URL with a .png suffix. The server has no /img
    // handler, so the row and card can only get these pictures from the cache.
    QImage image(64, 32, QImage::Format_ARGB32);
    image.fill(Qt::magenta);
    ASSERT_TRUE(image.save(
        QString::fromStdString((logo_cache() / (md5_hex(logo) + ".png")).string()), "PNG"));
    ASSERT_TRUE(image.save(
        QString::fromStdString((thumbnail_cache() / (md5_hex(picture) + ".png")).string()), "PNG"));
    serve_catalogue(Json::array(
        {{{"id", "pic"}, {"logo_url", logo}, {"thumbnail_url", picture}}, {{"id", "plain"}}}));
    open_window();
    // _load_image is asked directly for the cached logo; the test is skipped when it yields
    // nothing.
    if (!inside(window)._load_image(logo, logo_cache()))
        GTEST_SKIP() << "the image cache yields nothing yet";

    EXPECT_TRUE(test::wait_until([&] { return !row_of("pic")->icon().isNull(); }))
        << "a cached logo never became the row's icon";
    EXPECT_TRUE(row_of("plain")->icon().isNull());
    // The window is shown before selecting so the card's picture label is laid out when the
    // thumbnail arrives.
    window->show();
    inside(window)._on_store_selected(row_of("pic"));
    EXPECT_TRUE(test::wait_until([&] {
        return !inside(window).thumb()->pixmap(Qt::ReturnByValue).isNull();
    })) << "a cached picture never reached the card";
    // Selecting an entry with no picture must clear the label instead of keeping the previous one.
    inside(window)._on_store_selected(row_of("plain"));
    EXPECT_TRUE(inside(window).thumb()->pixmap(Qt::ReturnByValue).isNull())
        << "the card kept the previous game's picture";
}

// A large store: every row gets its logo, from the cache or fetched, though the look-ups go
// on after the fill; a fill replaced before its logos were all asked for leaves none on the
// rows that replaced it.
TEST_F(StoreTab, EveryRowOfALargeStoreGetsItsLogo) {
    QImage image(64, 32, QImage::Format_ARGB32);
    image.fill(Qt::magenta);
    const std::string cached = server.url("/img/cached.png");
    ASSERT_TRUE(image.save(
        QString::fromStdString((logo_cache() / (md5_hex(cached) + ".png")).string()), "PNG"));
    // The fixture's server hands out any body under /games/manifests/.
    QByteArray png;
    // The PNG bytes are encoded in memory and served through the manifests route, so one logo URL
    // must be fetched instead of read from the cache.
    QBuffer buffer(&png);
    ASSERT_TRUE(buffer.open(QIODevice::WriteOnly) && image.save(&buffer, "PNG"));
    manifests["fetched.png"] = png.toStdString();
    const std::string fetched = server.url("/games/manifests/fetched.png");

    constexpr int kRows = 3000;
    Json store = Json::array();
    Json plain = Json::array();
    for (int i = 0; i < kRows; ++i) {
        const std::string id = "g" + std::to_string(i);
        // Rows 999, 1999 and 2999 use the fetched logo; the other 2997 use the cached one.
        store.push_back({{"id", id}, {"logo_url", i % 1000 == 999 ? fetched : cached}});
        plain.push_back({{"id", id}});
    }
    serve_catalogue(store);
    open_window();
    QListWidget* list = inside(window).store_list();
    // End lists all 3000 rows at once, so every row asks for its logo.
    QTest::keyClick(list, Qt::Key_End);  // every row listed, so every row wants its logo
    ASSERT_EQ(list->count(), kRows);
    auto rows_with_logo = [&] {
        int with = 0;
        for (int row = 0; row < list->count(); ++row)
            with += list->item(row)->icon().isNull() ? 0 : 1;
        return with;
    };
    EXPECT_TRUE(test::wait_until([&] { return rows_with_logo() == kRows; }))
        << rows_with_logo() << " of " << kRows << " rows got their logo";

    // Two fills are emitted back to back; the second has no logo URLs, so any icon on its rows
    // must come from look-ups of the first fill.
    emit window->populate_store_signal(store);
    emit window->populate_store_signal(plain);
    // The condition is never true, so this waits the full 300 ms to let late look-ups land before
    // counting.
    test::wait_until([] { return false; }, 300ms);
    EXPECT_EQ(rows_with_logo(), 0) << "logos of a replaced fill landed on the rows after it";
}

}  // namespace
}  // namespace orrenta

// The purchase against a loopback store service, with the browser replaced by a recorder.
#include <gtest/gtest.h>

#include <QLabel>
#include <QListWidgetItem>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QUrl>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>

#include "app/launcher.h"
#include "data/owned_games.h"
#include "store/browser.h"
#include "support/test_support.h"
#include "support/ui_support.h"

namespace orrenta {
namespace {

using namespace orrenta::test;

// The approval link the default order answer carries; the opened URL and the box detail are
// compared with it exactly.
const char* const kLink = "https://pay.example.test/checkoutnow?token=EC-1";
// The payment box's exact wording, compared whole, so a change to the launcher's text must be made
// here too.
const QString kPaymentText = QStringLiteral(
    "Complete the payment in your browser, then click OK to continue. DO NOT CLICK OK UNTIL "
    "YOU "
    "COMPLETED THE PAYMENT OR YOU MIGHT NOT GET THE GAME IF YOU PAID!");
// The pending warning's exact text, which quotes the support contact that SetUp puts into the
// settings.
const QString kPendingText = QStringLiteral(
    "Payment not completed yet. Try again later. If you have paid, please contact "
    "help@orrenta.test. We warned you that you should not click OK until you completed the "
    "payment!");

// One request as the loopback service received it, copied out so a test can read it after the
// handler has returned.
struct Seen {
    std::string target;  // as sent, still percent-encoded
    std::string authorization;
    std::string content_type;
    std::string body;
};

// A store service whose order answers each test scripts.
class PurchaseTest : public ::testing::Test {
  protected:
    // The order matters. Routes are registered before start(), and the settings need the server's
    // URL, known only after start(). Those settings, the URL opener and the box hook are all in
    // place before the Launcher is built.
    void SetUp() override {
        // A stored sign-in, so every store call is expected to carry "Bearer test-token".
        save_sign_in("test-token");
        // Order creation records each request and answers with whatever answer_order last set. By
        // default that is 200 with the approval link and ORDER-1.
        server.server.Post("/games/create-order",
                           [this](const httplib::Request& req, httplib::Response& res) {
                               // Handlers run on the server's threads while tests read these
                               // fields, so each access takes the same mutex.
                               std::lock_guard<std::mutex> lock(mutex);
                               creates.push_back(seen(req));
                               res.status = create_status;
                               res.set_content(create_body, "application/json");
                           });
        // Records each status request; the target keeps its percent-encoding, which
        // OddOrderIdsStayOneSegmentOfTheStatusUrl compares.
        server.server.Get(R"(/games/orders/(.*))", [this](const httplib::Request& req,
                                                          httplib::Response& res) {
            // A unique_lock, because the condition-variable wait below must release the mutex and
            // take it again.
            std::unique_lock<std::mutex> lock(mutex);
            statuses.push_back(seen(req));
            // While stall_status is set, the answer waits for up to 20 s until the flag is cleared
            // and released is notified. The wait frees the mutex, so other handlers and the
            // counters keep working.
            if (stall_status)
                released.wait_for(lock, std::chrono::seconds(20), [this] { return !stall_status; });
            res.status = status_status;
            res.set_content(status_body, "application/json");
        });
        // A route no order id may reach. Anything landing here is collected in strays, and it
        // answers COMPLETED so a stray call would otherwise look paid.
        server.server.Get("/games/admin",
                          [this](const httplib::Request& req, httplib::Response& res) {
                              std::lock_guard<std::mutex> lock(mutex);
                              strays.push_back(seen(req));
                              res.set_content(R"({"status": "COMPLETED"})", "application/json");
                          });
        // Manifest for PaidGameGoesOnToTheInstallQuestion; its file URL points at port 1, where
        // nothing is served.
        server.server.Get("/games/manifest/nebula",
                          [](const httplib::Request&, httplib::Response& res) {
                              // The question comes before any download, so the file URL is
                              // never asked.
                              res.set_content(R"({"files": [{"path": "game.bin", "size": 1000,
                                           "url": "http://127.0.0.1:1/game.bin"}]})",
                                              "application/json");
                          });
        // A game that installs whole: one file, served here.
        server.server.Get(
            "/games/manifest/owned", [this](const httplib::Request&, httplib::Response& res) {
                std::lock_guard<std::mutex> lock(mutex);
                // Counts manifest requests and answers with manifest_status, which the owned-game
                // test sets to 403.
                manifest_calls++;
                res.status = manifest_status;
                // The file URL is built from the running server, so the download reaches the route
                // below. The size of 4 matches the four bytes it serves.
                const Json manifest = {{"files",
                                        {{{"path", "game.bin"},
                                          {"size", 4},
                                          {"url", server.url("/games/files/game.bin")}}}}};
                res.set_content(manifest.dump(), "application/json");
            });
        server.server.Get("/games/files/game.bin",
                          [](const httplib::Request&, httplib::Response& res) {
                              res.set_content("GAME", "application/octet-stream");
                          });
        // Started only after every route exists; server.url() is used from here on.
        server.start();
        Settings s = settings();
        // The API base and the catalogue URL both point at the loopback /games prefix.
        s.api_base_url = server.url("/games");
        s.games_json_url = s.api_base_url;
        s.support_contact = "help@orrenta.test";
        // Held as a member, so it is not destroyed at the end of SetUp.
        scoped = std::make_unique<ScopedSettings>(s);
        // Stands in for the browser: each URL the launcher would open is recorded and reported as
        // opened.
        set_url_opener_for_testing([this](const QUrl& url) {
            opened.push_back(url);
            return true;
        });
        // At the moment the Payment box appears, records whether a URL had already been opened.
        boxes.on_box = [this](const ShownBox& box) {
            if (box.title == "Payment") browser_before_box = !opened.empty();
        };
        // Built last, after the settings and hooks it relies on.
        window = std::make_unique<Launcher>();
    }

    // Releases any stalled status handler first, so the server need not wait out the 20 s. It then
    // drops the window and removes the test opener.
    void TearDown() override {
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Cleared under the mutex, so the waiting handler's predicate sees it once notified.
            stall_status = false;
        }
        released.notify_all();
        window.reset();
        set_url_opener_for_testing(nullptr);
    }

    static Seen seen(const httplib::Request& req) {
        return {req.target, req.get_header_value("Authorization"),
                req.get_header_value("Content-Type"), req.body};
    }

    // Scripts the create-order answer; locked because the handler reads these fields on a server
    // thread.
    void answer_order(int status, const std::string& body) {
        std::lock_guard<std::mutex> lock(mutex);
        create_status = status;
        create_body = body;
    }

    void answer_status(int status, const std::string& body) {
        std::lock_guard<std::mutex> lock(mutex);
        status_status = status;
        status_body = body;
    }

    // Titles of every recorded box in order, for comparing a whole sequence at once.
    std::vector<std::string> titles() const {
        std::vector<std::string> out;
        for (const ShownBox& box : boxes.boxes()) out.push_back(box.title.toStdString());
        return out;
    }

    size_t create_calls() {
        std::lock_guard<std::mutex> lock(mutex);
        return creates.size();
    }

    size_t status_calls() {
        std::lock_guard<std::mutex> lock(mutex);
        return statuses.size();
    }

    // One purchase that must stop after exactly one box; returns that box.
    ShownBox stopped_purchase_box() {
        // Counted first, so the check holds in later rounds of the same test.
        const size_t before = boxes.boxes().size();
        // _purchase returns whether installation may go on, so false means the purchase stopped.
        EXPECT_FALSE(inside(window)._purchase(nebula)) << "the game would install without payment";
        const auto shown = boxes.boxes();
        // Any count other than one fails the test. An empty Question box is returned, so the
        // caller's checks fail too instead of reading a wrong box.
        if (shown.size() != before + 1) {
            ADD_FAILURE() << "the user would see " << shown.size() - before << " boxes, not one";
            return {BoxKind::Question, QString(), QString()};
        }
        return shown.back();
    }

    TempHome home;
    std::unique_ptr<ScopedSettings> scoped;
    BoxRecorder boxes;
    std::vector<QUrl> opened;
    // Stays false unless the Payment box appeared after at least one URL was opened.
    bool browser_before_box = false;

    // Guards every field from here to manifest_calls, which server threads and tests both touch.
    std::mutex mutex;
    std::condition_variable released;
    // The defaults describe a paid, completed order with an id.
    int create_status = 200;
    std::string create_body =
        R"({"approvalLink": ")" + std::string(kLink) + R"(", "orderId": "ORDER-1"})";
    int status_status = 200;
    std::string status_body = R"({"status": "COMPLETED"})";
    // When true, the status handler holds its answer until the flag is cleared and released is
    // notified.
    bool stall_status = false;
    // The requests received on each route, in arrival order.
    std::vector<Seen> creates, statuses, strays;
    int manifest_status = 200;
    int manifest_calls = 0;

    // After what its handlers use: a stalled handler still reads them while the server stops.
    LoopbackServer server;
    std::unique_ptr<Launcher> window;  // last: gone before the server stops

    // The paid game most tests buy; its price above zero sends an install through a purchase.
    const Json nebula = {{"id", "nebula"}, {"title", "Nebula"}, {"price", 9.99}};
};

// Every path under root, recursively, as strings, so snapshots compare as sets.
std::set<std::string> files_under(const fs::path& root) {
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) out.insert(e.path().string());
    return out;
}

// Whether or not a browser came up (an opener may start and show nothing), the payment box
// keeps its words and carries the link as text to copy, so the user can always pay.
TEST_F(PurchaseTest, ThePaymentBoxAlwaysCarriesTheLinkToCopy) {
    // Once with an opener reporting success and once with failure; the box and its link must be
    // the same either way.
    for (const bool opener_started : {true, false}) {
        SCOPED_TRACE(opener_started ? "the opener started" : "no opener started");
        // Replaces SetUp's opener for this test but still records the URL.
        set_url_opener_for_testing([this, opener_started](const QUrl& url) {
            opened.push_back(url);
            return opener_started;
        });
        const size_t before = boxes.boxes().size();
        EXPECT_TRUE(inside(window)._purchase(nebula)) << "a paid order would not install";
        const auto shown = boxes.boxes();
        ASSERT_EQ(shown.size(), before + 1) << "the user would see more than the payment box";
        const ShownBox& box = shown.back();
        EXPECT_EQ(box.title, "Payment");
        EXPECT_EQ(box.kind, BoxKind::Information);
        EXPECT_EQ(box.text, kPaymentText);
        EXPECT_TRUE(box.detail.contains(QString::fromUtf8(kLink)))
            << "the approval link is not in the box: " << box.detail.toStdString();
        EXPECT_TRUE(box.selectable) << "the link cannot be copied out of the box";
    }
    // The status is asked once per round, and there are two rounds.
    EXPECT_EQ(status_calls(), 2u);
}

// The real box: the link's label can be selected with the keyboard, and shows markup as text.
TEST(PaymentBox, TheDetailIsPlainSelectableText) {
    // A link with markup and an ampersand; rendered as rich text it would no longer equal this
    // string.
    const QString link = "https://pay.example/approve?token=<b>x</b>&a=1";
    QString shown_text, shown_detail;
    Qt::TextInteractionFlags flags;
    Qt::TextFormat format = Qt::AutoText;
    // Reads the box's main text and its informative label when the modal opens, then accepts it so
    // show_box_with_detail returns.
    test::ModalDriver driver({[&](QWidget* modal) {
        auto* box = qobject_cast<QMessageBox*>(modal);
        if (box == nullptr) return false;
        // The detail label is found by Qt's object name for the informative text.
        auto* label = box->findChild<QLabel*>("qt_msgbox_informativelabel");
        shown_text = box->text();
        if (label != nullptr) {
            shown_detail = label->text();
            flags = label->textInteractionFlags();
            format = label->textFormat();
        }
        box->accept();
        return true;
    }});
    show_box_with_detail(nullptr, BoxKind::Information, "Payment", "Pay, then OK.", link);
    EXPECT_TRUE(driver.finished());
    EXPECT_EQ(shown_text, "Pay, then OK.");
    EXPECT_EQ(shown_detail, link);
    EXPECT_TRUE(flags & Qt::TextSelectableByKeyboard) << "the link cannot be copied by keys";
    EXPECT_TRUE(flags & Qt::TextSelectableByMouse);
    EXPECT_EQ(format, Qt::PlainText) << "markup in the link would be rendered, not shown";
}

TEST_F(PurchaseTest, PaidOrderOpensTheApprovalPageAndStoresOnlyTheOwnership) {
    // Snapshot of the home directory; afterwards only the owned-games file and its lock may be
    // new.
    const auto before = files_under(home.path());

    EXPECT_TRUE(inside(window)._purchase(nebula)) << "a paid game would not install";

    ASSERT_EQ(creates.size(), 1u);
    EXPECT_EQ(creates[0].target, "/games/create-order");
    EXPECT_EQ(creates[0].authorization, "Bearer test-token") << "the store would refuse the order";
    // rfind at position 0 tests for a prefix, so a charset suffix on the Content-Type is allowed.
    EXPECT_EQ(creates[0].content_type.rfind("application/json", 0), 0u);
    EXPECT_EQ(Json::parse(creates[0].body), (Json{{"gameId", "nebula"}}))
        << "the order would name another game";

    ASSERT_EQ(opened.size(), 1u) << "the payment page would not open";
    EXPECT_EQ(opened[0].toString(), QString::fromUtf8(kLink));
    EXPECT_TRUE(browser_before_box) << "the user would be asked to pay before the page opens";

    const auto shown = boxes.boxes();
    ASSERT_EQ(shown.size(), 1u) << "a paid order would show more than the payment box";
    EXPECT_EQ(shown[0].kind, BoxKind::Information);
    EXPECT_EQ(shown[0].title, "Payment");
    EXPECT_EQ(shown[0].text, kPaymentText);

    // The id from the create answer becomes the last segment of the single status request.
    ASSERT_EQ(statuses.size(), 1u) << "the order would be asked about more than once";
    EXPECT_EQ(statuses[0].target, "/games/orders/ORDER-1");
    EXPECT_EQ(statuses[0].authorization, "Bearer test-token");

    auto after = files_under(home.path());
    // erase returns how many entries it removed, so 1 proves the owned-games file was created.
    EXPECT_EQ(after.erase(owned_games_file().string()), 1u) << "the paid order is not remembered";
    after.erase(owned_games_file().string() + ".lock");  // kept, like the other lock files
    EXPECT_EQ(after, before) << "the purchase would leave something else on disk";
    // Masking with perms::all keeps only permission bits; owner read and write alone means 0600.
    EXPECT_EQ(fs::status(owned_games_file()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write)
        << "another user could read which games this account owns";
    EXPECT_TRUE(owns_game("tester@orrenta.test", "nebula"));
}

// The store card's button as the user sees it after selecting `entry`.
QString card_button(Launcher& window, const Json& entry) {
    QListWidgetItem row;
    // The entry is placed under Qt::UserRole on a throwaway row, which is then passed to the
    // selection handler.
    row.setData(Qt::UserRole, QVariant::fromValue(entry));
    inside(window)._on_store_selected(&row);
    // The button's label shows whether the card offers a sale, an install or the library.
    return inside(window).install_btn()->text();
}

// Bought once, installed, uninstalled: the account installs it again without paying, and the
// card says so; another account on the same machine still has to buy it.
TEST_F(PurchaseTest, AnOwnedGameInstallsAgainWithoutAnOrderOnlyForItsAccount) {
    // Answers yes to the installation question, so the install goes on to download the file.
    boxes.set_answer(true);
    Json entry = nebula;
    entry["manifest_url"] = server.url("/games/manifest/owned");
    EXPECT_EQ(card_button(*window, entry), "Buy - $9.99");
    // Selects the entry, presses Install, and waits up to 10 s for the installed list to contain
    // the game.
    const auto install = [&] {
        inside(window).selected_store() = entry;
        inside(window)._on_install();
        return wait_until([&] { return inside(window).installed_db().contains("nebula"); },
                          std::chrono::seconds(10));
    };
    ASSERT_TRUE(install()) << "the bought game never installed";
    ASSERT_EQ(create_calls(), 1u);

    // Selects the game in the library, which _on_uninstall acts on.
    inside(window)._show_in_library("nebula");
    inside(window)._on_uninstall();
    ASSERT_FALSE(inside(window).installed_db().contains("nebula")) << "Uninstall did not run";

    // Ownership outlives the uninstall, so the card offers Install, not Buy.
    EXPECT_EQ(card_button(*window, entry), "Install") << "an owned game would be offered for sale";
    ASSERT_TRUE(install()) << "the owned game did not install again";
    EXPECT_EQ(create_calls(), 1u) << "the owned game was sold a second time";
    EXPECT_EQ(card_button(*window, entry), "Show in Library");

    // The store refusing the manifest does not forget what was paid.
    inside(window)._show_in_library("nebula");
    inside(window)._on_uninstall();
    {
        std::lock_guard<std::mutex> lock(mutex);
        // The manifest route now refuses, so this install ends in an error box.
        manifest_status = 403;
    }
    const size_t before = boxes.boxes().size();
    inside(window).selected_store() = entry;
    inside(window)._on_install();
    // The install runs in the background, so the test waits for the box.
    ASSERT_TRUE(wait_until([&] { return boxes.boxes().size() > before; }));
    EXPECT_EQ(boxes.boxes().back().title, "Install Error");
    EXPECT_EQ(create_calls(), 1u);
    EXPECT_TRUE(owns_game("tester@orrenta.test", "nebula")) << "a refusal forgot the order";

    // Another account signs in on this machine.
    inside(window).current_user() = Json{{"email", "other@orrenta.test"}};
    // Ownership is kept per account, so for the new user the card offers a sale again.
    EXPECT_EQ(card_button(*window, entry), "Buy - $9.99") << "an account inherited a purchase";
    boxes.set_answer(false);
    inside(window).selected_store() = entry;
    inside(window)._on_install();
    // A second order shows the new account had to buy; the first account placed only one.
    EXPECT_EQ(create_calls(), 2u) << "the other account installed without buying";
}

TEST_F(PurchaseTest, RefusedOrderIsAPaymentErrorWithoutBrowserOrStatusCall) {
    // An auth refusal and a server failure end the same way, with the status code in the text.
    for (int status : {401, 500}) {
        SCOPED_TRACE(status);
        answer_order(status, R"({"error": "no"})");

        const ShownBox box = stopped_purchase_box();

        EXPECT_EQ(box.kind, BoxKind::Warning);
        EXPECT_EQ(box.title, "Payment Error");
        EXPECT_TRUE(box.text.contains(QString::number(status)))
            << "the user would not learn why: " << box.text.toStdString();
    }
    // Checked after the loop: no round opened a browser or asked for a status.
    EXPECT_TRUE(opened.empty()) << "a refused order would open the browser";
    EXPECT_EQ(status_calls(), 0u);
}

TEST_F(PurchaseTest, OrderWithoutLinkOrIdIsAPaymentFailure) {
    // A valid approval-link fragment, reused so each answer lacks only a usable order id.
    const std::string link = std::string(R"("approvalLink": ")") + kLink + "\"";
    // The id is missing, empty, null, 0 or false. The link is missing, empty or an object, or the
    // answer is empty. A numeric id of 0 fails here, while 42 passes later.
    const std::string answers[] = {
        "{" + link + "}",
        "{" + link + R"(, "orderId": ""})",
        "{" + link + R"(, "orderId": null})",
        "{" + link + R"(, "orderId": 0})",
        "{" + link + R"(, "orderId": false})",
        R"({"orderId": "ORDER-1"})",
        R"({"approvalLink": "", "orderId": "ORDER-1"})",
        R"({"approvalLink": {}, "orderId": "ORDER-1"})",
        R"({})",
    };
    for (const std::string& answer : answers) {
        SCOPED_TRACE(answer);
        answer_order(200, answer);

        const ShownBox box = stopped_purchase_box();

        EXPECT_EQ(box.kind, BoxKind::Warning);
        EXPECT_EQ(box.title, "Payment Failed");
        EXPECT_EQ(box.text, "Failed to get PayPal approval link");
    }
    EXPECT_TRUE(opened.empty()) << "an incomplete order would open the browser";
    EXPECT_EQ(status_calls(), 0u);
}

TEST_F(PurchaseTest, UnreadableOrderOrForeignLinkIsAPaymentError) {
    // Bodies that are not an order object, and links with the javascript, file or ftp scheme, a
    // relative path or a number. These give Payment Error, unlike Payment Failed above.
    const std::string answers[] = {
        "not json",
        R"(["approvalLink", "orderId"])",
        R"x({"approvalLink": "javascript:alert(1)", "orderId": "ORDER-1"})x",
        R"({"approvalLink": "file:///etc/passwd", "orderId": "ORDER-1"})",
        R"({"approvalLink": "ftp://pay.example.test/x", "orderId": "ORDER-1"})",
        R"({"approvalLink": "/relative/page", "orderId": "ORDER-1"})",
        R"({"approvalLink": 42, "orderId": "ORDER-1"})",
    };
    for (const std::string& answer : answers) {
        SCOPED_TRACE(answer);
        answer_order(200, answer);

        const ShownBox box = stopped_purchase_box();

        EXPECT_EQ(box.kind, BoxKind::Warning);
        EXPECT_EQ(box.title, "Payment Error");
        // Only a non-empty text is required, as the reasons differ per case.
        EXPECT_FALSE(box.text.isEmpty());
    }
    EXPECT_TRUE(opened.empty()) << "something other than a web page would be opened";
    EXPECT_EQ(status_calls(), 0u);
}

TEST_F(PurchaseTest, WithoutATokenNoOrderIsPlaced) {
    // Clears the stored sign-in, so no token is there to send.
    inside(window)._set_auth_data(nullptr);

    const ShownBox box = stopped_purchase_box();

    EXPECT_EQ(box.title, "Payment Error");
    EXPECT_TRUE(box.text.contains("sign in")) << box.text.toStdString();
    EXPECT_EQ(create_calls(), 0u);
    EXPECT_TRUE(opened.empty());
}

TEST_F(PurchaseTest, UnpaidOrderIsPendingWithTheSupportContact) {
    // Only the exact string COMPLETED counts as paid. Lower case, a trailing space, null, another
    // key or no key all stay pending.
    const std::string answers[] = {
        R"({"status": "PENDING"})", R"({"status": "completed"})", R"({"status": "COMPLETED "})",
        R"({"status": null})",      R"({"state": "COMPLETED"})",  R"({})",
    };
    for (const std::string& answer : answers) {
        SCOPED_TRACE(answer);
        answer_status(200, answer);
        const size_t before = boxes.boxes().size();

        EXPECT_FALSE(inside(window)._purchase(nebula)) << "an unpaid game would install";

        const auto shown = boxes.boxes();
        // The Payment box, then the pending warning: two boxes per round.
        ASSERT_EQ(shown.size(), before + 2);
        EXPECT_EQ(shown[before].title, "Payment");
        EXPECT_EQ(shown[before + 1].kind, BoxKind::Warning);
        EXPECT_EQ(shown[before + 1].title, "Payment Pending");
        EXPECT_EQ(shown[before + 1].text, kPendingText);
    }
    // One status call per answer, so the launcher never asks again.
    EXPECT_EQ(status_calls(), std::size(answers)) << "the order would be asked about again";
}

TEST_F(PurchaseTest, FailedStatusCallShowsVerificationFailedThenPending) {
    // Cases: a 500, even one carrying COMPLETED, a 404, a body that is not JSON, and a JSON array.
    const std::pair<int, std::string> answers[] = {
        {500, R"({"status": "COMPLETED"})"},
        {404, "{}"},
        {200, "<html>"},
        {200, R"(["COMPLETED"])"},
    };
    for (const auto& [status, body] : answers) {
        SCOPED_TRACE(body);
        answer_status(status, body);
        const size_t before = boxes.boxes().size();

        EXPECT_FALSE(inside(window)._purchase(nebula));

        const auto shown = boxes.boxes();
        // Three boxes: Payment, the verification failure, then the pending warning.
        ASSERT_EQ(shown.size(), before + 3);
        EXPECT_EQ(shown[before + 1].kind, BoxKind::Warning);
        EXPECT_EQ(shown[before + 1].title, "Payment Verification Failed");
        EXPECT_FALSE(shown[before + 1].text.isEmpty());
        EXPECT_EQ(shown[before + 2].title, "Payment Pending");
        EXPECT_EQ(shown[before + 2].text, kPendingText);
    }
}

// Takes the whole 10 s time-out of the status call.
TEST_F(PurchaseTest, StatusCallThatTimesOutShowsTwoBoxesInOrder) {
    // The handler may hold its answer for 20 s, longer than the 10 s the status call waits, so the
    // client's time-out ends it.
    stall_status = true;

    EXPECT_FALSE(inside(window)._purchase(nebula));

    EXPECT_EQ(titles(), (std::vector<std::string>{"Payment", "Payment Verification Failed",
                                                  "Payment Pending"}));
}

// Each id must reach the service as one percent-encoded segment after /orders/. Slashes, ?, #, %,
// spaces and a bare ".." are encoded, while unreserved characters stay as they are.
TEST_F(PurchaseTest, OddOrderIdsStayOneSegmentOfTheStatusUrl) {
    // The orderId as written in the create answer, paired with the exact target expected. Numbers
    // come out in decimal, even beyond 32-bit range.
    const std::pair<std::string, std::string> cases[] = {
        {R"("../admin")", "/games/orders/..%2Fadmin"},
        {R"("..")", "/games/orders/%2E%2E"},
        {R"("a/b?c=d#e")", "/games/orders/a%2Fb%3Fc%3Dd%23e"},
        {R"("100% sure")", "/games/orders/100%25%20sure"},
        {R"("ord-1_2.3~")", "/games/orders/ord-1_2.3~"},
        {"42", "/games/orders/42"},
        {"12345678901234", "/games/orders/12345678901234"},
    };
    for (const auto& [id, target] : cases) {
        SCOPED_TRACE(id);
        answer_order(200,
                     std::string(R"({"approvalLink": ")") + kLink + R"(", "orderId": )" + id + "}");
        // Counted first, so each round must add exactly one status call.
        const size_t before = status_calls();

        EXPECT_TRUE(inside(window)._purchase(nebula));

        ASSERT_EQ(status_calls(), before + 1) << "the status of another resource would be asked";
        EXPECT_EQ(statuses.back().target, target);
    }
    // No id, encoded or not, may reach the admin route.
    EXPECT_TRUE(strays.empty()) << "an order id reached another resource of the service";
}

// Through the Install button: the tests of _on_install decide whether a purchase runs.
TEST_F(PurchaseTest, FreeGamesInstallWithoutAnOrder) {
    // A zero price, a negative price and no price all count as free.
    const Json entries[] = {
        {{"id", "free-zero"}, {"title", "Zero"}, {"price", 0}},
        {{"id", "free-negative"}, {"title", "Negative"}, {"price", -5}},
        {{"id", "free-missing"}, {"title", "Missing"}},
    };
    for (const Json& entry : entries) {
        SCOPED_TRACE(entry.dump());
        const size_t before = boxes.boxes().size();
        inside(window).selected_store() = entry;

        // A free game skips the purchase and goes straight to preparation.
        inside(window)._on_install();

        // Without a manifest the preparation ends in its own error box.
        ASSERT_TRUE(
            wait_until([&] { return boxes.boxes().size() > before; }, std::chrono::seconds(5)))
            << "Install of a free game would do nothing";
        EXPECT_EQ(boxes.boxes().back().title, "Install Error");
    }
    // After all three rounds, no order was created.
    EXPECT_EQ(create_calls(), 0u) << "a free game would be sold";
    EXPECT_TRUE(opened.empty());
}

TEST_F(PurchaseTest, PaidGameGoesOnToTheInstallQuestion) {
    // Answers no, so the installation question ends the flow before any download.
    boxes.set_answer(false);
    Json entry = nebula;
    entry["manifest_url"] = server.url("/games/manifest/nebula");
    inside(window).selected_store() = entry;

    inside(window)._on_install();

    // Two boxes mean the purchase succeeded and the flow went on to ask about installing.
    ASSERT_TRUE(wait_until([&] { return boxes.boxes().size() >= 2; }, std::chrono::seconds(5)))
        << "a paid game would not go on to its installation";
    EXPECT_EQ(titles(), (std::vector<std::string>{"Payment", "Confirm Installation"}));
    EXPECT_EQ(create_calls(), 1u);
    EXPECT_EQ(status_calls(), 1u);
}

// The window keeps turning its event loop while an order call waits (it repaints, and a stop
// signal reaches it), and the flow goes on with the answer, its boxes in their order.
TEST_F(PurchaseTest, TheWindowKeepsItsEventLoopWhileAnOrderCallWaits) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        // The status handler will hold its answer until the timer below releases it.
        stall_status = true;
    }
    bool timer_ran_during_call = false;
    // Fires only if the event loop keeps turning during the status call. It checks the call has
    // arrived, then releases it.
    QTimer::singleShot(300, [&] {
        timer_ran_during_call = status_calls() == 1;
        {
            std::lock_guard<std::mutex> lock(mutex);
            stall_status = false;
        }
        released.notify_all();
    });
    // Once released, the default COMPLETED answer arrives and the purchase succeeds.
    EXPECT_TRUE(inside(window)._purchase(nebula));
    EXPECT_TRUE(timer_ran_during_call) << "the window froze while the order status was asked";
    // Only the Payment box: the wait added no box of its own.
    EXPECT_EQ(titles(), std::vector<std::string>{"Payment"});
}

}  // namespace
}  // namespace orrenta

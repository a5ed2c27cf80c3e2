/*
 * Tests the Launcher main window and the log function. The Window fixture starts a loopback store
 * that serves an empty catalogue and points the settings at it. Each test then calls open(), which
 * saves a sign-in and builds a Launcher, and inspects its widgets through inside(w) or
 * findChildren. Modal boxes block the calling code in their own event loop, so on_next_modal sets
 * up a polling timer beforehand that acts on the box once it appears. BoxRecorder shows the other
 * route, where no real box opens.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLayout>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <functional>
#include <memory>
#include <thread>

#include "app/launcher.h"
#include "base/log.h"
#include "support/test_support.h"
#include "support/ui_support.h"

namespace orrenta {
namespace {

using test::BoxRecorder;
using test::LoopbackServer;
using test::ScopedSettings;
using test::StdoutCapture;
using test::TempHome;

// A temporary HOME with a saved sign-in and a store that answers with an empty catalogue.
class Window : public ::testing::Test {
  protected:
    void SetUp() override {
        // Every GET /games gets an empty JSON array, so the window's start-up catalogue load
        // succeeds with nothing to list.
        store.server.Get("/games", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("[]", "application/json");
        });
        store.start();
        // Built only after store.start(), so it is given the running server's URL.
        api = std::make_unique<ScopedSettings>(store.url("/games"));
    }
    void TearDown() override {
        // Reset before api, so the window is gone before the settings scope it was opened under
        // ends.
        window.reset();
        api.reset();
    }

    // Saves the token and user before constructing the Launcher, because the header checks depend
    // on what the window finds at construction. Calling it again replaces and destroys the
    // previous window.
    Launcher& open(const Json& user = Json{{"email", "tester@orrenta.test"},
                                           {"displayName", "Tester"}}) {
        test::save_sign_in("test-token", user);
        window = std::make_unique<Launcher>();
        return *window;
    }

    // The label of the header row that shows the user, if any.
    QLabel* user_label_of(Launcher& w) {
        // Found by its "👤 " prefix rather than through inside(w), so HeaderNamesTheUser can check
        // that inside(w).user_label() is this same widget. If no label has the prefix, the result
        // is nullptr.
        for (auto* label : w.findChildren<QLabel*>()) {
            if (label->text().startsWith(QStringLiteral("👤 "))) return label;
        }
        return nullptr;
    }

    // Members are destroyed in reverse order (window, api, store, home), so the temporary HOME
    // outlives everything built inside it.
    TempHome home;
    LoopbackServer store;
    std::unique_ptr<ScopedSettings> api;
    std::unique_ptr<Launcher> window;
};

TEST_F(Window, SkeletonAsBuilt) {
    Launcher& w = open();
    EXPECT_EQ(w.windowTitle(), "Orrenta Games");
    EXPECT_EQ(w.size(), QSize(1100, 700));
    EXPECT_NE(w.minimumSize(), QSize(1100, 700)) << "the initial size must not be fixed";

    // ASSERT ends the test on a null tab widget before the dereferences below.
    ASSERT_NE(inside(w).tabs(), nullptr);
    EXPECT_EQ(inside(w).tabs()->objectName(), "mainTabs");
    ASSERT_EQ(inside(w).tabs()->count(), 2);
    EXPECT_EQ(inside(w).tabs()->tabText(0), "Store");
    EXPECT_EQ(inside(w).tabs()->tabText(1), "Library");
    EXPECT_EQ(inside(w).tabs()->widget(0), inside(w).store_tab());
    EXPECT_EQ(inside(w).tabs()->widget(1), inside(w).library_tab());
    EXPECT_EQ(inside(w).tabs()->currentIndex(), 0);

    ASSERT_NE(inside(w).progress(), nullptr);
    EXPECT_EQ(inside(w).progress()->value(), 0);
    EXPECT_EQ(inside(w).progress()->minimum(), 0);
    EXPECT_EQ(inside(w).progress()->maximum(), 100);
    // With the 0–100 range, "%p%" shows the value as a percentage, so the start value reads "0%".
    EXPECT_EQ(inside(w).progress()->format(), "%p%");
    EXPECT_TRUE(inside(w).progress()->isTextVisible());
    // Equal minimum and maximum heights pin the bar at 20 pixels whatever the window size.
    EXPECT_EQ(inside(w).progress()->minimumHeight(), 20);
    EXPECT_EQ(inside(w).progress()->maximumHeight(), 20);
    EXPECT_EQ(inside(w).progress()->alignment(), Qt::AlignCenter);

    ASSERT_NE(inside(w).status_label(), nullptr);
    EXPECT_EQ(inside(w).status_label()->text(), "");
    EXPECT_EQ(inside(w).status_label()->styleSheet(), "color:#b8c2d1; font-size: 11px;");
    EXPECT_EQ(inside(w).status_label()->alignment(), Qt::AlignCenter);

    auto* root = w.layout();
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->contentsMargins(), QMargins(14, 14, 14, 14));
    EXPECT_EQ(root->spacing(), 12);
    EXPECT_EQ(w.styleSheet(), LauncherTestAccess::_modern_stylesheet());

    QLabel* heading = nullptr;
    // Matched on exact text; if several labels match, the last one found is the one checked.
    for (auto* label : w.findChildren<QLabel*>()) {
        if (label->text() == "Orrenta Games") heading = label;
    }
    ASSERT_NE(heading, nullptr);
    EXPECT_EQ(heading->font().family(), "sans-serif");
    EXPECT_EQ(heading->font().pointSize(), 18);
    EXPECT_TRUE(heading->font().bold());
    EXPECT_EQ(heading->styleSheet(), "color: #8ef0ff;");
}

TEST_F(Window, HeaderNamesTheUser) {
    struct Case {
        const char* what;
        Json user;
        const char* label;  // nullptr: no user label and no Logout
    };
    // The rule the table encodes: a non-empty displayName wins. Otherwise the e-mail is used, even
    // when it is empty. With neither field the label reads "User". A user object with no fields at
    // all gives neither the label nor Logout.
    const std::vector<Case> cases = {
        {"display name", {{"email", "e@x.test"}, {"displayName", "Ana"}}, "👤 Ana"},
        {"empty display name falls back to the e-mail",
         {{"displayName", ""}, {"email", "e@x.test"}},
         "👤 e@x.test"},
        {"null display name falls back to the e-mail",
         {{"displayName", nullptr}, {"email", "e@x.test"}},
         "👤 e@x.test"},
        {"no display name", {{"email", "e@x.test"}}, "👤 e@x.test"},
        {"empty e-mail is shown as it is", {{"email", ""}}, "👤 "},
        {"neither", {{"localId", "u1"}}, "👤 User"},
        {"empty user object", Json::object(), nullptr},
    };
    for (const auto& c : cases) {
        // Each case gets its own temporary home, so the sign-in saved by open() cannot leak into
        // the next case.
        TempHome case_home;
        Launcher& w = open(c.user);
        QLabel* label = user_label_of(w);
        QPushButton* logout = nullptr;
        for (auto* button : w.findChildren<QPushButton*>()) {
            if (button->text() == "Logout") logout = button;
        }
        if (c.label == nullptr) {
            EXPECT_EQ(label, nullptr) << c.what;
            EXPECT_EQ(inside(w).user_label(), nullptr) << c.what;
            EXPECT_EQ(logout, nullptr) << c.what;
        } else {
            ASSERT_NE(label, nullptr) << c.what;
            EXPECT_EQ(label, inside(w).user_label()) << c.what;
            EXPECT_EQ(label->text(), QString::fromUtf8(c.label)) << c.what;
            EXPECT_EQ(label->styleSheet(), "color: #b8c2d1; font-size: 12px;");
            ASSERT_NE(logout, nullptr) << c.what;
            EXPECT_EQ(logout->objectName(), "ghostBtn");
        }
        // The window is reset inside the iteration so it is destroyed before case_home, which is
        // destroyed at the end of the same iteration.
        window.reset();
    }
}

TEST_F(Window, StyleSheetRulesInOrder) {
    const QString sheet = LauncherTestAccess::_modern_stylesheet();
    const QStringList expected = {"QWidget",
                                  "QFrame",
                                  "QTabWidget::pane",
                                  "QTabWidget",
                                  "QTabBar::tab",
                                  "QTabBar::tab:selected",
                                  "QListWidget",
                                  "QListWidget::item",
                                  "QListWidget::item:selected",
                                  "QFrame#detailCard",
                                  "QLineEdit",
                                  "QTextEdit",
                                  "QPushButton",
                                  "QPushButton#primary",
                                  "QPushButton#ghostBtn",
                                  "QProgressBar",
                                  "QProgressBar::chunk",
                                  "QWidget:focus",
                                  "QCheckBox",
                                  "QCheckBox::indicator",
                                  "QCheckBox::indicator:checked"};
    QStringList selectors;
    // Captures the text before each '{', without braces, as the selector, and everything up to the
    // next '}' as the body. For example, "QFrame#detailCard { border: none; }" yields
    // "QFrame#detailCard" and "border: none;". A comma-separated selector list would come out as
    // one entry.
    const QRegularExpression rule(QStringLiteral(R"(([^{}]+?)\s*\{([^}]*)\})"));
    QMap<QString, QString> body;
    for (auto it = rule.globalMatch(sheet); it.hasNext();) {
        const auto m = it.next();
        selectors << m.captured(1).trimmed();
        // simplified() collapses runs of whitespace, so the body comparisons below ignore the
        // sheet's line breaks and indentation. A selector that appears twice keeps only its last
        // body here.
        body[m.captured(1).trimmed()] = m.captured(2).simplified();
    }
    // The rules above come first, as listed; after them only the focus ring, the disabled
    // look, the scroll bars and the menus are added.
    EXPECT_EQ(selectors.mid(0, expected.size()), expected);
    // Anything after the required prefix must be a focus, disabled, scroll bar or menu rule. The
    // loop below then checks that the specific focus and disabled rules exist.
    for (const QString& added : selectors.mid(expected.size())) {
        EXPECT_TRUE(added.contains(":focus") || added.contains(":disabled") ||
                    added.startsWith("QScrollBar") || added.startsWith("QMenu"))
            << "unexpected rule " << added.toStdString();
    }
    for (const char* needed : {"QPushButton:focus", "QLineEdit:focus", "QListWidget:focus",
                               "QTextEdit:focus", "QPushButton#primary:disabled"}) {
        EXPECT_TRUE(selectors.contains(needed)) << "no rule " << needed;
    }
    EXPECT_EQ(body["QWidget"], "background: #0c0f12; color: #dfe9f2; font-family: \"sans-serif\";");
    EXPECT_EQ(body["QPushButton#primary"],
              "background: qlineargradient(x1:0,y1:0,x2:1,y2:0, stop:0 #00b7ff, stop:1 #00fff0); "
              "color: #002020; font-weight: 700;");
    EXPECT_EQ(body["QFrame#detailCard"],
              "background: rgba(0,0,0,0.20); border: none; border-radius:12px; padding:14px;");
    EXPECT_EQ(body["QProgressBar"],
              "background: rgba(255,255,255,0.03); border-radius: 8px; border: none; text-align: "
              "center; color: #e9fbff; font-weight: 600; font-size: 12px;");
}

TEST_F(Window, StatusFromAnyThreadInOrder) {
    Launcher& w = open();
    // The start's catalogue load reports too; let it finish so only our texts remain.
    ASSERT_TRUE(test::wait_until([&] { return inside(w).background().running() == 0; }));
    // Delivers any status updates still queued from the catalogue load, so they cannot overwrite
    // the texts set below.
    QCoreApplication::processEvents();
    inside(w)._set_status("on the UI thread");
    EXPECT_EQ(inside(w).status_label()->text(), "on the UI thread")
        << "not set at once on the UI thread";

    // Fifty calls from a non-UI thread. The label must end on "49", so updates from another thread
    // must arrive in order, not merely eventually.
    std::thread worker([&w] {
        for (int i = 0; i < 50; ++i) inside(w)._set_status(QString::number(i));
    });
    worker.join();
    EXPECT_TRUE(test::wait_until([&] { return inside(w).status_label()->text() == "49"; }))
        << "last status from a background thread never arrived: "
        << inside(w).status_label()->text().toStdString();

    // A burst, as a many-file download sends it: each text is the label's text at once, and
    // the label is painted again within a frame of the last one.
    for (int i = 0; i < 200; ++i) {
        // Both "%1" markers take the same argument, so i = 0 gives "Downloading f1 (1/200)".
        const QString text = QStringLiteral("Downloading f%1 (%1/200)").arg(i + 1);
        inside(w)._set_status(text);
        // ASSERT stops the burst at the first text that was not applied at once.
        ASSERT_EQ(inside(w).status_label()->text(), text);
    }
    // Waits up to 500 ms for painting to be enabled on the label after the last text.
    EXPECT_TRUE(test::wait_until([&] { return inside(w).status_label()->updatesEnabled(); },
                                 std::chrono::milliseconds(500)))
        << "the status line stopped painting after a burst of texts";
}

// Calls `act` on the first modal box that opens.
void on_next_modal(std::function<void(QMessageBox*)> act) {
    // The timer has no parent and polls every 10 ms. It must be started before the call that opens
    // the box, because that call blocks in the box's own event loop, where the timer still fires.
    // On a match it stops and schedules its own deletion before calling act, so act runs only once
    // even if act spins the event loop.
    auto* timer = new QTimer();
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, [timer, act] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            timer->stop();
            timer->deleteLater();
            act(box);
        }
    });
    timer->start();
}

TEST_F(Window, QuestionBoxAnswers) {
    Launcher& w = open();
    struct Case {
        const char* what;
        std::function<void(QMessageBox*)> act;
        bool answer;
    };
    const std::vector<Case> cases = {
        {"Escape", [](QMessageBox* box) { QTest::keyClick(box, Qt::Key_Escape); }, false},
        {"close button", [](QMessageBox* box) { box->close(); }, false},
        {"No", [](QMessageBox* box) { box->button(QMessageBox::No)->click(); }, false},
        {"Enter picks the default Yes",
         [](QMessageBox* box) { QTest::keyClick(box, Qt::Key_Return); }, true},
    };
    for (const auto& c : cases) {
        QString title, text;
        QWidget* parent = nullptr;
        bool default_yes = false;
        // act is copied into the lambda because c belongs to the loop. The locals captured by
        // reference are written while _show_question is still running, and the checks after it
        // read them.
        on_next_modal([&, act = c.act](QMessageBox* box) {
            title = box->windowTitle();
            text = box->text();
            parent = box->parentWidget();
            default_yes = box->defaultButton() == box->button(QMessageBox::Yes);
            EXPECT_EQ(box->standardButtons(), QMessageBox::Yes | QMessageBox::No);
            act(box);
        });
        int calls = 0;
        // Starts as the opposite of the expected answer, so a callback that never runs or never
        // assigns cannot pass by chance.
        bool answer = !c.answer;
        // Returns only after the box has been answered, which is why the callback count can be
        // checked right afterwards.
        inside(w)._show_question("Confirm Install", "Install Nebula?", [&](bool yes) {
            ++calls;
            answer = yes;
        });
        EXPECT_EQ(calls, 1) << c.what;
        EXPECT_EQ(answer, c.answer) << c.what;
        EXPECT_EQ(title, "Confirm Install");
        EXPECT_EQ(text, "Install Nebula?");
        EXPECT_EQ(parent, &w) << "the box does not take the window's look";
        EXPECT_TRUE(default_yes);
    }
}

TEST_F(Window, ErrorBoxIsCriticalWithOk) {
    Launcher& w = open();
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QMessageBox::StandardButtons buttons;
    QString title, text;
    on_next_modal([&](QMessageBox* box) {
        icon = box->icon();
        buttons = box->standardButtons();
        title = box->windowTitle();
        text = box->text();
        // Return triggers Ok, the only button, which closes the box and lets _show_error return.
        QTest::keyClick(box, Qt::Key_Return);
    });
    inside(w)._show_error("Install Error", "missing file url for a.bin");
    EXPECT_EQ(icon, QMessageBox::Critical);
    EXPECT_EQ(buttons, QMessageBox::Ok);
    EXPECT_EQ(title, "Install Error");
    EXPECT_EQ(text, "missing file url for a.bin");
}

TEST_F(Window, BoxesGoThroughTheResponder) {
    Launcher& w = open();
    // While the recorder exists, no real box opens. Both requests are recorded in order and the
    // question is answered false, so this test needs no on_next_modal.
    BoxRecorder boxes(false);
    bool answer = true;
    inside(w)._show_question("Q", "q?", [&](bool yes) { answer = yes; });
    inside(w)._show_error("E", "e");
    EXPECT_FALSE(answer);
    const auto shown = boxes.boxes();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].kind, BoxKind::Question);
    EXPECT_EQ(shown[1].kind, BoxKind::Critical);
    EXPECT_EQ(shown[1].title, "E");
}

TEST(Log, WholeLinesFromManyThreads) {
    StdoutCapture out;
    // Written before any thread starts, so it must be the first line of the output.
    log("single ✓ line");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i)
                log("thread " + std::to_string(t) + " line " + std::to_string(i));
        });
    }
    for (auto& thread : threads) thread.join();
    const std::string text = out.text();
    // rfind with position 0 is a prefix test: the capture must begin with this exact line.
    ASSERT_EQ(text.rfind("[LOG] single ✓ line\n", 0), 0u);
    const QStringList lines = QString::fromStdString(text).split('\n', Qt::SkipEmptyParts);
    // 1 + 4 × 200 = 801. Lines split or merged by interleaved writes would change this count or
    // fail the pattern below.
    EXPECT_EQ(lines.size(), 801);
    const QRegularExpression whole(
        QStringLiteral(R"(^\[LOG\] (single ✓ line|thread \d line \d+)$)"));
    for (const QString& line : lines)
        EXPECT_TRUE(whole.match(line).hasMatch()) << line.toStdString();
}

}  // namespace
}  // namespace orrenta

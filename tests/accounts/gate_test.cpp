/*
 * Tests the launcher's sign-in gate: what a Launcher does when it is built with or without a saved
 * sign-in, and how logout behaves. A ModalDriver is given a list of Steps. Each step receives the
 * current modal widget and returns false when that modal is not yet the one it expects, or true
 * once it has acted. Tests use these steps to script a path through the sign-in and registration
 * dialogs, including switching between them. BoxRecorder and ExitRecorder capture message boxes
 * and exit requests, and a Gate bundles them with a temporary home and a fake service. A
 * LockHolder takes the lock beside the token file, which the launcher reports as another process
 * holding the sign-in.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <thread>

#include "accounts/login_dialog.h"
#include "accounts/register_dialog.h"
#include "app/launcher.h"
#include "data/paths.h"
#include "support/fake_account_service.h"
#include "support/test_support.h"
#include "support/ui_support.h"

namespace orrenta::test {
namespace {

using Step = ModalDriver::Step;

// Returns the permission bits of p, or -1 if stat fails, so a missing file never matches an
// expected mode.
int mode_of(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return -1;
    return st.st_mode & 0777;
}

// Fills the sign-in dialog with the given email (padded with spaces by default), a fixed password
// and the remember choice, then queues a Login click. It returns false for any other modal so the
// driver does not act on it.
Step sign_in_step(const QString& email = " ann@orrenta.test ", bool remember = false) {
    return [email, remember](QWidget* modal) {
        auto* d = qobject_cast<LoginDialog*>(modal);
        if (d == nullptr) return false;
        d->email_input->setText(email);
        d->password_input->setText("secret1");
        d->remember_checkbox->setChecked(remember);
        ModalDriver::click_later(d->login_btn);
        return true;
    };
}

// Builds a step from a pointer to a button member of Dialog, so one helper can click Register in
// the sign-in dialog or Back in the registration dialog.
template <typename Dialog>
Step click_step(QPushButton* Dialog::*button) {
    return [button](QWidget* modal) {
        auto* d = qobject_cast<Dialog*>(modal);
        if (d == nullptr) return false;
        ModalDriver::click_later(d->*button);
        return true;
    };
}

// Presses Escape, which rejects a dialog, but only when the modal is a Dialog.
template <typename Dialog>
Step escape_step() {
    return [](QWidget* modal) {
        if (qobject_cast<Dialog*>(modal) == nullptr) return false;
        QTest::keyClick(modal, Qt::Key_Escape);
        return true;
    };
}

// Fills every registration field with matching six-character passwords so validation passes, then
// queues a Register click.
Step register_step(const QString& name) {
    return [name](QWidget* modal) {
        auto* d = qobject_cast<RegisterDialog*>(modal);
        if (d == nullptr) return false;
        d->name_input->setText(name);
        d->email_input->setText("ann@orrenta.test");
        d->password_input->setText("secret1");
        d->confirm_input->setText("secret1");
        ModalDriver::click_later(d->register_btn);
        return true;
    };
}

// The warning expected whenever the user leaves the gate without signing in.
const ShownBox login_required{BoxKind::Warning, "Login Required",
                              "You must login to use the launcher."};

// Compares the recorded boxes with the expected ones in order, field by field; a count mismatch
// stops the check before any indexing.
void expect_boxes(const std::vector<ShownBox>& shown, const std::vector<ShownBox>& expected) {
    ASSERT_EQ(shown.size(), expected.size()) << "unexpected message boxes";
    for (size_t i = 0; i < shown.size(); ++i) {
        EXPECT_EQ(shown[i].kind, expected[i].kind);
        EXPECT_EQ(shown[i].title, expected[i].title);
        EXPECT_EQ(shown[i].text, expected[i].text);
    }
}

// Each test that builds a Gate gets its own home, service and recorders, created in declaration
// order and destroyed in reverse.
struct Gate {
    TempHome home;
    FakeAccountService service;
    BoxRecorder boxes;
    ExitRecorder exits;
};

TEST(Gate, ValidSavedSignInOpensTheWindowWithoutADialog) {
    Gate g;
    // A token and user are saved up front, so the launcher should find them and skip the dialog.
    save_sign_in("tok-saved", Json{{"email", "tester@orrenta.test"}, {"displayName", "Tester"}});
    bool saw_dialog = false;
    // Marks that any dialog appeared and rejects it through a queued call, which runs once the
    // dialog's event loop takes it.
    ModalDriver driver({[&](QWidget* modal) {
        saw_dialog = true;
        QMetaObject::invokeMethod(modal, "reject", Qt::QueuedConnection);
        return true;
    }});
    StdoutCapture out;
    Launcher w;
    EXPECT_FALSE(saw_dialog) << "a dialog was shown despite a valid saved sign-in";
    EXPECT_FALSE(w.gate_refused());
    EXPECT_NE(out.text().find("[LOG] Auto-logged in as: tester@orrenta.test with 1-hour token"),
              std::string::npos);
    ASSERT_NE(inside(w).user_label(), nullptr);
    // The header shows the saved displayName after a user icon.
    EXPECT_EQ(inside(w).user_label()->text(), QStringLiteral("👤 Tester"));
    EXPECT_EQ(inside(w).auth_data()["idToken"], "tok-saved");
    EXPECT_TRUE(g.boxes.boxes().empty());
    EXPECT_TRUE(g.exits.statuses().empty());
}

TEST(Gate, ASignInHeldByAnotherProcessEndsInItsBoxInsteadOfTheDialog) {
    Gate g;
    save_sign_in("tok-saved");
    // While this lock is held the launcher cannot take the sign-in, and it must say so instead of
    // treating the sign-in as missing.
    LockHolder other(auth_token_file().string() + ".lock");
    bool saw_dialog = false;
    ModalDriver driver({[&](QWidget* modal) {
        saw_dialog = qobject_cast<LoginDialog*>(modal) != nullptr;
        if (saw_dialog) QMetaObject::invokeMethod(modal, "reject", Qt::QueuedConnection);
        return saw_dialog;
    }});
    Launcher w;
    EXPECT_FALSE(saw_dialog) << "a busy sign-in was taken for a missing one";
    expect_boxes(g.boxes.boxes(),
                 {{BoxKind::Warning, "Sign-in Busy",
                   "Another Orrenta Games process is using your sign-in and has not let go of it "
                   "within 5 s; it may be stopped or not responding.\n\nClose that process, or "
                   "wait until it has finished, and start Orrenta Games again."}});
    // The busy case ends with status 0 and leaves the saved token in place.
    EXPECT_EQ(g.exits.statuses(), std::vector<int>{0});
    EXPECT_TRUE(w.gate_refused());
    EXPECT_TRUE(fs::exists(auth_token_file()));
}

TEST(Gate, EscapeInTheFirstDialogWarnsAndEndsWithStatusZero) {
    Gate g;
    ModalDriver driver({escape_step<LoginDialog>()});
    StdoutCapture out;
    Launcher w;
    EXPECT_TRUE(driver.finished());
    expect_boxes(g.boxes.boxes(), {login_required});
    EXPECT_EQ(g.exits.statuses(), std::vector<int>{0}) << "the launcher did not end";
    EXPECT_TRUE(w.gate_refused());
    EXPECT_EQ(inside(w).tabs(), nullptr) << "the window was built without a user";
    EXPECT_NE(out.text().find("[LOG] No valid auth token found - showing login"),
              std::string::npos);
}

TEST(Gate, SignInInTheFirstDialogOpensTheWindowWithTheLookedUpName) {
    Gate g;
    // Remember me is checked here, which the log later reports as a token valid for 30 more days.
    ModalDriver driver({sign_in_step(" ann@orrenta.test ", true)});
    StdoutCapture out;
    Launcher w;
    ASSERT_TRUE(driver.finished());
    EXPECT_FALSE(driver.timed_out());
    expect_boxes(g.boxes.boxes(), {});
    EXPECT_TRUE(g.exits.statuses().empty());
    ASSERT_NE(inside(w).user_label(), nullptr);
    EXPECT_EQ(inside(w).user_label()->text(), QStringLiteral("👤 Ann Lookup"));
    EXPECT_EQ(inside(w).auth_data()["idToken"], "tok-1");
    EXPECT_EQ(inside(w).auth_data()["remember_me"], true);
    // Files written by a sign-in through the gate also have mode 0600.
    EXPECT_EQ(mode_of(auth_token_file()), 0600);
    EXPECT_EQ(mode_of(user_data_file()), 0600);
    const std::string log = out.text();
    EXPECT_NE(log.find("[LOG] Login successful: ann@orrenta.test"), std::string::npos);
    EXPECT_NE(log.find("[LOG] Token valid for 30.0 more days"), std::string::npos);
}

// The first dialog always ends rejected after a switch; a user signed in later in the chain
// must still get the window without being told to sign in.
TEST(Gate, SuccessLaterInTheChainOpensTheWindowWithoutWarning) {
    struct Case {
        const char* name;
        std::vector<Step> steps;
        QString shown;
    };
    // In the first row, the check step returns true only for a sign-in dialog with an empty email,
    // which shows that Back opened a new dialog. The header falls back to the email because the
    // lookup gives 404 and the login user has no displayName. The second row expects the typed
    // name, trimmed.
    const std::vector<Case> cases = {
        {"Register then Back then sign-in",
         {click_step<LoginDialog>(&LoginDialog::register_btn),
          click_step<RegisterDialog>(&RegisterDialog::back_btn),
          [](QWidget* modal) {
              auto* d = qobject_cast<LoginDialog*>(modal);
              // a fresh dialog with empty fields
              return d != nullptr && d->email_input->text().isEmpty();
          },
          sign_in_step()},
         QStringLiteral("👤 ann@orrenta.test")},
        {"registration",
         {click_step<LoginDialog>(&LoginDialog::register_btn), register_step("  Ann Typed ")},
         QStringLiteral("👤 Ann Typed")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Gate g;
        // A 404 lookup gives no looked-up name, so the header shows either the email or the typed
        // name.
        g.service.reply("lookup", 404, "{}");
        ModalDriver driver(c.steps);
        Launcher w;
        EXPECT_TRUE(driver.finished());
        EXPECT_FALSE(driver.timed_out());
        expect_boxes(g.boxes.boxes(), {});
        EXPECT_TRUE(g.exits.statuses().empty());
        ASSERT_FALSE(w.gate_refused());
        ASSERT_NE(inside(w).user_label(), nullptr);
        EXPECT_EQ(inside(w).user_label()->text(), c.shown);
    }
}

TEST(Gate, EscapeAfterASwitchWarnsAndEnds) {
    Gate g;
    // Escape in a registration dialog reached by switching gives the same warning and exit as
    // Escape in the first dialog.
    ModalDriver driver(
        {click_step<LoginDialog>(&LoginDialog::register_btn), escape_step<RegisterDialog>()});
    Launcher w;
    EXPECT_TRUE(driver.finished());
    expect_boxes(g.boxes.boxes(), {login_required});
    EXPECT_EQ(g.exits.statuses(), std::vector<int>{0});
}

TEST(Gate, EmptyUserClosesTheDialogWithoutWarningButEnds) {
    Gate g;
    // The login reply's user is an empty object and the lookup finds no name. The dialog still
    // closes with no warning box, and the launcher still ends with status 0.
    g.service.reply("login", 200, R"({"idToken": "tok-1", "user": {}})");
    g.service.reply("lookup", 200, R"({"users": [{}]})");
    ModalDriver driver({sign_in_step()});
    Launcher w;
    EXPECT_TRUE(driver.finished());
    expect_boxes(g.boxes.boxes(), {});
    EXPECT_EQ(g.exits.statuses(), std::vector<int>{0});
}

// The dialogs are expected to have the launcher as parent widget; the cast gives null otherwise.
Launcher* window_of(QWidget* modal) { return qobject_cast<Launcher*>(modal->parentWidget()); }

TEST(Gate, RequestLeftBehindBySwitchingStillSignsTheUserIn) {
    Gate g;
    // The login reply is held, so the request is still pending when the user switches to
    // registration. The steps release it once the registration dialog is up and press Escape only
    // after the launcher has a current user. The left-behind request must therefore sign the user
    // in with no warning and no exit.
    g.service.hold_login();
    ModalDriver driver({sign_in_step(),
                        [&](QWidget* modal) {
                            // Waits until the service holds the login request, so the switch
                            // happens in the middle of the request.
                            if (!g.service.login_held()) return false;
                            ModalDriver::click_later(
                                qobject_cast<LoginDialog*>(modal)->register_btn);
                            return true;
                        },
                        [&](QWidget* modal) {
                            if (qobject_cast<RegisterDialog*>(modal) == nullptr) return false;
                            g.service.release_login();
                            return true;
                        },
                        [&](QWidget* modal) {
                            if (inside(window_of(modal)).current_user().is_null()) return false;
                            QTest::keyClick(modal, Qt::Key_Escape);
                            return true;
                        }});
    Launcher w;
    EXPECT_TRUE(driver.finished());
    EXPECT_FALSE(driver.timed_out());
    expect_boxes(g.boxes.boxes(), {});
    EXPECT_TRUE(g.exits.statuses().empty());
    ASSERT_NE(inside(w).user_label(), nullptr);
    EXPECT_EQ(inside(w).auth_data()["idToken"], "tok-1");
}

TEST(Gate, WindowDestroyedWhileASignInRequestHangs) {
    Gate g;
    // The launcher is destroyed while its login request is held, and a thread releases the request
    // afterwards. The late reply must still save the sign-in, and exactly one exit with status 0
    // is recorded.
    g.service.hold_login();
    ModalDriver driver({sign_in_step(), [&](QWidget* modal) {
                            if (!g.service.login_held()) return false;
                            QTest::keyClick(modal, Qt::Key_Escape);
                            return true;
                        }});
    std::thread release;
    {
        Launcher w;
        // Escape was pressed while the request was held, so the gate counts as refused.
        EXPECT_TRUE(w.gate_refused());
        release = std::thread([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            g.service.release_login();
        });
    }  // the request still runs here; its dialog waits for it
    release.join();
    // Runs events queued by the finished request after the window is gone.
    QCoreApplication::processEvents();
    EXPECT_EQ(g.exits.statuses(), std::vector<int>{0});
    EXPECT_TRUE(fs::exists(auth_token_file())) << "the late sign-in did not complete";
}

TEST(Gate, LateSuccessUpdatesTheHeader) {
    Gate g;
    save_sign_in();
    Launcher w;
    // A newer sign-in is saved and the success handler is called directly on a window that already
    // has a user. The header, current user and auth data must all follow the new sign-in, and the
    // header falls back to the email since no displayName is given.
    save_sign_in("tok-late", Json{{"email", "late@orrenta.test"}});
    inside(w)._on_login_success(
        Json{{"idToken", "tok-late"}, {"user", {{"email", "late@orrenta.test"}}}});
    EXPECT_EQ(inside(w).user_label()->text(), QStringLiteral("👤 late@orrenta.test"));
    EXPECT_EQ(inside(w).current_user()["email"], "late@orrenta.test");
    EXPECT_EQ(inside(w).auth_data()["idToken"], "tok-late");
}

TEST(Logout, NoKeepsEverythingYesClearsAndEnds) {
    // Runs once answering No and once Yes. Yes asks, then informs, exits with status 0 and removes
    // both files; No only asks and changes nothing.
    for (bool answer : {false, true}) {
        SCOPED_TRACE(answer ? "Yes" : "No");
        Gate g;
        save_sign_in();
        Launcher w;
        g.boxes.set_answer(answer);
        QTest::mouseClick(inside(w).logout_btn(), Qt::LeftButton);
        const ShownBox question{BoxKind::Question, "Logout", "Logout?"};
        if (answer) {
            expect_boxes(
                g.boxes.boxes(),
                {question, {BoxKind::Information, "Logged Out", "Please restart the launcher."}});
            EXPECT_EQ(g.exits.statuses(), std::vector<int>{0});
            EXPECT_FALSE(fs::exists(auth_token_file())) << "logout left the sign-in saved";
            EXPECT_FALSE(fs::exists(user_data_file()));
        } else {
            expect_boxes(g.boxes.boxes(), {question});
            EXPECT_TRUE(g.exits.statuses().empty()) << "answering No ended the launcher";
            EXPECT_TRUE(fs::exists(auth_token_file()));
        }
    }
}

TEST(Logout, ASignInHeldByAnotherProcessKeepsTheUserSignedInAndSaysWhy) {
    Gate g;
    save_sign_in();
    Launcher w;
    g.boxes.set_answer(true);
    {
        // The lock is held only inside this block, so the Yes answer meets a busy sign-in and the
        // user stays signed in; the second click, after the block, succeeds.
        LockHolder other(auth_token_file().string() + ".lock");
        QTest::mouseClick(inside(w).logout_btn(), Qt::LeftButton);
    }
    expect_boxes(g.boxes.boxes(),
                 {{BoxKind::Question, "Logout", "Logout?"},
                  {BoxKind::Warning, "Logout",
                   "Another Orrenta Games process is using your sign-in and has not let go of it "
                   "within 5 s; it may be stopped or not responding.\n\nYou are still signed "
                   "in. Try Logout again once that process has finished."}});
    EXPECT_TRUE(g.exits.statuses().empty()) << "the launcher ended without logging out";
    EXPECT_TRUE(fs::exists(auth_token_file()));
    QTest::mouseClick(inside(w).logout_btn(), Qt::LeftButton);
    EXPECT_EQ(g.exits.statuses(), std::vector<int>{0});
    EXPECT_FALSE(fs::exists(auth_token_file()));
}

}  // namespace
}  // namespace orrenta::test

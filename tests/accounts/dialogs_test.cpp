/*
 * Tests the sign-in and registration dialogs: their fixed appearance, the field checks made before
 * any request, and the request cycle that follows a click. Clicks go through QTest. A started
 * request disables the primary button until it finishes, so tests poll with wait_until for the
 * button to be enabled again before going on. A FakeAccountService records what was sent. Tests
 * use it to confirm that invalid forms send nothing and that valid ones send trimmed addresses and
 * names, untouched passwords and the expected success signal.
 */
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "accounts/login_dialog.h"
#include "accounts/register_dialog.h"
#include "data/paths.h"
#include "support/fake_account_service.h"
#include "support/ui_support.h"

namespace orrenta::test {
namespace {

// Finds the text of the label a form layout gives to field. It assumes the field's parent lays out
// the title at index 0 and the form at index 1, and returns an empty string when item 1 is not a
// form layout or the field has no label.
QString form_label(QLineEdit* field) {
    auto* form = qobject_cast<QFormLayout*>(field->parentWidget()->layout()->itemAt(1)->layout());
    if (form == nullptr) return QString();
    auto* label = qobject_cast<QLabel*>(form->labelForField(field));
    return label != nullptr ? label->text() : QString();
}

// The title is expected to be the first widget in the dialog's top-level layout; returns null if
// that item is not a QLabel.
QLabel* title_of(QDialog& dialog) {
    return qobject_cast<QLabel*>(dialog.layout()->itemAt(0)->widget());
}

TEST(Dialogs, SignInDialogLooksAsDesigned) {
    LoginDialog d;
    EXPECT_EQ(d.windowTitle(), "Login to Orrenta Games");
    // Equal minimum and maximum sizes pin the dialog at 400 by 350.
    EXPECT_EQ(d.minimumSize(), QSize(400, 350));
    EXPECT_EQ(d.maximumSize(), QSize(400, 350)) << "the sign-in dialog must not be resizable";
    QLabel* title = title_of(d);
    ASSERT_NE(title, nullptr);
    EXPECT_EQ(title->text(), "Login");
    EXPECT_EQ(title->font().family(), "sans-serif");
    EXPECT_EQ(title->font().pointSize(), 16);
    EXPECT_TRUE(title->font().bold());
    EXPECT_EQ(title->styleSheet(), "color: #8ef0ff;");
    EXPECT_EQ(title->alignment(), Qt::AlignCenter);

    EXPECT_EQ(form_label(d.email_input), "Email:");
    EXPECT_EQ(d.email_input->placeholderText(), "Email");
    EXPECT_EQ(d.email_input->echoMode(), QLineEdit::Normal);
    EXPECT_EQ(form_label(d.password_input), "Password:");
    EXPECT_EQ(d.password_input->placeholderText(), "Password");
    EXPECT_EQ(d.password_input->echoMode(), QLineEdit::Password) << "the password would show";

    EXPECT_EQ(d.remember_checkbox->text(), "Remember me for 30 days");
    EXPECT_EQ(d.remember_checkbox->styleSheet(), "color: #b8c2d1; padding: 8px;");
    EXPECT_FALSE(d.remember_checkbox->isChecked());
    EXPECT_EQ(d.status_label->text(), "");
    EXPECT_EQ(d.status_label->styleSheet(), "color: #ff6b6b;");
    EXPECT_EQ(d.status_label->alignment(), Qt::AlignCenter);
    EXPECT_EQ(d.login_btn->text(), "Login");
    // Only the Login button carries the object name "primary"; the Register button has none.
    EXPECT_EQ(d.login_btn->objectName(), "primary");
    EXPECT_EQ(d.register_btn->text(), "Register");
    EXPECT_EQ(d.register_btn->objectName(), "");
    // The last item of the top-level layout is the button row, with Login before Register.
    auto* row = d.layout()->itemAt(d.layout()->count() - 1)->layout();
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->indexOf(d.login_btn), 0);
    EXPECT_EQ(row->indexOf(d.register_btn), 1);
}

TEST(Dialogs, RegistrationDialogLooksAsDesigned) {
    RegisterDialog d;
    EXPECT_EQ(d.windowTitle(), "Register");
    EXPECT_EQ(d.minimumSize(), QSize(400, 400));
    EXPECT_EQ(d.maximumSize(), QSize(400, 400));
    ASSERT_NE(title_of(d), nullptr);
    EXPECT_EQ(title_of(d)->text(), "Create Account");
    EXPECT_EQ(title_of(d)->styleSheet(), "color: #8ef0ff;");
    // Each entry pairs a field with its label, placeholder and echo mode; both password fields
    // hide their input.
    struct Field {
        QLineEdit* edit;
        QString label, placeholder;
        QLineEdit::EchoMode echo;
    };
    for (const Field& f : std::vector<Field>{
             {d.name_input, "Name:", "Display Name", QLineEdit::Normal},
             {d.email_input, "Email:", "Email", QLineEdit::Normal},
             {d.password_input, "Password:", "Password (min 6 chars)", QLineEdit::Password},
             {d.confirm_input, "Confirm:", "Confirm Password", QLineEdit::Password}}) {
        EXPECT_EQ(form_label(f.edit), f.label);
        EXPECT_EQ(f.edit->placeholderText(), f.placeholder);
        EXPECT_EQ(f.edit->echoMode(), f.echo) << f.label.toStdString();
    }
    EXPECT_EQ(d.remember_checkbox->text(), "Remember me for 30 days");
    EXPECT_EQ(d.status_label->styleSheet(), "color: #ff6b6b;");
    EXPECT_EQ(d.register_btn->text(), "Register");
    EXPECT_EQ(d.register_btn->objectName(), "primary");
    EXPECT_EQ(d.back_btn->text(), "Back");
}

TEST(Dialogs, SignInValidation) {
    struct Case {
        QString email, password, status;
    };
    // The email is checked after trimming, so spaces alone count as empty, but the password is not
    // trimmed: three blanks are a valid password and the form is sent.
    const std::vector<Case> cases = {
        {"", "pw", "Fill all fields"},
        {"   ", "pw", "Fill all fields"},
        {"ann@orrenta.test", "", "Fill all fields"},
        {" ann@orrenta.test ", "   ", "Logging in..."},  // blanks are a password
    };
    TempHome home;
    FakeAccountService service;
    service.reply("login", 401, "{}");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.email.toStdString() + "/" + c.password.toStdString());
        LoginDialog d;
        d.email_input->setText(c.email);
        d.password_input->setText(c.password);
        QTest::mouseClick(d.login_btn, Qt::LeftButton);
        EXPECT_EQ(d.status_label->text(), c.status);
        // Only the valid row starts a request, so only it disables the button.
        EXPECT_EQ(d.login_btn->isEnabled(), c.status != "Logging in...")
            << "the Login button must be disabled only while a request runs";
        // Waiting for the button to come back lets each started request finish before its dialog
        // goes out of scope.
        wait_until([&] { return d.login_btn->isEnabled(); });
    }
    // Of the four rows only the last reaches the service.
    EXPECT_EQ(service.requests("/account/login").size(), 1u) << "an invalid form was sent";
}

TEST(Dialogs, RegistrationValidationInOrder) {
    struct Case {
        QString name, email, password, confirm, status;
    };
    // Checks run in a fixed order. Any blank field, with name and email trimmed, gives "Fill all
    // fields" before length is tested, as the row with an empty name and short, mismatched
    // passwords shows. Next, a password under six code points gives "Password too short". Only
    // then is the confirmation compared exactly, so a trailing space is a mismatch. Six blanks or
    // six accented letters pass.
    const std::vector<Case> cases = {
        {"", "a@x", "secret1", "secret1", "Fill all fields"},
        {"   ", "a@x", "secret1", "secret1", "Fill all fields"},
        {"Ann", " ", "secret1", "secret1", "Fill all fields"},
        {"Ann", "a@x", "", "", "Fill all fields"},
        {"", "a@x", "123", "9", "Fill all fields"},
        {"Ann", "a@x", "12345", "different", "Password too short"},
        // five code points that take ten UTF-16 units
        {"Ann", "a@x", "\U0001D11E\U0001D11E\U0001D11E\U0001D11E\U0001D11E",
         "\U0001D11E\U0001D11E\U0001D11E\U0001D11E\U0001D11E", "Password too short"},
        {"Ann", "a@x", "123456", "", "Passwords don't match"},
        {"Ann", "a@x", "123456", "123456 ", "Passwords don't match"},
        {"Ann", "a@x", "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9",
         "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", "Creating account..."},
        {"Ann", "a@x", "      ", "      ", "Creating account..."},
    };
    TempHome home;
    FakeAccountService service;
    service.reply("register", 400, "{}");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name.toStdString() + "/" + c.password.toStdString() + "/" +
                     c.confirm.toStdString());
        RegisterDialog d;
        d.name_input->setText(c.name);
        d.email_input->setText(c.email);
        d.password_input->setText(c.password);
        d.confirm_input->setText(c.confirm);
        QTest::mouseClick(d.register_btn, Qt::LeftButton);
        EXPECT_EQ(d.status_label->text(), c.status);
        EXPECT_EQ(d.register_btn->isEnabled(), c.status != "Creating account...");
        wait_until([&] { return d.register_btn->isEnabled(); });
    }
    // Only the two final rows pass validation, so exactly two register requests are expected.
    EXPECT_EQ(service.requests("/account/register").size(), 2u) << "an invalid form was sent";
}

TEST(Dialogs, SignInSendsTrimmedAddressAndSignalsBeforeAccepting) {
    TempHome home;
    FakeAccountService service;
    LoginDialog d;
    std::vector<Json> successes;
    int result_at_signal = -1;
    // Received on the UI thread, as the window receives it.
    QObject::connect(&d, &LoginDialog::login_success, &d, [&](const Json& data) {
        successes.push_back(data);
        result_at_signal = d.result();
    });
    // The dialog is shown so the test can check that accepting it also hides it.
    d.show();
    // The email carries spaces and a tab that must be trimmed before sending, while the password's
    // spaces must be kept.
    d.email_input->setText("  ann@orrenta.test\t");
    d.password_input->setText(" p w ");
    d.remember_checkbox->setChecked(true);
    QTest::mouseClick(d.login_btn, Qt::LeftButton);
    ASSERT_TRUE(wait_until([&] { return d.result() == QDialog::Accepted; }))
        << "a successful sign-in did not close the dialog; status: "
        << d.status_label->text().toStdString();
    ASSERT_EQ(successes.size(), 1u);
    EXPECT_NE(result_at_signal, QDialog::Accepted)
        << "the dialog closed before the user was taken over";
    EXPECT_EQ(successes[0]["user"]["displayName"], "Ann Lookup");
    EXPECT_EQ(service.requests("/account/login").at(0).body,
              R"({"email": "ann@orrenta.test", "password": " p w "})");
    EXPECT_FALSE(d.isVisible());
    EXPECT_TRUE(fs::exists(auth_token_file())) << "the sign-in was not saved before success";
}

TEST(Dialogs, SignInFailuresShowInTheStatusLineAndEnableLoginAgain) {
    struct Case {
        int status;
        std::string body;
        QString shown;  // exact, or a prefix ending in ": "
    };
    const std::vector<Case> cases = {
        {401, R"({"error": "Invalid email or password"})", "Invalid email or password"},
        {500, "{}", "Login failed"},
        {0, "", "Error: "},  // no server
    };
    TempHome home;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown.toStdString());
        auto service = std::make_unique<FakeAccountService>();
        service->reply("login", c.status, c.body);
        // Stopping the server makes the request fail to connect, which shows as an "Error: "
        // message with detail.
        if (c.status == 0) service->server.stop();
        LoginDialog d;
        d.email_input->setText("ann@orrenta.test");
        d.password_input->setText("pw");
        QTest::mouseClick(d.login_btn, Qt::LeftButton);
        // The status reads "Logging in..." right after the click, before any reply arrives.
        EXPECT_EQ(d.status_label->text(), "Logging in...");
        ASSERT_TRUE(wait_until([&] { return d.login_btn->isEnabled(); }))
            << "after a failed sign-in the Login button stays disabled";
        if (c.shown.endsWith(": ")) {
            EXPECT_TRUE(d.status_label->text().startsWith(c.shown))
                << d.status_label->text().toStdString();
            EXPECT_GT(d.status_label->text().size(), c.shown.size());
        } else {
            EXPECT_EQ(d.status_label->text(), c.shown);
        }
        // A failure leaves the dialog open for another attempt.
        EXPECT_NE(d.result(), QDialog::Accepted);
    }
}

TEST(Dialogs, RegistrationRetryAfterFailedSignInSendsTheSameValues) {
    TempHome home;
    FakeAccountService service;
    // The first attempt registers but its sign-in is refused, leaving the dialog open with the
    // button enabled.
    service.reply("login", 401, R"({"error": "nope"})");
    RegisterDialog d;
    d.name_input->setText("  Ann  ");
    d.email_input->setText("ann@orrenta.test ");
    d.password_input->setText("secret1");
    d.confirm_input->setText("secret1");
    QTest::mouseClick(d.register_btn, Qt::LeftButton);
    ASSERT_TRUE(wait_until([&] { return d.register_btn->isEnabled(); }));
    EXPECT_EQ(d.status_label->text(), "Registration successful but login failed");

    // The retry gets a good login reply and a failing lookup, so the typed name must fill the
    // user's displayName.
    service.reply("login", 200, R"({"idToken": "tok-2", "user": {"email": "ann@orrenta.test"}})");
    service.reply("lookup", 500, "{}");
    std::vector<Json> successes;
    QObject::connect(&d, &RegisterDialog::register_success, &d,
                     [&](const Json& data) { successes.push_back(data); });
    QTest::mouseClick(d.register_btn, Qt::LeftButton);
    ASSERT_TRUE(wait_until([&] { return !successes.empty(); }));
    const auto sent = service.requests("/account/register");
    ASSERT_EQ(sent.size(), 2u);
    // Both attempts send identical bodies, with name and email trimmed and the password unchanged.
    EXPECT_EQ(sent[0].body, sent[1].body);
    EXPECT_EQ(sent[1].body,
              R"({"displayName": "Ann", "email": "ann@orrenta.test", "password": "secret1"})");
    EXPECT_EQ(successes[0]["user"]["displayName"], "Ann") << "the typed name was not used";
}

}  // namespace
}  // namespace orrenta::test

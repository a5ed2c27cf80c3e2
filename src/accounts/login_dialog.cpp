/*
 * Runs the sign-in dialog: Login checks the fields, disables itself and passes the e-mail,
 * password and remember choice to a request thread, which calls sign_in. That thread reports back
 * only through signals. On success it sends login_success and a queued accept. On failure it sends
 * update_status and enable_button, which the constructor wires to the label and button slots.
 * Register closes this dialog and opens a RegisterDialog whose success is passed on as
 * login_success.
 */
#include "accounts/login_dialog.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMetaObject>
#include <QPushButton>
#include <QVBoxLayout>

#include "accounts/account_calls.h"
#include "accounts/dialog_parts.h"
#include "accounts/register_dialog.h"

namespace orrenta {

LoginDialog::LoginDialog(QWidget* parent) : QDialog(parent) {
    setWindowTitle(QStringLiteral("Login to Orrenta Games"));
    setFixedSize(400, 350);
    setup_ui();
    // The request thread emits these signals while the dialog lives on the UI thread, so Qt queues
    // the calls and the label and button change on the UI thread.
    connect(this, &LoginDialog::update_status, this, &LoginDialog::_update_status_label);
    connect(this, &LoginDialog::enable_button, this, &LoginDialog::_set_button_enabled);
}

// Request lambdas capture this, so a request that emits after destruction would reach a destroyed
// dialog.
LoginDialog::~LoginDialog() { requests_.wait_all(); }

void LoginDialog::setup_ui() {
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(make_dialog_title(QStringLiteral("Login")));

    auto* form = new QFormLayout();
    email_input = add_form_field(form, QStringLiteral("Email:"), QStringLiteral("Email"));
    password_input =
        add_form_field(form, QStringLiteral("Password:"), QStringLiteral("Password"), true);
    layout->addLayout(form);

    remember_checkbox = make_remember_checkbox();
    layout->addWidget(remember_checkbox);
    status_label = make_dialog_status_label();
    layout->addWidget(status_label);

    login_btn = new QPushButton(QStringLiteral("Login"));
    connect(login_btn, &QPushButton::clicked, this, &LoginDialog::attempt_login);
    register_btn = new QPushButton(QStringLiteral("Register"));
    connect(register_btn, &QPushButton::clicked, this, &LoginDialog::open_register);
    layout->addLayout(make_button_row(login_btn, register_btn));
}

void LoginDialog::attempt_login() {
    const QString email = email_input->text().trimmed();
    // Only the e-mail is trimmed; the password goes out exactly as typed.
    const QString password = password_input->text();
    const bool remember_me = remember_checkbox->isChecked();
    if (email.isEmpty() || password.isEmpty()) {
        status_label->setText(QStringLiteral("Fill all fields"));
        return;
    }
    // The button stays disabled while the request runs, so a second click cannot start a second
    // sign-in; only a failure re-enables it.
    login_btn->setEnabled(false);
    status_label->setText(QStringLiteral("Logging in..."));
    requests_.start(
        [this, email, password, remember_me] { _login_request(email, password, remember_me); });
}

// Request thread: reaches the dialog only through its signals and a queued accept.
void LoginDialog::_login_request(const QString& email, const QString& password, bool remember_me) {
    const AccountOutcome outcome =
        sign_in(email.toStdString(), password.toStdString(), remember_me);
    if (outcome.ok) {
        // The success is delivered first, so the user is set before the modal run returns.
        emit login_success(outcome.response);
        QMetaObject::invokeMethod(this, "accept", Qt::QueuedConnection);
        return;
    }
    emit update_status(QString::fromStdString(outcome.message));
    emit enable_button(true);
}

void LoginDialog::open_register() {
    // Sets this dialog's result to Rejected first. Its own exec returns only after the nested
    // dialog below closes.
    reject();
    auto* dialog = new RegisterDialog(parentWidget());
    // Listeners of this dialog's login_success also receive a successful registration's response.
    connect(dialog, &RegisterDialog::register_success, this, &LoginDialog::login_success);
    // Runs nested inside the button's click handler, so open_register returns only when the
    // registration dialog closes.
    dialog->exec();
}

void LoginDialog::_update_status_label(const QString& text) { status_label->setText(text); }

void LoginDialog::_set_button_enabled(bool enabled) { login_btn->setEnabled(enabled); }

}  // namespace orrenta

/*
 * Runs the account-creation dialog: Register checks the name, e-mail, password length and
 * confirmation on the UI thread, then disables itself and runs register_account on a request
 * thread. Results come back as register_success plus a queued accept, or as update_status and
 * enable_button signals that the constructor routes to the label and button. Back closes this
 * dialog and opens a new LoginDialog whose login_success is forwarded as register_success.
 */
#include "accounts/register_dialog.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMetaObject>
#include <QPushButton>
#include <QVBoxLayout>

#include "accounts/account_calls.h"
#include "accounts/dialog_parts.h"
#include "accounts/login_dialog.h"

namespace orrenta {

namespace {
constexpr int kMinPasswordLength = 6;  // code points
}

RegisterDialog::RegisterDialog(QWidget* parent) : QDialog(parent) {
    setWindowTitle(QStringLiteral("Register"));
    setFixedSize(400, 400);
    setup_ui();
    // These signals are emitted on the request thread, so Qt queues the calls and the widgets
    // change only on the UI thread.
    connect(this, &RegisterDialog::update_status, this, &RegisterDialog::_update_status_label);
    connect(this, &RegisterDialog::enable_button, this, &RegisterDialog::_set_button_enabled);
}

// Request lambdas capture this, so destruction must wait until none is left running.
RegisterDialog::~RegisterDialog() { requests_.wait_all(); }

void RegisterDialog::setup_ui() {
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(make_dialog_title(QStringLiteral("Create Account")));

    auto* form = new QFormLayout();
    name_input = add_form_field(form, QStringLiteral("Name:"), QStringLiteral("Display Name"));
    email_input = add_form_field(form, QStringLiteral("Email:"), QStringLiteral("Email"));
    password_input = add_form_field(form, QStringLiteral("Password:"),
                                    QStringLiteral("Password (min 6 chars)"), true);
    confirm_input =
        add_form_field(form, QStringLiteral("Confirm:"), QStringLiteral("Confirm Password"), true);
    layout->addLayout(form);

    remember_checkbox = make_remember_checkbox();
    layout->addWidget(remember_checkbox);
    status_label = make_dialog_status_label();
    layout->addWidget(status_label);

    register_btn = new QPushButton(QStringLiteral("Register"));
    connect(register_btn, &QPushButton::clicked, this, &RegisterDialog::attempt_register);
    back_btn = new QPushButton(QStringLiteral("Back"));
    connect(back_btn, &QPushButton::clicked, this, &RegisterDialog::back_to_login);
    layout->addLayout(make_button_row(register_btn, back_btn));
}

void RegisterDialog::attempt_register() {
    const QString name = name_input->text().trimmed();
    const QString email = email_input->text().trimmed();
    const QString password = password_input->text();
    const QString confirm = confirm_input->text();
    const bool remember_me = remember_checkbox->isChecked();
    // The checks stop at the first failure. An empty confirmation is not caught here; it fails the
    // match test below instead.
    if (name.isEmpty() || email.isEmpty() || password.isEmpty()) {
        status_label->setText(QStringLiteral("Fill all fields"));
        return;
    }
    // This counts code points rather than UTF-16 units. Five characters outside the Basic
    // Multilingual Plane fill ten units but count 5 < 6, too short, while "abcdef" passes at 6.
    if (password.toUcs4().size() < kMinPasswordLength) {
        status_label->setText(QStringLiteral("Password too short"));
        return;
    }
    if (password != confirm) {
        status_label->setText(QStringLiteral("Passwords don't match"));
        return;
    }
    // The button stays disabled while the request runs; only a failure re-enables it.
    register_btn->setEnabled(false);
    status_label->setText(QStringLiteral("Creating account..."));
    requests_.start([this, name, email, password, remember_me] {
        _register_request(name, email, password, remember_me);
    });
}

// Request thread: reaches the dialog only through its signals and a queued accept.
void RegisterDialog::_register_request(const QString& name, const QString& email,
                                       const QString& password, bool remember_me) {
    const AccountOutcome outcome = register_account(name.toStdString(), email.toStdString(),
                                                    password.toStdString(), remember_me);
    if (outcome.ok) {
        emit register_success(outcome.response);
        // Queued behind register_success, so listeners get the response before exec returns
        // Accepted.
        QMetaObject::invokeMethod(this, "accept", Qt::QueuedConnection);
        return;
    }
    emit update_status(QString::fromStdString(outcome.message));
    emit enable_button(true);
}

void RegisterDialog::back_to_login() {
    // The result becomes Rejected, but this dialog's exec returns only once the nested login
    // dialog closes.
    reject();
    auto* dialog = new LoginDialog(parentWidget());
    // A sign-in made after going back still reaches listeners of register_success.
    connect(dialog, &LoginDialog::login_success, this, &RegisterDialog::register_success);
    // Blocks inside the Back click until the login dialog closes.
    dialog->exec();
}

void RegisterDialog::_update_status_label(const QString& text) { status_label->setText(text); }

void RegisterDialog::_set_button_enabled(bool enabled) { register_btn->setEnabled(enabled); }

}  // namespace orrenta

// The sign-in dialog: e-mail and password, sent to the store service on a request thread.
#pragma once

#include <QDialog>
#include <QString>

#include "base/ui_thread.h"
#include "data/json.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace orrenta {

class LoginDialog : public QDialog {
    Q_OBJECT

  public:
    explicit LoginDialog(QWidget* parent = nullptr);
    // Waits for running requests, which report through this dialog's signals.
    ~LoginDialog() override;

    void setup_ui();
    void attempt_login();  // Login button
    void open_register();  // Register button: replaces this dialog by a RegisterDialog
    void _login_request(const QString& email, const QString& password,
                        bool remember_me);  // request thread
    void _update_status_label(const QString& text);
    void _set_button_enabled(bool enabled);

    QLineEdit* email_input = nullptr;
    QLineEdit* password_input = nullptr;
    QCheckBox* remember_checkbox = nullptr;
    QLabel* status_label = nullptr;
    QPushButton* login_btn = nullptr;
    QPushButton* register_btn = nullptr;

  signals:
    void login_success(const orrenta::Json& data);
    void update_status(const QString& text);
    void enable_button(bool enabled);

  private:
    BackgroundThreads requests_;
};

}  // namespace orrenta

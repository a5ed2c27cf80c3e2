// The registration dialog: creates an account, then signs in with it on a request thread.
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

class RegisterDialog : public QDialog {
    Q_OBJECT

  public:
    explicit RegisterDialog(QWidget* parent = nullptr);
    // Waits for running requests, which report through this dialog's signals.
    ~RegisterDialog() override;

    void setup_ui();
    void attempt_register();  // Register button
    void back_to_login();     // Back button: replaces this dialog by a new LoginDialog
    void _register_request(const QString& name, const QString& email, const QString& password,
                           bool remember_me);  // request thread
    void _update_status_label(const QString& text);
    void _set_button_enabled(bool enabled);

    QLineEdit* name_input = nullptr;
    QLineEdit* email_input = nullptr;
    QLineEdit* password_input = nullptr;
    QLineEdit* confirm_input = nullptr;
    QCheckBox* remember_checkbox = nullptr;
    QLabel* status_label = nullptr;
    QPushButton* register_btn = nullptr;
    QPushButton* back_btn = nullptr;

  signals:
    void register_success(const orrenta::Json& data);
    void update_status(const QString& text);
    void enable_button(bool enabled);

  private:
    BackgroundThreads requests_;
};

}  // namespace orrenta

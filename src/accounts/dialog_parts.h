// Widgets that the sign-in and registration dialogs share.
#pragma once

#include <QString>

class QCheckBox;
class QFormLayout;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QPushButton;

namespace orrenta {

QLabel* make_dialog_title(const QString& text);
QCheckBox* make_remember_checkbox();
QLabel* make_dialog_status_label();

// A text field added to `form` as the row `label`; `secret` hides what is typed.
QLineEdit* add_form_field(QFormLayout* form, const QString& label, const QString& placeholder,
                          bool secret = false);

// The dialog's two buttons side by side, the first one styled as the main action.
QHBoxLayout* make_button_row(QPushButton* primary, QPushButton* secondary);

}  // namespace orrenta

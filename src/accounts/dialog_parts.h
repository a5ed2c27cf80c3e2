// Widgets that the sign-in and registration dialogs share.
#pragma once

#include <QString>

class QCheckBox;
class QLabel;

namespace orrenta {

QLabel* make_dialog_title(const QString& text);
QCheckBox* make_remember_checkbox();
QLabel* make_dialog_status_label();

}  // namespace orrenta

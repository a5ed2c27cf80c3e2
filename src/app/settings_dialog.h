// The Settings dialog: where games go, and the download limits. It saves settings.json
// itself, so a folder that cannot take games or a failed save is told inside the dialog and
// nothing is saved. UI thread.
#pragma once

#include <QDialog>
#include <functional>

#include "data/user_settings.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;

namespace orrenta {

// The download limit as the dialog shows it: a number and its unit. 0 (no limit) shows the
// default 10 MiB/s unticked.
struct LimitFields {
    int value = 10;
    bool mib = true;  // MiB/s, else KiB/s
};
LimitFields limit_fields(long long bytes_per_second);
long long limit_bytes(int value, bool mib);

class SettingsDialog : public QDialog {
  public:
    explicit SettingsDialog(const UserSettings& current, QWidget* parent = nullptr);

    // Checks what the dialog shows and saves it; a problem is shown in `message` and the
    // dialog stays open with nothing saved.
    void accept() override;

    // The settings as saved (valid once accepted).
    const UserSettings& saved() const { return saved_; }

    // Asks for a folder; tests answer in place of the file dialog.
    std::function<QString(const QString& start)> choose_folder;

    QLineEdit* folder_edit = nullptr;
    QPushButton* choose_btn = nullptr;
    QCheckBox* limit_check = nullptr;
    QSpinBox* limit_value = nullptr;
    QComboBox* limit_unit = nullptr;
    QComboBox* connections = nullptr;
    QLabel* message = nullptr;

  private:
    void _choose();
    UserSettings saved_;
};

}  // namespace orrenta

// The dialog of one game's launch options. It stores nothing it cannot use: a bad line is
// named below the fields and the dialog stays open; Save writes the options and closes.
#pragma once

#include <QDialog>
#include <string>

class QLabel;
class QLineEdit;
class QPlainTextEdit;

namespace orrenta {

class LaunchOptionsDialog : public QDialog {
  public:
    // `windows_game`: the Wine fields are shown. UI thread.
    LaunchOptionsDialog(const std::string& game_id, const QString& title, bool windows_game,
                        QWidget* parent);

    // Checks and stores the fields; true once stored (the dialog is then accepted).
    bool save();

  private:
    std::string game_id_;
    QLineEdit* arguments_ = nullptr;
    QPlainTextEdit* environment_ = nullptr;
    QLineEdit* wine_ = nullptr;
    QLineEdit* wine_prefix_ = nullptr;
    QLabel* problem_ = nullptr;
};

}  // namespace orrenta

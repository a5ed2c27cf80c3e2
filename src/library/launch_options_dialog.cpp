/*
 * Builds a form for one game's launch options (arguments, environment lines, Wine program and Wine
 * prefix), fills it from the stored options and stores it again through save(). The constructor
 * loads before the dialog is shown; a load error leaves the fields empty and is shown in the
 * problem label. save() reads every field, lets usable_launch_options reject anything unusable,
 * and only then calls save_launch_options and accepts; on any exception the text goes to the same
 * label and the dialog stays open.
 */
#include "library/launch_options_dialog.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "base/log.h"
#include "data/launch_options.h"
#include "library/game_process.h"
#include "library/running_games.h"

namespace orrenta {

LaunchOptionsDialog::LaunchOptionsDialog(const std::string& game_id, const QString& title,
                                         bool windows_game, QWidget* parent)
    : QDialog(parent), game_id_(game_id) {
    setWindowTitle(QStringLiteral("Launch options: ") + title);
    setAccessibleName(windowTitle());
    auto* layout = new QVBoxLayout(this);
    auto* form = new QFormLayout();

    arguments_ = new QLineEdit();
    arguments_->setAccessibleName(QStringLiteral("Arguments"));
    arguments_->setPlaceholderText(QStringLiteral("e.g. --windowed \"--name=Player One\""));
    form->addRow(QStringLiteral("&Arguments"), arguments_);

    environment_ = new QPlainTextEdit();
    environment_->setAccessibleName(QStringLiteral("Environment variables"));
    environment_->setPlaceholderText(QStringLiteral("One NAME=value per line"));
    environment_->setTabChangesFocus(true);
    environment_->setFixedHeight(90);
    form->addRow(QStringLiteral("&Environment"), environment_);

    wine_ = new QLineEdit();
    wine_->setAccessibleName(QStringLiteral("Wine program"));
    // PATH is searched once, here, so the placeholder shows where wine was found when the dialog
    // opened, not at a later launch.
    const auto found = find_on_path("wine");
    wine_->setPlaceholderText(found ? QStringLiteral("Default: ") +
                                          QString::fromStdString(found->string())
                                    : QStringLiteral("Default: wine on PATH (not found now)"));
    wine_prefix_ = new QLineEdit();
    wine_prefix_->setAccessibleName(QStringLiteral("Wine prefix"));
    wine_prefix_->setPlaceholderText(QStringLiteral("Default: ") +
                                     QString::fromStdString(wine_prefix().string()));
    // The Wine fields always exist and are filled from storage; for a native game they are only
    // hidden, so save() writes their loaded values back unchanged instead of clearing them.
    if (windows_game) {
        form->addRow(QStringLiteral("&Wine program"), wine_);
        form->addRow(QStringLiteral("Wine &prefix"), wine_prefix_);
    } else {
        wine_->hide();
        wine_prefix_->hide();
    }
    layout->addLayout(form);

    problem_ = new QLabel();
    problem_->setAccessibleName(QStringLiteral("Launch options problem"));
    problem_->setWordWrap(true);
    problem_->setStyleSheet(QStringLiteral("color: #ff8a8a;"));
    layout->addWidget(problem_);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Save | QDialogButtonBox::Cancel);
    buttons->button(QDialogButtonBox::Save)->setAccessibleName(QStringLiteral("Save"));
    buttons->button(QDialogButtonBox::Cancel)->setAccessibleName(QStringLiteral("Cancel"));
    // Save goes through save() instead of straight to accept, so a rejected field keeps the dialog
    // open with its reason.
    connect(buttons, &QDialogButtonBox::accepted, this, [this] { save(); });
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);

    // Runs after every field exists, because a failed load must be able to write into problem_.
    try {
        const LaunchOptions options = load_launch_options(game_id_);
        arguments_->setText(QString::fromStdString(options.arguments));
        environment_->setPlainText(QString::fromStdString(options.environment));
        wine_->setText(QString::fromStdString(options.wine));
        wine_prefix_->setText(QString::fromStdString(options.wine_prefix));
    } catch (const std::exception& e) {
        problem_->setText(QString::fromStdString(e.what()) +
                          QStringLiteral("\nSaving replaces the stored options."));
    }
}

bool LaunchOptionsDialog::save() {
    LaunchOptions options;
    options.arguments = arguments_->text().toStdString();
    options.environment = environment_->toPlainText().toStdString();
    // Only the two Wine paths are trimmed; arguments and environment text are stored as typed and
    // parsed by usable_launch_options.
    options.wine = wine_->text().trimmed().toStdString();
    options.wine_prefix = wine_prefix_->text().trimmed().toStdString();
    try {
        // The result is discarded: the call is made only because it throws on unusable options,
        // which keeps them from being stored.
        usable_launch_options(options);
        save_launch_options(game_id_, options);
    } catch (const std::exception& e) {
        problem_->setText(QString::fromStdString(e.what()));
        log(std::string("Launch options not saved: ") + e.what());
        return false;
    }
    log("Launch options saved for " + game_id_);
    accept();
    return true;
}

}  // namespace orrenta

// Launcher members: Move…, which takes an installed game's folder to another folder.
#include <QEvent>
#include <QFileDialog>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <exception>
#include <memory>

#include "app/launcher.h"
#include "base/log.h"
#include "base/ui_thread.h"
#include "data/game_places.h"
#include "install/download_control.h"
#include "install/install_rules.h"
#include "library/game_move.h"
#include "library/library_activity.h"
#include "library/library_entry.h"
#include "service/folder_names.h"

namespace orrenta {

namespace {

// Keeps a button enabled exactly when the watched one is, unless `held` says otherwise.
class FollowEnabled : public QObject {
  public:
    // `held` is asked on every change. While it returns true, the follower stays disabled even
    // when the watched widget becomes enabled.
    FollowEnabled(QWidget* follower, std::function<bool()> held, QObject* parent)
        : QObject(parent), follower_(follower), held_(std::move(held)) {}
    // Only EnabledChange events from widgets are handled. Returning false lets every event reach
    // the watched widget as usual.
    bool eventFilter(QObject* watched, QEvent* event) override {
        auto* widget = qobject_cast<QWidget*>(watched);
        if (event->type() == QEvent::EnabledChange && widget != nullptr) {
            follower_->setEnabled(widget->isEnabled() && !held_());
        }
        return false;
    }

  private:
    QWidget* follower_;
    std::function<bool()> held_;
};

}  // namespace

// UI thread, while the library tab is built.
QPushButton* Launcher::_build_move_button() {
    move_btn = new QPushButton(QStringLiteral("Move…"));
    move_btn->setAccessibleName(QStringLiteral("Move the game to another folder"));
    move_btn->setToolTip(QStringLiteral("Move the game's files to another folder or disk"));
    move_btn->setEnabled(false);
    connect(move_btn, &QPushButton::clicked, this, &Launcher::_on_move);
    // The filter is parented to the Launcher. It makes Move track Play's enabled state, except
    // while a move is under way.
    play_btn->installEventFilter(new FollowEnabled(
        move_btn, [this] { return !library_activity->moving.empty(); }, this));
    return move_btn;
}

// UI thread.
void Launcher::_on_move() {
    // Only one move runs at a time: `moving` holds the key of the game being moved and is empty
    // when no move runs.
    if (!selected_lib || !library_activity->moving.empty()) return;
    const Json meta = *selected_lib;
    const Json id = member_or(meta, "id", nullptr);
    // An id that is not a usable folder name is ignored without a message. Past this check the id
    // is text.
    if (!is_safe_folder_name(id)) return;
    const std::string key = id.get<std::string>();
    const QString game_title = title_or_id(meta);
    const auto refuse = [this](const QString& text) {
        show_box(this, BoxKind::Information, QStringLiteral("Move"), text);
    };
    // Its files must stay still while they are copied.
    if (library_activity->running.is_running(key)) {
        refuse(QStringLiteral("%1 is running. Close the game, then move it.").arg(game_title));
        return;
    }
    // The checks run in order, and the first activity that is busy gives the message shown.
    if (download_control->requested(qtext_of(id))) {
        refuse(QStringLiteral("%1 is downloading. Move it once the download has ended.")
                   .arg(game_title));
        return;
    }
    // checking_play holds the games whose Play check is running on a background thread.
    if (library_activity->checking_play.count(key) > 0) {
        refuse(QStringLiteral("%1 is being checked for updates. Move it once the check has ended.")
                   .arg(game_title));
        return;
    }
    if (library_activity->verifying) {
        refuse(QStringLiteral("Verify files is checking a game. Move %1 once it has finished.")
                   .arg(game_title));
        return;
    }
    // The folder picker opens at the folder that now holds the game's own folder.
    const QString start = QString::fromStdString(game_place(key).parent_path().string());
    const QString caption = QStringLiteral("Move %1 to").arg(game_title);
    // When choose_folder is set, it replaces the file dialog.
    const QString chosen = choose_folder ? choose_folder(caption, start)
                                         : QFileDialog::getExistingDirectory(this, caption, start);
    if (chosen.isEmpty()) return;
    const std::filesystem::path to_root(chosen.toStdString());
    // move_problem checks the target before anything is changed on disk, and its text is shown
    // unchanged.
    if (const auto problem = move_problem(key, to_root)) {
        refuse(QString::fromStdString(*problem));
        return;
    }

    // Setting `moving` before the job starts blocks a second move. It also keeps FollowEnabled
    // holding the button off if Play changes meanwhile.
    library_activity->moving = key;
    move_btn->setEnabled(false);
    _set_status(QStringLiteral("Moving %1...").arg(game_title));
    log("Moving " + key + " to " + to_root.string());
    QPointer<Launcher> self(this);
    MoveOptions options;
    options.title = game_title.toStdString();
    // The status callback may run on the moving thread. The QPointer drops its text once the
    // window is gone.
    options.status = [self](const std::string& text) {
        if (self) self->_set_status(QString::fromStdString(text));
    };
    background.start([self, key, to_root, options, game_title] {
        // Moving thread: nothing but the status line and the posted end touch the window.
        QString error;
        std::filesystem::path moved;
        try {
            moved = move_game(key, to_root, options);
        } catch (const std::exception& e) {
            error = QString::fromStdString(e.what());
        }
        post_to_ui([self, key, moved, error, game_title] {
            if (!self) return;
            self->library_activity->moving.clear();
            // Move returns to Play's enabled state, which it was held away from during the move.
            self->move_btn->setEnabled(self->play_btn->isEnabled());
            if (!error.isEmpty()) {
                self->_set_status(QString());
                self->_show_error(QStringLiteral("Move Error"), error);
                return;
            }
            self->_set_status(
                QStringLiteral("%1 moved to %2")
                    .arg(game_title, QString::fromStdString(moved.parent_path().string())));
            // The size label is refreshed only when the card still shows the moved game; the user
            // may have picked another row during the move.
            const Json shown =
                self->selected_lib ? member_or(*self->selected_lib, "id", nullptr) : Json(nullptr);
            if (shown == Json(key))
                self->lib_metadata->setText(installed_size_text(*self->selected_lib));
        });
    });
}

}  // namespace orrenta

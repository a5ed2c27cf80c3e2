// Launcher members: the library tab and uninstall.
#include <QApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QTabWidget>
#include <QTextEdit>
#include <QVBoxLayout>
#include <exception>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>

#include "app/launcher.h"
#include "base/blocking_call.h"
#include "base/lock_wait.h"
#include "base/log.h"
#include "data/game_places.h"
#include "data/installed_db.h"
#include "data/paths.h"
#include "install/install_rules.h"
#include "install/installed_records.h"
#include "library/game_folder_ops.h"
#include "library/library_activity.h"
#include "library/library_entry.h"
#include "library/shortcuts.h"
#include "service/entry_rows.h"
#include "service/folder_names.h"
#include "service/row_icons.h"
#include "service/row_keys.h"
#include "service/rules.h"
#include "service/thumbnail_widget.h"

namespace orrenta {

void Launcher::_build_library_ui() {
    auto* row = new QHBoxLayout(library_tab);

    auto* left = new QVBoxLayout();
    left->addWidget(new QLabel(QStringLiteral("Installed")));
    lib_list = new QListWidget();
    lib_list->setIconSize(QSize(160, 80));
    library_activity = new LibraryActivity(this);
    library_activity->icons = new RowIcons(lib_list, 40, background, this);
    connect(&library_activity->watch, &QTimer::timeout, this, &Launcher::_show_running_games);
    lib_list->setAccessibleName(QStringLiteral("Installed games"));
    connect(lib_list, &QListWidget::itemClicked, this, &Launcher::_on_lib_selected);
    show_row_on_keys(lib_list, [this](QListWidgetItem* item) { _on_lib_selected(item); });
    left->addWidget(lib_list);
    row->addLayout(left, 1);

    auto* card = new QFrame();
    card->setObjectName(QStringLiteral("detailCard"));
    auto* card_layout = new QVBoxLayout(card);

    lib_thumb = new ThumbnailWidget(220, QStringLiteral("16:9"));
    lib_thumb->setAccessibleName(QStringLiteral("Installed game picture"));
    // On a small screen the picture and the description give way, so the buttons stay in view.
    lib_thumb->setMinimumHeight(110);
    card_layout->addWidget(lib_thumb);

    const CardLabels labels =
        add_card_labels(card_layout, QStringLiteral("Select installed game"), 13);
    lib_title = labels.title;
    lib_author = labels.author;
    lib_metadata = labels.metadata;

    lib_desc = new QTextEdit();
    lib_desc->setReadOnly(true);
    lib_desc->setFixedHeight(120);
    lib_desc->setAccessibleName(QStringLiteral("Installed game description"));
    lib_desc->setMinimumHeight(60);
    card_layout->addWidget(lib_desc);

    auto* buttons = new QHBoxLayout();
    play_btn = new QPushButton(QStringLiteral("Play"));
    play_btn->setObjectName(QStringLiteral("primary"));
    play_btn->setEnabled(false);
    connect(play_btn, &QPushButton::clicked, this, &Launcher::_on_play);
    uninstall_btn = new QPushButton(QStringLiteral("Uninstall"));
    uninstall_btn->setEnabled(false);
    connect(uninstall_btn, &QPushButton::clicked, this, &Launcher::_on_uninstall);
    // Verify files may run whenever Play may: it follows Play's enabled state.
    auto* verify_btn = new QPushButton(QStringLiteral("Verify files"));
    verify_btn->setEnabled(false);
    verify_btn->setToolTip(QStringLiteral("Check every file of the game and repair what differs"));
    connect(verify_btn, &QPushButton::clicked, this, &Launcher::_on_verify_files);
    library_activity->verify_btn = verify_btn;
    play_btn->installEventFilter(library_activity);
    library_activity->uninstall_btn = uninstall_btn;
    uninstall_btn->installEventFilter(library_activity);
    buttons->addStretch();
    buttons->addWidget(play_btn);
    buttons->addWidget(verify_btn);
    buttons->addWidget(uninstall_btn);
    buttons->addWidget(_build_move_button());
    buttons->addStretch();
    card_layout->addLayout(buttons);

    row->addWidget(card, 1);
    _build_library_extras(left, card_layout);

    refresh_library_list();
}

void Launcher::refresh_library_list() {
    log("Refreshing library list");
    library_activity->icons->begin_fill();
    lib_list->clear();
    installed_db = load_installed_db();
    if (!installed_db.is_object()) return;
    for (const std::string& key : _library_order()) {
        const Json& record = installed_db[key];
        auto* item = new QListWidgetItem(library_row_text(key, record));
        item->setData(Qt::UserRole, QVariant::fromValue(library_entry(key, record)));
        item->setSizeHint(QSize(280, 64));
        lib_list->addItem(item);
        _load_row_logo(library_activity->icons, lib_list->count() - 1,
                       member_or(record, "logo_url", ""));
    }
    _show_running_games();
}

void Launcher::_on_lib_selected(QListWidgetItem* item) {
    if (item == nullptr) return;
    const Json entry = row_entry(item);
    selected_lib = entry;

    lib_title->setText(qtext_of(member_or(entry, "title", "")));
    lib_author->setText(author_text(entry));
    lib_metadata->setText(installed_size_text(entry));
    lib_desc->setPlainText(qtext_of(member_or(entry, "description", "")));

    _show_card_picture(lib_thumb, member_or(entry, "thumbnail_url", ""));

    play_btn->setEnabled(!is_downloading);
    uninstall_btn->setEnabled(!is_downloading);
    _show_library_extras();
    _show_running_games();
}

namespace {

const QString kRunningMark = QStringLiteral("  ·  Running");

// `text` with the running mark when `running`, without it otherwise.
QString marked(QString text, bool running) {
    if (text.endsWith(kRunningMark)) text.chop(kRunningMark.size());
    return running ? text + kRunningMark : text;
}

bool shows_running(const Json& entry, const std::set<std::string>& running) {
    const Json id = member_or(entry, "id", nullptr);
    return id.is_string() && running.count(id.get<std::string>()) > 0;
}

}  // namespace

void Launcher::_show_running_games() {
    const std::set<std::string> running = library_activity->running.running();
    if (!library_activity->ended_text.isEmpty() && QApplication::activeModalWidget() == nullptr) {
        _set_status(library_activity->ended_text);
        library_activity->ended_text.clear();
    }
    auto& preparing = library_activity->preparing_wine;
    if (preparing && (wine_prefix_ready(preparing->prefix) || running.count(preparing->id) == 0)) {
        _set_status(QStringLiteral("Launched ") + preparing->title);
        preparing.reset();
    }
    for (int row = 0; row < lib_list->count(); ++row) {
        QListWidgetItem* item = lib_list->item(row);
        item->setText(marked(item->text(), shows_running(row_entry(item), running)));
    }
    if (selected_lib) {
        lib_metadata->setText(marked(lib_metadata->text(), shows_running(*selected_lib, running)));
    }
    // A game that ended has its session counted: the card shows the new play time.
    if (running != library_activity->shown_running) {
        library_activity->shown_running = running;
        _show_library_extras();
    }
    if (running.empty() && !preparing && library_activity->ended_text.isEmpty()) {
        library_activity->watch.stop();
    } else if (!library_activity->watch.isActive()) {
        library_activity->watch.start(500);
    }
}

void Launcher::_show_in_library(const QString& game_id) {
    log("Showing game in library: " + game_id);
    tabs->setCurrentWidget(library_tab);
    const std::string wanted = game_id.toStdString();
    for (int row = 0; row < lib_list->count(); ++row) {
        QListWidgetItem* item = lib_list->item(row);
        const Json id = member_or(row_entry(item), "id", nullptr);
        if (id.is_string() && id.get<std::string>() == wanted) {
            lib_list->setCurrentRow(row);
            _on_lib_selected(item);
            log("✓ Game selected in library");
            return;
        }
    }
}

namespace {

// A large game takes a while to remove: the window keeps painting meanwhile, and user input
// waits, so nothing can start a second removal. Nothing when the application quits first: the
// removal then goes on until the process ends, and the record stays (a later Play fetches
// what is gone).
std::optional<RemoveResult> remove_keeping_window_responsive(const fs::path& folder) {
    auto removed = std::make_shared<RemoveResult>();
    if (!call_keeping_window_alive([removed, folder] { *removed = remove_game_folder(folder); })) {
        return std::nullopt;
    }
    return *removed;
}

}  // namespace

void Launcher::_on_uninstall() {
    // A running check of the files would repair and record what is being removed.
    if (!selected_lib || library_activity->verifying) return;
    const Json entry = *selected_lib;
    const QString game_title = qtext_of(member_or(entry, "title", ""));
    const Json entry_id = member_or(entry, "id", nullptr);
    if (entry_id.is_string()) {
        if (const auto refusal =
                library_activity->refusal_while_moving(entry_id.get<std::string>(), game_title)) {
            _set_status(*refusal);
            return;
        }
    }
    bool confirmed = false;
    _show_question(QStringLiteral("Uninstall"), QStringLiteral("Uninstall %1?").arg(game_title),
                   [&confirmed](bool yes) { confirmed = yes; });
    if (!confirmed) return;

    // No check of the files starts while they go; afterwards Verify follows Play again.
    LibraryActivity& activity = *library_activity;
    activity.uninstalling = true;
    activity.verify_btn->setEnabled(false);
    struct Uninstalling {
        LibraryActivity& activity;
        QPushButton* play;
        ~Uninstalling() {
            activity.uninstalling = false;
            activity.verify_btn->setEnabled(play->isEnabled() || activity.verifying);
        }
    } uninstalling{activity, play_btn};

    try {
        const Json id = member_or(entry, "id", nullptr);
        if (!is_safe_folder_name(id)) {
            throw std::runtime_error("Cannot uninstall: the game id " +
                                     id.dump(-1, ' ', false, Json::error_handler_t::replace) +
                                     " is not a valid folder name, so nothing was deleted.");
        }
        const fs::path folder = game_folder_of(id);
        const std::string key = id.get<std::string>();
        // A download of this game in another process and this removal never interleave: one
        // of them finds the folder whole, or gone.
        const fs::path lock_file = download_lock_file(folder);
        fs::create_directories(lock_file.parent_path());
        const UniqueFd download_lock =
            take_lock({lock_file.string(),
                       "Waiting for another Orrenta Games process to stop downloading " +
                           game_title.toStdString() + "...",
                       "Another Orrenta Games process is downloading " + game_title.toStdString()});
        // The files go while the database lock is held, so a busy database leaves the whole
        // game and its record, never a record without its files.
        bool quitting = false;
        change_installed_db([&](Json& db) {
            const std::optional<RemoveResult> result = remove_keeping_window_responsive(folder);
            if (!result) {  // the application quits: nothing more is shown or recorded
                quitting = true;
                return false;
            }
            const RemoveResult& removed = *result;
            if (removed.folder_is_link) {
                log("Game folder is a symbolic link; nothing deleted: " + folder.string());
            }
            // Files that stayed mean the game is still there: keep its record and say what
            // stayed.
            if (removed.left_behind) throw std::runtime_error(removed.describe(folder));
            if (!db.is_object() || !db.contains(key)) return false;
            db.erase(key);
            return true;
        });
        if (quitting) return;
        remove_shortcuts(key);
        forget_game_place(key);
        installed_db = load_installed_db();
        refresh_library_list();
        // The removed game leaves the card as well: Play would download it all again.
        const bool had_focus = uninstall_btn->hasFocus();
        selected_lib.reset();
        lib_title->setText(QStringLiteral("Select installed game"));
        lib_author->clear();
        lib_metadata->clear();
        lib_desc->clear();
        _show_card_picture(lib_thumb, nullptr);  // also drops a picture still on its way
        play_btn->setEnabled(false);
        uninstall_btn->setEnabled(false);
        _show_library_extras();
        if (had_focus) lib_list->setFocus(Qt::OtherFocusReason);
        _set_status(QStringLiteral("Uninstalled successfully"));
        show_box(this, BoxKind::Information, QStringLiteral("Success"),
                 QStringLiteral("%1 uninstalled").arg(game_title));
    } catch (const LockBusy& e) {
        _set_status(QString());
        _show_error(QStringLiteral("Uninstall Error"),
                    QString::fromStdString(lock_busy_message(
                        e, "Nothing was uninstalled. Try again once that process has finished.")));
    } catch (const std::exception& e) {
        _show_error(QStringLiteral("Uninstall Error"), QString::fromStdString(e.what()));
    }
}

}  // namespace orrenta

// Launcher members: the library tab and uninstall.
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QTextEdit>
#include <QVBoxLayout>

#include <QTabWidget>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>

#include "app/launcher.h"
#include "base/blocking_call.h"
#include "base/log.h"
#include "data/installed_db.h"
#include "data/paths.h"
#include "library/game_folder_ops.h"
#include "library/library_entry.h"
#include "service/entry_rows.h"
#include "service/folder_names.h"
#include "service/row_icons.h"
#include "service/thumbnail_widget.h"

namespace orrenta {

void Launcher::_build_library_ui() {
    auto* row = new QHBoxLayout(library_tab);

    auto* left = new QVBoxLayout();
    left->addWidget(new QLabel(QStringLiteral("Installed")));
    lib_list = new QListWidget();
    lib_list->setIconSize(QSize(160, 80));
    lib_icons = new RowIcons(lib_list, 40, background, this);
    connect(lib_list, &QListWidget::itemClicked, this, &Launcher::_on_lib_selected);
    left->addWidget(lib_list);
    row->addLayout(left, 1);

    auto* card = new QFrame();
    card->setObjectName(QStringLiteral("detailCard"));
    auto* card_layout = new QVBoxLayout(card);

    lib_thumb = new ThumbnailWidget(220, QStringLiteral("16:9"));
    card_layout->addWidget(lib_thumb);

    const CardLabels labels =
        add_card_labels(card_layout, QStringLiteral("Select installed game"), 13);
    lib_title = labels.title;
    lib_author = labels.author;
    lib_metadata = labels.metadata;

    lib_desc = new QTextEdit();
    lib_desc->setReadOnly(true);
    lib_desc->setFixedHeight(120);
    card_layout->addWidget(lib_desc);

    auto* buttons = new QHBoxLayout();
    play_btn = new QPushButton(QStringLiteral("Play"));
    play_btn->setObjectName(QStringLiteral("primary"));
    play_btn->setEnabled(false);
    connect(play_btn, &QPushButton::clicked, this, &Launcher::_on_play);
    uninstall_btn = new QPushButton(QStringLiteral("Uninstall"));
    uninstall_btn->setEnabled(false);
    connect(uninstall_btn, &QPushButton::clicked, this, &Launcher::_on_uninstall);
    buttons->addStretch();
    buttons->addWidget(play_btn);
    buttons->addWidget(uninstall_btn);
    buttons->addStretch();
    card_layout->addLayout(buttons);

    row->addWidget(card, 1);

    refresh_library_list();
}

void Launcher::refresh_library_list() {
    log("Refreshing library list");
    lib_icons->begin_fill();
    lib_list->clear();
    installed_db = load_installed_db();
    if (!installed_db.is_object()) return;
    for (auto it = installed_db.begin(); it != installed_db.end(); ++it) {
        const Json& record = it.value();
        auto* item = new QListWidgetItem(library_row_text(it.key(), record));
        item->setData(Qt::UserRole, QVariant::fromValue(library_entry(it.key(), record)));
        item->setSizeHint(QSize(280, 64));
        lib_list->addItem(item);
        _load_row_logo(lib_icons, lib_list->count() - 1, member_or(record, "logo_url", ""));
    }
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
    if (!selected_lib) return;
    const Json entry = *selected_lib;
    const QString game_title = qtext_of(member_or(entry, "title", ""));
    bool confirmed = false;
    _show_question(QStringLiteral("Uninstall"), QStringLiteral("Uninstall %1?").arg(game_title),
                   [&confirmed](bool yes) { confirmed = yes; });
    if (!confirmed) return;

    try {
        const Json id = member_or(entry, "id", nullptr);
        if (!is_safe_folder_name(id)) {
            throw std::runtime_error("Cannot uninstall: the game id " +
                                     id.dump(-1, ' ', false, Json::error_handler_t::replace) +
                                     " is not a valid folder name, so nothing was deleted.");
        }
        const fs::path folder = game_folder_of(id);
        const std::optional<RemoveResult> result = remove_keeping_window_responsive(folder);
        if (!result) return;  // the application quits: nothing more is shown or recorded
        const RemoveResult& removed = *result;
        if (removed.folder_is_link) {
            log("Game folder is a symbolic link; nothing deleted: " + folder.string());
        }
        // Files that stayed mean the game is still there: keep its record and say what stayed.
        if (removed.left_behind) throw std::runtime_error(removed.describe(folder));

        const std::string key = id.get<std::string>();
        change_installed_db([&key](Json& db) {
            if (!db.is_object() || !db.contains(key)) return false;
            db.erase(key);
            return true;
        });
        installed_db = load_installed_db();
        refresh_library_list();
        _set_status(QStringLiteral("Uninstalled successfully"));
        show_box(this, BoxKind::Information, QStringLiteral("Success"),
                 QStringLiteral("%1 uninstalled").arg(game_title));
    } catch (const std::exception& e) {
        _show_error(QStringLiteral("Uninstall Error"), QString::fromStdString(e.what()));
    }
}

}  // namespace orrenta

// Launcher members: the library's order, a game's play time, launch options and shortcuts.
#include <QAbstractItemView>
#include <QComboBox>
#include <QDateTime>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>
#include <exception>
#include <iterator>

#include "app/launcher.h"
#include "base/log.h"
#include "data/paths.h"
#include "data/play_records.h"
#include "data/user_settings.h"
#include "library/launch_options_dialog.h"
#include "library/library_activity.h"
#include "library/playtime_text.h"
#include "library/shortcuts.h"

namespace orrenta {

namespace {

// The id of a library entry as text, or "" when it has none.
std::string entry_id(const Json& entry) {
    // An entry with no `id`, or with an `id` that is not text, yields "". The button handlers
    // below treat that as having no game to act on.
    const Json id = member_or(entry, "id", nullptr);
    return id.is_string() ? id.get<std::string>() : std::string();
}

// Uses the title when there is one, else the id, else "". qtext_of turns whichever Json value is
// found into display text.
QString entry_title(const Json& entry) {
    return qtext_of(member_or(entry, "title", member_or(entry, "id", "")));
}

}  // namespace

// Called from _build_library_ui once lib_list and lib_metadata are already in their layouts. It
// finds their current positions to place the sort row above the list and the play-time label just
// below the metadata.
void Launcher::_build_library_extras(QVBoxLayout* left, QVBoxLayout* card) {
    // The order box sits between the list's heading and the list.
    auto* sort_row = new QHBoxLayout();
    auto* sort_label = new QLabel(QStringLiteral("&Sort by"));
    lib_sort = new QComboBox();
    lib_sort->addItems(
        {QStringLiteral("Name"), QStringLiteral("Last played"), QStringLiteral("Playtime")});
    lib_sort->setAccessibleName(QStringLiteral("Sort library by"));
    lib_sort->view()->setAccessibleName(QStringLiteral("Library orders"));
    sort_label->setBuddy(lib_sort);
    // The saved order name is matched against kLibrarySorts to choose the starting index. An
    // unknown saved name leaves the box at index 0. The index is set before the signal is
    // connected, so this choice does not run _on_library_sort or save the settings again.
    const std::string sort = load_user_settings().library_sort;
    for (int i = 0; i < static_cast<int>(std::size(kLibrarySorts)); ++i) {
        if (sort == kLibrarySorts[i]) lib_sort->setCurrentIndex(i);
    }
    connect(lib_sort, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
            &Launcher::_on_library_sort);
    sort_row->addWidget(sort_label);
    sort_row->addWidget(lib_sort, 1);
    left->insertLayout(left->indexOf(lib_list), sort_row);

    lib_playtime = new QLabel();
    lib_playtime->setAccessibleName(QStringLiteral("Play time"));
    lib_playtime->setStyleSheet(QStringLiteral("color: #9fb3c8; font-size: 14px;"));
    card->insertWidget(card->indexOf(lib_metadata) + 1, lib_playtime);

    auto* row = new QHBoxLayout();
    launch_options_btn = new QPushButton(QStringLiteral("Launch options…"));
    launch_options_btn->setAccessibleName(QStringLiteral("Launch options"));
    connect(launch_options_btn, &QPushButton::clicked, this, &Launcher::_on_launch_options);
    desktop_btn = new QPushButton(QStringLiteral("Add to desktop"));
    desktop_btn->setAccessibleName(QStringLiteral("Add to desktop"));
    connect(desktop_btn, &QPushButton::clicked, this, [this] { _on_add_shortcut(true); });
    menu_btn = new QPushButton(QStringLiteral("Add to application menu"));
    menu_btn->setAccessibleName(QStringLiteral("Add to application menu"));
    connect(menu_btn, &QPushButton::clicked, this, [this] { _on_add_shortcut(false); });
    row->addStretch();
    // All three buttons start disabled. _show_library_extras enables them once the selected row
    // has a text id.
    for (QPushButton* button : {launch_options_btn, desktop_btn, menu_btn}) {
        button->setEnabled(false);
        row->addWidget(button);
    }
    row->addStretch();
    card->addLayout(row);

    // Games that still ran when an earlier launcher ended count as running here.
    library_activity->running.adopt_claims();
}

std::vector<std::string> Launcher::_library_order() const {
    // Without the box (null) or with an index out of range (-1 for an empty box), the first order
    // in kLibrarySorts is used.
    const int index = lib_sort != nullptr ? lib_sort->currentIndex() : 0;
    const std::string sort = index >= 0 && index < static_cast<int>(std::size(kLibrarySorts))
                                 ? kLibrarySorts[index]
                                 : kLibrarySorts[0];
    // Play records are read fresh on each call, so the "Last played" and "Playtime" orders include
    // sessions counted since the last refresh.
    return library_order(installed_db, load_play_records(), sort);
}

// A failed save is only logged. The list is still reordered for this session; the choice is just
// not kept in the settings.
void Launcher::_on_library_sort(int index) {
    if (index < 0 || index >= static_cast<int>(std::size(kLibrarySorts))) return;
    UserSettings settings = load_user_settings();
    settings.library_sort = kLibrarySorts[index];
    try {
        save_user_settings(settings);
    } catch (const std::exception& e) {
        log(std::string("✗ The library's order is not remembered: ") + e.what());
    }
    refresh_library_list();
}

void Launcher::_show_library_extras() {
    // The buttons need a text id, but the play-time line only needs a selection. An entry without
    // an id looks up the key "", which normally finds nothing, so it shows an empty Playtime.
    const bool shown = selected_lib && !entry_id(*selected_lib).empty();
    for (QPushButton* button : {launch_options_btn, desktop_btn, menu_btn}) {
        button->setEnabled(shown);
    }
    if (!selected_lib) {
        lib_playtime->clear();
        return;
    }
    const auto records = load_play_records();
    const auto played = records.played.find(entry_id(*selected_lib));
    lib_playtime->setText(
        playtime_text(played != records.played.end() ? played->second : Playtime{},
                      QDateTime::currentDateTime()));
}

void Launcher::_on_launch_options() {
    if (!selected_lib) return;
    // The selection is copied, so its id and title stay fixed while the modal dialog runs its own
    // event loop.
    const Json entry = *selected_lib;
    const std::string id = entry_id(entry);
    if (id.empty()) return;
    // The status line changes only when the dialog is accepted; a cancelled dialog leaves the
    // window as it was.
    LaunchOptionsDialog dialog(id, entry_title(entry), !is_set(entry, "linux_supported"), this);
    if (dialog.exec() == QDialog::Accepted) {
        _set_status(QStringLiteral("Launch options saved for ") + entry_title(entry));
    }
}

void Launcher::_on_add_shortcut(bool desktop) {
    if (!selected_lib) return;
    const Json entry = *selected_lib;
    const std::string id = entry_id(entry);
    if (id.empty()) return;
    const QString title = entry_title(entry);
    try {
        // When the logo cannot be had, the shortcut is written with an empty icon path. An
        // exception from loading or writing becomes an error box that names the game.
        const auto logo = _load_image(member_or(entry, "logo_url", ""), logo_cache());
        write_shortcut(desktop ? desktop_folder() : applications_folder(), id, title.toStdString(),
                       logo ? logo->toStdString() : std::string(), desktop);
        _set_status(QStringLiteral("%1 added to the %2")
                        .arg(title, desktop ? QStringLiteral("desktop")
                                            : QStringLiteral("application menu")));
    } catch (const std::exception& e) {
        _show_error(QStringLiteral("Shortcut Error"),
                    QStringLiteral("The shortcut to %1 was not added: %2")
                        .arg(title, QString::fromStdString(e.what())));
    }
}

}  // namespace orrenta

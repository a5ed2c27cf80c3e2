// Launcher members: deep links.
// Deep links from the command line: install, play or show a game by its id.
#include <QListWidget>
#include <QListWidgetItem>
#include <QTimer>

#include "app/launcher.h"
#include "base/log.h"
#include "service/entry_rows.h"
#include "store/deep_link.h"
#include "store/store_list.h"

namespace orrenta {

namespace {

constexpr int kCatalogueWaitMs = 100;  // how often a waiting link looks at the catalogue again

bool row_has_id(const QListWidgetItem* item, const std::string& game_id) {
    return has_text_id(row_entry(item), game_id);
}

}  // namespace

void Launcher::handle_protocol_url(const QString& url) {
    log("Protocol URL received: " + url);
    const auto link = parse_deep_link(url);
    if (!link) {
        log("Invalid protocol URL");
        return;
    }
    if (link->action == QLatin1String("install")) {
        _protocol_install(link->game_id);
    } else if (link->action == QLatin1String("play")) {
        _protocol_play(link->game_id);
    } else if (link->action == QLatin1String("library")) {
        _show_in_library(link->game_id);
    }
}

void Launcher::_protocol_install(const QString& game_id) {
    log("Protocol install requested: " + game_id);
    _install_from_store(game_id);
}

// UI thread. A link that comes before the start's catalogue load has ended waits for it, so a
// slow store does not turn into "Game not found".
void Launcher::_install_from_store(const QString& game_id) {
    const std::string id = game_id.toStdString();
    if (installed_db.contains(id)) {
        _show_in_library(game_id);
        return;
    }
    if (store_list->count() == 0 && background.running() > 0) {
        QTimer::singleShot(kCatalogueWaitMs, this,
                           [this, game_id] { _install_from_store(game_id); });
        return;
    }
    // The rows listed so far, also any hidden.
    for (int row = 0; row < store_list->count(); ++row) {
        QListWidgetItem* item = store_list->item(row);
        if (!row_has_id(item, id)) continue;
        store_list->setCurrentItem(item);
        _on_store_selected(item);
        _on_install();
        return;
    }
    // A game further down than the rows listed so far, or one the search leaves out.
    if (QListWidgetItem* item = store_rows->fetch_row_of(id)) {
        store_list->setCurrentItem(item);
        store_list->scrollToItem(item);
        _on_store_selected(item);
        _on_install();
        return;
    }
    if (const Json* entry = store_rows->find(id)) {
        store_list->setCurrentItem(nullptr);
        _show_store_entry(*entry);
        _on_install();
        return;
    }
    show_box(this, BoxKind::Warning, QStringLiteral("Game not found"),
             QStringLiteral("This game is not available in the store."));
}

void Launcher::_protocol_play(const QString& game_id) {
    log("Protocol play requested: " + game_id);
    const std::string id = game_id.toStdString();
    if (!installed_db.contains(id)) {
        show_box(this, BoxKind::Information, QStringLiteral("Not installed"),
                 QStringLiteral("Game is not installed. Opening store."));
        _protocol_install(game_id);
        return;
    }
    _show_in_library(game_id);
    // Without a library row the card still shows an earlier game; never start that one.
    if (!selected_lib || !has_text_id(*selected_lib, id)) return;
    _on_play();
}

}  // namespace orrenta

// Launcher members: the store tab.
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTextEdit>
#include <QVBoxLayout>

#include <QPointer>
#include <exception>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "app/launcher.h"
#include "base/log.h"
#include "data/owned_games.h"
#include "data/paths.h"
#include "install/download_control.h"
#include "service/bearer.h"
#include "service/entry_rows.h"
#include "service/http_client.h"
#include "service/row_icons.h"
#include "service/row_keys.h"
#include "service/rules.h"
#include "service/settings.h"
#include "service/thumbnail_widget.h"
#include "store/catalogue.h"
#include "store/store_list.h"

namespace orrenta {

namespace {

constexpr int kStoreIndexTimeoutSeconds = 15;
// A whole store of a slow but steady host still arrives; one that never finishes does not hold
// the list.
constexpr int kStoreIndexDeadlineSeconds = 120;
constexpr int kManifestSizeTimeoutSeconds = 10;
// Heights the card's picture and description may shrink to when the window is small.
constexpr int kSmallScreenPictureHeight = 110;
constexpr int kSmallScreenDescriptionHeight = 60;
// The longest one pass of the event loop spends asking for the logos of a fill.
constexpr int kLogoSliceMs = 8;

}  // namespace

void Launcher::_build_store_ui() {
    auto* row = new QHBoxLayout(store_tab);

    auto* left = new QVBoxLayout();
    auto* search_row = new QHBoxLayout();
    search = new QLineEdit();
    search->setPlaceholderText(QStringLiteral("Search games, tags..."));
    search->setAccessibleName(QStringLiteral("Search games"));
    connect(search, &QLineEdit::textChanged, this, &Launcher::_filter_store);
    refresh_btn = new QPushButton(QStringLiteral("Refresh"));
    refresh_btn->setObjectName(QStringLiteral("ghostBtn"));
    refresh_btn->setAccessibleName(QStringLiteral("Refresh store"));
    connect(refresh_btn, &QPushButton::clicked, this,
            [this] { background.start([this] { load_store_index(); }); });
    search_row->addWidget(search);
    search_row->addWidget(refresh_btn);
    left->addLayout(search_row);

    store_list = new QListWidget();
    store_list->setIconSize(QSize(220, 120));
    store_icons = new RowIcons(store_list, 48, background, this);
    store_list->setAccessibleName(QStringLiteral("Games in the store"));
    store_rows = new StoreRows(store_list);
    store_rows->on_rows = [this](int first, int last, bool rebuilt) {
        _ask_store_logos(first, last, rebuilt);
    };
    connect(store_list, &QListWidget::itemClicked, this, &Launcher::_on_store_selected);
    show_row_on_keys(store_list, [this](QListWidgetItem* item) { _on_store_selected(item); });
    left->addWidget(store_list);
    row->addLayout(left, 1);

    auto* card = new QFrame();
    card->setObjectName(QStringLiteral("detailCard"));
    auto* card_layout = new QVBoxLayout(card);

    store_linux_label = new QLabel(QString());
    store_linux_label->setWordWrap(true);
    card_layout->addWidget(store_linux_label);

    thumb = new ThumbnailWidget(260, QStringLiteral("16:9"));
    thumb->setAccessibleName(QStringLiteral("Game picture"));
    // On a small screen the picture and the description give way, so the button stays in view.
    thumb->setMinimumHeight(kSmallScreenPictureHeight);
    card_layout->addWidget(thumb);

    const CardLabels labels = add_card_labels(card_layout, QStringLiteral("Select a game"), 14);
    title = labels.title;
    store_author = labels.author;
    store_metadata = labels.metadata;

    desc = new QTextEdit();
    desc->setReadOnly(true);
    desc->setFixedHeight(140);
    desc->setTextColor(Qt::white);
    desc->setAccessibleName(QStringLiteral("Game description"));
    desc->setMinimumHeight(kSmallScreenDescriptionHeight);
    card_layout->addWidget(desc);

    auto* buttons = new QHBoxLayout();
    install_btn = new NamedButton(QStringLiteral("Install"), store_action_description);
    install_btn->setObjectName(QStringLiteral("primary"));
    install_btn->setEnabled(false);
    connect(install_btn, &QPushButton::clicked, this, &Launcher::_on_store_action);
    buttons->addStretch();
    buttons->addWidget(install_btn);
    buttons->addStretch();
    card_layout->addLayout(buttons);

    row->addWidget(card, 1);
}

// Background thread.
void Launcher::load_store_index() {
    _set_status(QStringLiteral("Fetching store index..."));
    try {
        Headers headers;
        const auto token = _held_token();
        if (token && !token->empty()) headers = bearer_header(*token);
        const HttpResponse response =
            http_get(settings().games_json_url, headers, kStoreIndexTimeoutSeconds, true,
                     CallLimits{CallLimits::kCatalogueBody, kStoreIndexDeadlineSeconds});
        Json games = parse_json(response.body);
        if (!games.is_array()) throw std::runtime_error("the store index is not a JSON array");
        emit populate_store_signal(games);
        _set_status(QStringLiteral("Store loaded"));
    } catch (const std::exception& e) {
        _set_status(QStringLiteral("Store load failed: ") + QString::fromStdString(e.what()));
    }
}

void Launcher::_populate_store_list(const Json& games) { store_rows->fill(games); }

void Launcher::_ask_store_logos(int first, int last, bool rebuilt) {
    if (rebuilt) store_icons->begin_fill();
    // Asking for a logo costs a cache look-up, or a transfer queued for a missing one: for a
    // large store that held the window for a long moment. The rows are usable at once; their
    // logos are asked for top down, a slice per event-loop pass. The logos found in the cache
    // go to the rows together at the end: decoded in one run and set as one change of the list.
    struct LogoFill {
        std::vector<Json> urls;
        std::vector<std::pair<int, QString>> found;  // row, cache file
        bool asking = true;
    };
    auto fill = std::make_shared<LogoFill>();
    for (int row = first; row <= last; ++row) {
        fill->urls.push_back(member_or(store_rows->entry_of_row(row), "logo_url", nullptr));
    }
    QPointer<RowIcons> icons(store_icons);
    const int generation = store_icons->generation();
    auto current = [icons, generation] { return icons && icons->generation() == generation; };
    const std::filesystem::path cache = logo_cache();
    for_each_in_slices(
        store_icons, static_cast<int>(fill->urls.size()), kLogoSliceMs, current,
        [this, fill, cache, icons, current, first](int i) {
            const int row = first + i;
            // A cached logo answers at once, a fetched one later from the event loop.
            _load_image_async(fill->urls[static_cast<size_t>(i)], cache, store_icons,
                              [fill, icons, current, row](const QString& path) {
                                  if (!current()) return;
                                  if (fill->asking) {
                                      fill->found.emplace_back(row, path);
                                  } else {
                                      icons->set_row_logo(row, path);
                                  }
                              });
        },
        [this, fill, first, last, current] {
            fill->asking = false;
            if (!current()) return;
            change_rows_at_once(store_list, first, last, [&] {
                for (const auto& [row, path] : fill->found) store_icons->set_row_logo(row, path);
            });
            fill->found = {};
        });
}

void Launcher::_filter_store(const QString& text) { store_rows->filter(text); }

void Launcher::_on_store_selected(QListWidgetItem* item) {
    if (item == nullptr) return;
    _show_store_entry(row_entry(item));
}

void Launcher::_show_store_entry(const Json& entry) {
    selected_store = entry;

    title->setText(qtext_of(member_or(entry, "title", "")));
    store_author->setText(author_text(entry));

    QString size = QStringLiteral("Unknown");
    if (is_set(entry, "manifest_url")) {
        size = QStringLiteral("Calculating...");
        const std::string url = text_of(entry.at("manifest_url"));
        background.start([this, url] { _fetch_manifest_size(url, QStringLiteral("store")); });
    }
    store_metadata->setText(QStringLiteral("Size: ") + size);

    const CardDescription description = store_description(entry);
    if (description.rich) {
        desc->setHtml(description.text);
    } else {
        desc->setPlainText(description.text);
    }

    const LinuxNotice notice = linux_notice(entry);
    store_linux_label->setText(notice.text);
    store_linux_label->setStyleSheet(notice.style);

    _show_card_picture(thumb, member_or(entry, "thumbnail_url", nullptr));
    _update_install_button();
}

namespace {

// The download state of a game on the card that is not installed; none for anything else.
DownloadControl::State card_download_state(const std::optional<Json>& entry,
                                           const Json& installed_db,
                                           const DownloadControl& control) {
    if (!entry) return DownloadControl::State::none;
    const Json id = member_or(*entry, "id", nullptr);
    if (!id.is_string()) return DownloadControl::State::none;
    if (installed_db.is_object() && installed_db.contains(id.get<std::string>())) {
        return DownloadControl::State::none;
    }
    return control.state_of(qtext_of(id));
}

}  // namespace

// UI thread: on a selection and whenever a download starts, ends or changes its place. Install
// stays enabled during a download: it queues the game.
void Launcher::_update_install_button() {
    if (!selected_store) return;
    const Json& entry = *selected_store;
    switch (card_download_state(selected_store, installed_db, *download_control)) {
        case DownloadControl::State::running:
            install_btn->setText(QStringLiteral("Downloading - Pause"));
            install_btn->setEnabled(true);
            return;
        case DownloadControl::State::waiting:
            install_btn->setText(QStringLiteral("Queued - Pause"));
            install_btn->setEnabled(true);
            return;
        case DownloadControl::State::paused:
            install_btn->setText(QStringLiteral("Paused - Resume"));
            install_btn->setEnabled(true);
            return;
        case DownloadControl::State::none:
            break;
    }
    const Json id = member_or(entry, "id", nullptr);
    const bool owned =
        id.is_string() && owns_game(account_key(current_user), id.get<std::string>());
    const ActionButton action = store_action_button(entry, installed_db, false, owned);
    install_btn->setText(action.text);
    install_btn->setEnabled(action.enabled);
}

// UI thread: the card's button. A game with a download pauses or resumes it; anything else
// goes the way of Install.
void Launcher::_on_store_action() {
    const QString id =
        selected_store ? qtext_of(member_or(*selected_store, "id", nullptr)) : QString();
    switch (card_download_state(selected_store, installed_db, *download_control)) {
        case DownloadControl::State::running:
            return download_control->pause();
        case DownloadControl::State::waiting:
            return download_control->hold(id);
        case DownloadControl::State::paused:
            return download_control->resume(id);
        case DownloadControl::State::none:
            break;
    }
    _on_install();
}

// Background thread of its own; its only effect on the window is the queued size line.
void Launcher::_fetch_manifest_size(const std::string& manifest_url, const QString& panel_type) {
    try {
        const Headers headers = bearer_headers(manifest_url, _held_token());
        const HttpResponse response = http_get(manifest_url, headers, kManifestSizeTimeoutSeconds);
        const QString text =
            QStringLiteral("Size: ") + manifest_size_text(parse_json(response.body));
        if (panel_type != QLatin1String("store")) return;
        // The window waits for this thread before it goes, so the guard is taken while it lives.
        QPointer<QLabel> label(store_metadata);
        post_to_ui([label, text] {
            if (label) {
                label->setText(text);
            } else {
                log("Failed to fetch manifest size: the window was closed before the answer came");
            }
        });
    } catch (const std::exception& e) {
        log(std::string("Failed to fetch manifest size: ") + e.what());
    }
}

}  // namespace orrenta

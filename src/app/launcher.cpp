// Launcher members: construction, the skeleton, the status line and the boxes.
#include "app/launcher.h"

#include <QApplication>
#include <QComboBox>
#include <QFont>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QTabBar>
#include <QTabWidget>
#include <QTextEdit>
#include <QVBoxLayout>

#include "app/status_line.h"
#include "base/lock_wait.h"
#include "base/log.h"
#include "base/process_exit.h"
#include "data/auth_store.h"
#include "data/installed_db.h"
#include "install/download_control.h"
#include "library/game_move.h"
#include "library/library_activity.h"

namespace orrenta {

namespace {

// "displayName" when set, else "email" when present (even empty), else "User".
QString display_name_of(const Json& user) {
    if (user.is_object()) {
        auto name = user.find("displayName");
        if (name != user.end() && !is_absent(*name)) {
            return qtext_of(*name);
        }
        auto email = user.find("email");
        if (email != user.end()) return qtext_of(*email);
    }
    return QStringLiteral("User");
}

}  // namespace

Launcher::Launcher() {
    setWindowTitle(QStringLiteral("Orrenta Games"));
    resize(1100, 700);

    try {
        _set_auth_data(load_auth_data());
    } catch (const LockBusy& e) {
        // Asking for a new sign-in would not help: it could not be saved either.
        show_box(this, BoxKind::Warning, QStringLiteral("Sign-in Busy"),
                 QString::fromStdString(lock_busy_message(
                     e,
                     "Close that process, or wait until it has finished, and start Orrenta "
                     "Games again.")));
        gate_refused_ = true;
        end_process(0);
        return;
    }

    // Sign-in gate.
    if (auth_data.is_null()) {
        log("No valid auth token found - showing login");
        _show_login();
        if (!has_user(current_user)) {
            gate_refused_ = true;
            end_process(0);
            return;
        }
    } else {
        current_user = member_or(auth_data, "user", nullptr);
        const bool remember = member_or(auth_data, "remember_me", false) == Json(true);
        log("Auto-logged in as: " + text_of(member_or(current_user, "email", "")) +
            (remember ? " with 30-day token" : " with 1-hour token"));
    }

    // A move of a game folder that a kill or a closed window cut short is finished or
    // undone before anything looks for a game.
    finish_interrupted_move();
    installed_db = load_installed_db();

    connect(this, &Launcher::populate_store_signal, this, &Launcher::_populate_store_list);
    connect(this, &Launcher::start_update_signal, this, &Launcher::_run_downloader);

    _build_ui();
    // A lock wait of any thread shows why on the status line.
    QPointer<Launcher> self(this);
    set_lock_wait_reporter([self](const std::string& text) {
        post_to_ui([self, text] {
            if (self) self->_set_status(QString::fromStdString(text));
        });
    });

    background.start([this] { load_store_index(); });
}

Launcher::~Launcher() {
    disconnect(focus_watch);
    set_lock_wait_reporter(nullptr);
    background.wait_all();
    _stop_workers();
}

void Launcher::_build_ui() {
    setStyleSheet(_modern_stylesheet());

    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(14, 14, 14, 14);
    root->setSpacing(12);

    auto* header = new QHBoxLayout();
    auto* heading = new QLabel(QStringLiteral("Orrenta Games"));
    heading->setFont(QFont(QStringLiteral("sans-serif"), 18, QFont::Bold));
    heading->setStyleSheet(QStringLiteral("color: #8ef0ff;"));
    header->addWidget(heading);
    header->addStretch();
    settings_btn = new QPushButton(QStringLiteral("⚙ Settings…"));
    settings_btn->setObjectName(QStringLiteral("ghostBtn"));
    settings_btn->setAccessibleName(QStringLiteral("Settings"));
    connect(settings_btn, &QPushButton::clicked, this, &Launcher::_open_settings);
    if (has_user(current_user)) {
        user_label = new QLabel(QStringLiteral("👤 ") + display_name_of(current_user));
        user_label->setStyleSheet(QStringLiteral("color: #b8c2d1; font-size: 12px;"));
        header->addWidget(user_label);
        logout_btn = new QPushButton(QStringLiteral("Logout"));
        logout_btn->setObjectName(QStringLiteral("ghostBtn"));
        connect(logout_btn, &QPushButton::clicked, this, &Launcher::_logout);
        header->addWidget(logout_btn);
    }
    header->addWidget(settings_btn);
    root->addLayout(header);

    tabs = new QTabWidget();
    tabs->setObjectName(QStringLiteral("mainTabs"));
    tabs->setAccessibleName(QStringLiteral("Store and Library"));
    store_tab = new QWidget();
    library_tab = new QWidget();
    tabs->addTab(store_tab, QStringLiteral("Store"));
    tabs->addTab(library_tab, QStringLiteral("Library"));
    root->addWidget(tabs, 1);

    progress = new QProgressBar();
    progress->setFixedHeight(20);
    progress->setTextVisible(true);
    progress->setFormat(QStringLiteral("%p%"));
    progress->setRange(0, 100);
    progress->setValue(0);
    progress->setAlignment(Qt::AlignCenter);
    auto* progress_row = new QHBoxLayout();
    progress_row->addWidget(progress, 1);
    download_control = new DownloadControl(
        progress_row, progress,
        [this](const QString& title, const QString& text) {
            return show_box(this, BoxKind::Question, title, text, /*yes_default=*/false);
        },
        this);
    _connect_download_control();
    root->addLayout(progress_row);

    auto* status_row = new QHBoxLayout();
    status_label = new QLabel(QString());
    status_label->setStyleSheet(QStringLiteral("color:#b8c2d1; font-size: 11px;"));
    status_label->setAlignment(Qt::AlignCenter);
    status_row->addWidget(status_label);
    status_line = new StatusLine(status_label, this);
    root->addLayout(status_row);

    _build_store_ui();
    _build_library_ui();
    _set_tab_order();
    // The window opens ready to search; Logout, first in the tab order, is one key away.
    search->setFocus(Qt::OtherFocusReason);
    _guard_focus();
}

// Tab walks the window top to bottom: the header, the tabs, the page's search, list and card,
// then the download controls. Widgets on the hidden page are passed over.
void Launcher::_set_tab_order() {
    progress->setAccessibleName(QStringLiteral("Download progress"));
    QWidget* const order[] = {logout_btn,
                              tabs,
                              search,
                              refresh_btn,
                              store_list,
                              desc,
                              install_btn,
                              lib_sort,
                              lib_list,
                              lib_desc,
                              play_btn,
                              library_activity->verify_btn,
                              uninstall_btn,
                              launch_options_btn,
                              desktop_btn,
                              menu_btn,
                              download_control->cancel_button(),
                              download_control->pause_button()};
    QWidget* previous = nullptr;
    for (QWidget* next : order) {
        if (next == nullptr) continue;
        if (previous != nullptr) setTabOrder(previous, next);
        previous = next;
    }
    // Later controls, each put right after its neighbour: Settings ends the header, Move…
    // follows Uninstall.
    if (logout_btn != nullptr) setTabOrder(logout_btn, settings_btn);
    setTabOrder(uninstall_btn, move_btn);
}

// When the focused control is disabled (Install as a download starts) or hidden (Cancel as it
// ends), Qt hands the focus to the next control in the tab order, which wraps round to Logout;
// a box that closes gives it back to wherever that left it. One Space there asks to sign out,
// so such moves go to the list the user picks games from. Tab, Backtab and clicks still reach
// Logout: a move from a control that can still hold the focus is the user's.
void Launcher::_guard_focus() {
    focus_watch =
        connect(qApp, &QApplication::focusChanged, this, [this](QWidget* old, QWidget* now) {
            if (now == nullptr || now->window() != this) return;
            const bool old_here = old != nullptr && old->window() == this;
            const bool forced = old_here && (!old->isEnabled() || !old->isVisible());
            const bool back_on_logout =
                !old_here && now == logout_btn && last_focus.data() != logout_btn;
            QWidget* const target = forced || back_on_logout ? _focus_home() : nullptr;
            last_focus = now;
            if (target != nullptr && target != now) target->setFocus(Qt::OtherFocusReason);
        });
}

QWidget* Launcher::_focus_home() const {
    QWidget* list = tabs->currentWidget() == library_tab ? lib_list : store_list;
    for (QWidget* candidate :
         {list, static_cast<QWidget*>(search), static_cast<QWidget*>(tabs->tabBar())}) {
        if (candidate != nullptr && candidate->isEnabled() && candidate->isVisible()) {
            return candidate;
        }
    }
    return nullptr;
}

void Launcher::_set_status(const QString& text) {
    if (on_ui_thread()) {
        if (status_line != nullptr) status_line->set(text);
        return;
    }
    QPointer<StatusLine> line(status_line);
    post_to_ui([line, text] {
        if (line) line->set(text);
    });
}

void Launcher::_show_error(const QString& title, const QString& message) {
    show_box(this, BoxKind::Critical, title, message);
}

void Launcher::_show_question(const QString& title, const QString& message,
                              ConfirmCallback callback) {
    const bool yes = show_box(this, BoxKind::Question, title, message);
    if (callback) callback(yes);
}

void Launcher::_post_box(BoxKind kind, const QString& title, const QString& text) {
    QPointer<Launcher> self(this);
    post_to_ui([self, kind, title, text] {
        if (self) show_box(self, kind, title, text);
    });
}

}  // namespace orrenta

// The main window. Declared once here; each group of member functions is defined in the
// folder of its subsystem (store/, accounts/, install/, library/, app/), in a file whose first
// line says "Launcher members" (listed in scripts/check-layers).
#pragma once

#include <QMetaObject>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/message_box.h"
#include "app/single_instance.h"
#include "base/confirm_callback.h"
#include "base/ui_thread.h"
#include "data/json.h"
#include "service/named_button.h"

class QCloseEvent;
class QComboBox;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QListWidget;
class QListWidgetItem;
class QProgressBar;
class QPushButton;
class QTabWidget;
class QTextEdit;
class QThread;
class QVBoxLayout;

namespace orrenta {

class DownloadControl;
class DownloadWorker;
class ImageLoader;
class InstallThreadWorker;
class LibraryActivity;
class RowIcons;
class StatusLine;
class StoreRows;
class ThumbnailWidget;
class WaitingRecords;
struct LockBusy;

class Launcher : public QWidget {
    Q_OBJECT

  public:
    // Runs the sign-in gate; when nobody signs in the process ends (see gate_refused).
    Launcher();
    ~Launcher() override;

    // True when the gate ended without a user: the constructor stopped early and asked the
    // process to end with status 0.
    bool gate_refused() const { return gate_refused_; }

  signals:
    void populate_store_signal(const orrenta::Json& games);
    void start_update_signal(const orrenta::Json& downloads, const QString& install_path,
                             const orrenta::Json& manifest, const orrenta::Json& entry);

  public:
    // main hands the command line's deep link to the shown window through this.
    void handle_protocol_url(const QString& url);

    // --- single instance (app/single_instance.cpp) ---
    // A second start handed over `link` (empty: none): the window comes to the front and
    // handles the link as one from its own command line, once no box is open.
    void take_hand_over(const QString& link);

  private:
    // Tests drive the window the way the user and the background threads do.
    friend class LauncherTestAccess;

    // --- skeleton, status line and boxes (app/launcher.cpp) ---
    void _build_ui();
    static QString _modern_stylesheet();
    void _set_status(const QString& text);  // any thread
    void _show_error(const QString& title, const QString& message);
    void _show_question(const QString& title, const QString& message, ConfirmCallback callback);
    // A box from any thread: shown on the UI thread, the caller does not wait.
    void _post_box(BoxKind kind, const QString& title, const QString& text);
    void _set_tab_order();  // after both tabs are built
    // Focus that Qt moves on its own (its control was disabled or hidden, or the window got it
    // back after a box) goes to the page's list, never to Logout.
    void _guard_focus();
    QWidget* _focus_home() const;  // the page's list, else the search box or the tab bar
    QMetaObject::Connection focus_watch;
    QPointer<QWidget> last_focus;  // the window's last focused control

    Json auth_data;     // saved sign-in (idToken, user, remember_me) or null; see auth_mutex
    Json current_user;  // the user record or null
    Json installed_db = Json::object();

    QTabWidget* tabs = nullptr;
    QWidget* store_tab = nullptr;
    QWidget* library_tab = nullptr;
    QProgressBar* progress = nullptr;
    QLabel* status_label = nullptr;
    StatusLine* status_line = nullptr;  // paints status_label at most once a frame
    QLabel* user_label = nullptr;       // only with a user record
    QPushButton* logout_btn = nullptr;  // only with a user record

    // Short-lived background work (catalogue, sizes, verification). Waited for first in the
    // destructor, so such work may use the window while it runs.
    BackgroundThreads background;

    // --- accounts (accounts/launcher_accounts.cpp) ---
    void _show_login();
    void _on_login_success(const Json& data);
    void _logout();
    // auth_data is replaced on the UI thread while request threads may read its token, so both
    // go through these.
    void _set_auth_data(const Json& data);
    std::optional<std::string> _held_token() const;  // token_of(auth_data), any thread
    mutable std::mutex auth_mutex;

    // --- images (app/launcher_images.cpp; UI thread only) ---
    // The cached file for `url` in `cache_dir`, or nothing. Never waits on the network: a
    // missing image is fetched in the background and `on_ready` then runs on the UI thread
    // with its path, unless `context` has been destroyed meanwhile. A cached image calls
    // `on_ready` before _load_image_async returns; a failed fetch calls nothing. _load_image
    // also starts the fetch of a missing image, so a later call finds it.
    std::optional<QString> _load_image(const Json& url, const std::filesystem::path& cache_dir);
    void _load_image_async(const Json& url, const std::filesystem::path& cache_dir,
                           QObject* context, std::function<void(const QString&)> on_ready);
    ImageLoader* image_loader = nullptr;
    // A list row's logo (nothing for an absent URL) and a details card's picture; a picture
    // that arrives after the card's next selection is dropped.
    void _load_row_logo(RowIcons* icons, int row, const Json& logo_url);
    void _show_card_picture(ThumbnailWidget* widget, const Json& picture_url);

    // --- store tab (store/store_tab.cpp) ---
    void _build_store_ui();
    void load_store_index();  // background thread
    void _populate_store_list(const Json& games);
    void _filter_store(const QString& text);
    void _on_store_selected(QListWidgetItem* item);
    // The card for `entry`, also one without a listed row (a deep link's game that the search
    // leaves out).
    void _show_store_entry(const Json& entry);
    // Logos for store rows `first` to `last`, just listed; `rebuilt` when the list was emptied.
    void _ask_store_logos(int first, int last, bool rebuilt);
    void _fetch_manifest_size(const std::string& manifest_url, const QString& panel_type);
    // The card's button for the selected entry: price, installed, or the state of its
    // download (running, waiting, paused), which its click then pauses or resumes.
    void _update_install_button();
    void _on_store_action();

    QLineEdit* search = nullptr;
    QPushButton* refresh_btn = nullptr;
    QListWidget* store_list = nullptr;
    ThumbnailWidget* thumb = nullptr;
    QLabel* title = nullptr;
    QLabel* store_author = nullptr;
    QLabel* store_metadata = nullptr;
    QLabel* store_linux_label = nullptr;
    QTextEdit* desc = nullptr;
    NamedButton* install_btn = nullptr;  // named by its text for screen readers
    std::optional<Json> selected_store;
    RowIcons* store_icons = nullptr;  // row logos
    StoreRows* store_rows = nullptr;  // the catalogue behind store_list

    // --- purchase (store/purchase.cpp) ---
    // The purchase steps of _on_install: true when the store reports the order as paid.
    bool _purchase(const Json& entry);
    bool _verify_payment(const Json& order_id);

    // --- deep links (store/launcher_deep_links.cpp; handle_protocol_url above) ---
    void _protocol_install(const QString& game_id);
    void _install_from_store(const QString& game_id);
    void _protocol_play(const QString& game_id);

    // --- install preparation (install/install_preparation.cpp) ---
    void _on_install();
    void _on_install_failed(const QString& title, const QString& message);
    void _end_install_thread();
    QThread* install_thread = nullptr;
    InstallThreadWorker* install_worker = nullptr;

    // --- download orchestration (install/download_orchestration.cpp) ---
    void _run_downloader(const Json& downloads, const QString& install_path, const Json& manifest,
                         const Json& game_entry);
    void _on_progress(int value);
    void _on_download_finished(bool success, const QString& message, const QString& game_id);
    // Ends running workers and their threads; called by the destructor.
    void _stop_workers();
    QThread* download_thread = nullptr;
    DownloadWorker* download_worker = nullptr;
    bool is_downloading = false;
    Json pending_game_data = Json::object();
    void _start_next_download();
    void _tell_already_downloading(const Json& entry);
    void _unlock_buttons();
    void _on_download_cancelled(const QString& game_id);
    void _connect_download_control();
    // The slot of a preparation's ready_to_download: ends that preparation, then downloads.
    void _on_ready_to_download(const Json& downloads, const QString& install_path,
                               const Json& manifest, const Json& game_entry);
    // The outcomes of a finished download; a box goes through `tell`, which holds it back
    // while the next download starts.
    using TellBox = std::function<void(BoxKind kind, const QString& title, const QString& text)>;
    bool _record_finished_download(const std::string& key, bool exiting, const TellBox& tell);
    void _on_record_saved(bool saved, const QString& game_title, const TellBox& tell);
    void _tell_record_waiting(const LockBusy& busy, const QString& game_title);
    void _on_download_failed(const std::string& key, const QString& message, bool pending,
                             const TellBox& tell);
    void _show_download_ended(bool success, const QString& message, bool record_waits);
    WaitingRecords* waiting_records = nullptr;  // finished downloads' records that wait

    // --- download control (install/download_control.h, built by _build_ui): the queue,
    // pause, cancel, the speed line; closing or a stop signal during a download
    // (install/download_orchestration.cpp) ---
  public:
    // SIGTERM and SIGINT (main, which then ends the process with status 0): the running
    // download ends as a cancel ends it, without a question, and nothing queued starts.
    void end_download_on_stop_signal();

  protected:
    // Asks before closing stops a running download.
    void closeEvent(QCloseEvent* event) override;

  private:
    // Ends the running download as a cancel does and drops the queue, without any box.
    void _end_download_for_exit();
    DownloadControl* download_control = nullptr;

    // --- library tab (library/library_tab.cpp) ---
    void _build_library_ui();
    void refresh_library_list();
    void _on_lib_selected(QListWidgetItem* item);
    void _show_in_library(const QString& game_id);
    void _on_uninstall();

    QListWidget* lib_list = nullptr;
    ThumbnailWidget* lib_thumb = nullptr;
    QLabel* lib_title = nullptr;
    QLabel* lib_author = nullptr;
    QLabel* lib_metadata = nullptr;
    QTextEdit* lib_desc = nullptr;
    QPushButton* play_btn = nullptr;
    QPushButton* uninstall_btn = nullptr;
    std::optional<Json> selected_lib;
    LibraryActivity* library_activity = nullptr;  // row logos, running games
    // Marks the rows and the card of running games with "Running" and ends the Wine
    // preparation notice once the prefix is ready; the watch timer runs it while a game runs.
    void _show_running_games();

    // --- library order, play time, launch options, shortcuts (library/library_extras.cpp) ---
    // The order box above the list, the card's play time line and its second button row;
    // takes over the running games an earlier launcher left.
    void _build_library_extras(QVBoxLayout* left, QVBoxLayout* card);
    std::vector<std::string> _library_order() const;  // the database's ids in the chosen order
    void _on_library_sort(int index);
    void _show_library_extras();  // play time and buttons for selected_lib
    void _on_launch_options();
    void _on_add_shortcut(bool desktop);
    QComboBox* lib_sort = nullptr;
    QLabel* lib_playtime = nullptr;
    QPushButton* launch_options_btn = nullptr;
    QPushButton* desktop_btn = nullptr;
    QPushButton* menu_btn = nullptr;

    // --- Verify files (library/verify_files.cpp) ---
    void _on_verify_files();  // starts a check of the selected game, or cancels it
    void _verify_files(const Json& meta, const QString& install_path,
                       const std::optional<std::string>& token);  // verification thread

    // --- launch (library/launch.cpp) and Play (library/play.cpp) ---
    void _launch_game(const QString& install_path, const Json& meta);  // verification thread
    void _on_play();
    void _verify_and_launch(const Json& meta, const QString& install_path);  // verification thread
    static std::string _compute_file_md5(const std::filesystem::path& filepath);
    // The same with the sign-in token (nothing without a sign-in) copied on the UI thread,
    // so the verification thread never reads the window's fields.
    void _launch_game(const QString& install_path, const Json& meta,
                      const std::optional<std::string>& token);
    void _verify_and_launch(const Json& meta, const QString& install_path,
                            const std::optional<std::string>& token);
    // The store could not be reached for Play: asks whether to start the installed version
    // unchecked, and starts it only when every file its local manifest records is in place.
    void _offer_offline_start(const Json& meta, const QString& install_path,
                              const std::optional<std::string>& token, const QString& error);

    // --- settings (app/launcher_settings.cpp) ---
    void _open_settings();
    // After the settings were saved: takes the new values into use.
    void _apply_settings();
    QPushButton* settings_btn = nullptr;

    // --- Move… (library/library_move.cpp) ---
    QPushButton* _build_move_button();  // beside Uninstall, following Play's enabled state
    void _on_move();                    // asks for a folder, then moves on a background thread
    QPushButton* move_btn = nullptr;

    // Asks for a folder (Move…, Settings); tests answer in place of the file dialog.
    std::function<QString(const QString& caption, const QString& start)> choose_folder;

    bool gate_refused_ = false;

    // --- single instance (app/single_instance.cpp) ---
    void _bring_to_front();
    HandOverInbox hand_over_inbox{this, [this](const QString& link) { handle_protocol_url(link); }};
};

}  // namespace orrenta

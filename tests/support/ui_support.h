// Fixtures of the widget tests: answered message boxes, a driver for modal dialogs, and the
// way into the window's private side.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QMetaObject>
#include <QTimer>
#include <QWidget>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/launcher.h"
#include "app/message_box.h"
#include "support/test_support.h"

namespace orrenta {

// The window's private side, for tests only: inside(window).store_list() is the window's
// store_list, inside(window)._on_install() runs its _on_install.
class LauncherTestAccess {
  public:
    // The access object holds only a reference, so it must not outlive the window. inside() makes
    // a new one for each use.
    explicit LauncherTestAccess(Launcher& launcher) : launcher_(launcher) {}

    // Each accessor returns a reference to the window's member itself, so a test can read it or
    // change it in place.
    auto& auth_data() { return launcher_.auth_data; }
    auto& background() { return launcher_.background; }
    auto& current_user() { return launcher_.current_user; }
    auto& desc() { return launcher_.desc; }
    auto& download_control() { return launcher_.download_control; }
    auto& download_thread() { return launcher_.download_thread; }
    auto& image_loader() { return launcher_.image_loader; }
    auto& install_btn() { return launcher_.install_btn; }
    auto& install_thread() { return launcher_.install_thread; }
    auto& installed_db() { return launcher_.installed_db; }
    auto& is_downloading() { return launcher_.is_downloading; }
    auto& lib_author() { return launcher_.lib_author; }
    auto& lib_desc() { return launcher_.lib_desc; }
    auto& lib_list() { return launcher_.lib_list; }
    auto& lib_metadata() { return launcher_.lib_metadata; }
    auto& lib_title() { return launcher_.lib_title; }
    auto& library_activity() { return launcher_.library_activity; }
    auto& library_tab() { return launcher_.library_tab; }
    auto& logout_btn() { return launcher_.logout_btn; }
    auto& pending_game_data() { return launcher_.pending_game_data; }
    auto& play_btn() { return launcher_.play_btn; }
    auto& progress() { return launcher_.progress; }
    auto& refresh_btn() { return launcher_.refresh_btn; }
    auto& search() { return launcher_.search; }
    auto& selected_lib() { return launcher_.selected_lib; }
    auto& selected_store() { return launcher_.selected_store; }
    auto& status_label() { return launcher_.status_label; }
    auto& store_author() { return launcher_.store_author; }
    auto& store_linux_label() { return launcher_.store_linux_label; }
    auto& store_list() { return launcher_.store_list; }
    auto& store_metadata() { return launcher_.store_metadata; }
    auto& store_tab() { return launcher_.store_tab; }
    auto& tabs() { return launcher_.tabs; }
    auto& thumb() { return launcher_.thumb; }
    auto& title() { return launcher_.title; }
    auto& uninstall_btn() { return launcher_.uninstall_btn; }
    auto& user_label() { return launcher_.user_label; }
    auto& settings_btn() { return launcher_.settings_btn; }
    auto& move_btn() { return launcher_.move_btn; }
    auto& choose_folder() { return launcher_.choose_folder; }
    auto& launch_options_btn() { return launcher_.launch_options_btn; }
    auto& desktop_btn() { return launcher_.desktop_btn; }
    auto& menu_btn() { return launcher_.menu_btn; }
    void _on_move() { launcher_._on_move(); }
    void _open_settings() { launcher_._open_settings(); }

    // Arguments are forwarded unchanged, and decltype(auto) keeps Launcher's exact return type,
    // references included. Overloads and default arguments are therefore resolved on Launcher's
    // own member.
    template <typename... Args>
    decltype(auto) _launch_game(Args&&... args) {
        return launcher_._launch_game(std::forward<Args>(args)...);
    }
    template <typename... Args>
    decltype(auto) _load_image(Args&&... args) {
        return launcher_._load_image(std::forward<Args>(args)...);
    }
    template <typename... Args>
    decltype(auto) _load_image_async(Args&&... args) {
        return launcher_._load_image_async(std::forward<Args>(args)...);
    }
    template <typename... Args>
    decltype(auto) _logout(Args&&... args) {
        return launcher_._logout(std::forward<Args>(args)...);
    }
    template <typename... Args>
    decltype(auto) _on_install(Args&&... args) {
        return launcher_._on_install(std::forward<Args>(args)...);
    }
    template <typename... Args>
    decltype(auto) _on_lib_selected(Args&&... args) {
        return launcher_._on_lib_selected(std::forward<Args>(args)...);
    }
    template <typename... Args>
    decltype(auto) _on_login_success(Args&&... args) {
        return launcher_._on_login_success(std::forward<Args>(args)...);
    }
    template <typename... Args>
    decltype(auto) _on_play(Args&&... args) {
        return launcher_._on_play(std::forward<Args>(args)...);
    }
    template <typename... Args>
    decltype(auto) _on_store_selected(Args&&... args) {
        return launcher_._on_store_selected(std::forward<Args>(args)...);
    }
    template <typename... Args>
    decltype(auto) _on_uninstall(Args&&... args) {
        return launcher_._on_uninstall(std::forward<Args>(args)...);
    }
    template <typename... Args>
    decltype(auto) _on_verify_files(Args&&... args) {
        return launcher_._on_verify_files(std::forward<Args>(args)...);
    }
    template <typename... Args>
    decltype(auto) _purchase(Args&&... args) {
        return launcher_._purchase(std::forward<Args>(args)...);
    }
    template <typename... Args>
    decltype(auto) _run_downloader(Args&&... args) {
        return launcher_._run_downloader(std::forward<Args>(args)...);
    }
    template <typename... Args>
    decltype(auto) _set_auth_data(Args&&... args) {
        return launcher_._set_auth_data(std::forward<Args>(args)...);
    }
    template <typename... Args>
    decltype(auto) _set_status(Args&&... args) {
        return launcher_._set_status(std::forward<Args>(args)...);
    }
    template <typename... Args>
    decltype(auto) _show_error(Args&&... args) {
        return launcher_._show_error(std::forward<Args>(args)...);
    }
    template <typename... Args>
    decltype(auto) _show_in_library(Args&&... args) {
        return launcher_._show_in_library(std::forward<Args>(args)...);
    }
    template <typename... Args>
    decltype(auto) _show_question(Args&&... args) {
        return launcher_._show_question(std::forward<Args>(args)...);
    }
    template <typename... Args>
    decltype(auto) _update_install_button(Args&&... args) {
        return launcher_._update_install_button(std::forward<Args>(args)...);
    }
    template <typename... Args>
    decltype(auto) refresh_library_list(Args&&... args) {
        return launcher_.refresh_library_list(std::forward<Args>(args)...);
    }

    // Static members of Launcher are forwarded without needing a window.
    static QString _modern_stylesheet() { return Launcher::_modern_stylesheet(); }
    static std::string _compute_file_md5(const std::filesystem::path& file) {
        return Launcher::_compute_file_md5(file);
    }
    // Returns the member-function pointer itself, not a call, for tests that need the slot as a
    // value.
    static auto run_downloader_slot() { return &Launcher::_run_downloader; }

  private:
    Launcher& launcher_;
};

// Found by argument-dependent lookup from any test namespace.
inline LauncherTestAccess inside(Launcher& launcher) { return LauncherTestAccess(launcher); }
// Both the pointer and the unique_ptr form dereference, so the window must exist.
inline LauncherTestAccess inside(Launcher* launcher) { return LauncherTestAccess(*launcher); }
inline LauncherTestAccess inside(const std::unique_ptr<Launcher>& launcher) {
    return LauncherTestAccess(*launcher);
}

namespace test {

// A window signed in with `token`, once the catalogue load of its start has ended: that
// load's status texts do not mix with a test's.
inline std::unique_ptr<Launcher> open_signed_in_window(const std::string& token = "tok") {
    // The sign-in is saved before the window is built, so its constructor finds it.
    save_sign_in(token);
    auto window = std::make_unique<Launcher>();
    // This uses wait_until's default 10 s. A failure is only an EXPECT, so the window is still
    // returned.
    EXPECT_TRUE(wait_until([&] { return inside(window).background().running() == 0; }))
        << "the catalogue load of the start never ended";
    // Runs the UI posts that the ended catalogue thread queued.
    QCoreApplication::processEvents();
    return window;
}

// Answers every message box: records it and returns `answer` to questions.
class BoxRecorder {
  public:
    // By default every question is answered yes.
    explicit BoxRecorder(bool answer = true);
    ~BoxRecorder();
    std::vector<ShownBox> boxes() const;
    // Only boxes shown after the call get the new answer.
    void set_answer(bool answer) { answer_ = answer; }
    // Called for each box before it is recorded (e.g. to act while a modal box is open).
    std::function<void(const ShownBox&)> on_box;

  private:
    mutable std::mutex mutex_;
    std::vector<ShownBox> boxes_;
    // The responder reads it without taking the mutex, so it is atomic.
    std::atomic<bool> answer_;
};

// Plays the user: every 20 ms the next step gets the active modal widget and returns true
// once it has acted. Clicks go through the event queue, so a step that opens a nested modal
// run does not block the driver. After 20 s every modal dialog is rejected (a stuck test
// fails instead of hanging).
class ModalDriver {
  public:
    using Step = std::function<bool(QWidget* modal)>;

    // The timer starts at once, but ticks run only while an event loop turns, such as a modal
    // dialog's own loop.
    explicit ModalDriver(std::vector<Step> steps) : steps_(std::move(steps)) {
        QObject::connect(&timer_, &QTimer::timeout, [this] { tick(); });
        timer_.start(20);
    }
    // True once every step has returned true.
    bool finished() const { return next_ == steps_.size(); }
    bool timed_out() const { return timed_out_; }

    // The click is queued and this returns at once. A step that opens a nested modal run therefore
    // returns, and the driver keeps ticking.
    static void click_later(QObject* button) {
        QMetaObject::invokeMethod(button, "click", Qt::QueuedConnection);
    }

  private:
    void tick() {
        // 1000 ticks of 20 ms make the 20 s limit. From then on, every tick rejects the active
        // modal, and no further steps run.
        if (++ticks_ > 1000) {
            timed_out_ = true;
            if (auto* modal = QApplication::activeModalWidget()) {
                QMetaObject::invokeMethod(modal, "reject", Qt::QueuedConnection);
            }
            return;
        }
        QWidget* modal = QApplication::activeModalWidget();
        // Steps run in order. A step that returns false is tried again on the next tick, and with
        // no active modal no step runs.
        if (next_ < steps_.size() && modal != nullptr && steps_[next_](modal)) ++next_;
    }

    std::vector<Step> steps_;
    size_t next_ = 0;
    int ticks_ = 0;
    bool timed_out_ = false;
    // Declared last, the timer is destroyed first, so no tick can reach the other members after
    // they are gone.
    QTimer timer_;
};

}  // namespace test
}  // namespace orrenta

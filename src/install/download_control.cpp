#include "install/download_control.h"

#include <QAction>
#include <QApplication>
#include <QHBoxLayout>
#include <QMenu>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <exception>
#include <filesystem>
#include <utility>
#include <vector>

#include "base/log.h"
#include "install/download_worker.h"
#include "install/entry_files.h"
#include "install/install_rules.h"
#include "install/saved_queue.h"
#include "service/desktop_notifier.h"
#include "service/folder_names.h"

namespace orrenta {

namespace fs = std::filesystem;

namespace {

// Twice a second: often enough to follow, seldom enough to read.
constexpr int kSpeedLineMs = 500;

long long now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Menu texts show "&" as it is instead of taking it as a shortcut mark.
QString menu_text(QString text) { return text.replace('&', QStringLiteral("&&")); }

QString id_of(const DownloadControl::QueuedDownload& queued) {
    return qtext_of(member_or(queued.game_entry, "id", nullptr));
}

SavedDownload to_saved(const DownloadControl::QueuedDownload& queued) {
    return {queued.downloads, queued.install_path.toStdString(), queued.manifest, queued.game_entry,
            queued.paused};
}

void save_or_log(const std::vector<SavedDownload>& saved) {
    try {
        save_queue(saved);
    } catch (const std::exception& e) {
        log(std::string("✗ Could not save the download queue: ") + e.what());
    }
}

}  // namespace

// With a queue the Cancel button opens a menu instead of asking at once. Pause comes after
// it, so the Tab order of the row stays as it was with one more control at its end.
DownloadControl::DownloadControl(QHBoxLayout* row, QProgressBar* progress, AskNoFirst ask,
                                 QWidget* parent)
    : QObject(parent), progress_(progress), ask_(std::move(ask)) {
    cancel_btn_ = new QPushButton(QStringLiteral("Cancel"));
    cancel_btn_->setObjectName(QStringLiteral("ghostBtn"));
    cancel_btn_->hide();
    connect(cancel_btn_, &QPushButton::clicked, this, [this] {
        if (cancel_btn_->menu() == nullptr) _ask_cancel();
    });
    row->addWidget(cancel_btn_);

    pause_btn_ = new QPushButton(QStringLiteral("Pause"));
    pause_btn_->setObjectName(QStringLiteral("ghostBtn"));
    pause_btn_->hide();
    connect(pause_btn_, &QPushButton::clicked, this, [this] {
        if (worker_ != nullptr) return pause();
        const auto first = std::find_if(queue_.begin(), queue_.end(),
                                        [](const QueuedDownload& queued) { return queued.paused; });
        if (first != queue_.end()) resume(id_of(*first));
    });
    row->addWidget(pause_btn_);

    notifier_ = new DesktopNotifier(
        [parent] {
            QWidget* window = parent->window();
            if (window->isMinimized()) window->showNormal();
            window->raise();
            window->activateWindow();
        },
        this);

    // Filled when it opens, so a triggered action is never deleted under its own slot.
    menu_ = new QMenu(parent);
    connect(menu_, &QMenu::aboutToShow, this, &DownloadControl::_fill_menu);

    rate_timer_ = new QTimer(this);
    rate_timer_->setInterval(kSpeedLineMs);
    connect(rate_timer_, &QTimer::timeout, this, &DownloadControl::_tick);

    // What ran or waited when the launcher last ended waits for the user's Resume.
    for (SavedDownload& saved : load_saved_queue()) {
        queue_.push_back({std::move(saved.downloads), QString::fromStdString(saved.install_path),
                          std::move(saved.manifest), std::move(saved.game_entry), true});
    }
    if (!queue_.empty()) {
        log("Download queue restored: " + std::to_string(queue_.size()) + " paused");
    }
    _update();
}

void DownloadControl::started(DownloadWorker* worker, QueuedDownload request) {
    worker_ = worker;
    running_ = std::move(request);
    running_.paused = false;
    game_id_ = id_of(running_);
    title_ = title_or_id(running_.game_entry);
    ++run_;
    pausing_ = false;
    speed_shown_ = false;
    connect(worker, &DownloadWorker::received_changed, this, &DownloadControl::_on_received);
    connect(worker, &DownloadWorker::status_changed, this, &DownloadControl::_on_worker_status);
    rate_.reset();
    received_ = total_ = 0;
    _update();
}

bool DownloadControl::ended(bool stopped) {
    const bool paused = stopped && pausing_ && !exiting_;
    if (paused) {
        running_.paused = true;
        queue_.push_front(std::move(running_));
    } else {
        preempted_title_.clear();
    }
    if (exiting_ && !stopped && !saved_at_exit_.empty()) {
        // It completed before the stop reached it: the next start has nothing to resume.
        const std::string id = game_id_.toStdString();
        saved_at_exit_.erase(std::remove_if(saved_at_exit_.begin(), saved_at_exit_.end(),
                                            [&](const SavedDownload& saved) {
                                                return member_or(saved.game_entry, "id", nullptr) ==
                                                       Json(id);
                                            }),
                             saved_at_exit_.end());
        save_or_log(saved_at_exit_);
    }
    worker_ = nullptr;
    running_ = QueuedDownload();
    game_id_.clear();
    pausing_ = false;
    speed_shown_ = false;
    _close_question();
    _update();
    return paused;
}

QString DownloadControl::starting_text(const QString& title) {
    if (preempted_title_.isEmpty()) return QStringLiteral("Starting download...");
    const QString text = QStringLiteral("Paused: %1, to start %2 now").arg(preempted_title_, title);
    preempted_title_.clear();
    return text;
}

void DownloadControl::notify_ended(const QString& text) {
    auto* window = qobject_cast<QWidget*>(parent());
    if (window == nullptr || window->isActiveWindow()) return;
    notifier_->notify(title_, text);
}

DownloadControl::State DownloadControl::state_of(const QString& game_id) const {
    if (worker_ != nullptr && game_id_ == game_id) return State::running;
    for (const QueuedDownload& queued : queue_) {
        if (id_of(queued) == game_id) return queued.paused ? State::paused : State::waiting;
    }
    return State::none;
}

std::deque<DownloadControl::QueuedDownload>::iterator DownloadControl::_find(
    const QString& game_id) {
    return std::find_if(queue_.begin(), queue_.end(),
                        [&](const QueuedDownload& queued) { return id_of(queued) == game_id; });
}

void DownloadControl::enqueue(QueuedDownload request) {
    request.paused = false;
    queue_.push_back(std::move(request));
    _update();
}

std::optional<DownloadControl::QueuedDownload> DownloadControl::take_next() {
    if (worker_ != nullptr || exiting_) return std::nullopt;
    auto it = std::find_if(queue_.begin(), queue_.end(),
                           [](const QueuedDownload& queued) { return !queued.paused; });
    if (it == queue_.end()) return std::nullopt;
    QueuedDownload next = std::move(*it);
    queue_.erase(it);
    return next;
}

void DownloadControl::drop_paused(const QString& game_id) {
    auto it = _find(game_id);
    if (it == queue_.end() || !it->paused) return;
    queue_.erase(it);
    _update();
}

// The worker stops within a fraction of a second keeping every part file, and reports
// `cancelled`; when its last file is already in place it completes instead.
void DownloadControl::pause() {
    if (worker_ == nullptr) return;
    pausing_ = true;
    worker_->stop();
}

void DownloadControl::pause_all() {
    for (QueuedDownload& queued : queue_) queued.paused = true;
    pause();
    _update();
}

void DownloadControl::hold(const QString& game_id) {
    auto it = _find(game_id);
    if (it == queue_.end() || it->paused) return;
    it->paused = true;
    emit status(QStringLiteral("Paused: ") + title_or_id(it->game_entry));
    _update();
}

void DownloadControl::resume(const QString& game_id) {
    auto it = _find(game_id);
    if (it == queue_.end() || !it->paused) return;
    it->paused = false;
    if (worker_ != nullptr) emit status(QStringLiteral("Queued: ") + title_or_id(it->game_entry));
    _update();
    if (worker_ == nullptr) emit start_wanted();
}

void DownloadControl::start_now(const QString& game_id) {
    auto it = _find(game_id);
    if (it == queue_.end()) return;
    QueuedDownload chosen = std::move(*it);
    queue_.erase(it);
    chosen.paused = false;
    queue_.push_front(std::move(chosen));
    if (worker_ != nullptr) {
        // The running download goes back to the head of the queue, paused, once it stopped.
        preempted_title_ = title_;
        pause();
        _update();
        return;
    }
    _update();
    emit start_wanted();
}

void DownloadControl::move_to_top(const QString& game_id) {
    auto it = _find(game_id);
    if (it == queue_.end() || it == queue_.begin()) return;
    QueuedDownload moved = std::move(*it);
    queue_.erase(it);
    queue_.push_front(std::move(moved));
    _update();
}

void DownloadControl::move_up(const QString& game_id) {
    auto it = _find(game_id);
    if (it == queue_.end() || it == queue_.begin()) return;
    std::iter_swap(it, std::prev(it));
    _update();
}

// Whenever a download starts or ends or the queue changes.
void DownloadControl::_update() {
    const bool running = worker_ != nullptr;
    const auto first_paused = std::find_if(
        queue_.begin(), queue_.end(), [](const QueuedDownload& queued) { return queued.paused; });
    const bool can_resume = !running && first_paused != queue_.end();

    pause_btn_->setVisible(running || can_resume);
    const QString pause_text = running ? QStringLiteral("Pause") : QStringLiteral("Resume");
    pause_btn_->setText(pause_text);
    pause_btn_->setAccessibleName(pause_text);
    pause_btn_->setToolTip(
        running      ? QStringLiteral("Pause %1, keeping what arrived").arg(title_)
        : can_resume ? QStringLiteral("Resume %1").arg(title_or_id(first_paused->game_entry))
                     : QString());
    pause_btn_->setAccessibleDescription(pause_btn_->toolTip());

    // Without a running download the button only opens the queue.
    cancel_btn_->setVisible(running || !queue_.empty());
    const QString cancel_text = running ? QStringLiteral("Cancel") : QStringLiteral("Queue");
    cancel_btn_->setText(cancel_text);
    cancel_btn_->setAccessibleName(cancel_text);
    cancel_btn_->setToolTip(running ? QStringLiteral("Stop the running download")
                                    : QStringLiteral("Paused and waiting downloads"));
    cancel_btn_->setMenu(!queue_.empty() ? menu_ : nullptr);

    // A screen reader says which game the bar counts.
    progress_->setAccessibleName(running ? QStringLiteral("Download progress of ") + title_
                                         : QStringLiteral("Download progress"));
    if (running) {
        if (!rate_timer_->isActive()) rate_timer_->start();
    } else {
        rate_timer_->stop();
        progress_->setToolTip(QString());
    }
    _save();
    emit changed();
}

// The running download first: a crash leaves it in the file too.
void DownloadControl::_save() {
    if (exiting_) return;
    std::vector<SavedDownload> saved;
    if (worker_ != nullptr) saved.push_back(to_saved(running_));
    for (const QueuedDownload& queued : queue_) saved.push_back(to_saved(queued));
    save_or_log(saved);
}

// The running download first, then the queue in its order.
void DownloadControl::_fill_menu() {
    menu_->clear();
    const bool running = worker_ != nullptr;
    if (running) {
        const int run = run_;
        menu_->addAction(menu_text(QStringLiteral("Cancel %1 (downloading)").arg(title_)), this,
                         [this, run] {
                             if (run_ == run && worker_ != nullptr) _ask_cancel();
                         });
    }
    const bool any_waiting = std::any_of(
        queue_.begin(), queue_.end(), [](const QueuedDownload& queued) { return !queued.paused; });
    if (running || any_waiting) {
        menu_->addAction(QStringLiteral("Pause all"), this, &DownloadControl::pause_all);
    }
    bool first = true;
    for (const QueuedDownload& queued : queue_) {
        const QString id = id_of(queued);
        const QString title = title_or_id(queued.game_entry);
        menu_->addSeparator();
        if (queued.paused) {
            menu_->addAction(menu_text(QStringLiteral("Resume %1").arg(title)), this,
                             [this, id] { resume(id); });
        }
        if (!queued.paused || running) {
            menu_->addAction(menu_text(QStringLiteral("Start %1 now").arg(title)), this,
                             [this, id] { start_now(id); });
        }
        if (!first) {
            menu_->addAction(menu_text(QStringLiteral("Move %1 to top").arg(title)), this,
                             [this, id] { move_to_top(id); });
            menu_->addAction(menu_text(QStringLiteral("Move %1 up").arg(title)), this,
                             [this, id] { move_up(id); });
        }
        menu_->addAction(menu_text(QStringLiteral("Remove %1 from the queue").arg(title)), this,
                         [this, id] { _remove_from_queue(id); });
        first = false;
    }
}

// Cancel pressed (or chosen in the menu).
void DownloadControl::_ask_cancel() {
    if (worker_ == nullptr) return;
    const int run = run_;
    question_title_ = QStringLiteral("Cancel Download");
    question_text_ = QStringLiteral("Stop downloading %1?").arg(title_);
    const bool yes = ask_(question_title_, question_text_);
    question_title_.clear();
    // The question ran its own event loop: the download may have ended meanwhile (which
    // closed the question), and the next one begun.
    if (!yes || worker_ == nullptr || run_ != run) return;
    // The worker stops at its next chunk and reports `cancelled`; when its last file is
    // already in place it completes instead.
    pausing_ = false;
    preempted_title_.clear();
    worker_->cancel();
}

// Found by its title and text: the question is the window's standard box, shown and owned by
// the caller of ask_. Closed as Escape closes it, so it answers No.
void DownloadControl::_close_question() {
    if (question_title_.isEmpty()) return;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        auto* box = qobject_cast<QMessageBox*>(widget);
        if (box != nullptr && box->isVisible() && box->windowTitle() == question_title_ &&
            box->text() == question_text_) {
            box->reject();
        }
    }
}

// Drops a waiting or paused download, and what it left unfinished as Cancel does: its part
// files go, the files already in place stay. Only in the game's own folder: a saved queue
// that names another folder loses nothing there.
void DownloadControl::_remove_from_queue(const QString& game_id) {
    auto it = _find(game_id);
    if (it == queue_.end()) return;
    const QueuedDownload removed = std::move(*it);
    queue_.erase(it);
    log("Removed from queue: " + game_id);
    try {
        const fs::path folder = fs::absolute(removed.install_path.toStdString()).lexically_normal();
        const fs::path own =
            fs::absolute(game_folder_of(Json(game_id.toStdString()))).lexically_normal();
        if (folder == own) drop_part_files(folder, removed.downloads, removed.manifest);
    } catch (const std::exception& e) {
        log(std::string("✗ Could not remove the part files of ") + game_id.toStdString() + ": " +
            e.what());
    }
    _update();
}

// The worker's byte count (a few times a second).
void DownloadControl::_on_received(qint64 received, qint64 total) {
    received_ = received;
    total_ = total;
    rate_.add(now_ms(), received);
}

// Until the first speed is shown, the worker's own texts ("Downloading x (1/9)") tell what
// happens; after it they would only flicker in between.
void DownloadControl::_on_worker_status(const QString& text) {
    if (!speed_shown_) emit status(text);
}

void DownloadControl::_tick() {
    rate_.add(now_ms(), received_);
    double rate = 0;
    if (worker_ == nullptr || received_ <= 0 || !rate_.rate(&rate)) return;
    const QString text = QString::fromStdString(
        speed_line(title_.toStdString(), progress_->value(), rate, received_, total_));
    speed_shown_ = true;
    progress_->setToolTip(text);
    emit status(text);
}

bool DownloadControl::may_close() {
    if (worker_ == nullptr) return true;
    const int run = run_;
    question_title_ = QStringLiteral("Quit Orrenta Games");
    question_text_ = QStringLiteral("A download is running (%1, %2%). Quit and pause it?")
                         .arg(title_, QString::number(progress_->value()));
    const bool yes = ask_(question_title_, question_text_);
    question_title_.clear();
    // A download that ended while the question was open closed it: the answer was about
    // nothing, and the window stays.
    return yes && worker_ != nullptr && run_ == run;
}

// Everything is saved paused first; nothing queued starts again. The window then waits for
// the worker, which looks for a stop request several times a second. What arrived stays, for
// Resume after the next start.
void DownloadControl::end_for_exit() {
    if (exiting_) return;
    if (worker_ != nullptr) saved_at_exit_.push_back(to_saved(running_));
    for (const QueuedDownload& queued : queue_) saved_at_exit_.push_back(to_saved(queued));
    for (SavedDownload& saved : saved_at_exit_) saved.paused = true;
    save_or_log(saved_at_exit_);
    exiting_ = true;
    queue_.clear();
    if (worker_ == nullptr) return;
    pausing_ = true;
    worker_->stop();
}

}  // namespace orrenta

#include "install/download_control.h"

#include <QAction>
#include <QHBoxLayout>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <utility>

#include "base/log.h"
#include "install/download_worker.h"
#include "install/install_rules.h"
#include "service/desktop_notifier.h"

namespace orrenta {

namespace {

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

}  // namespace

// With a queue the button opens a menu instead of asking at once.
DownloadControl::DownloadControl(QHBoxLayout* row, QProgressBar* progress, AskNoFirst ask,
                                 QWidget* parent)
    : QObject(parent), progress_(progress), ask_(std::move(ask)) {
    cancel_btn_ = new QPushButton(QStringLiteral("Cancel"));
    cancel_btn_->setObjectName(QStringLiteral("ghostBtn"));
    cancel_btn_->setToolTip(QStringLiteral("Stop the running download"));
    cancel_btn_->hide();
    connect(cancel_btn_, &QPushButton::clicked, this, [this] {
        if (cancel_btn_->menu() == nullptr) _ask_cancel();
    });
    row->addWidget(cancel_btn_);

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
    rate_timer_->setInterval(1000);
    connect(rate_timer_, &QTimer::timeout, this, [this] {
        rate_.add(now_ms(), received_);
        _show_rate();
    });
}

void DownloadControl::started(DownloadWorker* worker, const QString& game_id,
                              const QString& title) {
    worker_ = worker;
    game_id_ = game_id;
    title_ = title;
    connect(worker, &DownloadWorker::received_changed, this, &DownloadControl::_on_received);
    rate_.reset();
    received_ = total_ = 0;
    _update();
}

void DownloadControl::notify_ended(const QString& text) {
    auto* window = qobject_cast<QWidget*>(parent());
    if (window == nullptr || window->isActiveWindow()) return;
    notifier_->notify(title_, text);
}

void DownloadControl::ended() {
    worker_ = nullptr;
    game_id_.clear();
    _update();
}

bool DownloadControl::requested(const QString& game_id) const {
    if (worker_ != nullptr && game_id_ == game_id) return true;
    return std::any_of(queue_.begin(), queue_.end(),
                       [&](const QueuedDownload& queued) { return id_of(queued) == game_id; });
}

void DownloadControl::enqueue(QueuedDownload request) {
    queue_.push_back(std::move(request));
    _update();
}

std::optional<DownloadControl::QueuedDownload> DownloadControl::take_next() {
    if (worker_ != nullptr || queue_.empty()) return std::nullopt;
    QueuedDownload next = std::move(queue_.front());
    queue_.pop_front();
    return next;
}

// Whenever a download starts or ends or the queue changes.
void DownloadControl::_update() {
    const bool running = worker_ != nullptr;
    cancel_btn_->setVisible(running);
    cancel_btn_->setMenu(running && !queue_.empty() ? menu_ : nullptr);
    // A screen reader says which game the bar counts.
    progress_->setAccessibleName(running ? QStringLiteral("Download progress of ") + title_
                                         : QStringLiteral("Download progress"));
    if (running) {
        if (!rate_timer_->isActive()) rate_timer_->start();
    } else {
        rate_timer_->stop();
        progress_->setToolTip(QString());
    }
}

// The running download first, then the queue in its order.
void DownloadControl::_fill_menu() {
    menu_->clear();
    if (worker_ == nullptr) return;
    const QString running_id = game_id_;
    menu_->addAction(menu_text(QStringLiteral("Cancel %1 (downloading)").arg(title_)), this,
                     [this, running_id] {
                         if (game_id_ == running_id) _ask_cancel();
                     });
    for (const QueuedDownload& queued : queue_) {
        const QString id = id_of(queued);
        menu_->addAction(
            menu_text(
                QStringLiteral("Remove %1 from the queue").arg(title_or_id(queued.game_entry))),
            this, [this, id] { _remove_from_queue(id); });
    }
}

// Cancel pressed (or chosen in the menu).
void DownloadControl::_ask_cancel() {
    if (worker_ == nullptr) return;
    const QString id = game_id_;
    const bool yes =
        ask_(QStringLiteral("Cancel Download"), QStringLiteral("Stop downloading %1?").arg(title_));
    // The question ran its own event loop: the download may have ended meanwhile, and the
    // next one begun.
    if (!yes || worker_ == nullptr || game_id_ != id) return;
    // The worker stops at its next chunk and reports `cancelled`; when its last file is
    // already in place it completes instead.
    worker_->cancel();
}

// Drops a waiting download; nothing was written for it yet.
void DownloadControl::_remove_from_queue(const QString& game_id) {
    auto it = std::find_if(queue_.begin(), queue_.end(),
                           [&](const QueuedDownload& queued) { return id_of(queued) == game_id; });
    if (it == queue_.end()) return;
    queue_.erase(it);
    log("Removed from queue: " + game_id);
    _update();
}

// The worker's byte count (a few times a second).
void DownloadControl::_on_received(qint64 received, qint64 total) {
    received_ = received;
    total_ = total;
    rate_.add(now_ms(), received);
    _show_rate();
}

void DownloadControl::_show_rate() {
    double rate = 0;
    QString text;
    if (worker_ != nullptr && rate_.rate(&rate)) {
        text = QString::fromStdString(transfer_rate_text(rate, received_, total_));
    }
    progress_->setToolTip(text);
}

bool DownloadControl::may_close() {
    if (worker_ == nullptr) return true;
    return ask_(QStringLiteral("Quit Orrenta Games"),
                QStringLiteral("A download is running (%1, %2%). Quit and stop it?")
                    .arg(title_, QString::number(progress_->value())));
}

// Nothing queued starts again. The window then waits for the worker, which looks for a
// stop request several times a second. What arrived stays, for the next run to continue.
void DownloadControl::end_for_exit() {
    queue_.clear();
    if (worker_ == nullptr) return;
    exiting_ = true;
    worker_->stop();
}

}  // namespace orrenta

// The window's controls of its downloads: the queue behind the running download, the Cancel
// button beside the progress bar (a menu once downloads wait), the speed in the bar's tooltip,
// and the questions before a cancel or a quit. The window keeps the download itself (worker,
// thread, pending records) and tells this when a download starts and ends. UI thread only.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <deque>
#include <functional>
#include <optional>

#include "data/json.h"
#include "install/transfer_rate.h"

class QHBoxLayout;
class QMenu;
class QProgressBar;
class QPushButton;
class QTimer;

namespace orrenta {

class DesktopNotifier;
class DownloadWorker;

class DownloadControl : public QObject {
    Q_OBJECT

  public:
    // A download waiting behind the running one, with the arguments it will start with.
    struct QueuedDownload {
        Json downloads;
        QString install_path;
        Json manifest;
        Json game_entry;
    };

    // A Yes/No question whose default button is No; true for Yes.
    using AskNoFirst = std::function<bool(const QString& title, const QString& text)>;

    // Adds the Cancel button (hidden until a download starts) at the end of `row`. `progress`
    // is the window's bar: its tooltip shows the speed, its value the share in the quit
    // question. `parent` owns the menu and the timer.
    DownloadControl(QHBoxLayout* row, QProgressBar* progress, AskNoFirst ask, QWidget* parent);

    // A download of `game_id` runs on `worker` (connected here for its byte counts).
    void started(DownloadWorker* worker, const QString& game_id, const QString& title);
    // The running download has ended, whichever way.
    void ended();
    QString running_title() const { return title_; }

    // True when `game_id` is downloading or waiting.
    bool requested(const QString& game_id) const;
    void enqueue(QueuedDownload request);
    // The oldest waiting download, taken out of the queue; nothing while one runs.
    std::optional<QueuedDownload> take_next();
    const std::deque<QueuedDownload>& queue() const { return queue_; }

    // Closing the window: true when it may close, after asking when a download runs.
    bool may_close();
    // The process ends: the queue is dropped and the running download cancelled; its outcome
    // then shows no box (see exiting).
    void end_for_exit();
    bool exiting() const { return exiting_; }

    // The running (or last) download of this window ended with `text`: when the window is not
    // the active one, the desktop shows a notice with the game's title, and a click on it
    // brings the window to the front. Nothing without a notification service.
    void notify_ended(const QString& text);

    QPushButton* cancel_button() const { return cancel_btn_; }
    QMenu* menu() const { return menu_; }  // filled when it is about to show

  private:
    void _update();  // the Cancel button and its menu follow the queue
    void _fill_menu();
    void _ask_cancel();
    void _remove_from_queue(const QString& game_id);
    void _on_received(qint64 received, qint64 total);
    void _show_rate();

    QProgressBar* progress_;
    AskNoFirst ask_;
    QPushButton* cancel_btn_ = nullptr;
    QMenu* menu_ = nullptr;
    QTimer* rate_timer_ = nullptr;  // samples the speed also while no byte arrives
    TransferRate rate_;
    long long received_ = 0;
    long long total_ = 0;

    QPointer<DownloadWorker> worker_;  // the running download's, null when none runs
    QString game_id_;
    QString title_;
    std::deque<QueuedDownload> queue_;  // waiting behind the running download
    bool exiting_ = false;              // the process ends after this download: no box
    DesktopNotifier* notifier_ = nullptr;
};

}  // namespace orrenta

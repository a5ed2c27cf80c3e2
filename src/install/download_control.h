// The window's controls of its downloads: the queue behind the running download in the user's
// order, Pause and Resume beside the progress bar, the Cancel button (a menu once downloads
// wait), the speed on the status line, and the questions before a cancel or a quit. The queue
// is saved in the data folder whenever it changes and comes back paused at the next start.
// The window keeps the download itself (worker, thread, pending records) and tells this when a
// download starts and ends. UI thread only.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <deque>
#include <functional>
#include <optional>
#include <vector>

#include "data/json.h"
#include "install/saved_queue.h"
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
    // A download with the arguments it starts (or started) with: waiting behind the running
    // one, or paused until the user resumes it.
    struct QueuedDownload {
        Json downloads;
        QString install_path;
        Json manifest;
        Json game_entry;
        bool paused = false;
    };

    enum class State { none, running, waiting, paused };

    // A Yes/No question whose default button is No; true for Yes.
    using AskNoFirst = std::function<bool(const QString& title, const QString& text)>;

    // Adds Pause and Cancel (hidden until there is something to control) at the end of `row`,
    // and takes up the saved queue, every download in it paused. `progress` is the window's
    // bar: its value is the share in the status line and the quit question. `parent` owns the
    // menu and the timer.
    DownloadControl(QHBoxLayout* row, QProgressBar* progress, AskNoFirst ask, QWidget* parent);

    // `request` runs on `worker` (connected here for its byte counts and status texts).
    void started(DownloadWorker* worker, QueuedDownload request);
    // The running download has ended: finished, or stopped (`stopped`) on a cancel, a pause or
    // the end of the process. A stop that was a pause puts it back at the head of the queue,
    // paused; true then.
    bool ended(bool stopped);
    QString running_title() const { return title_; }
    // The status text that announces the start of `title`: says which download was paused
    // for it when "Start now" did that.
    QString starting_text(const QString& title);

    State state_of(const QString& game_id) const;
    bool requested(const QString& game_id) const { return state_of(game_id) != State::none; }
    void enqueue(QueuedDownload request);
    // The first waiting download in the queue's order, taken out; nothing while one runs.
    std::optional<QueuedDownload> take_next();
    // Takes a paused download out of the queue (a new request for the game replaces it).
    void drop_paused(const QString& game_id);
    const std::deque<QueuedDownload>& queue() const { return queue_; }

    // The user's actions, from the buttons, the menu and the store card.
    void pause();                            // the running download
    void pause_all();                        // the running one and every waiting one
    void hold(const QString& game_id);       // a waiting one: paused, in its place
    void resume(const QString& game_id);     // a paused one: runs now, or waits its turn
    void start_now(const QString& game_id);  // pauses the running one for this one
    void move_to_top(const QString& game_id);
    void move_up(const QString& game_id);

    // Closing the window: true when it may close, after asking when a download runs.
    bool may_close();
    // The process ends: the running download and the queue are saved paused, nothing starts
    // again and the running download stops keeping what arrived; its outcome then shows no box
    // (see exiting).
    void end_for_exit();
    bool exiting() const { return exiting_; }

    // The running (or last) download of this window ended with `text`: when the window is not
    // the active one, the desktop shows a notice with the game's title, and a click on it
    // brings the window to the front. Nothing without a notification service.
    void notify_ended(const QString& text);

    QPushButton* pause_button() const { return pause_btn_; }
    QPushButton* cancel_button() const { return cancel_btn_; }
    QMenu* menu() const { return menu_; }  // filled when it is about to show

  signals:
    // The running download, the queue or a state in it changed (the store card follows).
    void changed();
    // Nothing runs and a download waits: the window starts the next one.
    void start_wanted();
    // A text for the status line.
    void status(const QString& text);

  private:
    void _update();  // the buttons and the menu follow the queue; saves it; tells `changed`
    void _save();
    void _fill_menu();
    void _ask_cancel();
    void _remove_from_queue(const QString& game_id);
    std::deque<QueuedDownload>::iterator _find(const QString& game_id);
    void _on_received(qint64 received, qint64 total);
    void _on_worker_status(const QString& text);
    void _tick();
    // Closes a question about the running download that is still open when it ends.
    void _close_question();

    QProgressBar* progress_;
    AskNoFirst ask_;
    QPushButton* pause_btn_ = nullptr;
    QPushButton* cancel_btn_ = nullptr;
    QMenu* menu_ = nullptr;
    QTimer* rate_timer_ = nullptr;  // samples the speed also while no byte arrives
    TransferRate rate_;
    long long received_ = 0;
    long long total_ = 0;
    bool speed_shown_ = false;  // the status line shows the speed, not the worker's texts

    QPointer<DownloadWorker> worker_;  // the running download's, null when none runs
    QueuedDownload running_;           // its arguments
    QString game_id_;
    QString title_;
    int run_ = 0;              // counts the downloads started, so a late answer finds its own
    bool pausing_ = false;     // the running download stops for a pause
    QString preempted_title_;  // paused by "Start now", for the next start's status
    std::deque<QueuedDownload> queue_;  // waiting and paused, behind the running download
    QString question_title_;            // a question about the running download is open
    QString question_text_;
    bool exiting_ = false;  // the process ends after this download: no box, no more saves
    std::vector<SavedDownload> saved_at_exit_;
    DesktopNotifier* notifier_ = nullptr;
};

}  // namespace orrenta

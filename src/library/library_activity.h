// What the library tab keeps besides its widgets: the games that run and the row logos. The
// window holds one of these (a child, so it goes with the window). UI thread unless noted.
#pragma once

#include <QEvent>
#include <QObject>
#include <QPushButton>
#include <QString>
#include <QTimer>
#include <QWidget>
#include <atomic>
#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "library/running_games.h"

namespace orrenta {

class RowIcons;

class LibraryActivity : public QObject {
  public:
    explicit LibraryActivity(QObject* parent) : QObject(parent), watch(this) {}
    // The launcher quits: its running games were alive until now.
    ~LibraryActivity() override { running.note_seen(); }

    // Watching Play: Verify files is enabled with it, and stays enabled to cancel its check.
    // Watching Uninstall: it stays disabled while a check runs; a check does not start while
    // an uninstall runs. The two exclude each other.
    bool eventFilter(QObject* watched, QEvent* event) override {
        auto* button = qobject_cast<QWidget*>(watched);
        if (event->type() != QEvent::EnabledChange || button == nullptr) return false;
        if (button == uninstall_btn) {
            if (verifying && button->isEnabled()) button->setEnabled(false);
        } else if (verify_btn != nullptr) {
            verify_btn->setEnabled((button->isEnabled() && !uninstalling) || verifying);
        }
        return false;
    }

    RowIcons* icons = nullptr;  // row logos
    RunningGames running;       // any thread
    // Ticks while a game runs, so that rows and card follow a game that ends.
    QTimer watch;
    // A Windows game whose first start waits for Wine to prepare its prefix: id and title.
    struct WinePreparation {
        std::string id;
        QString title;
        std::filesystem::path prefix;
    };
    std::optional<WinePreparation> preparing_wine;
    // The running games the rows and card show now.
    std::set<std::string> shown_running;

    // Verify files: its button, and whether a check runs or is to stop (any thread).
    QPushButton* verify_btn = nullptr;
    std::atomic<bool> verifying{false};
    std::atomic<bool> verify_cancelled{false};
    // Uninstall, watched so that it never runs beside a check of the same files.
    QPushButton* uninstall_btn = nullptr;
    bool uninstalling = false;
    // A repair's end, shown once no box is open.
    QString ended_text;

    // The game whose folder Move… is taking elsewhere ("" when none), and the games whose
    // Play check (hashing, repairing, recording) runs: neither starts on the other's files.
    std::string moving;
    std::multiset<std::string> checking_play;
    // The refusal for Play, Verify files or Uninstall of `id` while it is being moved.
    std::optional<QString> refusal_while_moving(const std::string& id, const QString& title) const {
        if (moving.empty() || moving != id) return std::nullopt;
        return QStringLiteral("%1 is being moved. Try again once the move has ended.").arg(title);
    }
};

}  // namespace orrenta

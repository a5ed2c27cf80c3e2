// Desktop notifications through the freedesktop notification service on the session bus
// (org.freedesktop.Notifications). Without a session bus or without that service nothing is
// shown and nothing fails; no service is started for it. UI thread.
#pragma once

#include <QObject>
#include <QString>
#include <functional>
#include <set>

namespace orrenta {

class DesktopNotifier : public QObject {
    Q_OBJECT

  public:
    // `on_click` runs when the user clicks a notification that this object sent.
    DesktopNotifier(std::function<void()> on_click, QObject* parent);

    // Shows `summary` (the game's title) with `body`. Does not wait for the service's answer.
    // True when a notification service was found and asked.
    bool notify(const QString& summary, const QString& body);

  private slots:
    void _action_invoked(uint id, const QString& action);

  private:
    std::function<void()> on_click_;
    std::set<uint> sent_;  // ids the service gave our notifications
    bool listening_ = false;
};

}  // namespace orrenta

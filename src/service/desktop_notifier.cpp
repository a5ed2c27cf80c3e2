#include "service/desktop_notifier.h"

#include <sys/stat.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusReply>
#include <QStringList>
#include <QVariantMap>

#include "base/log.h"

namespace orrenta {

namespace {

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");
// A bus that does not answer must not hold the window.
constexpr int kCallTimeoutMs = 2000;

// True when a session bus can be reached without starting one: its address is given, or the
// user's bus socket exists. Otherwise libdbus might launch a bus of its own.
bool session_bus_known() {
    const QByteArray address = qgetenv("DBUS_SESSION_BUS_ADDRESS");
    if (!address.isEmpty()) return true;
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    struct stat st {};
    return !runtime.isEmpty() && ::stat((runtime + "/bus").constData(), &st) == 0 &&
           S_ISSOCK(st.st_mode);
}

}  // namespace

DesktopNotifier::DesktopNotifier(std::function<void()> on_click, QObject* parent)
    : QObject(parent), on_click_(std::move(on_click)) {}

bool DesktopNotifier::notify(const QString& summary, const QString& body) {
    if (!session_bus_known()) return false;
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return false;
    // Asked by name only: a service that is not running is not started for this. Within the
    // bound too: the bus's own default would hold the window for 25 s.
    QDBusMessage ask = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("NameHasOwner"));
    ask << kService;
    const QDBusReply<bool> owned = bus.call(ask, QDBus::Block, kCallTimeoutMs);
    if (!owned.isValid() || !owned.value()) return false;
    if (!listening_) {
        listening_ = bus.connect(QString(), kPath, kInterface, QStringLiteral("ActionInvoked"),
                                 this, SLOT(_action_invoked(uint, QString)));
    }
    QDBusMessage call =
        QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Notify"));
    call << QStringLiteral("Orrenta Games") << uint(0) << QStringLiteral("orrenta-games") << summary
         << body << QStringList{QStringLiteral("default"), QStringLiteral("Open")}
         << QVariantMap{{QStringLiteral("desktop-entry"),
                         QStringLiteral("games.orrenta.OrrentaGames")}}
         << int(-1);
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, kCallTimeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this](QDBusPendingCallWatcher* done) {
                const QDBusPendingReply<uint> reply = *done;
                if (reply.isError()) {
                    log("Desktop notification failed: " + reply.error().message().toStdString());
                } else {
                    sent_.insert(reply.value());
                }
                done->deleteLater();
            });
    return true;
}

void DesktopNotifier::_action_invoked(uint id, const QString& action) {
    if (sent_.count(id) == 0 || action != QLatin1String("default")) return;
    if (on_click_) on_click_();
}

}  // namespace orrenta

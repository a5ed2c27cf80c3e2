// Desktop notifications against a fake notification service on a private session bus.
#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QElapsedTimer>
#include <QProcess>
#include <QVariantMap>
#include <csignal>
#include <cstdlib>

#include "service/desktop_notifier.h"
#include "support/test_support.h"

namespace orrenta {
namespace {

// Records what it is asked to show, as a notification daemon would.
class FakeNotifications : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

  public:
    struct Shown {
        QString app, summary, body;
        QStringList actions;
    };
    std::vector<Shown> shown;

  public slots:
    uint Notify(const QString& app, uint, const QString&, const QString& summary,
                const QString& body, const QStringList& actions, const QVariantMap&, int) {
        shown.push_back({app, summary, body, actions});
        return 40 + static_cast<uint>(shown.size());
    }
};

// A session bus of this test's own: dbus-daemon, gone with the object. The process's session
// bus is this one from the first use on.
class PrivateSessionBus {
  public:
    PrivateSessionBus() {
        daemon_.start(QStringLiteral("dbus-daemon"),
                      {QStringLiteral("--session"), QStringLiteral("--nofork"),
                       QStringLiteral("--print-address=1")});
        if (!daemon_.waitForStarted(5000) || !daemon_.waitForReadyRead(5000)) return;
        address_ = QString::fromUtf8(daemon_.readLine()).trimmed();
        ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.toUtf8().constData(), 1);
    }
    ~PrivateSessionBus() {
        daemon_.kill();
        daemon_.waitForFinished(5000);
    }
    const QString& address() const { return address_; }
    qint64 pid() const { return daemon_.processId(); }

  private:
    QProcess daemon_;
    QString address_;
};

TEST(DesktopNotifier, TheServiceGetsTheTitleAndAClickComesBack) {
    PrivateSessionBus bus;
    if (bus.address().isEmpty()) GTEST_SKIP() << "dbus-daemon is not installed";

    // Without a notification service on the bus nothing is sent and nothing breaks.
    int clicks = 0;
    DesktopNotifier notifier([&] { ++clicks; }, nullptr);
    EXPECT_FALSE(notifier.notify("Nebula", "Nebula installed!"));

    // The fake service on a connection of its own, as another process would be.
    QDBusConnection service =
        QDBusConnection::connectToBus(bus.address(), QStringLiteral("fake-notifications"));
    ASSERT_TRUE(service.isConnected());
    FakeNotifications fake;
    ASSERT_TRUE(service.registerObject(QStringLiteral("/org/freedesktop/Notifications"), &fake,
                                       QDBusConnection::ExportAllSlots));
    ASSERT_TRUE(service.registerService(QStringLiteral("org.freedesktop.Notifications")));

    EXPECT_TRUE(notifier.notify("Nebula", "Nebula installed!"));
    ASSERT_TRUE(test::wait_until([&] { return !fake.shown.empty(); })) << "nothing arrived";
    EXPECT_EQ(fake.shown[0].app, "Orrenta Games");
    EXPECT_EQ(fake.shown[0].summary, "Nebula");
    EXPECT_EQ(fake.shown[0].body, "Nebula installed!");
    EXPECT_TRUE(fake.shown[0].actions.contains("default")) << "a click would do nothing";

    // Let the answer (the id 41) come back, then click another notification and ours.
    test::wait_until([] { return false; }, std::chrono::milliseconds(200));
    for (uint id : {7u, 41u}) {
        QDBusMessage click = QDBusMessage::createSignal(
            QStringLiteral("/org/freedesktop/Notifications"),
            QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("ActionInvoked"));
        click << id << QStringLiteral("default");
        service.send(click);
    }
    EXPECT_TRUE(test::wait_until([&] { return clicks > 0; })) << "the click never came back";
    test::wait_until([] { return false; }, std::chrono::milliseconds(100));
    EXPECT_EQ(clicks, 1) << "another program's notification raised the window";
    QDBusConnection::disconnectFromBus(QStringLiteral("fake-notifications"));

    // A bus that stops answering holds the window for the notifier's bound, not the bus's
    // own default of 25 s.
    ::kill(static_cast<pid_t>(bus.pid()), SIGSTOP);
    QElapsedTimer held;
    held.start();
    EXPECT_FALSE(notifier.notify("Nebula", "Nebula installed!"));
    EXPECT_LT(held.elapsed(), 10000) << "a hung bus held the window";
    ::kill(static_cast<pid_t>(bus.pid()), SIGCONT);
}

TEST(DesktopNotifier, WithoutASessionBusNothingIsSent) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/orrenta-bus", 1);
    DesktopNotifier notifier(nullptr, nullptr);
    EXPECT_FALSE(notifier.notify("Nebula", "Download failed"));
}

}  // namespace
}  // namespace orrenta

#include "desktop_notifier_test.moc"

// A stand-in notification daemon for the tests: owns org.freedesktop.Notifications on the
// session bus that DBUS_SESSION_BUS_ADDRESS names, appends "{summary}\t{body}\n" of every
// Notify call to the file argv[1], and prints "ready" once it owns the name.
#include <QCoreApplication>
#include <QDBusConnection>
#include <QFile>
#include <QStringList>
#include <QVariantMap>
#include <cstdio>

class FakeNotifications : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

  public:
    explicit FakeNotifications(QString record) : record_(std::move(record)) {}

  public slots:
    uint Notify(const QString&, uint, const QString&, const QString& summary, const QString& body,
                const QStringList&, const QVariantMap&, int) {
        QFile file(record_);
        if (file.open(QIODevice::Append)) file.write((summary + '\t' + body + '\n').toUtf8());
        return ++sent_;
    }

  private:
    QString record_;
    uint sent_ = 0;
};

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc < 2) return 2;
    FakeNotifications fake(QString::fromLocal8Bit(argv[1]));
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.registerObject(QStringLiteral("/org/freedesktop/Notifications"), &fake,
                            QDBusConnection::ExportAllSlots) ||
        !bus.registerService(QStringLiteral("org.freedesktop.Notifications"))) {
        return 1;
    }
    std::puts("ready");
    std::fflush(stdout);
    return app.exec();
}

#include "fake_notifications.moc"

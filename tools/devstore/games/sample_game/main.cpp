// orrenta-sample-game: the program inside the devstore's native sample games. It shows the
// game's title and version (game.json) and whether the launcher handed it a sign-in token
// (auth_token.txt), both read from its working folder. It never shows or records the token.
//
// For tests: ORRENTA_SAMPLE_GAME_REPORT names a file to which one JSON line per run is
// appended (its pid, title, version, arguments, working folder, whether a token came and its
// SHA-256);
// ORRENTA_SAMPLE_GAME_QUIT=1 makes it exit right after writing that line.
#include <QApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

namespace {

QJsonObject read_game_info() {
    QFile file(QDir::current().filePath("game.json"));
    if (!file.open(QIODevice::ReadOnly)) return {};
    return QJsonDocument::fromJson(file.readAll()).object();
}

QByteArray read_token() {
    QFile file(QDir::current().filePath("auth_token.txt"));
    if (!file.open(QIODevice::ReadOnly)) return {};
    return file.readAll();
}

bool append_report(const QString& path, const QJsonObject& report) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append)) return false;
    const QByteArray line = QJsonDocument(report).toJson(QJsonDocument::Compact) + "\n";
    return file.write(line) == line.size();
}

}  // namespace

int main(int argc, char** argv) {
    // Arguments as the launcher passed them, before Qt takes its own options out.
    QJsonArray arguments;
    for (int i = 0; i < argc; ++i) arguments.append(QString::fromLocal8Bit(argv[i]));

    QApplication app(argc, argv);
    const QJsonObject info = read_game_info();
    const QString title = info.value("title").toString(QStringLiteral("Orrenta Sample Game"));
    const QString version = info.value("version").toString();
    const QByteArray token = read_token();
    const bool has_token = !token.isEmpty();

    const QString report_path = qEnvironmentVariable("ORRENTA_SAMPLE_GAME_REPORT");
    if (!report_path.isEmpty()) {
        QJsonObject report{
            {"ran", true},
            {"pid", static_cast<qint64>(QCoreApplication::applicationPid())},
            {"title", title},
            {"version", version},
            {"argv", arguments},
            {"working_folder", QDir::currentPath()},
            {"token_received", has_token},
            {"token_sha256",
             has_token ? QString::fromLatin1(
                             QCryptographicHash::hash(token, QCryptographicHash::Sha256).toHex())
                       : QString()},
        };
        if (!append_report(report_path, report)) return 3;
    }
    if (qEnvironmentVariable("ORRENTA_SAMPLE_GAME_QUIT") == "1") return 0;

    QWidget window;
    window.setWindowTitle(title);
    window.resize(460, 220);
    window.setStyleSheet("QWidget { background: #0f1420; color: #e6edf7; }");
    auto* layout = new QVBoxLayout(&window);
    auto* heading = new QLabel(title);
    heading->setStyleSheet("font-size: 26px; font-weight: bold; color: #8ef0ff;");
    heading->setAlignment(Qt::AlignCenter);
    layout->addWidget(heading);
    if (!version.isEmpty()) {
        auto* version_label = new QLabel("Version " + version);
        version_label->setAlignment(Qt::AlignCenter);
        layout->addWidget(version_label);
    }
    auto* token_label = new QLabel(has_token ? "A sign-in token was received from the launcher."
                                             : "No sign-in token was received.");
    token_label->setAlignment(Qt::AlignCenter);
    token_label->setStyleSheet(has_token ? "color: #7ee787;" : "color: #ff6b6b;");
    layout->addWidget(token_label);
    window.show();
    return app.exec();
}

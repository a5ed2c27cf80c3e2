#include <fcntl.h>
#include <unistd.h>

#include <QApplication>
#include <QIcon>
#include <QSocketNotifier>
#include <QTimer>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <string>

#include "app/launcher.h"
#include "app/single_instance.h"
#include "base/log.h"
#include "base/process_exit.h"
#include "base/session_bus.h"
#include "data/json.h"
#include "data/paths.h"
#include "service/settings.h"

namespace {

int signal_pipe[2] = {-1, -1};
std::function<void()> before_stop;  // tidies up before a stop signal ends the process

void on_stop_signal(int) {
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] ssize_t n = ::write(signal_pipe[1], &byte, 1);
    errno = saved;
}

// SIGTERM and SIGINT end the process on the UI thread with status 0, also while the sign-in
// dialog or a message box runs its own event loop. Unlike closing the window they never ask:
// a running download ends as a cancel ends it.
void end_on_stop_signals(QApplication& app) {
    if (::pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    auto* notifier = new QSocketNotifier(signal_pipe[0], QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, [] {
        char buffer[16];
        while (::read(signal_pipe[0], buffer, sizeof buffer) > 0) {
        }
        if (before_stop) before_stop();
        orrenta::end_process(0);
    });
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
}

constexpr const char* kUsage =
    "Usage: orrenta-games [Qt options] [link]\n"
    "\n"
    "Opens the Orrenta Games store and launcher. A link such as\n"
    "orrenta://store/install/ID, orrenta://store/play/ID or orrenta://store/library/ID\n"
    "installs, plays or shows that game; a launcher already running takes the link over.\n"
    "\n"
    "Options:\n"
    "  -h, --help     show this text and exit\n"
    "  --version      show the version and exit\n"
    "\n"
    "The environment variables ORRENTA_API_BASE_URL, ORRENTA_FIREBASE_AUTH_URL,\n"
    "ORRENTA_FIREBASE_API_KEY and ORRENTA_SUPPORT_CONTACT choose other services.\n"
    "See orrenta-games(6).\n";

// --help and --version answer before anything else: no data folder, no display, no sign-in.
// A link never starts with "-", so neither can be taken for one. Returns true when answered.
bool answered_informational_option(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::cout << kUsage << std::flush;
            return true;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            std::cout << "orrenta-games " ORRENTA_VERSION "\n" << std::flush;
            return true;
        }
    }
    return false;
}

// How long the start waits for the session bus to answer before going on without it.
constexpr int kSessionBusWaitMs = 3000;

// Qt's accessibility bridge starts inside QApplication and waits on the session bus without a
// bound: a bus that takes the connection and never answers kept the window from ever opening.
// Such a bus is left out of this process (an address that fails at once), which leaves the
// screen reader bridge and desktop notices off.
void avoid_silent_session_bus() {
    if (orrenta::probe_session_bus(kSessionBusWaitMs) != orrenta::BusAnswer::silent) return;
    orrenta::log("The session bus did not answer within " +
                 std::to_string(kSessionBusWaitMs / 1000) +
                 " s: starting without it (no screen reader support, no desktop notices)");
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
}

}  // namespace

int main(int argc, char** argv) {
    if (answered_informational_option(argc, argv)) return 0;

    std::string error;
    if (!orrenta::create_data_folders(&error)) {
        std::cerr << "Orrenta Games cannot start: " << error << std::endl;
        return 1;
    }

    avoid_silent_session_bus();
    QApplication app(argc, argv);  // takes Qt's own options out of argv
    orrenta::register_meta_types();
    QApplication::setDesktopFileName(QStringLiteral("games.orrenta.OrrentaGames"));
    QApplication::setWindowIcon(QIcon::fromTheme(
        QStringLiteral("orrenta-games"), QIcon(QStringLiteral(":/icons/orrenta-games.png"))));
    end_on_stop_signals(app);
    orrenta::settings();  // the ORRENTA_* overrides are read once, at start

    // The first argument that Qt left is the deep link; the rest are ignored.
    const QString url = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();

    // One launcher per data folder: a running one takes the link, before any sign-in or window.
    orrenta::SingleInstance instance;
    if (instance.start(url) == orrenta::SingleInstance::Start::HandedOver) {
        orrenta::end_process(0);
        return 0;
    }
    before_stop = [&instance] { instance.close(); };

    orrenta::Launcher window;
    if (window.gate_refused()) {
        orrenta::end_process(0);
        return 0;
    }
    before_stop = [&instance, &window] {
        window.end_download_on_stop_signal();
        instance.close();
    };
    window.show();
    instance.listen([&window](const QString& link) { window.take_hand_over(link); });

    if (!url.isEmpty()) {
        QTimer::singleShot(500, &window, [&window, url] { window.handle_protocol_url(url); });
    }

    const int status = app.exec();
    instance.close();
    // Background requests may still be blocked on the network: leave without waiting for them
    // and without running destructors they could race with.
    orrenta::end_process(status);
    return status;
}

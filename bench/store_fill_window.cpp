// The whole window with a store of many games, as a user starts it: the time from the shown
// window to "Store loaded", the time until every listed row has its logo, and the longest the
// event loop was held meanwhile. bench/store_fill_a11y runs it with and without the
// accessibility bridge.
//
//   bench_store_fill_window [count]       prints one JSON line
//
// With ORRENTA_BENCH_CLIENT_FILE set, a client on the accessibility bus writes the wall-clock
// time (ms since the epoch) at which it read "Store loaded" into that file; the window stays
// until then and reports that time after its own appearance as client_read_ms.
#include <httplib.h>
#include <unistd.h>
#include <zlib.h>

#include <QAccessible>
#include <QApplication>
#include <QBuffer>
#include <QColor>
#include <QDateTime>
#include <QElapsedTimer>
#include <QImage>
#include <QLabel>
#include <QListWidget>
#include <QTimer>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "app/launcher.h"
#include "base/process_exit.h"
#include "data/auth_store.h"
#include "data/json.h"
#include "data/paths.h"
#include "logo_png.h"
#include "service/settings.h"

namespace fs = std::filesystem;
using namespace orrenta;

namespace {

double ms(const QElapsedTimer& timer) { return static_cast<double>(timer.nsecsElapsed()) / 1e6; }

// `text` as a gzip stream; empty when zlib fails.
std::string gzipped(const std::string& text) {
    z_stream stream{};
    if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
        Z_OK) {
        return {};
    }
    std::string out(deflateBound(&stream, text.size()), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    stream.avail_in = static_cast<uInt>(text.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    const bool done = deflate(&stream, Z_FINISH) == Z_STREAM_END;
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return done ? out : std::string();
}

template <typename T>
T* child_named(QWidget& window, const QString& name) {
    for (T* child : window.findChildren<T*>()) {
        if (child->accessibleName() == name) return child;
    }
    return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5000;

    // A home of its own, removed at the end, with a saved sign-in.
    char pattern[] = "/tmp/orrenta-fill-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return 2;
    const fs::path home = pattern;
    ::setenv("HOME", pattern, 1);
    std::string error;
    if (!create_data_folders(&error)) {
        std::cerr << error << "\n";
        return 2;
    }

    Json games = Json::array();
    httplib::Server server;
    const int port = server.bind_to_any_port("127.0.0.1");
    const std::string origin = "http://127.0.0.1:" + std::to_string(port);
    for (int i = 0; i < count; ++i) {
        games.push_back({{"id", "game-" + std::to_string(i)},
                         {"title", "Game " + std::to_string(i)},
                         {"price", i % 3 == 0 ? Json(9.99) : Json(0)},
                         {"description", "A description of game " + std::to_string(i)},
                         {"developer", "Studio " + std::to_string(i % 40)},
                         {"logo_url", origin + "/logo/" + std::to_string(i) + ".png"}});
    }
    // Compressed once, as a static server or a CDN keeps it. Left to httplib, every answer
    // would be compressed anew with brotli at its highest quality: 1.4 s of the stand-in's
    // own time for 5,000 entries, counted as the launcher's.
    const std::string catalogue = games.dump();
    const std::string catalogue_gzip = gzipped(catalogue);
    if (catalogue_gzip.empty()) return 2;
    const std::string logo = logo_png(QColor(0, 120, 160));
    server.Get("/games", [&](const httplib::Request& req, httplib::Response& res) {
        const bool gzip = req.get_header_value("Accept-Encoding").find("gzip") != std::string::npos;
        const std::string& body = gzip ? catalogue_gzip : catalogue;
        if (gzip) res.set_header("Content-Encoding", "gzip");
        // A body from a provider of known length goes out as it is, never compressed again.
        res.set_content_provider(body.size(), "application/json",
                                 [&body](size_t offset, size_t length, httplib::DataSink& sink) {
                                     return sink.write(body.data() + offset, length);
                                 });
    });
    server.Get(R"(/logo/\d+\.png)", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(logo, "image/png");
    });
    std::thread serving([&] { server.listen_after_bind(); });
    serving.detach();

    Settings s = settings();
    s.api_base_url = s.games_json_url = origin + "/games";
    s.firebase_auth_url = origin + "/firebase";
    set_settings_for_testing(s);
    save_auth_data("bench-token", Json{{"email", "bench@orrenta.test"}}, false);

    QApplication app(argc, argv);
    register_meta_types();
    QElapsedTimer since_start;
    since_start.start();
    auto* window = new Launcher();
    window->show();
    QElapsedTimer since_shown;
    since_shown.start();
    const qint64 shown_at = QDateTime::currentMSecsSinceEpoch();
    const char* client_env = std::getenv("ORRENTA_BENCH_CLIENT_FILE");
    const std::string client_file = client_env != nullptr ? client_env : "";
    double client_read_ms = -1;
    // The client's figure, once it has written one.
    auto client_done = [&] {
        if (client_file.empty() || client_read_ms >= 0) return true;
        std::ifstream in(client_file);
        double read_at = 0;
        if (!(in >> read_at)) return false;
        client_read_ms = read_at - static_cast<double>(shown_at);
        return true;
    };

    QListWidget* list = child_named<QListWidget>(*window, QStringLiteral("Games in the store"));
    QLabel* status = nullptr;
    for (QLabel* label : window->findChildren<QLabel*>()) {
        if (label->styleSheet().contains("font-size: 11px")) status = label;
    }
    if (list == nullptr || status == nullptr) {
        std::cerr << "the store list or the status line was not found\n";
        return 2;
    }

    double loaded_ms = -1;
    double loaded_from_start_ms = -1;
    double logos_ms = -1;
    double longest_hold_ms = 0;
    QElapsedTimer tick;
    tick.start();
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        longest_hold_ms = std::max(longest_hold_ms, ms(tick));
        tick.restart();
        // The first rows are enough: the rest may come as the list is scrolled.
        if (loaded_ms < 0 && status->text() == QLatin1String("Store loaded") && list->count() > 0) {
            loaded_ms = ms(since_shown);
            loaded_from_start_ms = ms(since_start);
        }
        if (ms(since_shown) > 60000) app.quit();
    });
    poll.start(5);
    // Counting icons costs time of its own, so less often.
    QTimer icons;
    QObject::connect(&icons, &QTimer::timeout, [&] {
        if (loaded_ms < 0) return;
        if (logos_ms < 0) {
            for (int row = list->count() - 1; row >= 0; --row) {
                if (list->item(row)->icon().isNull()) return;
            }
            logos_ms = ms(since_shown);
        }
        if (client_done()) app.quit();
    });
    icons.start(100);
    app.exec();

    const Json result = {{"rows", count},
                         {"bridge", QAccessible::isActive()},
                         {"store_loaded_ms", loaded_ms},
                         {"store_loaded_from_start_ms", loaded_from_start_ms},
                         {"all_logos_ms", logos_ms},
                         {"client_read_ms", client_read_ms},
                         {"longest_hold_ms", longest_hold_ms}};
    std::cout << result.dump() << std::endl;
    fs::remove_all(home);
    // Image transfers may still be running: leave without waiting for them.
    end_process(loaded_ms >= 0 ? 0 : 1);
    return 0;
}

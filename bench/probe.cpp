// One measured operation of the launcher per run, for bench/run. Each subcommand drives the
// code the window uses and prints one JSON line with its times; bench/run owns the servers,
// the file sets and the references.
//
//   bench_probe install <downloads.json> <game folder> [--rate-limit BYTES_PER_S]
//                       [--connections N] [--network-wait-s S] [--segment-threshold BYTES]
//       A DownloadWorker on its own QThread, progress and status connected to a shown
//       progress bar and status label as the window connects them; timed from "Starting
//       download for" to the finished signal handled on the UI thread. Reports peak RSS.
//       The options are the worker's bandwidth limit, connection limit and bound of the wait
//       for a network that is down, and the size from which a file comes in segments (0:
//       none). SIGUSR1 stops the download as closing the window does (part files kept); it
//       then reports "stopped" and exits with 3. SIGUSR2 lifts the rate limit, as clearing
//       it in the settings does.
//   bench_probe verify <remote manifest.json> <game folder>
//       Play's verification of the folder (its manifest.json, when present, is the local
//       manifest), timed from "Comparing N remote files" to its decision. Reports the bytes
//       the process read meanwhile.
//   bench_probe make-logos <cache folder> <count>     cached logos for the two below
//   bench_probe store-fill <cache folder> <count>     the store list filled as the window fills
//                                                    it, every row listed, every icon shown
//   bench_probe logo-loop <cache folder> <count>      only loading and scaling the same logos
//   bench_probe logo-stall <count> <delay ms>
//       The list filled while every logo is missing and a loopback server answers each one
//       late; reports the UI thread's longest stretch without handling events.
#include <httplib.h>
#include <signal.h>
#include <sys/resource.h>

#include <QApplication>
#include <QBuffer>
#include <QColor>
#include <QElapsedTimer>
#include <QImage>
#include <QLabel>
#include <QListWidget>
#include <QPixmap>
#include <QProgressBar>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/status_line.h"
#include "base/log.h"
#include "base/ui_thread.h"
#include "data/json.h"
#include "data/json_io.h"
#include "install/download_worker.h"
#include "library/verification.h"
#include "logo_png.h"
#include "service/image_fetch.h"
#include "service/image_loader.h"
#include "service/row_icons.h"
#include "shown_list.h"
#include "store/store_list.h"

namespace fs = std::filesystem;
using namespace orrenta;

namespace {

constexpr int kLogoEdge = 48;    // the store list's icons
constexpr int kLogoSliceMs = 8;  // as the store tab asks for its logos

long peak_rss_kib() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Bytes this process has read through read(2) and friends so far (all threads).
long long read_chars() {
    std::ifstream io("/proc/self/io");
    std::string key;
    long long value = 0;
    while (io >> key >> value) {
        if (key == "rchar:") return value;
    }
    return -1;
}

// CPU time of the whole process (all threads) so far, in ms.
double cpu_ms() {
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// CPU time of the calling thread so far, in ms.
double thread_cpu_ms() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

double ms_since(const QElapsedTimer& timer) {
    return static_cast<double>(timer.nsecsElapsed()) / 1e6;
}

void print(const Json& result) { std::cerr << "RESULT " << result.dump() << std::endl; }

std::string logo_url(int i) { return "http://logos.test/logo/" + std::to_string(i) + ".png"; }

Json catalogue(int count, const std::string& url_base = {}) {
    Json games = Json::array();
    for (int i = 0; i < count; ++i) {
        games.push_back(
            {{"id", "game-" + std::to_string(i)},
             {"title", "Game " + std::to_string(i)},
             {"price", i % 3 == 0 ? Json(9.99) : Json(0)},
             {"description", "A description of game " + std::to_string(i)},
             {"logo_url",
              url_base.empty() ? logo_url(i) : url_base + "/logo/" + std::to_string(i) + ".png"}});
    }
    return games;
}

struct InstallOptions {
    long long rate_limit = 0;
    int connections = 0;
    int network_wait_s = 0;            // 0: the worker's own bound
    long long segment_threshold = -1;  // -1: the worker's own; 0: no file in segments
};

volatile sig_atomic_t stop_asked = 0;
void on_stop_signal(int) { stop_asked = 1; }
volatile sig_atomic_t lift_asked = 0;
void on_lift_signal(int) { lift_asked = 1; }

int install(const fs::path& downloads_file, const fs::path& game_folder,
            const InstallOptions& options) {
    const Json downloads = read_json_file(downloads_file);

    // The window's progress bar and status line.
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* progress = new QProgressBar();
    progress->setRange(0, 100);
    progress->setFormat(QStringLiteral("%p%"));
    progress->setTextVisible(true);
    auto* status = new QLabel();
    layout->addWidget(progress);
    layout->addWidget(status);
    StatusLine status_line(status, nullptr);  // what _set_status does on the UI thread
    window.resize(1100, 80);
    window.show();
    QApplication::processEvents();

    int statuses = 0;
    int progresses = 0;
    bool ok = false;
    bool stopped = false;
    QString message;
    double elapsed = 0;

    const double cpu_before = cpu_ms();
    const double ui_cpu_before = thread_cpu_ms();
    double ui_cpu = 0;
    QElapsedTimer timer;
    timer.start();
    log("Starting download for: bench");
    status_line.set(QStringLiteral("Starting download..."));
    progress->setValue(0);
    auto* worker = new DownloadWorker(downloads, QString::fromStdString(game_folder.string()),
                                      Json{{"version", "1"}}, QStringLiteral("bench"));
    worker->set_rate_limit(options.rate_limit);
    worker->set_connection_limit(options.connections);
    if (options.segment_threshold >= 0) {
        worker->set_segments(options.segment_threshold, kSegmentBytes);
    }
    if (options.network_wait_s > 0) {
        worker->set_network_wait_bound(std::chrono::seconds(options.network_wait_s));
    }
    // The signal only sets a flag; the UI thread passes it on, as the window's close would.
    struct sigaction on_usr1 {};
    on_usr1.sa_handler = on_stop_signal;
    ::sigaction(SIGUSR1, &on_usr1, nullptr);
    // SIGUSR2 lifts the rate limit, as clearing it in the settings does.
    struct sigaction on_usr2 {};
    on_usr2.sa_handler = on_lift_signal;
    ::sigaction(SIGUSR2, &on_usr2, nullptr);
    QTimer stop_poll;
    QObject::connect(&stop_poll, &QTimer::timeout, [&] {
        if (lift_asked != 0) {
            lift_asked = 0;
            worker->set_rate_limit(0);
        }
        if (stop_asked != 0) {
            worker->stop();
            stop_poll.stop();
        }
    });
    stop_poll.start(5);
    auto* thread = new QThread();
    worker->moveToThread(thread);
    QObject::connect(worker, &DownloadWorker::progress_changed, &window, [&](int value) {
        ++progresses;
        progress->setValue(value);
    });
    QObject::connect(worker, &DownloadWorker::status_changed, &window, [&](const QString& text) {
        ++statuses;
        status_line.set(text);
    });
    QObject::connect(worker, &DownloadWorker::finished, &window,
                     [&](bool success, const QString& text, const QString&) {
                         thread->quit();
                         thread->wait();
                         elapsed = ms_since(timer);
                         ok = success;
                         message = text;
                         status_line.set(text);
                         ui_cpu = thread_cpu_ms() - ui_cpu_before;
                         QApplication::quit();
                     });
    QObject::connect(worker, &DownloadWorker::cancelled, &window, [&](const QString&) {
        thread->quit();
        thread->wait();
        elapsed = ms_since(timer);
        stopped = true;
        message = QStringLiteral("stopped");
        ui_cpu = thread_cpu_ms() - ui_cpu_before;
        QApplication::quit();
    });
    QObject::connect(thread, &QThread::started, worker, &DownloadWorker::run);
    thread->start();
    QApplication::exec();
    delete worker;
    delete thread;

    print({{"ok", ok},
           {"stopped", stopped},
           {"message", message.toStdString()},
           {"ms", elapsed},
           {"cpu_ms", cpu_ms() - cpu_before},
           {"ui_cpu_ms", ui_cpu},
           {"files", downloads.size()},
           {"statuses", statuses},
           {"progress_updates", progresses},
           {"peak_rss_kib", peak_rss_kib()}});
    return stopped ? 3 : ok ? 0 : 1;
}

// The options after `install`'s two paths; false on one it does not know or a bad number.
bool install_options(const QStringList& args, int first, InstallOptions* options) {
    for (int i = first; i < args.size(); i += 2) {
        if (i + 1 >= args.size()) return false;
        bool number = false;
        const long long value = args[i + 1].toLongLong(&number);
        if (!number || value < 0) return false;
        if (args[i] == QLatin1String("--rate-limit")) {
            options->rate_limit = value;
        } else if (args[i] == QLatin1String("--connections") && value <= 64) {
            options->connections = static_cast<int>(value);
        } else if (args[i] == QLatin1String("--network-wait-s") && value <= 24 * 3600) {
            options->network_wait_s = static_cast<int>(value);
        } else if (args[i] == QLatin1String("--segment-threshold")) {
            options->segment_threshold = value;
        } else {
            return false;
        }
    }
    return true;
}

int verify(const fs::path& remote_file, const fs::path& game_folder) {
    const Json remote = read_json_file(remote_file);
    const Json local = read_local_manifest(game_folder);
    const long long read_before = read_chars();
    const double cpu_before = cpu_ms();
    QElapsedTimer timer;
    timer.start();
    const VerificationPlan plan = plan_verification(remote, local, game_folder, nullptr);
    if (!local.is_null()) remove_outdated_files(plan.outdated, remote, game_folder);
    if (plan.downloads.empty()) log("✓ All files up to date - launching game");
    const double elapsed = ms_since(timer);
    const double cpu = cpu_ms() - cpu_before;
    const long long read_bytes = read_chars() - read_before;
    print({{"ok", plan.downloads.empty()},
           {"ms", elapsed},
           {"files", remote["files"].size()},
           {"downloads", plan.downloads.size()},
           {"cpu_ms", cpu},
           {"local_manifest", !local.is_null()},
           {"read_bytes", read_bytes}});
    return plan.downloads.empty() ? 0 : 1;
}

int make_logos(const fs::path& cache, int count) {
    fs::create_directories(cache);
    QImage image(128, 128, QImage::Format_ARGB32);
    for (int i = 0; i < count; ++i) {
        image.fill(QColor::fromHsv(i % 360, 200, 100 + i % 150));
        for (int y = 0; y < 128; y += 4) image.setPixelColor(i % 128, y, Qt::white);
        const fs::path file = cache / image_cache_name(logo_url(i));
        if (!image.save(QString::fromStdString(file.string()), "PNG")) return 1;
    }
    print({{"ok", true}, {"logos", count}});
    return 0;
}

// What _populate_store_list does with a catalogue whose logos are all in the cache.
int store_fill(const fs::path& cache, int count) {
    const Json games = catalogue(count);
    BackgroundThreads background;
    bench::ShownList shown;
    RowIcons icons(&shown.list, kLogoEdge, background, nullptr);
    QElapsedTimer timer;
    timer.start();
    icons.begin_fill();
    // As the window lists the store, then as End lists every row.
    StoreRows rows(&shown.list);
    rows.fill(games);
    rows.fetch_all();
    // Cache look-ups a slice per event-loop pass, the logos found handed over at the end.
    std::vector<std::pair<int, QString>> found;
    bool asked = false;
    for_each_in_slices(
        &icons, shown.list.count(), kLogoSliceMs, [] { return true; },
        [&](int row) {
            const auto url =
                image_url_of(member_or(games[static_cast<size_t>(row)], "logo_url", nullptr));
            if (!url) return;
            if (auto file = cached_image(*url, cache)) {
                found.emplace_back(row, QString::fromStdString(file->string()));
            }
        },
        [&] {
            for (const auto& [row, path] : found) icons.set_row_logo(row, path);
            asked = true;
        });
    while (!asked || icons.waiting() > 0) {
        QApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    QApplication::processEvents();
    const double elapsed = ms_since(timer);
    int with_icon = 0;
    for (int row = 0; row < shown.list.count(); ++row) {
        if (!shown.list.item(row)->icon().isNull()) ++with_icon;
    }
    background.wait_all();
    print({{"ok", with_icon == count}, {"ms", elapsed}, {"rows", count}, {"icons", with_icon}});
    return with_icon == count ? 0 : 1;
}

int logo_loop(const fs::path& cache, int count) {
    QElapsedTimer timer;
    timer.start();
    int loaded = 0;
    for (int i = 0; i < count; ++i) {
        const QPixmap pixmap(
            QString::fromStdString((cache / image_cache_name(logo_url(i))).string()));
        const QPixmap scaled =
            pixmap.scaled(kLogoEdge, kLogoEdge, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        if (!scaled.isNull()) ++loaded;
    }
    const double elapsed = ms_since(timer);
    print({{"ok", loaded == count}, {"ms", elapsed}, {"logos", loaded}});
    return loaded == count ? 0 : 1;
}

// Missing logos from a slow server: the UI thread must keep handling events.
int logo_stall(int count, int delay_ms) {
    httplib::Server server;
    server.new_task_queue = [] { return new httplib::ThreadPool(64); };
    const std::string body = logo_png(QColor(20, 140, 200));
    server.Get(R"(/logo/.*)", [&](const httplib::Request&, httplib::Response& res) {
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        res.set_content(body, "image/png");
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { server.listen_after_bind(); });

    char pattern[] = "/tmp/orrenta-probe-logos-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return 1;
    const fs::path cache = pattern;
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    const Json games = catalogue(count, base);

    BackgroundThreads background;
    bench::ShownList shown;
    RowIcons icons(&shown.list, kLogoEdge, background, nullptr);
    ImageLoader loader;
    int arrived = 0;

    // The longest stretch between two turns of the event loop, seen by a 5 ms timer.
    QElapsedTimer since_tick;
    double longest = 0;
    QTimer ticker;
    ticker.setInterval(5);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        longest = std::max(longest, ms_since(since_tick));
        since_tick.restart();
    });

    QElapsedTimer timer;
    timer.start();
    since_tick.start();
    ticker.start();
    icons.begin_fill();
    fill_store_rows(&shown.list, games);
    for (int row = 0; row < shown.list.count(); ++row) {
        const std::string url = base + "/logo/" + std::to_string(row) + ".png";
        const int generation = icons.generation();
        loader.request(url, cache, {}, &icons, [&, row, generation](const QString& path) {
            ++arrived;
            if (icons.generation() == generation) icons.set_row_logo(row, path);
        });
    }
    while (arrived < count || icons.waiting() > 0) {
        QApplication::processEvents(QEventLoop::WaitForMoreEvents);
        if (timer.elapsed() > 120000) break;
    }
    ticker.stop();
    const double elapsed = ms_since(timer);
    background.wait_all();
    server.stop();
    serving.join();
    std::error_code ec;
    fs::remove_all(cache, ec);
    print({{"ok", arrived == count},
           {"ms", elapsed},
           {"logos", arrived},
           {"longest_stall_ms", longest}});
    return arrived == count ? 0 : 1;
}

int usage() {
    std::cerr
        << "usage: bench_probe install|verify|make-logos|store-fill|logo-loop|logo-stall ...\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    register_meta_types();
    const QStringList args = QApplication::arguments();
    if (args.size() < 2) return usage();
    const QString command = args[1];
    auto arg = [&](int i) { return fs::path(args.value(i).toStdString()); };
    try {
        InstallOptions options;
        if (command == "install" && args.size() >= 4 && install_options(args, 4, &options))
            return install(arg(2), arg(3), options);
        if (command == "verify" && args.size() == 4) return verify(arg(2), arg(3));
        if (command == "make-logos" && args.size() == 4) return make_logos(arg(2), args[3].toInt());
        if (command == "store-fill" && args.size() == 4) return store_fill(arg(2), args[3].toInt());
        if (command == "logo-loop" && args.size() == 4) return logo_loop(arg(2), args[3].toInt());
        if (command == "logo-stall" && args.size() == 4)
            return logo_stall(args[2].toInt(), args[3].toInt());
    } catch (const std::exception& e) {
        std::cerr << "bench_probe " << command.toStdString() << ": " << e.what() << std::endl;
        return 1;
    }
    return usage();
}

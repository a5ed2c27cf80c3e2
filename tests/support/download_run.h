// Runs a DownloadWorker on a thread of its own through its signals, as the window does, and
// records what the window would be shown.
#pragma once

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "install/download_worker.h"
#include "support/test_support.h"

namespace orrenta::test {

struct DownloadOutcome {
    using Clock = std::chrono::steady_clock;
    std::vector<int> progress;
    std::vector<std::string> statuses;
    std::vector<Clock::time_point> status_times;  // when each status reached the window
    int finished = 0;
    int cancelled = 0;
    bool success = false;
    std::string message;
    std::string game_id;
};

// `started` runs on the test's thread once the worker runs (to cancel or stop it, say);
// `before` before it runs (to set its limits). A network that is down fails the run at once
// unless `before` gives the worker a wait.
inline DownloadOutcome run_download(const Json& downloads, const std::filesystem::path& folder,
                                    const Json& manifest = Json{{"version", "2.0"}},
                                    const std::optional<std::string>& token = std::nullopt,
                                    const std::function<void(DownloadWorker&)>& started = {},
                                    const std::function<void(DownloadWorker&)>& before = {}) {
    DownloadOutcome out;
    QThread thread;
    auto* worker = new DownloadWorker(downloads, QString::fromStdString(folder.string()), manifest,
                                      QStringLiteral("game-1"), token);
    worker->set_network_wait_bound(std::chrono::seconds(0));
    if (before) before(*worker);
    worker->moveToThread(&thread);
    QObject context;
    QObject::connect(worker, &DownloadWorker::progress_changed, &context,
                     [&out](int v) { out.progress.push_back(v); });
    QObject::connect(worker, &DownloadWorker::status_changed, &context, [&out](const QString& s) {
        out.statuses.push_back(s.toStdString());
        out.status_times.push_back(DownloadOutcome::Clock::now());
    });
    QObject::connect(worker, &DownloadWorker::finished, &context,
                     [&out](bool ok, const QString& message, const QString& id) {
                         ++out.finished;
                         out.success = ok;
                         out.message = message.toStdString();
                         out.game_id = id.toStdString();
                     });
    QObject::connect(worker, &DownloadWorker::cancelled, &context, [&out](const QString& id) {
        ++out.cancelled;
        out.game_id = id.toStdString();
    });
    QObject::connect(&thread, &QThread::started, worker, &DownloadWorker::run);
    thread.start();
    if (started) started(*worker);
    EXPECT_TRUE(
        wait_until([&] { return out.finished + out.cancelled > 0; }, std::chrono::seconds(60)))
        << "the download never reported its end";
    thread.quit();
    thread.wait();
    QCoreApplication::processEvents();
    delete worker;
    EXPECT_EQ(out.finished + out.cancelled, 1)
        << "the window would handle the end of one download twice";
    EXPECT_EQ(out.game_id, "game-1");
    return out;
}

}  // namespace orrenta::test

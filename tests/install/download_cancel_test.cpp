// The download worker's side of a cancel: it stops inside a file, takes its part file away
// and reports a cancel instead of a result.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>
#include <atomic>
#include <filesystem>

#include "install/download_worker.h"
#include "support/file_server.h"
#include "support/test_support.h"

namespace orrenta {
namespace {

namespace fs = std::filesystem;

TEST(DownloadCancel, StopsInsideAFileRemovesItsPartAndReportsACancel) {
    test::TempHome home;
    std::atomic<bool> stopping{false};
    test::FileServer server;
    test::ScopedSettings settings(server.url("/games"));
    server.serve("/a.dat", "aaaa", /*length=*/false);  // no Content-Length: no total
    // A body that never ends: only a cancel ends this download.
    server.route("/endless.dat", [&](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider(
            "application/octet-stream", [&](size_t, httplib::DataSink& sink) {
                static const std::string block(65536, 'e');
                return !stopping && sink.write(block.data(), block.size());
            });
    });
    const fs::path folder = home.path() / "game";
    const Json downloads = {{{"path", "a.dat"}, {"url", server.url("/a.dat")}},
                            {{"path", "data/endless.dat"}, {"url", server.url("/endless.dat")}}};

    QThread thread;
    auto* worker = new DownloadWorker(downloads, QString::fromStdString(folder.string()),
                                      Json{{"version", "1"}}, QStringLiteral("game"));
    worker->moveToThread(&thread);
    QObject context;
    int finished = 0, cancelled = 0;
    qint64 received_at_cancel = -1;
    // Without sizes each file has one percentage, sent with its first chunk: the second one
    // asks to stop while the endless file is arriving (on the download thread itself).
    QObject::connect(
        worker, &DownloadWorker::progress_changed, worker,
        [worker](int percent) {
            if (percent == 75) worker->cancel();
        },
        Qt::DirectConnection);
    QObject::connect(worker, &DownloadWorker::received_changed, &context,
                     [&](qint64 received, qint64) { received_at_cancel = received; });
    QObject::connect(worker, &DownloadWorker::finished, &context, [&] { ++finished; });
    QObject::connect(worker, &DownloadWorker::cancelled, &context, [&](const QString& id) {
        EXPECT_EQ(id, "game");
        ++cancelled;
    });
    QObject::connect(&thread, &QThread::started, worker, &DownloadWorker::run);
    thread.start();
    const bool ended =
        test::wait_until([&] { return finished + cancelled > 0; }, std::chrono::seconds(20));
    stopping = true;
    thread.quit();
    thread.wait();
    QCoreApplication::processEvents();
    delete worker;
    ASSERT_TRUE(ended) << "the cancelled download never ended";

    EXPECT_EQ(cancelled, 1);
    EXPECT_EQ(finished, 0) << "a cancel was reported as a result";
    EXPECT_LT(received_at_cancel, 64 << 20) << "the download ran on long after the cancel";
    EXPECT_EQ(test::read_bytes(folder / "a.dat"), "aaaa");
    EXPECT_FALSE(fs::exists(folder / "data/endless.dat.part"));
    EXPECT_FALSE(fs::exists(folder / "data/endless.dat"));
    EXPECT_FALSE(fs::exists(folder / "manifest.json"));
}

}  // namespace
}  // namespace orrenta

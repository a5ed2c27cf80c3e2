// Fetches missing images off the UI thread, so the window never waits on the network.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "service/http_client.h"

namespace orrenta {

class ImageLoader : public QObject {
    Q_OBJECT

  public:
    using ReadyFn = std::function<void(const QString& path)>;

    explicit ImageLoader(QObject* parent = nullptr, int max_transfers = 4);
    // Running transfers are abandoned: they finish on their own and report to nobody.
    ~ImageLoader() override;

    // UI thread. Fetches `url` into `cache_dir` unless it is there already, and then calls
    // `on_ready` on the UI thread with the cache file, provided `context` still exists (a
    // null context is not checked). Nothing is called when the fetch fails. A request for a
    // file whose transfer is already queued or running waits for that transfer.
    void request(const std::string& url, const std::filesystem::path& cache_dir,
                 const Headers& headers, QObject* context, ReadyFn on_ready);

    int running() const { return running_; }
    int queued() const { return static_cast<int>(queue_.size()); }

  private:
    struct Waiter {
        QPointer<QObject> context;
        bool guarded = false;
        ReadyFn on_ready;
    };
    struct Job {
        std::string url;
        std::filesystem::path cache_dir;
        Headers headers;
        std::filesystem::path key;  // the cache file
    };

    void _start_jobs();
    void _finished(const std::filesystem::path& key,
                   const std::optional<std::filesystem::path>& file);

    const int max_transfers_;
    int running_ = 0;
    std::deque<Job> queue_;
    std::map<std::filesystem::path, std::vector<Waiter>> waiters_;  // queued or running
};

}  // namespace orrenta

#include "service/image_loader.h"

#include <QFile>
#include <thread>

#include "base/ui_thread.h"
#include "service/image_fetch.h"

namespace orrenta {

namespace fs = std::filesystem;

ImageLoader::ImageLoader(QObject* parent, int max_transfers)
    : QObject(parent), max_transfers_(max_transfers > 0 ? max_transfers : 1) {}

ImageLoader::~ImageLoader() = default;

void ImageLoader::request(const std::string& url, const fs::path& cache_dir, const Headers& headers,
                          QObject* context, ReadyFn on_ready) {
    if (url.empty()) return;
    const fs::path key = cache_dir / image_cache_name(url);
    Waiter waiter{QPointer<QObject>(context), context != nullptr, std::move(on_ready)};
    auto it = waiters_.find(key);
    if (it != waiters_.end()) {
        it->second.push_back(std::move(waiter));
        return;
    }
    waiters_[key].push_back(std::move(waiter));
    queue_.push_back(Job{url, cache_dir, headers, key});
    _start_jobs();
}

void ImageLoader::_start_jobs() {
    while (running_ < max_transfers_ && !queue_.empty()) {
        Job job = std::move(queue_.front());
        queue_.pop_front();
        ++running_;
        // Detached, waited for by nobody: the window never waits for a picture, not even when
        // it closes (main ends the process without waiting for threads). The fetch is bounded
        // by its time-outs and deadline, writes only its own temporary file in the cache, and
        // holds only values and a guarded pointer, read on the UI thread: it may outlive the
        // loader.
        QPointer<ImageLoader> self(this);
        std::thread([self, job = std::move(job)] {
            std::optional<fs::path> file = fetch_image(job.url, job.cache_dir, job.headers);
            post_to_ui([self, key = job.key, file] {
                if (self) self->_finished(key, file);
            });
        }).detach();
    }
}

// UI thread.
void ImageLoader::_finished(const fs::path& key, const std::optional<fs::path>& file) {
    --running_;
    std::vector<Waiter> waiting;
    auto it = waiters_.find(key);
    if (it != waiters_.end()) {
        waiting = std::move(it->second);
        waiters_.erase(it);
    }
    _start_jobs();
    if (!file) return;
    const QString path = QFile::decodeName(file->c_str());
    for (auto& waiter : waiting) {
        if (waiter.guarded && !waiter.context) continue;
        if (waiter.on_ready) waiter.on_ready(path);
    }
}

}  // namespace orrenta

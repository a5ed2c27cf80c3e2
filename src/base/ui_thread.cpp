/*
 * Ties work to the Qt application's thread: on_ui_thread compares the current thread with the
 * application's, post_to_ui queues a function there, and BackgroundThreads counts detached worker
 * threads so its owner can wait for all of them.
 */
#include "base/ui_thread.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>
#include <exception>
#include <iostream>
#include <thread>

namespace orrenta {

bool on_ui_thread() {
    auto* app = QCoreApplication::instance();
    return app != nullptr && QThread::currentThread() == app->thread();
}

void post_to_ui(std::function<void()> fn) {
    auto* app = QCoreApplication::instance();
    // Without an application object the function is dropped, not run.
    if (app == nullptr) return;
    QMetaObject::invokeMethod(app, std::move(fn), Qt::QueuedConnection);
}

BackgroundThreads::~BackgroundThreads() { wait_all(); }

void BackgroundThreads::start(std::function<void()> work) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The count rises before the thread starts, so a wait_all right after start already waits
        // for it.
        ++running_;
    }
    // Each thread captures this and decrements the count after its work, so the object must
    // outlive every thread; the destructor waits for the count to reach zero.
    std::thread([this, work = std::move(work)] {
        try {
            work();
        } catch (const std::exception& e) {
            // Every task has its own failure scope; this only guards against a slip.
            std::cerr << "background task failed: " << e.what() << std::endl;
        } catch (...) {
            std::cerr << "background task failed" << std::endl;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        if (--running_ == 0) idle_.notify_all();
    }).detach();
}

void BackgroundThreads::wait_all() {
    std::unique_lock<std::mutex> lock(mutex_);
    idle_.wait(lock, [this] { return running_ == 0; });
}

int BackgroundThreads::running() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return running_;
}

}  // namespace orrenta

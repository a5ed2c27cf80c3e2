// Ending a worker's thread from the UI thread.
#pragma once

#include <QThread>
#include <memory>
#include <utility>

#include "base/ui_thread.h"

namespace orrenta {

// Quits `thread` and waits for it, clears both slots, and releases thread and worker only
// once the UI thread is back in its event loop: the caller may still be running inside the
// worker (handle_confirm calls into the window, which ends the preparation thread).
template <class Worker>
void end_worker_thread(QThread*& thread, Worker*& worker) {
    QThread* t = std::exchange(thread, nullptr);
    Worker* w = std::exchange(worker, nullptr);
    if (t != nullptr) {
        t->quit();
        t->wait();
    }
    struct Release {
        QThread* thread;
        Worker* worker;
        ~Release() {
            delete worker;
            delete thread;
        }
    };
    std::shared_ptr<Release> release(new Release{t, w});
    post_to_ui([release] {});
}

}  // namespace orrenta

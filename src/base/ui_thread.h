// Hand-over from background threads to the UI thread, and short-lived background threads.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>

namespace orrenta {

// True on the thread that owns the application object.
bool on_ui_thread();

// Runs `fn` on the UI thread, queued behind what is already posted. Posts from one thread
// run in the order posted. Dropped when no application object exists.
void post_to_ui(std::function<void()> fn);

// Short-lived background threads that never keep the process alive (main leaves with _exit).
// The owner's destructor calls wait_all(), so a thread may use its owner until it returns.
class BackgroundThreads {
  public:
    BackgroundThreads() = default;
    BackgroundThreads(const BackgroundThreads&) = delete;
    BackgroundThreads& operator=(const BackgroundThreads&) = delete;
    ~BackgroundThreads();

    // Any thread.
    void start(std::function<void()> work);
    // Blocks until every started thread has returned.
    void wait_all();
    int running() const;

  private:
    mutable std::mutex mutex_;
    std::condition_variable idle_;
    int running_ = 0;
};

}  // namespace orrenta

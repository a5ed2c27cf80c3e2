/*
 * Takes an advisory lock with retries until a steady-clock deadline passes, sleeping between tries
 * off the UI thread and turning an event loop without user input on it. A process-wide reporter,
 * guarded by a mutex, gets the waiting text once per wait besides the log.
 */
#include "base/lock_wait.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "base/ui_thread.h"

namespace orrenta {

namespace {

constexpr std::chrono::milliseconds kRetryEvery{50};

std::mutex reporter_mutex;
std::function<void(const std::string&)> wait_reporter;

void report_wait(const std::string& text) {
    log(text);
    // The reporter is copied under the mutex and called after it is released, so a slow reporter
    // never holds the mutex and one that calls set_lock_wait_reporter does not deadlock.
    std::function<void(const std::string&)> reporter;
    {
        std::lock_guard<std::mutex> lock(reporter_mutex);
        reporter = wait_reporter;
    }
    if (reporter) reporter(text);
}

void pause(std::chrono::milliseconds span) {
    if (!on_ui_thread()) {
        std::this_thread::sleep_for(span);
        return;
    }
    // Timers, queued signals and the stop signal's notifier run meanwhile; clicks and keys
    // wait, so nothing the user does starts inside the waiting operation.
    QEventLoop loop;
    QTimer::singleShot(span, &loop, &QEventLoop::quit);
    loop.exec(QEventLoop::ExcludeUserInputEvents);
}

}  // namespace

UniqueFd take_lock(const LockWait& wait, std::chrono::milliseconds bound) {
    UniqueFd fd = try_lock_file(wait.path);
    if (fd.valid()) return fd;
    if (bound.count() <= 0) throw LockBusy(wait.busy);
    report_wait(wait.waiting);
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!fd.valid()) {
        // The time left is measured again each turn and the last pause is cut to it, so a pause
        // never runs past the deadline.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            // Whole seconds only: 5000 ms logs as 5 s, 1500 ms as 1 s.
            log("Gave up waiting after " + std::to_string(bound.count() / 1000) +
                " s: " + wait.busy);
            throw LockBusy(wait.busy);
        }
        pause(std::min(left, kRetryEvery));
        fd = try_lock_file(wait.path);
    }
    return fd;
}

std::string lock_busy_message(const LockBusy& busy, const std::string& what_now) {
    return std::string(busy.what()) + " and has not let go of it within " +
           std::to_string(kLockWaitBound.count() / 1000) +
           " s; it may be stopped or not responding.\n\n" + what_now;
}

void set_lock_wait_reporter(std::function<void(const std::string&)> reporter) {
    std::lock_guard<std::mutex> lock(reporter_mutex);
    wait_reporter = std::move(reporter);
}

}  // namespace orrenta

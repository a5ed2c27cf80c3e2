#include "base/blocking_call.h"

#include <QEventLoop>
#include <exception>
#include <memory>
#include <thread>
#include <utility>

#include "base/ui_thread.h"

namespace orrenta {

bool call_keeping_window_alive(std::function<void()> call) {
    // Shared with the call's thread, which may outlive this frame after a quit. `loop` is
    // read and cleared only on the UI thread.
    struct Shared {
        std::exception_ptr error;
        bool done = false;  // UI thread
        QEventLoop* loop = nullptr;
    };
    auto shared = std::make_shared<Shared>();
    std::thread thread([shared, call = std::move(call)] {
        std::exception_ptr error;
        try {
            call();
        } catch (...) {
            error = std::current_exception();
        }
        post_to_ui([shared, error] {
            shared->error = error;
            shared->done = true;
            if (shared->loop != nullptr) shared->loop->quit();
        });
    });

    // QCoreApplication::exit ends every running event loop of the UI thread, this one too,
    // and a loop started after it returns at once.
    QEventLoop loop;
    shared->loop = &loop;
    loop.exec(QEventLoop::ExcludeUserInputEvents);
    shared->loop = nullptr;
    if (!shared->done) {
        // The application quits: main ends the process right after its event loop without
        // waiting for threads, and this one touches nothing but what it owns.
        thread.detach();
        return false;
    }
    thread.join();
    if (shared->error) std::rethrow_exception(shared->error);
    return true;
}

}  // namespace orrenta

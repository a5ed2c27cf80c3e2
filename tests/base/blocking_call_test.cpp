#include "base/blocking_call.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>

#include "support/test_support.h"

namespace orrenta {
namespace {

using namespace std::chrono_literals;

TEST(CallKeepingWindowAlive, TheEventLoopTurnsUntilTheCallReturns) {
    const auto caller = std::this_thread::get_id();
    std::thread::id ran_on;
    int ticks = 0;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
    timer.start(10);
    const bool returned = call_keeping_window_alive([&] {
        ran_on = std::this_thread::get_id();
        std::this_thread::sleep_for(300ms);
    });
    EXPECT_TRUE(returned);
    EXPECT_NE(ran_on, caller) << "the call ran on the window's thread";
    EXPECT_GE(ticks, 5) << "timers stood still while the call ran";
}

TEST(CallKeepingWindowAlive, TheCallsFailureReachesTheCaller) {
    EXPECT_THROW(call_keeping_window_alive([] { throw std::runtime_error("refused"); }),
                 std::runtime_error);
}

// A quit ends the wait at once; the call goes on by itself and ends with what it owns.
TEST(CallKeepingWindowAlive, AQuitEndsTheWaitWithoutTheCall) {
    auto release = std::make_shared<std::atomic<bool>>(false);
    auto ended = std::make_shared<std::atomic<bool>>(false);
    // The call ends two seconds on in any case, so a wait that holds on to it shows as late
    // instead of hanging the test.
    std::thread releaser([release] {
        std::this_thread::sleep_for(2s);
        *release = true;
    });
    std::optional<bool> returned;
    QTimer::singleShot(0, [&] {
        returned = call_keeping_window_alive([release, ended] {
            while (!*release) std::this_thread::sleep_for(5ms);
            *ended = true;
        });
    });
    QTimer::singleShot(100, [] { QCoreApplication::exit(0); });
    QCoreApplication::exec();
    ASSERT_TRUE(returned.has_value()) << "the wait did not end with the quit";
    EXPECT_FALSE(*returned);
    EXPECT_FALSE(*ended) << "the wait ended only with the call";
    releaser.join();
    EXPECT_TRUE(test::wait_until([&] { return ended->load(); }));
}

}  // namespace
}  // namespace orrenta

// Interim answers ("100 Continue") are no data: a server that sends nothing else is waited
// for no longer than one that sends nothing at all, by either client.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "service/http_client.h"
#include "service/http_transfers.h"
#include "support/raw_server.h"

namespace orrenta {
namespace {

using Clock = std::chrono::steady_clock;

// The server sends 100 Continue every 20 ms for up to 20 seconds against a 1-second timeout. A
// client that took each interim answer as progress would run far past the 5-second bounds checked
// below.
TEST(InterimAnswers, EndlessContinuesEndAtTheWaitForDataBound) {
    // Setting done at the end stops the server loop, so the server does not keep sending for the
    // rest of its 20 seconds.
    std::atomic<bool> done{false};
    test::RawServer raw([&](int fd, const std::string&) {
        const auto until = Clock::now() + std::chrono::seconds(20);
        while (!done && Clock::now() < until &&
               test::RawServer::send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n")) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    });
    StreamHandlers handlers;
    bool responded = false;
    handlers.on_response = [&](long, long long) { responded = true; };

    const auto blocking_start = Clock::now();
    HttpClient client;
    // The blocking client is expected to give up with HttpError after its 1-second timeout.
    EXPECT_THROW(client.stream_get(raw.url("/f"), {}, 1, handlers), HttpError);
    EXPECT_LT(Clock::now() - blocking_start, std::chrono::seconds(5))
        << "interim answers held a blocking transfer open";

    const auto parallel_start = Clock::now();
    HttpTransfers transfers(4);
    std::exception_ptr failure;
    bool ended = false;
    HttpTransfers::Request request;
    request.url = raw.url("/f");
    request.timeout_s = 1;
    transfers.start(request, handlers, [&](std::exception_ptr f) {
        failure = f;
        ended = true;
    });
    // run_once(100) drives the transfer, and the 10-second cap stops a stuck transfer from hanging
    // the test.
    while (!ended && Clock::now() - parallel_start < std::chrono::seconds(10)) {
        transfers.run_once(100);
    }
    ASSERT_TRUE(ended) << "interim answers held a transfer in flight open";
    EXPECT_LT(Clock::now() - parallel_start, std::chrono::seconds(5));
    try {
        std::rethrow_exception(failure);
    } catch (const HttpError& e) {
        // The failure must be a plain timeout: no status, and not broken off, since no real answer
        // ever began.
        EXPECT_FALSE(e.is_status());
        EXPECT_FALSE(e.broken_off()) << "no answer began: nothing to retry";
        EXPECT_NE(std::string(e.what()).find("timed out"), std::string::npos) << e.what();
    }
    // on_response must not fire for any of the 100 answers.
    EXPECT_FALSE(responded) << "an interim answer was reported as the answer";
    done = true;
}

}  // namespace
}  // namespace orrenta

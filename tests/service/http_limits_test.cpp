/*
 * Puts http_get and HttpClient::stream_get through a local host whose routes misbehave: an endless
 * body, a body that trickles a byte every half second, and answers labelled gzip, deflate or an
 * unknown encoding. A table pairs each route with CallLimits, the failure text expected (or none)
 * and an upper bound on time. Each call must end within that bound, and any failure must be an
 * HttpError that carries no status. The Gate lets trickling handlers stop once the test ends.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "service/http_client.h"
#include "support/encoded_bodies.h"
#include "support/test_support.h"

namespace orrenta {
namespace {

using Clock = std::chrono::steady_clock;
using test::encoded_sample_text;
using test::kDeflateSample;
using test::kGzipSample;
using test::LoopbackServer;

// Lets stalling handlers return as soon as the test is over.
struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
    // Opening on destruction makes each trickling handler stop within one wait of 500 ms.
    ~Gate() {
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
        cv.notify_all();
    }
    // True when the limit passed with the gate still closed, false once it is open.
    bool wait(std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> lock(mutex);
        return !cv.wait_for(lock, limit, [this] { return open; });
    }
};

// Every answer of a misbehaving host ends a whole-body call with a clear failure in bounded
// time, and so does a cancel; a well-formed encoded answer arrives decoded, through both kinds
// of call.
TEST(HttpLimits, MisbehavingAnswersEndWithAClearFailure) {
    Gate gate;
    LoopbackServer host;
    host.server.Get("/endless", [](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("application/json", [](size_t, httplib::DataSink& sink) {
            // 64 KiB per call with no end, so only a size cap can stop it.
            const std::string block(64 * 1024, '[');
            return sink.write(block.data(), block.size());
        });
    });
    host.server.Get("/trickle", [&gate](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("application/json",
                                         [&gate](size_t, httplib::DataSink& sink) {
                                             // Returns false once the gate opens, which ends the
                                             // response; until then one byte every 500 ms keeps
                                             // the transfer alive.
                                             if (!gate.wait(std::chrono::milliseconds(500)))
                                                 return false;
                                             return sink.write(" ", 1);
                                         });
    });
    // Makes a handler that sends the given bytes labelled with the given Content-Encoding.
    const auto encoded = [](const std::string& encoding, const std::string& body) {
        return [encoding, body](const httplib::Request&, httplib::Response& res) {
            res.set_header("Content-Encoding", encoding);
            res.set_content(body, "application/json");
        };
    };
    host.server.Get("/gzip", encoded("gzip", kGzipSample));
    host.server.Get("/deflate", encoded("deflate", kDeflateSample));
    host.server.Get("/unknown", encoded("x-squash", "squashed"));
    host.start();

    struct Case {
        const char* what;
        std::string path;
        CallLimits limits;
        std::string failure;  // "" when the body arrives
        double max_seconds;
    };
    // CallLimits takes a byte cap, a deadline in seconds and, optionally, a cancel check; the cap
    // of 1024 * 1024 is the 1048576 in the expected message.
    const std::vector<Case> cases = {
        {"an endless body stops at its cap",
         "/endless",
         {1024 * 1024, 60},
         "response too large: more than 1048576 bytes",
         10},
        {"a trickle stops at the deadline",
         "/trickle",
         {CallLimits::kJsonBody, 2},
         "Operation timed out: no complete answer within 2 seconds",
         5},
        {"a cancel ends a silent wait",
         "/trickle",
         {CallLimits::kJsonBody, 60, [] { return true; }},
         "aborted",
         2},
        {"gzip is decoded", "/gzip", {}, "", 5},
        {"deflate is decoded", "/deflate", {}, "", 5},
        {"an encoding libcurl cannot decode fails",
         "/unknown",
         {},
         "Unrecognized content encoding",
         5},
    };
    for (const auto& c : cases) {
        const auto start = Clock::now();
        std::string failure;
        std::string body;
        try {
            // The 3-second time-out is never reached by the trickle, since a byte arrives every
            // 500 ms, so only the deadline in the limits ends it.
            body = http_get(host.url(c.path), {}, 3, true, c.limits).body;
        } catch (const HttpError& e) {
            // Every failure in the table comes from the transport side, never from an HTTP status.
            EXPECT_FALSE(e.is_status()) << c.what;
            failure = e.what();
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        EXPECT_LT(seconds, c.max_seconds) << c.what;
        if (c.failure.empty()) {
            EXPECT_EQ(failure, "") << c.what;
            EXPECT_EQ(body, encoded_sample_text()) << c.what;
        } else {
            // Matched as a substring, since the message may carry more text around it.
            EXPECT_NE(failure.find(c.failure), std::string::npos) << c.what << ": " << failure;
        }
    }

    // Streams (game files, images) are decoded the same way.
    std::string streamed;
    StreamHandlers handlers;
    handlers.on_chunk = [&streamed](const char* data, size_t size) { streamed.append(data, size); };
    HttpClient client;
    // stream_get decodes gzip as well, and fails on the unknown encoding.
    client.stream_get(host.url("/gzip"), {}, 3, handlers);
    EXPECT_EQ(streamed, encoded_sample_text());
    EXPECT_THROW(client.stream_get(host.url("/unknown"), {}, 3, handlers), HttpError);
    // A stream given a deadline keeps it.
    const auto start = Clock::now();
    // The sixth argument is a one-second deadline, so the trickle fails well under four seconds.
    EXPECT_THROW(client.stream_get(host.url("/trickle"), {}, 3, handlers, 8192, 1), HttpError);
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 4);
}

}  // namespace
}  // namespace orrenta

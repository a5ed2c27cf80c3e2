// HttpTransfers on its own: a done handler may start and abort other transfers while the
// loop ends several at once; a connection is not reused across a change of receive buffers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>

#include "service/http_transfers.h"
#include "support/file_server.h"
#include "support/raw_server.h"

namespace orrenta {
namespace {

TEST(HttpTransfers, ADoneHandlerStartsAndAbortsTransfers) {
    test::FileServer server;
    server.serve("/a", "first");
    server.serve("/c", "third");
    server.serve("/d", "started from a done handler");
    std::atomic<bool> release{false};
    // A body that never ends until the test is over.
    server.route("/slow", [&release](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider(
            "application/octet-stream", [&release](size_t, httplib::DataSink& sink) {
                if (release) return false;
                sink.write("x", 1);
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                return true;
            });
    });

    HttpTransfers transfers(4);
    std::map<std::string, std::string> bodies;
    std::map<std::string, int> done;
    auto start = [&](const std::string& path, HttpTransfers::Done extra = {}) {
        HttpTransfers::Request request;
        request.url = server.url(path);
        request.timeout_s = 5;
        StreamHandlers handlers;
        handlers.on_chunk = [&bodies, path](const char* data, size_t size) {
            bodies[path].append(data, size);
        };
        return transfers.start(request, handlers, [&done, path, extra](std::exception_ptr failure) {
            EXPECT_FALSE(failure) << path << " failed";
            ++done[path];
            if (extra) extra(failure);
        });
    };

    const HttpTransfers::Id slow = start("/slow");
    // The slow body has begun before /a may end it.
    const auto began = std::chrono::steady_clock::now();
    while (bodies["/slow"].empty() &&
           std::chrono::steady_clock::now() - began < std::chrono::seconds(5)) {
        transfers.run_once(50);
    }
    ASSERT_FALSE(bodies["/slow"].empty());
    start("/a", [&](std::exception_ptr) {
        transfers.abort(slow);
        start("/d");
    });
    start("/c");

    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (transfers.active() > 0 && std::chrono::steady_clock::now() < until) {
        transfers.run_once(50);
    }
    release = true;
    EXPECT_EQ(transfers.active(), 0u) << "a transfer started or aborted in a handler was lost";
    EXPECT_EQ(done["/slow"], 0) << "an aborted transfer reported an end";
    EXPECT_EQ(done["/a"], 1);
    EXPECT_EQ(done["/c"], 1);
    EXPECT_EQ(done["/d"], 1);
    EXPECT_EQ(bodies["/d"], "started from a done handler");
    EXPECT_EQ(bodies["/c"], "third");
}

// A limit gives new connections small receive buffers; once it is lifted, a connection made
// under it would hold a far download near the old limit if it were reused.
TEST(HttpTransfers, NoConnectionIsReusedAcrossAChangeOfReceiveBuffers) {
    struct Case {
        const char* label;
        bool lift;
        std::chrono::milliseconds pause;  // between the first transfer and the others
        int after, again;                 // connections after the second and the third
    };
    const Case cases[] = {
        {"the limit kept: one connection for all", false, std::chrono::milliseconds(0), 1, 1},
        {"lifted: the first transfers after it have new ones", true, std::chrono::milliseconds(0),
         2, 3},
        // libcurl's whole-second ages: the later path, where a new connection is reused.
        {"lifted, the next transfers seconds later", true, std::chrono::milliseconds(2300), 2, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        test::RawServer server([](int fd, const std::string&) {
            return test::RawServer::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
        });
        HttpTransfers transfers(4);
        auto fetch = [&](const std::string& path) {
            HttpTransfers::Request request;
            request.url = server.url(path);
            request.timeout_s = 5;
            bool ended = false;
            transfers.start(request, {}, [&ended](std::exception_ptr failure) {
                EXPECT_FALSE(failure);
                ended = true;
            });
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (!ended && std::chrono::steady_clock::now() < until) transfers.run_once(50);
            EXPECT_TRUE(ended) << path;
        };
        transfers.set_rate_limit(1 << 20);
        fetch("/under-the-limit");
        if (c.lift) transfers.set_rate_limit(0);
        std::this_thread::sleep_for(c.pause);
        fetch("/after");
        EXPECT_EQ(server.connections(), c.after);
        fetch("/again");
        EXPECT_EQ(server.connections(), c.again);
    }
}

}  // namespace
}  // namespace orrenta

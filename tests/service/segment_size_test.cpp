// Our connections announce segments of at most 16 KiB, so on loopback (64 KiB segments) an
// answer a little larger than a new connection's receive window does not wait for the
// delayed ack before its last bytes.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>

#include "service/http_client.h"
#include "support/raw_server.h"

namespace orrenta {
namespace {

TEST(SegmentSize, ConnectionsAnnounceSegmentsOfAtMost16KiB) {
    std::atomic<int> segment{0};
    test::RawServer raw([&](int fd, const std::string&) {
        int value = 0;
        socklen_t length = sizeof value;
        if (::getsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &value, &length) == 0) segment = value;
        test::RawServer::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
        return false;
    });
    const HttpResponse response = http_get(raw.url("/file"), {}, 10);
    EXPECT_EQ(response.body, "ok");
    EXPECT_GT(segment.load(), 0);
    EXPECT_LE(segment.load(), 16 * 1024) << "the server may send loopback's 64 KiB segments";
}

}  // namespace
}  // namespace orrenta

// Big files over several connections: segments land at their own offsets whatever order they
// come in, a broken segment is asked for again alone, a stopped download asks only for what
// it lacks, and a server without ranges or a record that does not fit costs nothing but speed.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "install/fetch_rules.h"
#include "service/md5.h"
#include "support/download_run.h"
#include "support/raw_server.h"
#include "support/test_support.h"

namespace orrenta {
namespace {

namespace fs = std::filesystem;
using test::RawServer;

constexpr long long kSegment = 64 * 1024;
// Eight segments and a short one: 8 full and 1 of 1000 bytes.
constexpr size_t kSize = 8 * kSegment + 1000;

std::string file_bytes(size_t size, char seed) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(seed + i * 7 + i / 251);
    return bytes;
}

// A request's "Range: bytes=FIRST-LAST" (LAST -1 when open); nothing without one.
struct Range {
    long long first = 0;
    long long last = -1;
};
std::optional<Range> range_of(const std::string& head) {
    const std::string value = RawServer::header(head, "Range");
    if (value.rfind("bytes=", 0) != 0) return std::nullopt;
    const size_t dash = value.find('-');
    Range range;
    range.first = std::stoll(value.substr(6, dash - 6));
    if (dash + 1 < value.size()) range.last = std::stoll(value.substr(dash + 1));
    return range;
}

// Answers the range asked for (the whole body without one); `cut_after` ends the connection
// after that many bytes of the body. With a `pause`, the body goes 4 KiB at a time, each piece
// after the pause.
bool answer(int fd, const std::string& head, const std::string& body,
            size_t cut_after = std::string::npos, std::chrono::milliseconds pause = {}) {
    const auto range = range_of(head);
    std::string reply, part;
    if (range) {
        const long long size = static_cast<long long>(body.size());
        const long long last = range->last < 0 ? size - 1 : std::min(range->last, size - 1);
        part = body.substr(static_cast<size_t>(range->first),
                           static_cast<size_t>(last - range->first + 1));
        reply = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " +
                std::to_string(range->first) + "-" + std::to_string(last) + "/" +
                std::to_string(size) + "\r\n";
    } else {
        part = body;
        reply = "HTTP/1.1 200 OK\r\n";
    }
    reply += "Content-Length: " + std::to_string(part.size()) + "\r\n\r\n";
    if (pause.count() > 0) {
        bool open = RawServer::send_all(fd, reply);
        for (size_t at = 0; open && at < std::min(cut_after, part.size()); at += 4096) {
            std::this_thread::sleep_for(pause);
            open = RawServer::send_all(fd, part.substr(at, std::min<size_t>(4096, cut_after - at)));
        }
        return open && cut_after >= part.size();
    }
    if (cut_after < part.size()) {
        RawServer::send_all(fd, reply + part.substr(0, cut_after));
        return false;
    }
    return RawServer::send_all(fd, reply + part);
}

std::vector<Range> ranges_asked(const RawServer& server) {
    std::vector<Range> ranges;
    for (const auto& head : server.heads()) ranges.push_back(range_of(head).value_or(Range{0, -2}));
    return ranges;
}

long long bytes_asked(const std::vector<Range>& ranges, long long size) {
    long long total = 0;
    for (const auto& r : ranges) total += (r.last < 0 ? size - 1 : r.last) - r.first + 1;
    return total;
}

class SegmentedDownloadTest : public ::testing::Test {
  protected:
    void SetUp() override { folder = home.path() / "lib" / "game-1"; }

    Json list(const RawServer& server) const {
        return Json::array({{{"path", "big.pak"},
                             {"url", server.url("/big.pak")},
                             {"size", body.size()},
                             {"md5", md5_hex(body)}}});
    }

    // Runs the download with small segments; `started` runs once the worker runs.
    test::DownloadOutcome run(const RawServer& server,
                              const std::function<void(DownloadWorker&)>& started = {},
                              int connections = 4) {
        return test::run_download(list(server), folder, Json{{"version", "2.0"}}, std::nullopt,
                                  started, [connections](DownloadWorker& worker) {
                                      worker.set_segments(4 * kSegment, kSegment, 0);
                                      worker.set_connection_limit(connections);
                                  });
    }

    void expect_installed() {
        EXPECT_EQ(test::read_bytes(folder / "big.pak"), body);
        EXPECT_FALSE(fs::exists(folder / "big.pak.part"));
        EXPECT_FALSE(fs::exists(folder / "big.pak.part.segments"));
    }

    test::TempHome home;
    fs::path folder;
    const std::string body = file_bytes(kSize, 'b');
};

TEST_F(SegmentedDownloadTest, SegmentsArrivingOutOfOrderMakeTheRightFile) {
    // The earlier a segment, the later its answer: the last ones are on disk first.
    RawServer server([&](int fd, const std::string& head) {
        const auto range = range_of(head);
        const long long index = range ? range->first / kSegment : 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(std::max(0LL, 8 - index) * 15));
        return answer(fd, head, body);
    });
    const auto out = run(server);
    ASSERT_TRUE(out.success) << out.message;
    expect_installed();
    const auto ranges = ranges_asked(server);
    EXPECT_EQ(ranges.size(), 9u) << "one request per segment";
    EXPECT_EQ(bytes_asked(ranges, kSize), static_cast<long long>(kSize)) << "a byte asked twice";
    EXPECT_GT(server.connections(), 1) << "the segments did not share out over connections";
    EXPECT_LE(server.connections(), 4) << "more connections than the download's budget";
    EXPECT_EQ(out.statuses.front(), "Downloading big.pak (1/1)");
}

// A file starts with four segments at once and takes more connections only while each of
// them is slower than the mark, however many the download may use. The server sends 4 KiB
// every 50 ms on each connection (80 KB/s), so that segments last long enough to overlap.
TEST_F(SegmentedDownloadTest, MoreConnectionsOnlyWhileEachIsSlow) {
    struct Case {
        const char* label;
        double slow_bytes_per_s;
        bool more_than_four;
    };
    for (const Case c :
         {Case{"slower than the mark", 1e6, true}, Case{"faster than the mark", 20e3, false}}) {
        SCOPED_TRACE(c.label);
        fs::remove_all(folder);
        std::atomic<int> in_flight{0}, most{0};
        RawServer server([&](int fd, const std::string& head) {
            const int now = ++in_flight;
            for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
            }
            const bool open =
                answer(fd, head, body, std::string::npos, std::chrono::milliseconds(50));
            --in_flight;
            return open;
        });
        const auto out = test::run_download(list(server), folder, Json{{"version", "2.0"}},
                                            std::nullopt, {}, [&](DownloadWorker& worker) {
                                                SegmentRule rule;
                                                rule.threshold = 4 * kSegment;
                                                rule.segment_bytes = kSegment;
                                                rule.near_answer_ms = 0;
                                                rule.slow_bytes_per_s = c.slow_bytes_per_s;
                                                worker.set_segments(rule);
                                                worker.set_connection_limit(16);
                                            });
        ASSERT_TRUE(out.success) << out.message;
        expect_installed();
        EXPECT_EQ(most.load() > 4, c.more_than_four) << most.load() << " segments at once";
    }
}

TEST_F(SegmentedDownloadTest, AServerIgnoringRangesSendsTheFileWholeOnOneConnection) {
    RawServer server(
        [&](int fd, const std::string&) { return answer(fd, "GET / HTTP/1.1\r\n", body); });
    const auto out = run(server);
    ASSERT_TRUE(out.success) << out.message;
    expect_installed();
    EXPECT_EQ(server.heads().size(), 1u);
    EXPECT_EQ(server.connections(), 1);
}

// A near server (loopback, a LAN) gives one connection all it can carry: the file's first
// segment, then its rest on the same connection.
TEST_F(SegmentedDownloadTest, ANearServerSendsTheRestAfterTheFirstSegmentOnOneConnection) {
    RawServer server([&](int fd, const std::string& head) { return answer(fd, head, body); });
    const auto out = test::run_download(
        list(server), folder, Json{{"version", "2.0"}}, std::nullopt, {},
        // However slow the build, this server counts as near.
        [](DownloadWorker& worker) { worker.set_segments(4 * kSegment, kSegment, 60000); });
    ASSERT_TRUE(out.success) << out.message;
    expect_installed();
    std::vector<std::string> ranges;
    for (const auto& head : server.heads()) ranges.push_back(RawServer::header(head, "Range"));
    EXPECT_EQ(ranges, (std::vector<std::string>{"bytes=0-" + std::to_string(kSegment - 1),
                                                "bytes=" + std::to_string(kSegment) + "-"}));
    EXPECT_EQ(server.connections(), 1);
}

TEST_F(SegmentedDownloadTest, FilesBelowTheThresholdAreOneOrdinaryRequest) {
    const std::string small = file_bytes(3 * kSegment, 's');
    RawServer server([&](int fd, const std::string& head) { return answer(fd, head, small); });
    const Json downloads = Json::array({{{"path", "small"},
                                         {"url", server.url("/small")},
                                         {"size", small.size()},
                                         {"md5", md5_hex(small)}}});
    const auto out = test::run_download(
        downloads, folder, Json{{"version", "2.0"}}, std::nullopt, {},
        [](DownloadWorker& worker) { worker.set_segments(4 * kSegment, kSegment, 0); });
    ASSERT_TRUE(out.success) << out.message;
    EXPECT_EQ(test::read_bytes(folder / "small"), small);
    ASSERT_EQ(server.heads().size(), 1u);
    EXPECT_EQ(RawServer::header(server.heads()[0], "Range"), "");
}

TEST_F(SegmentedDownloadTest, ASegmentCutOffIsAskedForAgainAloneFromWhereItStopped) {
    std::atomic<bool> cut{false};
    const long long third = 2 * kSegment;
    RawServer server([&](int fd, const std::string& head) {
        const auto range = range_of(head);
        if (range && range->first == third && !cut.exchange(true)) {
            return answer(fd, head, body, 1000);
        }
        return answer(fd, head, body);
    });
    const auto out = run(server);
    ASSERT_TRUE(out.success) << out.message;
    expect_installed();
    const auto ranges = ranges_asked(server);
    EXPECT_EQ(ranges.size(), 10u) << "one request per segment and one retry";
    EXPECT_EQ(bytes_asked(ranges, kSize), static_cast<long long>(kSize) + kSegment - 1000)
        << "more than the cut segment's rest was asked again";
    const bool retried = std::any_of(ranges.begin(), ranges.end(), [&](const Range& r) {
        return r.first == third + 1000 && r.last == third + kSegment - 1;
    });
    EXPECT_TRUE(retried) << "the cut segment was not continued where it stopped";
}

TEST_F(SegmentedDownloadTest, AStoppedDownloadAsksOnlyForWhatItLacks) {
    // The first run: the first half comes whole, each segment of the second half only half,
    // then the server holds its connections until the download stops.
    std::atomic<bool> release{false};
    std::atomic<int> held{0};
    {
        RawServer first([&](int fd, const std::string& head) {
            const auto range = range_of(head);
            if (!range || range->first < 4 * kSegment) return answer(fd, head, body);
            answer(fd, head, body, kSegment / 2 - 1);
            ++held;
            while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            return false;
        });
        const auto out = run(first, [&](DownloadWorker& worker) {
            ASSERT_TRUE(
                test::wait_until([&] { return held.load() >= 4; }, std::chrono::seconds(20)));
            // The halves that were sent are on their way to disk.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            worker.stop();
        });
        release = true;
        EXPECT_EQ(out.cancelled, 1);
        EXPECT_TRUE(fs::exists(folder / "big.pak.part.segments"));
    }

    RawServer second([&](int fd, const std::string& head) { return answer(fd, head, body); });
    const auto out = run(second);
    ASSERT_TRUE(out.success) << out.message;
    expect_installed();
    const auto ranges = ranges_asked(second);
    for (const auto& r : ranges) {
        EXPECT_GE(r.first, 4 * kSegment) << "a segment on disk was asked for again";
    }
    // Four half segments were on disk; only the rest of the file moves.
    EXPECT_EQ(bytes_asked(ranges, kSize),
              static_cast<long long>(kSize) - 4 * kSegment - 4 * (kSegment / 2 - 1));
}

TEST_F(SegmentedDownloadTest, ARecordThatDoesNotFitIsIgnoredAndTheFileFetchedAfresh) {
    const fs::path outside = home.path() / "elsewhere.json";
    const std::string fitting = "{\"size\":" + std::to_string(kSize) +
                                ",\"segment\":" + std::to_string(kSegment) +
                                ",\"got\":[65536,65536,65536,65536,65536,65536,65536,65536,1000]}";
    struct Case {
        const char* label;
        std::string record;  // empty: a symbolic link to a fitting record outside the game
    };
    const std::vector<Case> cases = {
        {"another size", "{\"size\":1000,\"segment\":65536,\"got\":[1000]}"},
        {"garbage", "\x01{{{ not json"},
        {"a count past its segment", "{\"size\":" + std::to_string(kSize) +
                                         ",\"segment\":" + std::to_string(kSegment) +
                                         ",\"got\":[65537,0,0,0,0,0,0,0,0]}"},
        {"a symbolic link", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove_all(folder);
        fs::create_directories(folder);
        // A part file of the file's size whose bytes are all wrong.
        std::ofstream(folder / "big.pak.part", std::ios::binary) << std::string(kSize, 'x');
        if (c.record.empty()) {
            std::ofstream(outside) << fitting;
            fs::create_symlink(outside, folder / "big.pak.part.segments");
        } else {
            std::ofstream(folder / "big.pak.part.segments", std::ios::binary) << c.record;
        }
        RawServer server([&](int fd, const std::string& head) { return answer(fd, head, body); });
        test::DownloadOutcome out;
        {
            test::StdoutCapture capture;
            out = run(server);
        }
        ASSERT_TRUE(out.success) << out.message;
        expect_installed();
        EXPECT_EQ(bytes_asked(ranges_asked(server), kSize), static_cast<long long>(kSize));
    }
    EXPECT_EQ(test::read_bytes(outside), fitting) << "written through the link";
}

TEST_F(SegmentedDownloadTest, AnExpiredAddressOfASegmentIsRefreshedOnceFromTheManifest) {
    // The old address answers the first segment and two more, then refuses every request;
    // the manifest lists the file at a new address, which answers, or refuses as well.
    struct Case {
        const char* label;
        bool new_refused;
    };
    for (const Case c :
         {Case{"the new address answers", false}, Case{"the new address expired too", true}}) {
        SCOPED_TRACE(c.label);
        fs::remove_all(folder);
        std::atomic<int> old_answered{0}, manifests{0};
        std::atomic<long long> sent{0};  // body bytes of every answer
        RawServer server([&](int fd, const std::string& head) {
            const std::string line = head.substr(0, head.find('\r'));
            const auto refuse = [fd] {
                return RawServer::send_all(fd,
                                           "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
            };
            if (line.find(" /manifest ") != std::string::npos) {
                ++manifests;
                const std::string url =
                    "http://" + RawServer::header(head, "Host") + "/new/big.pak";
                const std::string manifest =
                    Json{{"version", "2.0"},
                         {"files", Json::array({{{"path", "big.pak"},
                                                 {"url", url},
                                                 {"size", body.size()},
                                                 {"md5", md5_hex(body)}}})}}
                        .dump();
                return RawServer::send_all(
                    fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(manifest.size()) +
                            "\r\n\r\n" + manifest);
            }
            const bool at_new = line.find(" /new/") != std::string::npos;
            if ((at_new && c.new_refused) || (!at_new && old_answered++ >= 3)) return refuse();
            const auto range = range_of(head);
            const long long last = range && range->last >= 0 ? range->last : kSize - 1;
            sent += last - (range ? range->first : 0) + 1;
            return answer(fd, head, body);
        });
        const Json game = {{"id", "game-1"}, {"manifest_url", server.url("/manifest")}};
        test::StdoutCapture log;
        const auto out = test::run_download(list(server), folder, Json{{"version", "2.0"}},
                                            std::nullopt, {}, [&](DownloadWorker& worker) {
                                                worker.set_segments(4 * kSegment, kSegment, 0);
                                                worker.set_connection_limit(2);
                                                worker.set_manifest_source(game);
                                            });
        const std::string text = log.text();
        EXPECT_EQ(manifests.load(), 1) << "the manifest is asked once per run";
        if (!c.new_refused) {
            ASSERT_TRUE(out.success) << out.message << "\n" << text;
            expect_installed();
            EXPECT_EQ(sent.load(), static_cast<long long>(kSize)) << "a byte was sent twice";
            EXPECT_NE(text.find("[LOG] Refreshed the address of big.pak from the manifest"),
                      std::string::npos)
                << text;
        } else {
            EXPECT_FALSE(out.success);
            EXPECT_EQ(out.message.rfind("Access denied (403)", 0), 0u) << out.message;
            EXPECT_FALSE(fs::exists(folder / "big.pak"));
            // What arrived is kept for the next Install, which asks for the manifest anew.
            EXPECT_TRUE(fs::exists(folder / "big.pak.part"));
            EXPECT_TRUE(fs::exists(folder / "big.pak.part.segments"));
        }
    }
}

// The record is outside input: only one of our own making, of this very file, is used.
TEST(SegmentRules, ProgressOnlyFromARecordOfThisFile) {
    const long long size = 10, segment = 4;  // segments of 4, 4 and 2 bytes
    struct Row {
        const char* label;
        Json record;
        std::optional<std::vector<long long>> expected;
    };
    const std::vector<Row> rows = {
        {"fits",
         {{"size", 10}, {"segment", 4}, {"got", {4, 1, 2}}},
         std::vector<long long>{4, 1, 2}},
        {"other size", {{"size", 11}, {"segment", 4}, {"got", {4, 1, 2}}}, std::nullopt},
        {"other segment", {{"size", 10}, {"segment", 5}, {"got", {4, 1}}}, std::nullopt},
        {"too few counts", {{"size", 10}, {"segment", 4}, {"got", {4, 1}}}, std::nullopt},
        {"last past its end", {{"size", 10}, {"segment", 4}, {"got", {4, 4, 3}}}, std::nullopt},
        {"negative", {{"size", 10}, {"segment", 4}, {"got", {-1, 0, 0}}}, std::nullopt},
        {"text count", {{"size", 10}, {"segment", 4}, {"got", {"4", 0, 0}}}, std::nullopt},
        {"fraction", {{"size", 10}, {"segment", 4}, {"got", {1.5, 0, 0}}}, std::nullopt},
        {"not an object", Json::array({10, 4}), std::nullopt},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(segment_progress(row.record, size, segment), row.expected) << row.label;
    }
    // A huge file gets larger segments rather than a huge record.
    EXPECT_EQ(segment_size(SegmentRule{}, 100LL << 30), (100LL << 30) / 4096);
    EXPECT_EQ(segment_size(SegmentRule{}, 256LL << 20), kSegmentBytes);
}

// Twice as many segments only after a window of the whole allowance, each of them slow.
TEST(SegmentRules, TwiceAsManyOnlyWhenEachRunningSegmentIsSlow) {
    const struct {
        const char* label;
        size_t allowed, running;
        double bytes_per_s;
        size_t expected;
    } windows[] = {
        {"each slow", 4, 4, 5e6, 8},
        {"each fast: the link or the machine is the limit", 4, 4, 80e6, 4},
        {"just at the mark", 4, 4, kSlowSegmentBytesPerS, 4},
        {"one allowed, slow", 1, 1, 1e6, 2},
        {"fewer running than allowed", 8, 5, 1e6, 8},
        {"nothing arrived", 16, 16, 0, 32},
    };
    for (const auto& w : windows) {
        EXPECT_EQ(segments_allowed(w.allowed, w.running, w.bytes_per_s), w.expected) << w.label;
    }
}

}  // namespace
}  // namespace orrenta

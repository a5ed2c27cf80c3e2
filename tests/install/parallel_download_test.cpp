// Files in flight, resumed and retried: what the user sees still comes in list order, what
// arrived is kept where a digest vouches for it, and nothing wrong is ever installed.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <zlib.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "service/http_client.h"
#include "service/md5.h"
#include "support/download_run.h"
#include "support/file_server.h"
#include "support/raw_server.h"
#include "support/test_support.h"

namespace orrenta {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using test::RawServer;

std::string gzip(const std::string& data) {
    z_stream stream{};
    deflateInit2(&stream, 9, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&stream, data.size()), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

// The bytes of a file of the tests: not repetitive, so a wrong offset shows.
std::string file_bytes(size_t size, char seed) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(seed + i * 7 + i / 251);
    return bytes;
}

// Answers `body` as HTTP/1.1, honouring "Range: bytes=N-" unless told not to; `cut_after`
// ends the connection after that many bytes of the body.
bool answer(int fd, const std::string& head, const std::string& body, bool ranges = true,
            size_t cut_after = std::string::npos) {
    const long long from = ranges ? RawServer::range_start(head) : 0;
    if (from >= static_cast<long long>(body.size()) && from > 0) {
        RawServer::send_all(fd, "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Length: 0\r\n\r\n");
        return true;
    }
    const std::string rest = body.substr(static_cast<size_t>(from));
    std::string reply = from > 0 ? "HTTP/1.1 206 Partial Content\r\n" : "HTTP/1.1 200 OK\r\n";
    if (from > 0) {
        reply += "Content-Range: bytes " + std::to_string(from) + "-" +
                 std::to_string(body.size() - 1) + "/" + std::to_string(body.size()) + "\r\n";
    }
    reply += "Content-Length: " + std::to_string(rest.size()) + "\r\n\r\n";
    if (cut_after < rest.size()) {
        RawServer::send_all(fd, reply + rest.substr(0, cut_after));
        return false;  // closed mid-body
    }
    return RawServer::send_all(fd, reply + rest);
}

// What `action` logs; the capture ends before any assertion prints its failure.
std::string log_of(const std::function<void()>& action) {
    test::StdoutCapture capture;
    action();
    return capture.text();
}

class ParallelDownloadTest : public ::testing::Test {
  protected:
    void SetUp() override {
        settings = std::make_unique<test::ScopedSettings>(server.url("/games"));
        folder = home.path() / "lib" / "game-1";
    }

    Json entry(const std::string& path, const std::string& url, const std::string& body,
               bool with_size = true, bool with_md5 = true) {
        Json e = {{"path", path}, {"url", url}};
        if (with_size) e["size"] = body.size();
        e["md5"] = with_md5 ? md5_hex(body) : "";
        return e;
    }

    std::set<std::string> files_in(const fs::path& dir) {
        std::set<std::string> names;
        for (const auto& e : fs::recursive_directory_iterator(dir)) {
            if (e.is_regular_file()) names.insert(fs::relative(e.path(), dir).string());
        }
        return names;
    }

    // Positions of `lines` in `text`, in order; fails the test on one missing or out of order.
    void expect_in_order(const std::string& text, const std::vector<std::string>& lines) {
        size_t at = 0;
        for (const auto& line : lines) {
            const size_t found = text.find(line, at);
            ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n"
                                                << text;
            at = found + line.size();
        }
    }

    test::TempHome home;
    test::FileServer server;
    std::unique_ptr<test::ScopedSettings> settings;
    fs::path folder;
};

TEST_F(ParallelDownloadTest, FilesInFlightAreShownAndPlacedInListOrder) {
    std::mutex mutex;
    Clock::time_point slow_answered, last_requested;
    const std::string a = file_bytes(20000, 'a');
    server.route("/games/a", [&](const httplib::Request&, httplib::Response& res) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        std::lock_guard<std::mutex> lock(mutex);
        slow_answered = Clock::now();
        res.set_content(a, "application/octet-stream");
    });
    Json downloads = Json::array({entry("a", server.url("/games/a"), a)});
    std::vector<std::string> expected_statuses = {"Downloading a (1/6)"};
    std::vector<std::string> expected_lines = {"[LOG] Download attempt 1/6: a"};
    for (char c = 'b'; c <= 'f'; ++c) {
        const std::string name(1, c), body = file_bytes(5000, c);
        server.route("/games/" + name, [&, body](const httplib::Request&, httplib::Response& res) {
            std::lock_guard<std::mutex> lock(mutex);
            last_requested = Clock::now();
            res.set_content(body, "application/octet-stream");
        });
        downloads.push_back(entry("sub/" + name, server.url("/games/" + name), body));
        const std::string position = std::to_string(c - 'a' + 1) + "/6";
        expected_statuses.push_back("Downloading " + name + " (" + position + ")");
        expected_lines.push_back("[LOG] Download attempt " + position + ": sub/" + name);
    }
    expected_statuses.push_back("Download complete");

    test::DownloadOutcome out;
    const std::string text = log_of([&] { out = test::run_download(downloads, folder); });
    ASSERT_TRUE(out.success) << out.message;
    EXPECT_EQ(out.statuses, expected_statuses);
    expect_in_order(text, expected_lines);
    EXPECT_LT(last_requested, slow_answered) << "the files after a slow one were not in flight";
    EXPECT_EQ(test::read_bytes(folder / "a"), a);
    EXPECT_EQ(test::read_bytes(folder / "sub/f"), file_bytes(5000, 'f'));
    EXPECT_EQ(files_in(folder), (std::set<std::string>{"a", "sub/b", "sub/c", "sub/d", "sub/e",
                                                       "sub/f", "manifest.json"}));
}

TEST_F(ParallelDownloadTest, ManyFilesShareAFewConnections) {
    std::vector<std::string> bodies;
    for (int i = 0; i < 60; ++i) bodies.push_back(file_bytes(3000, static_cast<char>(i)));
    RawServer raw([&](int fd, const std::string& head) {
        const size_t slash = head.find("/f") + 2;
        return answer(fd, head, bodies[std::stoul(head.substr(slash))]);
    });
    Json downloads = Json::array();
    for (int i = 0; i < 60; ++i) {
        const std::string name = "f" + std::to_string(i);
        downloads.push_back(entry(name, raw.url("/" + name), bodies[i]));
    }
    const auto out = test::run_download(downloads, folder);
    ASSERT_TRUE(out.success) << out.message;
    EXPECT_EQ(test::read_bytes(folder / "f59"), bodies[59]);
    EXPECT_LE(raw.connections(), 16) << "more connections than the server is owed";
    EXPECT_LT(raw.connections(), 60) << "no connection served two files";
}

// The user's limits: connections per download, and a bandwidth limit that the running
// download follows when it changes.
TEST_F(ParallelDownloadTest, TheUsersLimitsHold) {
    std::vector<std::string> bodies;
    for (int i = 0; i < 20; ++i) bodies.push_back(file_bytes(3000, static_cast<char>(i)));
    RawServer many([&](int fd, const std::string& head) {
        const size_t slash = head.find("/f") + 2;
        return answer(fd, head, bodies[std::stoul(head.substr(slash))]);
    });
    Json downloads = Json::array();
    for (int i = 0; i < 20; ++i) {
        const std::string name = "f" + std::to_string(i);
        downloads.push_back(entry(name, many.url("/" + name), bodies[i]));
    }
    const auto one = test::run_download(downloads, folder, Json{{"version", "2.0"}}, std::nullopt,
                                        {}, [](DownloadWorker& w) { w.set_connection_limit(1); });
    ASSERT_TRUE(one.success) << one.message;
    EXPECT_EQ(many.connections(), 1) << "more connections than the user allowed";

    const std::string body = file_bytes(1536 * 1024, 'l');
    RawServer raw([&](int fd, const std::string& head) { return answer(fd, head, body); });
    const Json big = Json::array({entry("big", raw.url("/big"), body)});
    const auto limited_start = Clock::now();
    const auto limited =
        test::run_download(big, folder / "limited", Json{{"version", "2.0"}}, std::nullopt, {},
                           [](DownloadWorker& w) { w.set_rate_limit(512 * 1024); });
    const auto limited_time = Clock::now() - limited_start;
    ASSERT_TRUE(limited.success) << limited.message;
    EXPECT_EQ(test::read_bytes(folder / "limited" / "big"), body);
    EXPECT_GE(limited_time, std::chrono::milliseconds(2500)) << "faster than 512 KiB/s";

    // At 32 KiB/s this would take 48 s; the limit is lifted after half a second.
    const auto lifted_start = Clock::now();
    const auto lifted = test::run_download(
        big, folder / "lifted", Json{{"version", "2.0"}}, std::nullopt,
        [](DownloadWorker& w) {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            w.set_rate_limit(0);
        },
        [](DownloadWorker& w) { w.set_rate_limit(32 * 1024); });
    ASSERT_TRUE(lifted.success) << lifted.message;
    EXPECT_LT(Clock::now() - lifted_start, std::chrono::seconds(20))
        << "the running download did not follow the lifted limit";
}

TEST_F(ParallelDownloadTest, AStalledNextFileIsShownWhileItIsAwaited) {
    Clock::time_point b_answered;
    std::mutex mutex;
    server.serve("/games/a", "aaaa");
    server.route("/games/b", [&](const httplib::Request&, httplib::Response& res) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        std::lock_guard<std::mutex> lock(mutex);
        b_answered = Clock::now();
        res.set_content("bbbb", "application/octet-stream");
    });
    const auto out = test::run_download(Json::array({entry("a", server.url("/games/a"), "aaaa"),
                                                     entry("b", server.url("/games/b"), "bbbb")}),
                                        folder);
    ASSERT_TRUE(out.success) << out.message;
    ASSERT_GE(out.statuses.size(), 2u);
    EXPECT_EQ(out.statuses[1], "Downloading b (2/2)");
    EXPECT_LT(out.status_times[1] + std::chrono::milliseconds(700), b_answered)
        << "the window kept showing a finished file while the next one was awaited";
}

TEST_F(ParallelDownloadTest, AFailingFileLeavesNothingOfTheFilesAfterIt) {
    server.serve("/games/a", "aaaa");
    server.route("/games/b", [](const httplib::Request&, httplib::Response& res) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the later ones are done
        res.status = 404;
    });
    Json downloads = Json::array(
        {entry("a", server.url("/games/a"), "aaaa"), entry("b", server.url("/games/b"), "bbbb")});
    for (const char* name : {"c", "d", "e"}) {
        const std::string body(70000, name[0]);
        server.serve(std::string("/games/") + name, body);
        downloads.push_back(entry(name, server.url(std::string("/games/") + name), body,
                                  name[0] != 'd', name[0] != 'e'));
    }
    test::DownloadOutcome out;
    const std::string text = log_of([&] { out = test::run_download(downloads, folder); });
    EXPECT_FALSE(out.success);
    EXPECT_EQ(out.message.rfind("File not found on server (404)", 0), 0u) << out.message;
    EXPECT_EQ(files_in(folder), std::set<std::string>{"a"}) << "a later file was left behind";
    EXPECT_EQ(text.find("Download attempt 3/5"), std::string::npos) << "a later file was shown";
    for (const auto& status : out.statuses) {
        EXPECT_EQ(status.find("(3/5)"), std::string::npos) << status;
    }
}

TEST_F(ParallelDownloadTest, AFileAlreadyInPlaceWithItsDigestIsNotRequested) {
    const std::string a = file_bytes(30000, 'a'), b = file_bytes(10000, 'b');
    server.serve("/games/a", a);
    server.serve("/games/b", b);
    test::write_bytes(folder / "a", a);
    test::write_bytes(folder / "b", "an older b");
    test::DownloadOutcome out;
    const std::string text = log_of([&] {
        out = test::run_download(Json::array({entry("a", server.url("/games/a"), a),
                                              entry("b", server.url("/games/b"), b)}),
                                 folder);
    });
    ASSERT_TRUE(out.success) << out.message;
    EXPECT_EQ(server.count("/games/a"), 0) << "a file in place was fetched again";
    EXPECT_EQ(server.count("/games/b"), 1);
    EXPECT_EQ(test::read_bytes(folder / "b"), b);
    EXPECT_NE(text.find("[LOG] ✓ Already in place: a (1/2)"), std::string::npos) << text;
    ASSERT_FALSE(out.progress.empty());
    EXPECT_GE(out.progress.front(), 75) << "the kept file's bytes were not counted";
}

// A part file left by an earlier run: continued by Range where the server allows it, and
// whatever the server or the old bytes do, the file ends right or not at all.
TEST_F(ParallelDownloadTest, APartFileIsContinuedAndAlwaysEndsRight) {
    const std::string body = file_bytes(200000, 'p');
    struct Case {
        const char* what;
        std::string part;  // left by the earlier run
        bool ranges;       // the server honours Range
        bool with_size;
        std::vector<std::string> ranges_asked;  // Range header of each request ("" none)
    };
    const std::vector<Case> cases = {
        {"right bytes, continued", body.substr(0, 120000), true, true, {"bytes=120000-"}},
        {"wrong bytes, continued then fetched whole",
         std::string(120000, 'x'),
         true,
         true,
         {"bytes=120000-", ""}},
        {"server ignores the range", body.substr(0, 120000), false, true, {"bytes=120000-"}},
        {"every byte already there", body, true, true, {}},
        {"every byte there, no size: 416", body, true, false, {"bytes=200000-"}},
        {"wrong bytes, all of them", std::string(200000, 'x'), true, true, {""}},
    };
    for (const auto& c : cases) {
        RawServer raw(
            [&](int fd, const std::string& head) { return answer(fd, head, body, c.ranges); });
        fs::remove_all(folder);
        test::write_bytes(folder / "data/f.part", c.part);
        const auto out = test::run_download(
            Json::array({entry("data/f", raw.url("/f"), body, c.with_size)}), folder);
        ASSERT_TRUE(out.success) << c.what << ": " << out.message;
        EXPECT_EQ(test::read_bytes(folder / "data/f"), body) << c.what;
        EXPECT_FALSE(fs::exists(folder / "data/f.part")) << c.what;
        std::vector<std::string> asked;
        for (const auto& head : raw.heads()) asked.push_back(RawServer::header(head, "Range"));
        EXPECT_EQ(asked, c.ranges_asked) << c.what;
    }
}

TEST_F(ParallelDownloadTest, APartFileOfAnEntryWithoutDigestIsFetchedWhole) {
    const std::string body = file_bytes(50000, 'n');
    RawServer raw([&](int fd, const std::string& head) { return answer(fd, head, body); });
    test::write_bytes(folder / "f.part", body.substr(0, 20000));
    const auto out =
        test::run_download(Json::array({entry("f", raw.url("/f"), body, true, false)}), folder);
    ASSERT_TRUE(out.success) << out.message;
    EXPECT_EQ(test::read_bytes(folder / "f"), body);
    ASSERT_EQ(raw.heads().size(), 1u);
    EXPECT_EQ(RawServer::header(raw.heads()[0], "Range"), "") << "bytes no digest vouches for";
}

// A transfer that breaks off is tried again, continued where a digest vouches for it; a
// connection that cannot be made fails at once.
TEST_F(ParallelDownloadTest, BrokenTransfersAreRetriedAndRefusedOnesFailAtOnce) {
    const std::string body = file_bytes(300000, 'r');
    std::atomic<int> attempts{0};
    RawServer raw([&](int fd, const std::string& head) {
        const int attempt = ++attempts;
        return answer(fd, head, body, true, attempt <= 2 ? 100000 : std::string::npos);
    });
    test::DownloadOutcome out;
    const std::string text = log_of(
        [&] { out = test::run_download(Json::array({entry("f", raw.url("/f"), body)}), folder); });
    ASSERT_TRUE(out.success) << out.message;
    EXPECT_EQ(test::read_bytes(folder / "f"), body);
    std::vector<std::string> asked;
    for (const auto& head : raw.heads()) asked.push_back(RawServer::header(head, "Range"));
    EXPECT_EQ(asked, (std::vector<std::string>{"", "bytes=100000-", "bytes=200000-"}));
    expect_in_order(text, {"[LOG] Retrying f in 1 s: ", "[LOG] Retrying f in 1 s: "});
    EXPECT_NE(std::find_if(out.statuses.begin(), out.statuses.end(),
                           [](const std::string& s) { return s.rfind("Retrying f in ", 0) == 0; }),
              out.statuses.end())
        << "the status line never said that it retries";

    // Nothing listens on the port of a closed server.
    std::string refused_url;
    {
        RawServer closed([](int, const std::string&) { return false; });
        refused_url = closed.url("/f");
    }
    test::DownloadOutcome refused;
    const std::string refused_log = log_of([&] {
        refused = test::run_download(Json::array({entry("g", refused_url, body)}), folder);
    });
    EXPECT_FALSE(refused.success);
    EXPECT_EQ(refused.message.rfind("Network error: ", 0), 0u) << refused.message;
    EXPECT_EQ(refused_log.find("Retrying"), std::string::npos) << "a refusal was retried";
}

// A host that sends a few bytes and then resets, every time: each retry gets a little further,
// which is no reason to go on for ever. The file fails after its retries with the network
// error, and what came stays for a later run.
TEST_F(ParallelDownloadTest, AHostThatResetsAfterAFewBytesEndsWithinTheBound) {
    const std::string body = file_bytes(4 * 1024 * 1024, 'z');
    RawServer raw([&](int fd, const std::string& head) {
        const long long from = RawServer::range_start(head);
        return answer(fd, head, body, true,
                      from + 1000 < static_cast<long long>(body.size()) ? 1000 : std::string::npos);
    });
    test::DownloadOutcome out;
    const std::string text = log_of(
        [&] { out = test::run_download(Json::array({entry("f", raw.url("/f"), body)}), folder); });
    EXPECT_FALSE(out.success);
    EXPECT_EQ(out.message.rfind("Network error: ", 0), 0u) << out.message;
    EXPECT_EQ(raw.heads().size(), 4u) << "one attempt and three retries";
    expect_in_order(text, {"Retrying f in 1 s", "Retrying f in 2 s", "Retrying f in 4 s"});
    EXPECT_TRUE(fs::exists(folder / "f.part")) << "what arrived was thrown away";
}

// A host that serves one request at a time and turns the others away (503 with Retry-After,
// a connection reset before any answer, or one held without an answer): the download goes on with
// fewer connections and installs every file, where it used to fail.
TEST_F(ParallelDownloadTest, AHostThatTakesOneConnectionGetsEveryFile) {
    std::vector<std::string> bodies;
    for (int i = 0; i < 6; ++i) bodies.push_back(file_bytes(20000, static_cast<char>('a' + i)));
    // "hold" keeps the turned-away connection without an answer: it ends at the wait bound
    // for data (30 s), so that case takes half a minute.
    for (const std::string mode : {"503", "reset", "hold"}) {
        std::atomic<int> serving{0};
        std::atomic<int> turned{0};
        std::atomic<bool> over{false};
        RawServer raw([&](int fd, const std::string& head) {
            if (++serving > 1) {
                --serving;
                ++turned;
                if (mode == "reset") return false;  // closed before any answer
                if (mode == "hold") {
                    const auto until = Clock::now() + std::chrono::seconds(60);
                    while (!over && Clock::now() < until) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(50));
                    }
                    return false;
                }
                return RawServer::send_all(fd,
                                           "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 1\r\n"
                                           "Content-Length: 0\r\n\r\n");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            const size_t slash = head.find("/f") + 2;
            const bool open = answer(fd, head, bodies[std::stoul(head.substr(slash))]);
            --serving;
            return open;
        });
        Json downloads = Json::array();
        for (int i = 0; i < 6; ++i) {
            const std::string name = "f" + std::to_string(i);
            downloads.push_back(entry(name, raw.url("/" + name), bodies[i]));
        }
        const fs::path into = folder / mode;
        // Held connections end together at the bound for data; the last of them, with nothing
        // else open, looks like a network that went away: the download's wait covers it.
        const auto out = test::run_download(
            downloads, into, Json{{"version", "2.0"}}, std::nullopt, {},
            [](DownloadWorker& w) { w.set_network_wait_bound(std::chrono::seconds(60)); });
        ASSERT_TRUE(out.success) << mode << ": " << out.message;
        for (int i = 0; i < 6; ++i) {
            EXPECT_EQ(test::read_bytes(into / ("f" + std::to_string(i))), bodies[i]) << mode;
        }
        EXPECT_GT(turned.load(), 0) << mode << ": the host never had to turn one away";
        over = true;
    }
}

// The network drops: connections are reset before any answer. The download waits, says so,
// and goes on by itself when the host answers again; down for longer than its bound, it ends
// with the network error.
TEST_F(ParallelDownloadTest, ADownloadWaitsForTheNetworkWithinItsBound) {
    const std::string body = file_bytes(50000, 'n');
    std::atomic<int> down_for{2};
    RawServer raw([&](int fd, const std::string& head) {
        if (down_for-- > 0) {
            const linger reset{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            return false;
        }
        return answer(fd, head, body);
    });
    const Json downloads = Json::array({entry("f", raw.url("/f"), body)});
    auto wait = [](std::chrono::seconds bound) {
        return [bound](DownloadWorker& w) {
            w.set_title(QStringLiteral("Far Game"));
            w.set_network_wait_bound(bound);
        };
    };
    const auto back = test::run_download(downloads, folder / "back", Json{{"version", "2.0"}},
                                         std::nullopt, {}, wait(std::chrono::seconds(60)));
    ASSERT_TRUE(back.success) << back.message;
    EXPECT_EQ(test::read_bytes(folder / "back" / "f"), body);
    EXPECT_NE(
        std::find(back.statuses.begin(), back.statuses.end(), "Waiting for the network: Far Game"),
        back.statuses.end())
        << "the status never said that the download waits";

    down_for = 1000;
    const auto gone = test::run_download(downloads, folder / "gone", Json{{"version", "2.0"}},
                                         std::nullopt, {}, wait(std::chrono::seconds(2)));
    EXPECT_FALSE(gone.success);
    EXPECT_EQ(gone.message.rfind("Network error: ", 0), 0u) << gone.message;
}

// A small compressed body cannot fill the disk: without a declared size, the decoded bytes
// are bounded by the bytes on the wire, and what was written goes.
TEST_F(ParallelDownloadTest, ACompressedBombWithoutSizeStopsAndLeavesNoPartFile) {
    const std::string bomb = gzip(std::string(400u << 20, '\0'));
    server.route("/games/bomb", [&](const httplib::Request&, httplib::Response& res) {
        res.set_header("Content-Encoding", "gzip");
        res.set_content(bomb, "application/octet-stream");
    });
    Json e = {{"path", "bomb"}, {"url", server.url("/games/bomb")}, {"md5", md5_hex("x")}};
    const auto out = test::run_download(Json::array({e}), folder);
    EXPECT_FALSE(out.success);
    EXPECT_EQ(out.message.rfind("Error: decoded body grew past ", 0), 0u) << out.message;
    EXPECT_FALSE(fs::exists(folder / "bomb.part")) << "the bomb's bytes stayed on the disk";
    EXPECT_FALSE(fs::exists(folder / "bomb"));
}

// The part files are written on the writer's helper: a block that cannot be written still
// ends its file, the run says why, and no part file is left to continue. (A file size limit
// stands in for a full disk.)
TEST_F(ParallelDownloadTest, APartFileThatCannotBeWrittenEndsTheRunAndLeavesNothing) {
    const std::string big = file_bytes(4u << 20, 'w');
    server.serve("/games/big", big);
    struct Case {
        const char* label;
        bool with_size, with_md5;
    };
    for (const Case& c :
         {Case{"sized, with digest", true, true}, Case{"no size, no digest", false, false}}) {
        SCOPED_TRACE(c.label);
        fs::remove_all(folder);
        const Json downloads =
            Json::array({entry("big", server.url("/games/big"), big, c.with_size, c.with_md5)});
        struct rlimit before {};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
        const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit small = before;
        small.rlim_cur = 1u << 20;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
        const auto out = test::run_download(downloads, folder);
        ::setrlimit(RLIMIT_FSIZE, &before);
        std::signal(SIGXFSZ, old_handler);
        EXPECT_FALSE(out.success);
        EXPECT_EQ(out.message.rfind("Error: write ", 0), 0u) << out.message;
        EXPECT_FALSE(fs::exists(folder / "big.part")) << "a part file with a hole stayed";
        EXPECT_FALSE(fs::exists(folder / "big"));
    }
}

// A stop (closing the launcher, logout) keeps the part files; the next run continues them.
TEST_F(ParallelDownloadTest, AStoppedRunIsContinuedByTheNextOne) {
    const std::string body = file_bytes(4 << 20, 's');
    std::atomic<bool> slow{true};
    RawServer raw([&](int fd, const std::string& head) {
        if (!slow) return answer(fd, head, body);
        // The first run gets a quarter, then waits until it is stopped.
        answer(fd, head, body, true, body.size() / 4);
        return false;
    });
    Json downloads = Json::array({entry("f", raw.url("/f"), body)});
    // The first attempt breaks off at a quarter; the stop comes during its retry pause.
    const auto stopped = test::run_download(
        downloads, folder, Json::object(), std::nullopt, [&](DownloadWorker& worker) {
            test::wait_until([&] { return raw.heads().size() >= 1; });
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            worker.stop();
        });
    EXPECT_EQ(stopped.cancelled, 1);
    ASSERT_TRUE(fs::exists(folder / "f.part")) << "a stop threw away what arrived";
    EXPECT_EQ(fs::file_size(folder / "f.part"), body.size() / 4);
    slow = false;
    const auto again = test::run_download(downloads, folder);
    ASSERT_TRUE(again.success) << again.message;
    EXPECT_EQ(test::read_bytes(folder / "f"), body);
    EXPECT_EQ(RawServer::header(raw.heads().back(), "Range"),
              "bytes=" + std::to_string(body.size() / 4) + "-");
}

}  // namespace
}  // namespace orrenta

/*
 * Tests how a download recovers when a file's address stops working. First come two pure checks:
 * decide_refusal picks the next step for a refused request, and refreshed_url takes a new address
 * from a re-fetched manifest. Then full runs go against a local file server. There, addresses
 * under /old answer 403, /manifest lists the same files under /new, and /new records the Range
 * header of each request. The fixture's server, temporary home, install folder and the
 * mutex-guarded ranges list are shared by its helpers, the server's handler threads and the
 * assertions that run after run returns.
 */
#include "install/url_refresh.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "data/json_io.h"
#include "service/md5.h"
#include "support/download_run.h"
#include "support/file_server.h"
#include "support/test_support.h"

namespace orrenta {
namespace {

namespace fs = std::filesystem;

// Each row gives the refused request, the run_old flag and the manifest refresh state, and names
// the step expected. With no refresh yet, a 403 on a begun file asks for the manifest, and so does
// a 401 that sent no bearer. A fresh file asks only when run_old is set. The rows expect a 401
// that did send a bearer, a 404 and a 500 to fail. A running refresh means wait, a finished one
// means compare (a 404 still fails), and a failed one fails.
TEST(DecideRefusal, OnlyAnExpiredLookingRefusalOfABegunFileOrALateOneAsksTheManifest) {
    using S = RefusalStep;
    struct Row {
        const char* label;
        RefusedRequest request;  // status, sent_bearer, begun
        // The late-run case is reached end to end in AFreshFileRefusedLateInTheRunIsRefreshedToo,
        // which passes a zero address lifetime.
        bool run_old;
        Refresh refresh;
        RefusalStep step;
    };
    const std::vector<Row> rows = {
        {"403, begun: ask", {403, false, true}, false, Refresh::none, S::fetch_manifest},
        {"403 with bearer, begun: ask", {403, true, true}, false, Refresh::none, S::fetch_manifest},
        {"401 without bearer, begun: ask",
         {401, false, true},
         false,
         Refresh::none,
         S::fetch_manifest},
        {"403, fresh, late run: ask", {403, false, false}, true, Refresh::none, S::fetch_manifest},
        {"403, fresh, early run: fails as before",
         {403, false, false},
         false,
         Refresh::none,
         S::fail},
        {"401 with bearer: the token, not the address",
         {401, true, true},
         true,
         Refresh::none,
         S::fail},
        {"404 is no expiry", {404, false, true}, true, Refresh::none, S::fail},
        {"500 is no expiry", {500, false, true}, true, Refresh::none, S::fail},
        {"fetch on its way: wait", {403, false, true}, false, Refresh::running, S::wait},
        {"fetch on its way, fresh early file: wait",
         {403, false, false},
         false,
         Refresh::running,
         S::wait},
        {"new list known: compare", {403, false, true}, false, Refresh::done, S::compare},
        {"new list known, fresh early file: compare",
         {403, false, false},
         false,
         Refresh::done,
         S::compare},
        {"404 with a new list: still fails", {404, false, true}, true, Refresh::done, S::fail},
        {"fetch failed: fails", {403, false, true}, true, Refresh::failed, S::fail},
    };
    // Streaming the label makes a failed expectation name its row.
    for (const Row& row : rows) {
        EXPECT_EQ(decide_refusal(row.request, row.run_old, row.refresh), row.step) << row.label;
    }
}

// A new address is returned only for a record in the new list whose path, size and md5 all match
// the old record and whose url differs from current_url. Otherwise the result is nullopt.
TEST(RefreshedUrl, OnlyTheSameRecordAtAnotherAddressContinues) {
    const Json old_entry = {
        {"path", "d/f"}, {"url", "https://cdn/a?sig=1"}, {"size", 9}, {"md5", "abc"}};
    // Wraps one record as a one-element downloads list.
    auto list = [](const Json& entry) { return Json::array({entry}); };
    Json moved = old_entry;
    moved["url"] = "https://cdn/a?sig=2";
    // Each variant copies moved and changes one field, so it misses a match in exactly one way.
    Json other_md5 = moved;
    other_md5["md5"] = "abd";
    Json other_size = moved;
    other_size["size"] = 10;
    Json other_path = moved;
    other_path["path"] = "d/g";
    struct Row {
        const char* label;
        Json downloads;
        std::string current_url;
        std::optional<std::string> url;
    };
    const std::vector<Row> rows = {
        {"new address", list(moved), "https://cdn/a?sig=1", "https://cdn/a?sig=2"},
        {"found among others", Json::array({other_path, moved}), "https://cdn/a?sig=1",
         "https://cdn/a?sig=2"},
        {"digest changed", list(other_md5), "https://cdn/a?sig=1", std::nullopt},
        {"size changed", list(other_size), "https://cdn/a?sig=1", std::nullopt},
        {"file gone", list(other_path), "https://cdn/a?sig=1", std::nullopt},
        {"same address as the refused one", list(old_entry), "https://cdn/a?sig=1", std::nullopt},
        {"already moved there once", list(moved), "https://cdn/a?sig=2", std::nullopt},
        {"no list", Json(nullptr), "https://cdn/a?sig=1", std::nullopt},
    };
    // The "already moved there once" row passes sig=2 as current_url, so a list that names the
    // address in use yields nullopt rather than the same address again.
    for (const Row& row : rows) {
        EXPECT_EQ(refreshed_url(old_entry, row.current_url, row.downloads), row.url) << row.label;
    }
}

// A game whose file addresses expire: /old/... answers 403 (once a file has had its share,
// when `share` is set), /manifest lists the files at /new/....
class ExpiredAddressTest : public ::testing::Test {
  protected:
    // Settings point at the server's /games URL. folder is where run downloads to and where
    // write_part leaves part files.
    void SetUp() override {
        settings = std::make_unique<test::ScopedSettings>(server.url("/games"));
        folder = home.path() / "lib" / "game-1";
    }

    // * and % bind tighter than +, so byte i is c + (i*7)%13 and the pattern repeats every 13
    // bytes. For example, with c='a' and i=2, 14%13 is 1, giving 'b'.
    static std::string content(char c, size_t size) {
        std::string bytes(size, '\0');
        for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(c + i * 7 % 13);
        return bytes;
    }

    // The first request of /old/{name} gets `share` bytes and a dropped connection (none
    // when 0); every later one 403.
    void expiring(const std::string& name, const std::string& body, size_t share) {
        // When share is 0 the flag starts true, so even the first request gets 403.
        auto served = std::make_shared<std::atomic<bool>>(share == 0);
        server.route("/old/" + name, [body, share, served](const httplib::Request&,
                                                           httplib::Response& res) {
            // exchange reads the old value and sets true in one atomic step, so only one request,
            // even among concurrent ones, gets the share.
            if (served->exchange(true)) {
                res.status = 403;
                return;
            }
            // The response declares the full body size, but the provider returns false once offset
            // reaches share. The client therefore sees the connection drop after share bytes, for
            // example after 70000 of 200000, and is left with a partial file.
            res.set_content_provider(body.size(), "application/octet-stream",
                                     [body, share](size_t offset, size_t, httplib::DataSink& sink) {
                                         if (offset >= share) return false;
                                         // Sends everything from offset up to share in one write.
                                         sink.write(body.data() + offset, share - offset);
                                         return true;
                                     });
        });
    }

    // /new/{name} serves `body`, noting the Range of each request.
    void fresh(const std::string& name, const std::string& body) {
        server.route("/new/" + name,
                     [this, body](const httplib::Request& req, httplib::Response& res) {
                         {
                             // The handler runs on a server thread while the test reads ranges on
                             // its own thread, so every push is made under ranges_mutex.
                             std::lock_guard<std::mutex> lock(ranges_mutex);
                             ranges.push_back(req.get_header_value("Range"));
                         }
                         res.set_content(body, "application/octet-stream");
                     });
    }

    // dir picks the address, "old" or "new". size goes in as a JSON integer and md5 is taken from
    // the actual bytes, so a refreshed record can match the old one on everything but url.
    Json entry(const std::string& name, const std::string& body, const std::string& dir) {
        return {{"path", name},
                {"url", server.url("/" + dir + "/" + name)},
                {"size", static_cast<long long>(body.size())},
                {"md5", md5_hex(body)}};
    }

    // The manifest is fixed content, so server.count("/manifest") shows how often the worker asked
    // for it.
    void serve_manifest(const Json& files) {
        server.serve("/manifest", Json{{"version", "2.0"}, {"files", files}}.dump());
    }

    // The game Json gives the worker the manifest_url it re-fetches from. lifetime goes to
    // set_address_lifetime and is kAddressLifetime unless a test passes its own.
    test::DownloadOutcome run(const Json& downloads,
                              std::chrono::seconds lifetime = kAddressLifetime) {
        const Json game = {{"id", "game-1"}, {"manifest_url", server.url("/manifest")}};
        return test::run_download(downloads, folder, Json{{"version", "2.0"}}, std::nullopt, {},
                                  [&](DownloadWorker& worker) {
                                      worker.set_manifest_source(game);
                                      worker.set_address_lifetime(lifetime);
                                  });
    }

    // Leaves a part file as an earlier run would have, creating the folder first.
    void write_part(const std::string& name, const std::string& bytes) {
        fs::create_directories(folder);
        std::ofstream(folder / (name + ".part"), std::ios::binary) << bytes;
    }

    test::TempHome home;
    test::FileServer server;
    std::unique_ptr<test::ScopedSettings> settings;
    fs::path folder;
    std::mutex ranges_mutex;
    std::vector<std::string> ranges;
};

// a resumes a 100000-byte part file and is refused on its first request. b gets 70000 bytes, then
// 403. c never expires. The test expects a single manifest fetch, downloads resumed at those
// offsets, and complete files.
TEST_F(ExpiredAddressTest, BegunFilesGoOnAtTheirNewAddressesAfterOneManifestFetch) {
    // One file continues a part file of an earlier run, one had bytes in this run; a third
    // keeps flowing at its own address meanwhile.
    const std::string a = content('a', 300000), b = content('b', 200000), c = content('c', 5000);
    write_part("a", a.substr(0, 100000));
    expiring("a", a, 0);
    expiring("b", b, 70000);
    server.serve("/old/c", c);
    fresh("a", a);
    fresh("b", b);
    serve_manifest(Json::array({entry("a", a, "new"), entry("b", b, "new"), entry("c", c, "new")}));
    test::StdoutCapture log;
    const auto out =
        run(Json::array({entry("a", a, "old"), entry("b", b, "old"), entry("c", c, "old")}));
    const std::string text = log.text();
    ASSERT_TRUE(out.success) << out.message << "\n" << text;
    EXPECT_EQ(server.count("/manifest"), 1) << "the manifest is asked once per run";
    EXPECT_EQ(read_file(folder / "a"), a) << "continued at the new address with the wrong bytes";
    EXPECT_EQ(read_file(folder / "b"), b);
    EXPECT_EQ(read_file(folder / "c"), c);
    // c must never be fetched at /new, since only refused files switch address.
    EXPECT_EQ(server.count("/new/c"), 0) << "a file that was never refused changed its address";
    std::lock_guard<std::mutex> lock(ranges_mutex);
    // a and b resume in either order, so the list is sorted. As strings, "bytes=100000-" sorts
    // before "bytes=70000-" because '1' is less than '7'.
    std::sort(ranges.begin(), ranges.end());
    EXPECT_EQ(ranges, (std::vector<std::string>{"bytes=100000-", "bytes=70000-"}))
        << "the files did not continue where they stopped";
    for (const char* path : {"a", "b"}) {
        EXPECT_NE(
            text.find(std::string("[LOG] Refreshed the address of ") + path + " from the manifest"),
            std::string::npos)
            << text;
    }
}

// The first three rows refresh but find no usable address: the md5 differs, the size differs, or
// /new also answers 403. The last row is a fresh file refused at once under the default lifetime,
// so no manifest is asked. Every row must fail with the original 403 message.
TEST_F(ExpiredAddressTest, ARefusalThatNoNewAddressExplainsFailsWithTheRefusal) {
    const std::string a = content('a', 50000);
    Json other_md5 = entry("a", a, "new");
    other_md5["md5"] = md5_hex("another file");
    Json other_size = entry("a", a, "new");
    other_size["size"] = 50001;
    struct Row {
        const char* label;
        bool part;       // a part file of an earlier run: the file had begun
        Json new_entry;  // the file's record in the new manifest
        bool new_refused;
        long manifest_fetches;
    };
    const std::vector<Row> rows = {
        {"digest changed", true, other_md5, false, 1},
        {"size changed", true, other_size, false, 1},
        {"the new address expired too", true, entry("a", a, "new"), true, 1},
        {"a fresh file refused at the start", false, entry("a", a, "new"), false, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        fs::remove_all(folder);
        // The server counts across rows, so each row measures its own manifest fetches as a
        // difference.
        const long fetched_before = server.count("/manifest");
        if (row.part) write_part("a", a.substr(0, 20000));
        expiring("a", a, 0);
        if (row.new_refused) {
            server.route("/new/a",
                         [](const httplib::Request&, httplib::Response& res) { res.status = 403; });
        } else {
            fresh("a", a);
        }
        serve_manifest(Json::array({row.new_entry}));
        const auto out = run(Json::array({entry("a", a, "old")}));
        EXPECT_FALSE(out.success);
        // rfind at position 0 tests only for a prefix.
        EXPECT_EQ(out.message.rfind("Access denied (403)", 0), 0u) << out.message;
        EXPECT_EQ(server.count("/manifest") - fetched_before, row.manifest_fetches);
        EXPECT_FALSE(fs::exists(folder / "a"));
        if (row.part) {
            EXPECT_TRUE(fs::exists(folder / "a.part")) << "what arrived earlier was thrown away";
        }
    }
}

// With a zero lifetime, a fresh file with no part file still triggers a manifest fetch and
// completes at the new address.
TEST_F(ExpiredAddressTest, AFreshFileRefusedLateInTheRunIsRefreshedToo) {
    const std::string a = content('a', 40000);
    expiring("a", a, 0);
    fresh("a", a);
    serve_manifest(Json::array({entry("a", a, "new")}));
    const auto out = run(Json::array({entry("a", a, "old")}), std::chrono::seconds(0));
    ASSERT_TRUE(out.success) << out.message;
    EXPECT_EQ(read_file(folder / "a"), a);
    EXPECT_EQ(server.count("/manifest"), 1);
}

// The manifest sends "{" and then stalls. The test's first callback waits until the manifest
// request has arrived, lets the worker sit inside that fetch for 100 ms, and then stops it.
TEST_F(ExpiredAddressTest, AStopWhileTheManifestIsAskedEndsTheRunAndKeepsThePartFile) {
    const std::string a = content('a', 60000);
    write_part("a", a.substr(0, 25000));
    expiring("a", a, 0);
    // The manifest answers with a few bytes, then holds the rest until the client goes.
    auto release = std::make_shared<std::atomic<bool>>(false);
    server.route("/manifest", [release](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(1000, "application/json",
                                 [release](size_t offset, size_t, httplib::DataSink& sink) {
                                     // Only the first call sends a byte, and it returns the result
                                     // of sink.write.
                                     if (offset == 0) return sink.write("{", 1);
                                     // This holds the response open until release is set or the
                                     // client disconnects, in which case is_writable turns false.
                                     while (!*release && sink.is_writable()) {
                                         std::this_thread::sleep_for(std::chrono::milliseconds(5));
                                     }
                                     return false;
                                 });
    });
    const Json game = {{"id", "game-1"}, {"manifest_url", server.url("/manifest")}};
    const auto out = test::run_download(
        Json::array({entry("a", a, "old")}), folder, Json{{"version", "2.0"}}, std::nullopt,
        [&](DownloadWorker& worker) {
            EXPECT_TRUE(test::wait_until([&] { return server.count("/manifest") == 1; },
                                         std::chrono::seconds(10)));
            // A predicate that is never true makes wait_until a plain 100 ms pause.
            test::wait_until([] { return false; }, std::chrono::milliseconds(100));
            worker.stop();
        },
        [&](DownloadWorker& worker) { worker.set_manifest_source(game); });
    *release = true;
    EXPECT_EQ(out.cancelled, 1) << out.message;
    // The stop has to keep all 25000 bytes from the earlier run untouched.
    EXPECT_EQ(read_file(folder / "a.part"), a.substr(0, 25000))
        << "the stop lost what an earlier run had fetched";
}

}  // namespace
}  // namespace orrenta

/*
 * Runs the download worker to the end against a local HTTP file server and checks everything it
 * reports: the success flag, the final message, the status texts, the progress values, what is
 * left in the game folder and what the captured log says. Each test registers bodies or handlers
 * on the server, builds download records with entry() and passes them to run(), which returns a
 * DownloadOutcome once the worker has finished. The fixture points the settings' base URL at the
 * server's /games path, and that path decides where a bearer token is sent. The game folder sits
 * under a temporary home and is not created in advance. The cases cover progress arithmetic, HTTP
 * and network errors with retries, refusals made before any request, links inside the folder,
 * executable bits, checksums, the scope of authorization, and encoded or malformed bodies.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QCoreApplication>
#include <QThread>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "data/json_io.h"
#include "install/download_worker.h"
#include "service/md5.h"
#include "support/download_run.h"
#include "support/encoded_bodies.h"
#include "support/file_server.h"
#include "support/test_support.h"

namespace orrenta {
namespace {

namespace fs = std::filesystem;

// Reads a whole file through the shared read_file helper, so comparisons see its raw bytes.
std::string slurp(const fs::path& p) { return read_file(p); }

// Writes the text as it is, replacing any file already there, after creating missing parent
// folders; tests use it to plant earlier installs, part files and manifests.
void write_text(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

using Outcome = test::DownloadOutcome;

// Each test gets a fresh temporary home, a fresh file server and settings of its own; the game
// folder is only a path here, so tests can check that the worker creates it itself.
class DownloadWorkerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Authorization is scoped to this base URL: only URLs under /games on the server are given
        // the token.
        settings = std::make_unique<test::ScopedSettings>(server.url("/games"));
        folder = home.path() / "lib" / "game-1";
    }

    void route(const std::string& path, test::FileServer::Handler handler) {
        server.route(path, std::move(handler));
    }
    // With length false the body is sent without Content-Length, so the worker learns its size
    // only when the connection closes.
    void serve(const std::string& path, const std::string& body, bool length = true) {
        server.serve(path, body, length);
    }
    // Builds one download record with an absolute URL on the test server. A null size leaves the
    // key out, and numbers or strings are passed through unchanged so that the worker's own size
    // parsing is exercised. md5 is always present and stays empty unless one is given; an empty
    // md5 means no check.
    Json entry(const std::string& path, const std::string& url_path, const Json& size = nullptr,
               const std::string& md5 = "") {
        Json e = {{"path", path}, {"url", server.url(url_path)}};
        if (!size.is_null()) e["size"] = size;
        e["md5"] = md5;
        return e;
    }

    // The default manifest is what the worker writes as manifest.json after a successful run; a
    // token, when given, is sent only to URLs under the base.
    Outcome run(const Json& downloads, const Json& manifest = Json{{"version", "2.0"}},
                const std::optional<std::string>& token = std::nullopt) {
        return test::run_download(downloads, folder, manifest, token);
    }

    // Lists every file and folder under dir as a sorted relative path, so whole folder contents
    // can be compared exactly; the directory iterator throws if dir does not exist.
    std::vector<std::string> entries_of(const fs::path& dir) {
        std::vector<std::string> names;
        for (const auto& e : fs::recursive_directory_iterator(dir)) {
            names.push_back(fs::relative(e.path(), dir).string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    test::TempHome home;
    test::FileServer server;
    std::unique_ptr<test::ScopedSettings> settings;
    fs::path folder;
};

// An empty list still writes the manifest exactly as dump_indented renders it, keeping keys the
// worker ignores and non-ASCII text. It reports a single progress value of 100 and no status.
TEST_F(DownloadWorkerTest, EmptyListRecordsTheManifestAndIsUpToDate) {
    const Json manifest =
        Json::parse(R"({"version": "3", "extra": {"kept": [1, "é"]}, "files": []})");
    const Outcome out = run(Json::array(), manifest);
    EXPECT_TRUE(out.success);
    EXPECT_EQ(out.message, "Up to date");
    EXPECT_EQ(out.progress, std::vector<int>{100});
    EXPECT_TRUE(out.statuses.empty()) << "an empty download announced a status";
    EXPECT_EQ(slurp(folder / "manifest.json"), dump_indented(manifest));
    EXPECT_EQ(entries_of(folder), std::vector<std::string>{"manifest.json"});
}

TEST_F(DownloadWorkerTest, DownloadsEveryFileWithByteProgress) {
    // The two bodies add up to 40000 bytes, so the first progress value, reported partway through
    // a.bin, must lie strictly between 0 and 100.
    const std::string a(30000, 'a'), b(10000, 'b');
    serve("/games/files/a.bin", a);
    serve("/games/files/sub/b.bin", b);
    const Json manifest = {{"version", "2.0"}, {"files", Json::array()}};
    // b's size is given as the string "10000" and it is stored two folders deep under a name
    // unrelated to its server path; both must be accepted. Status texts show only the file name,
    // not the whole path.
    const Outcome out =
        run(Json::array({entry("a.bin", "/games/files/a.bin", 30000),
                         entry("deep/er/b.bin", "/games/files/sub/b.bin", "10000")}),
            manifest);
    ASSERT_TRUE(out.success) << out.message;
    EXPECT_EQ(out.message, "Installation complete");
    EXPECT_EQ(slurp(folder / "a.bin"), a);
    EXPECT_EQ(slurp(folder / "deep/er/b.bin"), b);
    EXPECT_EQ(slurp(folder / "manifest.json"), dump_indented(manifest));
    EXPECT_EQ(out.statuses,
              (std::vector<std::string>{"Downloading a.bin (1/2)", "Downloading b.bin (2/2)",
                                        "Download complete"}));
    ASSERT_FALSE(out.progress.empty());
    EXPECT_EQ(out.progress.back(), 100);
    EXPECT_GT(out.progress.front(), 0) << "the bar did not follow the bytes";
    EXPECT_LT(out.progress.front(), 100) << "the bar did not follow the bytes";
    // Each value must be greater than the one before it, so a percentage is never reported twice.
    for (size_t i = 1; i < out.progress.size(); ++i) {
        EXPECT_LT(out.progress[i - 1], out.progress[i]) << "progress repeated or went back";
    }
    // The temporary .part name must be gone once the file has been moved into place.
    EXPECT_FALSE(fs::exists(folder / "a.bin.part"));
}

TEST_F(DownloadWorkerTest, WithoutSizesTheFirstContentLengthBecomesTheTotal) {
    serve("/games/a", std::string(500, 'a'), false);  // no Content-Length: half of two files
    serve("/games/b", std::string(1000, 'b'));
    serve("/games/c", std::string(700, 'c'));
    // No record gives a size, and a, which comes first, arrives without Content-Length, so no byte
    // total exists yet while a is downloading.
    const Outcome out = run(
        Json::array({entry("a", "/games/a", 0), entry("b", "/games/b"), entry("c", "/games/c")}));
    ASSERT_TRUE(out.success) << out.message;
    ASSERT_GE(out.progress.size(), 2u);
    EXPECT_EQ(out.progress.front(), 16) << "the first file without any total shows (0+0.5)/3";
    EXPECT_EQ(out.progress.back(), 100);
    // The final 100 is reported once only, not again after the last file.
    EXPECT_EQ(std::count(out.progress.begin(), out.progress.end(), 100), 1);
}

// With neither sizes nor Content-Length, each of the four files shows the midpoint of its slot, (i
// + 0.5) / 4 truncated: 12.5, 37.5, 62.5 and 87.5 become 12, 37, 62 and 87, followed by 100 at the
// end.
TEST_F(DownloadWorkerTest, WithoutAnyTotalEachFileShowsItsPosition) {
    for (const char* name : {"/games/1", "/games/2", "/games/3", "/games/4"}) {
        serve(name, std::string(20000, 'x'), false);
    }
    const Outcome out = run(Json::array({entry("1", "/games/1"), entry("2", "/games/2"),
                                         entry("3", "/games/3"), entry("4", "/games/4")}));
    ASSERT_TRUE(out.success) << out.message;
    EXPECT_EQ(out.progress, (std::vector<int>{12, 37, 62, 87, 100}));
}

TEST_F(DownloadWorkerTest, HttpStatusesGiveTheirMessages) {
    // 404, 401 and 403 get an explanation after a blank line, while other codes fall back to a
    // generic text that carries the code. Only the start of each message is compared, so more text
    // may follow.
    const std::vector<std::pair<int, std::string>> cases = {
        {404, "File not found on server (404)\n\nThe server couldn't find the requested file."},
        {401,
         "Authentication failed (401)\n\nYour login token may have expired. Try logging out and "
         "back in."},
        {403, "Access denied (403)\n\nYou don't have permission to download this file."},
        {500, "HTTP 500 error downloading file"},
        {503, "HTTP 503 error downloading file"},
    };
    for (const auto& [status, message] : cases) {
        // The status is copied into the capture because a C++17 lambda cannot capture a structured
        // binding. Each iteration replaces the handler on the same route, so one server serves
        // every case.
        route("/games/f", [status = status](const httplib::Request&, httplib::Response& res) {
            res.status = status;
            res.set_content("error page", "text/plain");
        });
        // A fresh capture for each case means the checked log text belongs to this run alone.
        auto log = std::make_unique<test::StdoutCapture>();
        const Outcome out = run(Json::array({entry("f.bin", "/games/f", 10)}));
        const std::string text = log->text();
        log.reset();  // failures below must reach the console
        EXPECT_FALSE(out.success);
        EXPECT_EQ(out.message.substr(0, message.size()), message) << status;
        EXPECT_NE(text.find("[LOG] HTTP Error: "), std::string::npos);
        // The error page must not be left on disk as a part file, and no manifest may be written
        // for a failed run.
        EXPECT_FALSE(fs::exists(folder / "f.bin.part")) << "an error page was kept as a part file";
        EXPECT_FALSE(fs::exists(folder / "manifest.json"));
    }
}

TEST_F(DownloadWorkerTest, ConnectionCutForGoodInTheThirdFileKeepsWhatArrivedAfterRetries) {
    serve("/games/a", "first");
    serve("/games/b", "second");
    // Every answer, ranged or not, breaks off at byte 40000 of 100000.
    route("/games/c", [](const httplib::Request&, httplib::Response& res) {
        // The provider claims 100000 bytes but never writes past byte 40000. For example, offset
        // 32768 with length 16384 writes min(16384, 7232) = 7232 bytes. Any call at offset 40000
        // or beyond fails, including the start of a ranged request that resumes there.
        res.set_content_provider(100000, "application/octet-stream",
                                 [](size_t offset, size_t length, httplib::DataSink& sink) {
                                     if (offset >= 40000) return false;  // drop the connection
                                     std::string piece(std::min<size_t>(length, 40000 - offset),
                                                       'c');
                                     sink.write(piece.data(), piece.size());
                                     return true;
                                 });
    });
    // The manifest already in the folder must survive the failed run unchanged.
    write_text(folder / "manifest.json", "old manifest");
    test::StdoutCapture log;
    const Outcome out =
        run(Json::array({entry("a", "/games/a", 5), entry("b", "/games/b", 6),
                         entry("d/c", "/games/c", 100000, md5_hex(std::string(100000, 'c')))}));
    const std::string text = log.text();
    EXPECT_FALSE(out.success);
    EXPECT_EQ(out.message.rfind("Network error: ", 0), 0u) << out.message;
    // The pauses double, 1, 2 and then 4 s, and there is no fourth retry; with the first attempt
    // that makes four requests.
    for (const char* pause : {"1", "2", "4"}) {
        EXPECT_NE(text.find(std::string("[LOG] Retrying d/c in ") + pause + " s: "),
                  std::string::npos)
            << "no retry after " << pause << " s:\n"
            << text;
    }
    EXPECT_EQ(text.find("Retrying d/c in 8 s"), std::string::npos) << "retried without end";
    EXPECT_EQ(server.count("/games/c"), 4) << "the first attempt and three retries";
    // Files that finished before the failure stay installed.
    EXPECT_EQ(slurp(folder / "a"), "first");
    EXPECT_EQ(slurp(folder / "b"), "second");
    // c never appears under its final name, while its .part keeps the 40000 bytes that arrived, so
    // a later run can continue from there.
    EXPECT_FALSE(fs::exists(folder / "d/c"));
    ASSERT_TRUE(fs::exists(folder / "d/c.part")) << "a file a later run can continue was lost";
    EXPECT_EQ(slurp(folder / "d/c.part"), std::string(40000, 'c'))
        << "the part file does not hold what arrived";
    EXPECT_EQ(slurp(folder / "manifest.json"), "old manifest")
        << "a failed run recorded a manifest";
}

// The whole list is checked before any request goes out: a bad size or path in the second record
// stops the valid first record as well.
TEST_F(DownloadWorkerTest, RefusedLocalProblemsFailBeforeAnyRequest) {
    struct Case {
        Json downloads;
        std::string message_start;
    };
    // Sizes must be whole numbers, so "lots" and "12.5" are refused. Both traversal forms point
    // outside the folder, and a record without url fails with its path named in the message.
    const std::vector<Case> cases = {
        {Json::array({entry("a", "/games/a", 10), entry("b", "/games/b", "lots")}), "Error: "},
        {Json::array({entry("a", "/games/a", 10), entry("b", "/games/b", "12.5")}), "Error: "},
        {Json::array({entry("../evil", "/games/a", 1)}), "Error: "},
        {Json::array({entry("x/../../evil", "/games/a", 1)}), "Error: "},
        {Json::array({Json{{"path", "nourl"}, {"size", 1}}}), "Error: Missing url for nourl"},
    };
    for (const auto& c : cases) {
        // Removing the folder before each case shows that the worker creates it even when it then
        // refuses the list, and that the folder stays empty.
        fs::remove_all(folder);
        const Outcome out = run(c.downloads);
        EXPECT_FALSE(out.success) << c.downloads.dump();
        EXPECT_EQ(out.message.rfind(c.message_start, 0), 0u) << out.message;
        EXPECT_TRUE(fs::is_directory(folder)) << "the game folder was not created";
        EXPECT_TRUE(fs::is_empty(folder)) << c.downloads.dump();
    }
    // Checked once after all the cases, so it covers every run above.
    EXPECT_TRUE(server.requests().empty())
        << "a request was made for a download that could not succeed";
    // Both refused paths would resolve to lib/evil beside the game folder; the home folder one
    // level higher is checked as well.
    EXPECT_FALSE(fs::exists(folder.parent_path() / "evil"));
    EXPECT_FALSE(fs::exists(folder.parent_path().parent_path() / "evil"));
}

TEST_F(DownloadWorkerTest, LinksInTheGameFolderNeverLeadWritesOutside) {
    serve("/games/f", "payload");
    const fs::path outside = home.path() / "outside";
    fs::create_directories(outside);
    write_text(outside / "victim", "precious");

    struct Case {
        std::string path;
        std::function<void()> plant;
        bool succeeds;
    };
    // A link to a folder outside makes the write fail, with the path in the message. A link at the
    // .part name or at the final name is replaced by a regular file.
    const std::vector<Case> cases = {
        {"lib/x.so", [&] { fs::create_directory_symlink(outside, folder / "lib"); }, false},
        {"lib/deeper/x.so", [&] { fs::create_directory_symlink(outside, folder / "lib"); }, false},
        // A link at the part name is removed and a fresh part file made in its place.
        {"x.bin", [&] { fs::create_symlink(outside / "victim", folder / "x.bin.part"); }, true},
        // A link at the destination itself is replaced, not written through.
        {"y.bin", [&] { fs::create_symlink(outside / "victim", folder / "y.bin"); }, true},
    };
    // Each case starts from an empty folder, so a link planted by the previous case cannot
    // interfere.
    for (const auto& c : cases) {
        fs::remove_all(folder);
        fs::create_directories(folder);
        c.plant();
        const Outcome out = run(Json::array({entry(c.path, "/games/f", 7)}));
        EXPECT_EQ(out.success, c.succeeds) << c.path << ": " << out.message;
        if (!c.succeeds) {
            EXPECT_EQ(out.message.rfind("Error: ", 0), 0u) << out.message;
            EXPECT_NE(out.message.find(c.path), std::string::npos)
                << "the error does not name the path";
        } else {
            EXPECT_FALSE(fs::is_symlink(folder / c.path));
            EXPECT_EQ(slurp(folder / c.path), "payload");
        }
        // Whatever the case, the file outside keeps its content and no new entry appears beside
        // it.
        EXPECT_EQ(slurp(outside / "victim"), "precious") << c.path << " wrote through a link";
        EXPECT_EQ(entries_of(outside), std::vector<std::string>{"victim"}) << c.path;
    }
}

TEST_F(DownloadWorkerTest, ProgramsAndScriptsBecomeExecutable) {
    // A 022 mask is set for the run and restored afterwards, so the final check can tell that the
    // worker applies the process mask when it sets permissions.
    const mode_t old_mask = ::umask(022);
    // A 64-byte body that begins with the four signature bytes of an ELF program.
    const std::string elf = std::string(
                                "\x7f"
                                "ELF") +
                            std::string(60, '\0');
    struct Case {
        std::string path, body;
        bool executable;
    };
    // Scripts are recognised by .sh or .run in any letter case, and programs by the complete
    // four-byte signature. Three of those bytes, or "ELF" without the leading byte under a .txt
    // name, are not enough.
    const std::vector<Case> cases = {
        {"start.SH", "echo hi", true},
        {"setup.Run", "x", true},
        {"bin/game", elf, true},
        {"tiny",
         "\x7f"
         "EL",
         false},
        {"notes.txt", "hello", false},
        {"ELF.txt", "ELF!", false},
    };
    Json downloads = Json::array();
    for (const auto& c : cases) {
        serve("/games/" + c.path, c.body);
        downloads.push_back(entry(c.path, "/games/" + c.path));
    }
    const Outcome out = run(downloads);
    ::umask(old_mask);
    ASSERT_TRUE(out.success) << out.message;
    for (const auto& c : cases) {
        const auto perms = fs::status(folder / c.path).permissions();
        // Executable means exec bits for both owner and others; under a 022 mask, group and others
        // keep read and exec but never write.
        const bool exec = (perms & fs::perms::owner_exec) != fs::perms::none &&
                          (perms & fs::perms::others_exec) != fs::perms::none;
        EXPECT_EQ(exec, c.executable) << c.path;
        EXPECT_EQ(perms & fs::perms::others_write, fs::perms::none) << "umask not honoured";
    }
}

TEST_F(DownloadWorkerTest, ChecksumsAreCheckedWhenGiven) {
    // A body a little over 3 MiB filled with varying bytes, so any dropped, repeated or reordered
    // stretch would change its digest.
    std::string big(3 * 1024 * 1024 + 123, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7919 % 251);
    serve("/games/big", big);
    serve("/games/small", "small body");
    std::string upper = md5_hex("small body");
    // The expected digest is given in upper case and must still match, so the comparison ignores
    // letter case.
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);

    const Outcome good = run(Json::array({entry("big", "/games/big", 0, md5_hex(big)),
                                          entry("small", "/games/small", 0, upper),
                                          entry("unchecked", "/games/small", 0, "")}));
    ASSERT_TRUE(good.success) << good.message;
    EXPECT_EQ(slurp(folder / "big"), big);

    // A wrong digest keeps the installed file and leaves no part file.
    write_text(folder / "small", "installed before");
    auto log = std::make_unique<test::StdoutCapture>();
    const Outcome bad = run(Json::array({entry("small", "/games/small", 0, std::string(32, '0'))}));
    const std::string text = log->text();
    log.reset();
    EXPECT_FALSE(bad.success);
    EXPECT_EQ(bad.message, "Error: checksum mismatch for small");
    EXPECT_EQ(slurp(folder / "small"), "installed before")
        << "a corrupted download replaced the game file";
    EXPECT_FALSE(fs::exists(folder / "small.part"));
    // Both the expected digest and the received one must appear in the log.
    EXPECT_NE(text.find(std::string(32, '0')), std::string::npos) << "expected digest not logged";
    EXPECT_NE(text.find(md5_hex("small body")), std::string::npos) << "received digest not logged";
}

// The next file's request goes out while the file before is still checked and moved into
// place; what the user and the log see keeps the order of the list.
TEST_F(DownloadWorkerTest, EachFileIsSettledBeforeTheNextOneShows) {
    serve("/games/run.sh", "echo hi");
    serve("/games/b", "second");
    serve("/games/c", "third");
    auto log = std::make_unique<test::StdoutCapture>();
    // run.sh passes its check and becomes executable, b carries a wrong digest, and c is never
    // reached.
    const Outcome out = run(Json::array({entry("run.sh", "/games/run.sh", 7, md5_hex("echo hi")),
                                         entry("b", "/games/b", 6, std::string(32, '0')),
                                         entry("c", "/games/c", 5, md5_hex("third"))}));
    const std::string text = log->text();
    log.reset();

    EXPECT_FALSE(out.success);
    EXPECT_EQ(out.message, "Error: checksum mismatch for b");
    EXPECT_EQ(out.statuses,
              (std::vector<std::string>{"Downloading run.sh (1/3)", "Downloading b (2/3)"}));
    // Each line is searched for from the previous match onward, so the log must follow list order
    // even though requests overlap.
    const std::vector<std::string> in_order = {
        "Download attempt 1/3: run.sh", "chmod +x: " + (folder / "run.sh").string(),
        "Download attempt 2/3: b", "✗ Checksum mismatch for b", "Download error: checksum"};
    size_t at = 0;
    for (const std::string& line : in_order) {
        const size_t found = text.find(line, at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << text;
        at = found;
    }
    EXPECT_EQ(text.find("Download attempt 3/3"), std::string::npos)
        << "a file was announced after the one before had failed";
    // Only run.sh remains: b's part file is removed and c leaves nothing behind.
    EXPECT_EQ(entries_of(folder), (std::vector<std::string>{"run.sh"}))
        << "the failed file or the one after it left something behind";
}

TEST_F(DownloadWorkerTest, AuthorizationOnlyUnderTheBaseAndWithAToken) {
    serve("/games/f", "1");
    serve("/gamesX/f", "2");
    serve("/cdn/f", "3");
    const Json downloads =
        Json::array({entry("a", "/games/f"), entry("b", "/gamesX/f"), entry("c", "/cdn/f")});
    // With a token, only /games/f lies under the base URL; /gamesX shares the prefix as text but
    // not as a path segment, and /cdn is outside the base entirely.
    ASSERT_TRUE(run(downloads, Json::object(), std::string("tok")).success);
    EXPECT_EQ(server.auth("/games/f"), "Bearer tok");
    EXPECT_EQ(server.auth("/gamesX/f"), "") << "the token went to a look-alike URL";
    EXPECT_EQ(server.auth("/cdn/f"), "") << "the token went to another host path";
    // Run again without a token, the same downloads send no Authorization header, so the header
    // recorded for /games/f is now empty.
    ASSERT_TRUE(run(downloads).success);
    EXPECT_EQ(server.auth("/games/f"), "");
}

TEST_F(DownloadWorkerTest, ReplacesOldFilesAndRewritesOldPartFiles) {
    serve("/games/a", "new a");
    serve("/games/b", "new b");
    // An older and longer file must be replaced as a whole and not overwritten in place with its
    // tail left over; the leftover .part for b is not kept as part of the new body.
    write_text(folder / "a", "old a, longer than the new one");
    write_text(folder / "b.part", "leftover from an earlier attempt, long");
    const Outcome out = run(Json::array({entry("a", "/games/a"), entry("b", "/games/b")}));
    ASSERT_TRUE(out.success) << out.message;
    EXPECT_EQ(slurp(folder / "a"), "new a");
    EXPECT_EQ(slurp(folder / "b"), "new b");
    EXPECT_FALSE(fs::exists(folder / "b.part"));
}

TEST_F(DownloadWorkerTest, UnreachableServerIsANetworkError) {
    Json e = entry("a", "/games/a");
    // Port 1 on loopback, where the test expects nothing to accept the connection, so the
    // connection itself fails.
    e["url"] = "http://127.0.0.1:1/a";
    const Outcome out = run(Json::array({e}));
    EXPECT_FALSE(out.success);
    EXPECT_EQ(out.message.rfind("Network error: ", 0), 0u) << out.message;
}

// Answers that are not the file a record describes fail it: nothing under the final name, no
// local manifest. Encoded answers are the file once decoded.
TEST_F(DownloadWorkerTest, BodiesThatAreNotTheFileFailAndEncodedOnesAreDecoded) {
    const std::string text = test::encoded_sample_text();
    const std::string text_md5 = md5_hex(text);
    const long long size = static_cast<long long>(text.size());
    // Returns a handler that sends the given body as it is, under the given Content-Encoding
    // header.
    const auto encoded = [](const std::string& encoding, const std::string& body) {
        return [encoding, body](const httplib::Request&, httplib::Response& res) {
            res.set_header("Content-Encoding", encoding);
            res.set_content(body, "application/octet-stream");
        };
    };
    route("/games/gzip", encoded("gzip", test::kGzipSample));
    route("/games/deflate", encoded("deflate", test::kDeflateSample));
    route("/games/squash", encoded("x-squash", "squashed"));
    serve("/games/short", text.substr(0, 600), false);  // closed early, no Content-Length
    serve("/games/whole", text, false);
    // A chunked body that never ends; the worker has to stop by itself once it has received more
    // than the record's size.
    route("/games/endless", [](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("application/octet-stream",
                                         [](size_t, httplib::DataSink& sink) {
                                             const std::string block(64 * 1024, 'x');
                                             return sink.write(block.data(), block.size());
                                         });
    });
    struct Case {
        const char* what;
        Json entry;
        std::string message;  // prefix; "Installation complete" for success
    };
    // The sample text is 680 bytes, as the messages show. gzip and deflate must decode to exactly
    // that text, an encoding that cannot be decoded is a network error, and bodies that are short
    // or never end are size mismatches.
    const std::vector<Case> cases = {
        {"gzip with the decoded file's md5", entry("f", "/games/gzip", size, text_md5),
         "Installation complete"},
        {"deflate with the decoded file's size", entry("f", "/games/deflate", size),
         "Installation complete"},
        {"an encoding that cannot be decoded", entry("f", "/games/squash"), "Network error: "},
        {"cut short by a closed connection", entry("f", "/games/short", size),
         "Error: size mismatch for f: expected 680 bytes, received 600"},
        {"whole without Content-Length", entry("f", "/games/whole", size), "Installation complete"},
        {"far past its size", entry("f", "/games/endless", size),
         "Error: size mismatch for f: expected 680 bytes, received "},
        {"far past its size, size given as text", entry("f", "/games/endless", "680"),
         "Error: size mismatch for f: expected 680 bytes, received "},
    };
    for (const auto& c : cases) {
        fs::remove_all(folder);
        const Outcome out = run(Json::array({c.entry}));
        // Only the message prefix is compared, so the received byte count for the endless body may
        // be any number.
        EXPECT_EQ(out.message.substr(0, c.message.size()), c.message) << c.what;
        EXPECT_EQ(out.success, c.message == "Installation complete") << c.what;
        if (out.success) {
            EXPECT_EQ(slurp(folder / "f"), text) << c.what;
        } else {
            // A failed record leaves nothing under its final name and no manifest.
            EXPECT_FALSE(fs::exists(folder / "f")) << c.what;
            EXPECT_FALSE(fs::exists(folder / "manifest.json")) << c.what;
        }
    }
}

}  // namespace
}  // namespace orrenta

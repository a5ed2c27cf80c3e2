/*
 * Exercises checking an installed game against a remote manifest. decide_file settles one file
 * from what is known of it, reading content only when no trusted digest exists. plan_verification
 * applies that to every remote file, digesting through a given callback on two threads, and yields
 * downloads, outdated paths and skipped files. manifest_to_record, read_local_manifest,
 * remove_outdated_files and safe_write_json cover what is stored, read back and removed around it.
 * Log lines are captured and checked as text.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "data/json_io.h"
#include "library/verification.h"
#include "service/md5.h"
#include "support/fake_store.h"

namespace orrenta::test {
namespace {

// The three digests share their last 24 characters, so only the first eight, the part a reason
// shows, tell them apart.
const std::string kRemote = "22222222aaaabbbbccccddddeeeeffff";
const std::string kOther = "11111111aaaabbbbccccddddeeeeffff";
const std::string kComputed = "cccccccc00001111222233334444ffff";

// A FileCheck holds: whether the file exists, whether a local record exists, the remote digest and
// the recorded digest. The rows show that an equal recorded digest is trusted unread, and a
// missing remote digest keeps the file. Digests compare as exact text, so case breaks a match with
// a computed digest but not with a record copied from the remote.
TEST(DecisionTable, EveryRowFetchesOrKeepsAndReadsOnlyWhenItMust) {
    struct Case {
        const char* row;
        FileCheck check;
        std::optional<std::string> computed;  // nothing: the digest fails
        bool fetch;
        std::string reason;
        // Whether the digest callback must run; a needless read fails the row as surely as a
        // missing one.
        bool reads;
        std::string failure_log;
    };
    const std::vector<Case> cases = {
        {"missing file", {false, true, kRemote, kRemote}, kRemote, true, "missing", false, ""},
        {"missing file, nothing known",
         {false, false, "", ""},
         kRemote,
         true,
         "missing",
         false,
         ""},
        {"recorded digest differs",
         {true, true, kRemote, kOther},
         kRemote,
         true,
         "hash mismatch (local: 11111111... != remote: 22222222...)",
         false,
         ""},
        {"recorded digest equal", {true, true, kRemote, kRemote}, kComputed, false, "", false, ""},
        {"no recorded digest, content differs",
         {true, true, kRemote, ""},
         kComputed,
         true,
         "computed hash mismatch (cccccccc... != 22222222...)",
         true,
         ""},
        {"no recorded digest, content equal",
         {true, true, kRemote, ""},
         kRemote,
         false,
         "",
         true,
         ""},
        {"no recorded digest, unreadable",
         {true, true, kRemote, ""},
         std::nullopt,
         true,
         "hash verification failed",
         true,
         "Failed to compute MD5 for /g/f: denied"},
        {"no remote digest with a record",
         {true, true, "", kOther},
         kComputed,
         false,
         "",
         false,
         ""},
        {"no record, content differs",
         {true, false, kRemote, ""},
         kComputed,
         true,
         "no local manifest, hash mismatch",
         true,
         ""},
        {"no record, content equal", {true, false, kRemote, ""}, kRemote, false, "", true, ""},
        {"no record, unreadable",
         {true, false, kRemote, ""},
         std::nullopt,
         true,
         "verification failed",
         true,
         "Failed to compute MD5: denied"},
        {"no record, no remote digest", {true, false, "", ""}, kComputed, false, "", false, ""},
        {"upper-case remote digest never equals a computed one",
         {true, false, "ABCDEF0123456789ABCDEF0123456789", ""},
         "abcdef0123456789abcdef0123456789",
         true,
         "no local manifest, hash mismatch",
         true,
         ""},
        {"upper case recorded like the remote is trusted",
         {true, true, "ABCDEF0123456789ABCDEF0123456789", "ABCDEF0123456789ABCDEF0123456789"},
         kComputed,
         false,
         "",
         false,
         ""},
        {"short digests are shown whole",
         {true, true, "abc", "de"},
         kComputed,
         true,
         "hash mismatch (local: de... != remote: abc...)",
         false,
         ""},
    };
    for (const auto& c : cases) {
        int reads = 0;
        // The callback counts each read and throws when the row has no computed digest, as an
        // unreadable file would.
        const FileDecision d = decide_file(c.check, "/g/f", [&] {
            ++reads;
            if (!c.computed) throw std::runtime_error("denied");
            return *c.computed;
        });
        EXPECT_EQ(d.fetch, c.fetch) << c.row;
        EXPECT_EQ(d.reason, c.reason) << c.row;
        EXPECT_EQ(reads > 0, c.reads)
            << c.row << (c.reads ? ": file not read" : ": file read needlessly");
        EXPECT_EQ(d.failure_log, c.failure_log) << c.row;
    }
}

// Sizes on each side of 8192 bytes, plus 0 and 1, filled from i*31+7; each must equal the digest
// of the whole string. A folder and a missing path both throw.
TEST(FileMd5, DigestsWholeFilesAcrossPieceBoundariesAndFailsOnFolders) {
    TempHome home;
    for (size_t size : {0, 1, 8191, 8192, 8193, 100000}) {
        std::string content(size, '\0');
        for (size_t i = 0; i < size; ++i) content[i] = static_cast<char>(i * 31 + 7);
        write_bytes(home.path() / "f", content);
        EXPECT_EQ(file_md5(home.path() / "f"), md5_hex(content)) << size << " bytes";
    }
    EXPECT_THROW(file_md5(home.path()), std::runtime_error);
    EXPECT_THROW(file_md5(home.path() / "missing"), std::runtime_error);
}

// A manifest entry of size 3. An empty md5 leaves the key out, so the entry has no digest at all.
Json record(const std::string& path, const std::string& md5 = "") {
    Json r = {{"path", path}, {"size", 3}};
    if (!md5.empty()) r["md5"] = md5;
    return r;
}

class Plan : public ::testing::Test {
  protected:
    fs::path folder() const { return home.path() / "game"; }
    // Runs plan_verification on folder(). Under the mutex it notes each path the callback reads,
    // relative to the folder, before digesting it for real. base defaults to null.
    VerificationPlan plan(const Json& remote, const Json& local, const Json& base = nullptr) {
        return plan_verification(remote, local, folder(), base, [this](const fs::path& p) {
            {
                // Files are digested on two threads at once, in no fixed order.
                std::lock_guard<std::mutex> lock(read_mutex);
                read.push_back(p.lexically_relative(folder()).string());
            }
            return file_md5(p);
        });
    }
    TempHome home;
    std::mutex read_mutex;
    // Filled from two threads, so its order varies and a test comparing it sorts it first.
    std::vector<std::string> read;
};

TEST_F(Plan, TrustsRecordedDigestsAndBuildsEntriesInManifestOrder) {
    write_bytes(folder() / "bin/game", "changed on disk");  // recorded digest still matches
    write_bytes(folder() / "data.pak", "old");
    write_bytes(folder() / "notes.txt", "n");
    const Json remote = {{"version", "2"},
                         {"base_url", "http://files.test/g//"},
                         {"files",
                          {record("/bin/game", md5_hex("v1")),
                           record("data.pak", md5_hex("new")),
                           {{"path", "extra/new.bin"}, {"url", "http://cdn.test/x"}, {"size", "7"}},
                           record("notes.txt")}}};
    // Local records match by exact path text. /bin/game is found, so bin/game and gone.txt, absent
    // from the remote list, become outdated.
    const Json local = {{"files",
                         {record("bin/game", md5_hex("v1")), record("/bin/game", md5_hex("v1")),
                          record("data.pak", md5_hex("old")), record("gone.txt")}}};
    VerificationPlan p;
    const std::string text = logged([&] { p = plan(remote, local); });

    EXPECT_TRUE(read.empty()) << "a trusted local manifest still read " << read.front();
    EXPECT_EQ(p.downloads,
              Json::parse(R"([{"path": "data.pak", "url": "http://files.test/g/data.pak", "size": 3,
                               "md5": ")" +
                          md5_hex("new") + R"("},
                              {"path": "extra/new.bin", "url": "http://cdn.test/x", "size": "7", "md5": ""}])"));
    EXPECT_EQ(p.outdated, (std::vector<std::string>{"bin/game", "gone.txt"}))
        << "paths that left the manifest are found by their exact text";
    EXPECT_NE(text.find("[LOG] Comparing 4 remote files with local installation\n"),
              std::string::npos);
    EXPECT_NE(text.find("[LOG] ✓ Will download data.pak - Reason: hash mismatch (local: " +
                        md5_hex("old").substr(0, 8) +
                        "... != remote: " + md5_hex("new").substr(0, 8) + "...)\n"),
              std::string::npos);
    EXPECT_NE(text.find("[LOG] ✓ Will download extra/new.bin - Reason: missing\n"),
              std::string::npos);
}

// With no local manifest nothing is trusted. Each file with a remote digest is read, nodigest
// stays unread, and afolder fails to digest, so it is fetched after differs, in manifest order.
TEST_F(Plan, WithoutLocalManifestHashesEveryFileThatHasARemoteDigest) {
    write_bytes(folder() / "same", "abc");
    write_bytes(folder() / "differs", "xyz");
    write_bytes(folder() / "nodigest", "whatever");
    fs::create_directories(folder() / "afolder");
    const Json remote = {{"files",
                          {record("same", md5_hex("abc")), record("differs", md5_hex("abc")),
                           record("nodigest"), record("afolder", md5_hex("abc"))}}};
    VerificationPlan p;
    const std::string text = logged([&] { p = plan(remote, nullptr, "http://base.test"); });
    std::sort(read.begin(), read.end());
    EXPECT_EQ(read, (std::vector<std::string>{"afolder", "differs", "same"}));
    ASSERT_EQ(p.downloads.size(), 2u);
    EXPECT_EQ(p.downloads[0]["path"], "differs");
    EXPECT_EQ(p.downloads[1]["path"], "afolder");
    EXPECT_TRUE(p.outdated.empty());
    EXPECT_NE(text.find("[LOG] Failed to compute MD5: "), std::string::npos);
    EXPECT_NE(text.find("Reason: verification failed"), std::string::npos);
}

// A digest that stops the check ends the plan at once: no file counts as unreadable, none is
// to be fetched, and nothing is logged for the files left.
TEST_F(Plan, ACancelledCheckEndsThePlanWithoutAFailurePerFile) {
    Json files = Json::array();
    for (int i = 0; i < 6; ++i) {
        write_bytes(folder() / ("f" + std::to_string(i)), "abc");
        files.push_back(record("f" + std::to_string(i), md5_hex("abc")));
    }
    // Atomic because digests run on two threads. The third read and each one after throw
    // VerificationCancelled, which escapes plan_verification instead of counting as an unreadable
    // file.
    std::atomic<int> reads{0};
    std::string text;
    EXPECT_THROW(text = logged([&] {
                     plan_verification({{"files", files}}, nullptr, folder(), "http://base.test",
                                       [&](const fs::path& p) {
                                           if (++reads > 2) throw VerificationCancelled();
                                           return file_md5(p);
                                       });
                 }),
                 VerificationCancelled);
    EXPECT_EQ(text.find("Failed to compute MD5"), std::string::npos) << text;
    EXPECT_EQ(text.find("Will download"), std::string::npos) << text;
}

// With an empty base, a.bin has no URL. It is logged as an error and counted in
// skipped_without_url, while b.bin's own url still yields its download.
TEST_F(Plan, FilesWithoutUrlAreSkippedAndCounted) {
    const Json remote = {
        {"files", {record("a.bin"), {{"path", "b.bin"}, {"url", "http://x.test/b"}}}}};
    VerificationPlan p;
    const std::string text = logged([&] { p = plan(remote, nullptr, ""); });
    EXPECT_EQ(p.skipped_without_url, 1);
    ASSERT_EQ(p.downloads.size(), 1u);
    EXPECT_NE(text.find("[LOG] ERROR: No URL for a.bin\n"), std::string::npos);

    // The update records the manifest without a digest for the file it could not fetch, so
    // the next verification checks that file again instead of trusting it.
    const Json with_digests = {{"version", "2"},
                               {"files",
                                {record("a.bin", md5_hex("new a")),
                                 {{"path", "b.bin"}, {"url", "http://x.test/b"}, {"md5", "bb"}}}}};
    // manifest_to_record drops the md5 of each skipped path, here a.bin's, and keeps other entries
    // whole. With no skipped paths the manifest comes back unchanged.
    const Json recorded = manifest_to_record(with_digests, p.skipped_paths);
    Json expected = with_digests;
    expected["files"][0].erase("md5");
    EXPECT_EQ(recorded, expected);
    EXPECT_EQ(manifest_to_record(with_digests, {}), with_digests);

    // Records of another kind are left as they are, whatever the manifest holds.
    const Json odd = {{"files", {5, {{"md5", "aa"}}, {{"path", 7}, {"md5", "bb"}}}}};
    // Entries that are not objects, or whose path is not text, are left alone; a manifest that is
    // not an object is returned as given.
    EXPECT_EQ(manifest_to_record(odd, {"a.bin"}), odd);
    EXPECT_EQ(manifest_to_record(Json::array(), {"a.bin"}), Json::array());
}

// Each case must throw runtime_error: a path climbing out with '..', one empty once slashes are
// dropped, a missing or non-text path, a non-text digest, files that are not an array, or a local
// record without path.
TEST_F(Plan, UnusableManifestsFail) {
    struct Case {
        const char* what;
        Json remote;
        Json local;
    };
    const std::vector<Case> cases = {
        {"a '..' segment", {{"files", {record("a/../../escape")}}}, nullptr},
        {"an empty path", {{"files", {record("//")}}}, nullptr},
        {"a remote record without path", {{"files", {{{"md5", "x"}}}}}, nullptr},
        {"files that are not an array", {{"files", "nope"}}, nullptr},
        {"a local record without path", {{"files", Json::array()}}, {{"files", {{{"md5", "x"}}}}}},
        {"a path that is not text", {{"files", {{{"path", 5}}}}}, nullptr},
        {"a digest that is not text", {{"files", {{{"path", "a"}, {"md5", 5}}}}}, nullptr},
    };
    for (const auto& c : cases) {
        EXPECT_THROW(plan(c.remote, c.local, "http://b.test"), std::runtime_error) << c.what;
    }
}

// A missing file, unparsable text, JSON null, an empty object, a number and an empty string all
// mean no local manifest. An array throws, and an object with files is returned as read.
TEST(LocalManifest, UnreadableOrAbsentMeansNone) {
    TempHome home;
    const fs::path folder = home.path() / "g";
    EXPECT_TRUE(read_local_manifest(folder).is_null());
    for (const char* text : {"{not json", "null", "{}", "0", "\"\""}) {
        write_bytes(folder / "manifest.json", text);
        EXPECT_TRUE(read_local_manifest(folder).is_null()) << text;
    }
    write_bytes(folder / "manifest.json", "[1]");
    EXPECT_THROW(read_local_manifest(folder), std::runtime_error);
    write_bytes(folder / "manifest.json", R"({"files": []})");
    EXPECT_EQ(read_local_manifest(folder), Json::parse(R"({"files": []})"));
}

// link.txt points at a file outside the game, escape at the outside folder, inner at bin inside
// the game, and dir.pak is a folder.
TEST(RemoveOutdated, DeletesListedFilesButNeverThroughLinksOrTwinsOfRemoteFiles) {
    TempHome home;
    const fs::path g = home.path() / "game";
    const fs::path outside = home.path() / "outside";
    write_bytes(g / "old.txt", "old");
    write_bytes(g / "bin/game", "keep");
    write_bytes(g / "a/b", "keep too");
    fs::create_directories(g / "dir.pak");
    write_bytes(outside / "victim", "precious");
    write_bytes(outside / "target", "precious");
    fs::create_symlink(outside / "target", g / "link.txt");
    fs::create_directory_symlink(outside, g / "escape");
    fs::create_directory_symlink(g / "bin", g / "inner");
    write_bytes(g / "bin/stale", "stale");

    // Listed paths are compared with the remote ones after normalising, so bin//game matches
    // /bin/game and a/b matches a/./b; both stay.
    const Json remote = {{"files", {record("/bin/game"), record("a/./b")}}};
    const std::string text = logged([&] {
        remove_outdated_files({"old.txt", "bin//game", "a/b", "../outside/victim", "dir.pak",
                               "link.txt", "escape/victim", "inner/stale", "never/there"},
                              remote, g);
    });

    EXPECT_FALSE(fs::exists(g / "old.txt"));
    EXPECT_TRUE(fs::exists(g / "bin/game"))
        << "the leading-slash twin of a remote file was removed";
    EXPECT_TRUE(fs::exists(g / "a/b")) << "a file the remote manifest lists was removed";
    EXPECT_EQ(read_bytes(outside / "victim"), "precious")
        << "removed a file outside the game folder";
    // The folder is not removed and its failure is logged, as is escape/victim, reached through a
    // link leaving the game. ../outside/victim is refused without a log line, and never/there is
    // not mentioned at all.
    EXPECT_TRUE(fs::is_directory(g / "dir.pak"));
    EXPECT_FALSE(fs::is_symlink(g / "link.txt")) << "the link itself was not removed";
    EXPECT_EQ(read_bytes(outside / "target"), "precious") << "the link's target was removed";
    EXPECT_FALSE(fs::exists(g / "bin/stale")) << "a link that stays inside the game is usable";

    for (const std::string line :
         {"[LOG] ✓ Removed outdated file: old.txt\n", "[LOG] ✓ Removed outdated file: link.txt\n",
          "[LOG] ✓ Removed outdated file: inner/stale\n",
          "[LOG] ✗ Failed to remove dir.pak: ", "[LOG] ✗ Failed to remove escape/victim: "}) {
        EXPECT_NE(text.find(line), std::string::npos) << "missing: " << line;
    }
    EXPECT_EQ(text.find("never/there"), std::string::npos);
    EXPECT_EQ(text.find("outside/victim"), std::string::npos)
        << "a refused path is skipped silently";
}

// Two threads each write their own 2000-entry manifest 30 times to one target. Every write must
// succeed, the file must equal one whole manifest, and no .tmp file may remain.
TEST(ManifestWrites, WritersOfOneManifestNeverOverlap) {
    TempHome home;
    const fs::path target = home.path() / "game/manifest.json";
    fs::create_directories(target.parent_path());
    // Two writers, as a verification and the download worker would be, each with its own
    // large manifest; without serialisation they trip over the shared temporary file.
    auto manifest = [](const std::string& who) {
        Json files = Json::array();
        for (int i = 0; i < 2000; ++i)
            files.push_back(record(who + std::to_string(i), md5_hex(who)));
        return Json{{"version", who}, {"files", files}};
    };
    const Json a = manifest("a"), b = manifest("b");
    // Output during the writes is captured so it stays out of the test log.
    StdoutCapture quiet;
    std::atomic<int> failures{0};
    auto writer = [&](const Json& m) {
        for (int i = 0; i < 30; ++i) {
            try {
                safe_write_json(target, m);
            } catch (const std::exception&) {
                ++failures;
            }
        }
    };
    // std::cref passes each manifest by reference, where std::thread would otherwise copy its
    // arguments.
    std::thread t1(writer, std::cref(a)), t2(writer, std::cref(b));
    t1.join();
    t2.join();
    EXPECT_EQ(failures.load(), 0) << "concurrent manifest writes failed";
    const Json written = read_json_file(target);
    EXPECT_TRUE(written == a || written == b) << "manifest.json holds a mix of two writes";
    EXPECT_FALSE(fs::exists(target.string() + ".tmp"));
}

}  // namespace
}  // namespace orrenta::test

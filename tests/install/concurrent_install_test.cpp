// A game folder with a second process installing into it, and with hostile files planted at
// the names the download worker writes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QString>
#include <filesystem>
#include <fstream>

#include "data/json_io.h"
#include "install/download_worker.h"
#include "service/md5.h"
#include "support/file_server.h"
#include "support/test_support.h"

namespace orrenta {
namespace {

namespace fs = std::filesystem;

// success stays false when finished is never emitted.
struct Result {
    bool success = false;
    std::string message;
};

// Runs a worker to its end on this thread.
Result run_worker(const Json& downloads, const fs::path& folder, const Json& manifest) {
    Result result;
    DownloadWorker worker(downloads, QString::fromStdString(folder.string()), manifest,
                          QStringLiteral("game-1"));
    // The worker runs on this thread, so the lambda fills result before run returns.
    QObject::connect(&worker, &DownloadWorker::finished,
                     [&result](bool ok, const QString& message, const QString&) {
                         result.success = ok;
                         result.message = message.toStdString();
                     });
    // A blocking call: the download happens here and finished fires inside it.
    worker.run();
    return result;
}

// Builds a body of numbered lines from seed, cut to exactly size: pattern("ab", 5) gives
// "ab0\nab1\n" cut to "ab0\na".
std::string pattern(const std::string& seed, size_t size) {
    std::string body;
    body.reserve(size);
    for (size_t i = 0; body.size() < size; ++i) body += seed + std::to_string(i) + "\n";
    body.resize(size);
    return body;
}

class ConcurrentInstall : public ::testing::Test {
  protected:
    test::TempHome home;
    test::FileServer server;
    const fs::path folder = home.path() / "library" / "game-1";
};

TEST_F(ConcurrentInstall, TwoProcessesInstallingOneGameLeaveItWhole) {
    // 24 << 20 is 24 MiB, large enough that the two installs overlap in time.
    const std::string big = pattern("big", 24 << 20), small = pattern("small", 4096);
    server.serve("/big.pak", big);
    server.serve("/small.txt", small);
    const Json downloads = Json::array(
        {Json{{"path", "data/big.pak"}, {"url", server.url("/big.pak")}, {"md5", md5_hex(big)}},
         Json{{"path", "small.txt"}, {"url", server.url("/small.txt")}, {"md5", md5_hex(small)}}});
    const Json manifest = {{"version", "1.0"}};

    pid_t children[2];
    for (pid_t& child : children) {
        // Two forked processes, not threads, write into the one folder.
        child = ::fork();
        if (child == 0) {
            // Quiets the child. _exit skips atexit handlers and leaves the fixture's objects
            // copied from the parent undestroyed, so their cleanup is not run by the child as
            // well.
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, STDOUT_FILENO);
            ::dup2(null, STDERR_FILENO);
            ::_exit(run_worker(downloads, folder, manifest).success ? 0 : 1);
        }
    }
    for (pid_t child : children) {
        int status = 0;
        ::waitpid(child, &status, 0);
        // Both installs must exit with 0.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "an install failed";
    }
    EXPECT_EQ(md5_hex(read_file(folder / "data/big.pak")), md5_hex(big))
        << "the two installs mixed their files";
    EXPECT_EQ(read_file(folder / "small.txt"), small);
    // No part file may be left behind.
    EXPECT_FALSE(fs::exists(folder / "data/big.pak.part"));
}

TEST_F(ConcurrentInstall, HostileFilesAtWrittenNamesAreReplacedNeverUsed) {
    server.serve("/f", "payload");
    const fs::path outside = home.path() / "outside";
    fs::create_directories(outside);
    // Any write through a planted hard link would change this file's "precious" content.
    std::ofstream(outside / "victim", std::ios::binary) << "precious";

    struct Case {
        const char* label;
        std::function<void()> plant;
    };
    // Nothing reads the planted FIFO, so a worker that opened it for writing would block.
    auto fifo = [&](const char* name) {
        return [&, name] { ::mkfifo((folder / name).c_str(), 0644); };
    };
    // The hard link shares its content with victim, so writing through it would land outside the
    // game folder.
    auto hard_link = [&](const char* name) {
        return [&, name] { fs::create_hard_link(outside / "victim", folder / name); };
    };
    const std::vector<Case> cases = {
        {"FIFO at the part file", fifo("x.bin.part")},
        {"hard link at the part file", hard_link("x.bin.part")},
        {"FIFO at the old temporary manifest", fifo("manifest.json.tmp")},
        {"hard link at the old temporary manifest", hard_link("manifest.json.tmp")},
        {"hard link at the manifest", hard_link("manifest.json")},
        {"hard link at the destination", hard_link("x.bin")},
    };
    for (const Case& c : cases) {
        // A fresh folder for each case, so entries planted by earlier cases are gone.
        fs::remove_all(folder);
        fs::create_directories(folder);
        c.plant();
        test::StdoutCapture quiet;
        const Result result = run_worker(
            Json::array(
                {Json{{"path", "x.bin"}, {"url", server.url("/f")}, {"md5", md5_hex("payload")}}}),
            folder, Json{{"version", "2.0"}});
        EXPECT_TRUE(result.success) << c.label << ": " << result.message;
        EXPECT_EQ(read_file(folder / "x.bin"), "payload") << c.label;
        EXPECT_EQ(read_json_file(folder / "manifest.json"), (Json{{"version", "2.0"}})) << c.label;
        // Checked after every case, so a write through any planted entry is caught.
        EXPECT_EQ(read_file(outside / "victim"), "precious") << c.label << " wrote outside";
    }
}

}  // namespace
}  // namespace orrenta
